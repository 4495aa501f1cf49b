/*
 * Holds the registration context, which keeps per-axis concatenation spacing and owns a former
 * field, and the optimizer base, which keeps step limits, a direction, a stop flag and pointers to
 * a metric, transform, parameter scale and context that it does not delete. GetOptimizerText
 * writes maximum steps, current step and direction, and ReadFromStream reads them back in that
 * order. CloneTo copies settings from one optimizer to another.
 */
#include "field/nuqOptimizerBase.h"

#include <cstdio>
#include <iostream>
#include <istream>
#include <utility>

#include "transform/nuqTransformBase.h"
#include "field/nuqTransformFields.h"

nuqRegistrationContext::nuqRegistrationContext()
    : m_bRegridding(false), m_bNormalisePerGroup(false) {
  // Every axis starts at 2 until SetConcatenationSpacing replaces it.
  for (float &s : m_afSpacing) s = 2.0f;
}

nuqRegistrationContext::~nuqRegistrationContext() = default;

void nuqRegistrationContext::SetConcatenationSpacing(const float *spacing) {
  // A null pointer keeps the current spacing; otherwise exactly four values are read.
  if (!spacing) return;
  for (int d = 0; d < 4; ++d) m_afSpacing[d] = spacing[d];
}

void nuqRegistrationContext::SetFormerField(std::unique_ptr<nuqTransformFields> field) {
  // The context takes ownership, and any field it held before is destroyed here.
  m_pFormerField = std::move(field);
}

// The base context has nothing to refresh, so it always reports success.
bool nuqRegistrationContext::Update() { return true; }

// m_bStop starts true, and the no-improvement limit starts at 6.
nuqOptimizerBase::nuqOptimizerBase()
    : m_fDirection(1),
      m_iMaxSteps(0),
      m_pTransform(nullptr),
      m_pParameterScale(nullptr),
      m_pMetric(nullptr),
      m_dValue(0),
      m_dBestValue(0),
      m_iNoImprovementSteps(0),
      m_iMaxNoImprovementSteps(6),
      m_iCurrentStep(0),
      m_bStop(true),
      m_pRegistrationContext(nullptr) {}

nuqOptimizerBase::~nuqOptimizerBase() = default;

void nuqOptimizerBase::SetMetric(nuqMetricBase *metric) { m_pMetric = metric; }

void nuqOptimizerBase::SetTransform(nuqTransformBase *transform) { m_pTransform = transform; }

void nuqOptimizerBase::SetParameterScale(nuqTransformBase *scale) { m_pParameterScale = scale; }

void nuqOptimizerBase::SetDirection(float direction) { m_fDirection = direction; }

void nuqOptimizerBase::SetMaxSteps(int n) {
  // |INT_MIN| does not exist; the largest count stands in for it.
  m_iMaxSteps = n < 0 ? (n == -2147483647 - 1 ? 2147483647 : -n) : n;
  // A limit of -1 is kept as it is. Any other limit becomes 0 for a negative n and 6 otherwise, so
  // SetMaxSteps(-5) gives 5 steps and a limit of 0.
  if (m_iMaxNoImprovementSteps != -1) m_iMaxNoImprovementSteps = n < 0 ? 0 : 6;
}

std::string nuqOptimizerBase::GetOptimizerText() const {
  char buffer[256];
  // The field order here is the order ReadFromStream expects.
  std::snprintf(buffer, sizeof(buffer), "#max steps#\n%i\n#current step#\n%i\n#direction#\n%f\n",
                m_iMaxSteps, m_iCurrentStep, m_fDirection);
  return buffer;
}

bool nuqOptimizerBase::ReadFromStream(std::istream &stream) {
  int steps[2] = {0, 0};
  float direction = 0;
  const bool ok = ReadTransformInteger(stream, steps[0]) && ReadTransformInteger(stream, steps[1]) &&
                  ReadTransformNumbers(stream, &direction, 1);
  // On failure, every member keeps its earlier value.
  if (!ok) {
    std::cerr << "read nuqOptimizerBase stream error!\n";
    return false;
  }
  // Both counts are stored as unsigned 16-bit numbers.
  m_iMaxSteps = static_cast<unsigned short>(steps[0]);
  // For example, 70000 is read as 4464 and -1 is read as 65535.
  m_iCurrentStep = static_cast<unsigned short>(steps[1]);
  m_fDirection = direction;
  return true;
}

double nuqOptimizerBase::GetValue() const { return m_dValue; }

int nuqOptimizerBase::GetCurrentStep() const { return m_iCurrentStep; }

bool nuqOptimizerBase::IsStopped() const { return m_bStop; }

nuqTransformBase *nuqOptimizerBase::GetTransform() const { return m_pTransform; }

nuqTransformBase *nuqOptimizerBase::GetParameterScale() const { return m_pParameterScale; }

nuqMetricBase *nuqOptimizerBase::GetMetric() const { return m_pMetric; }

float nuqOptimizerBase::GetDirection() const { return m_fDirection; }

nuqOptimizerBase *nuqOptimizerBase::CloneTo(nuqOptimizerBase *target) {
  // A null target, or the optimizer itself, is returned with nothing copied. Nothing is allocated
  // here.
  if (!target || target == this) return target;
  target->m_fDirection = m_fDirection;
  target->m_iMaxSteps = m_iMaxSteps;
  target->m_iCurrentStep = m_iCurrentStep;
  target->m_bStop = m_bStop;
  target->m_pMetric = m_pMetric;
  target->m_pParameterScale = m_pParameterScale;
  target->m_strOptimizerName = m_strOptimizerName;
  // Values, best values, no-improvement counts and the registration context are not copied. The
  // transform goes through SetTransform, so an override in the target sees it.
  target->SetTransform(m_pTransform);
  return target;
}

void nuqOptimizerBase::SetOptimizerName(const std::string &name) { m_strOptimizerName = name; }

std::string nuqOptimizerBase::GetOptimizerName() const { return m_strOptimizerName; }

void nuqOptimizerBase::SetRegistrationContext(nuqRegistrationContext *context) {
  m_pRegistrationContext = context;
}

nuqRegistrationContext *nuqOptimizerBase::GetRegistrationContext() const {
  return m_pRegistrationContext;
}

// No range check is made. The value -1 is the one that SetMaxSteps leaves unchanged.
void nuqOptimizerBase::SetMaxNoImprovementSteps(int n) { m_iMaxNoImprovementSteps = n; }

int nuqOptimizerBase::GetMaxNoImprovementSteps() const { return m_iMaxNoImprovementSteps; }
