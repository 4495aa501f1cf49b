/*
 * Runs gradient optimisation of a transform's parameters against a metric, in a general form and a
 * displacement-field form. Each step, Run gets a gradient and a value from the metric, applies the
 * stop rules and turns the gradient into a direction. AdvanceAlongDirection then moves the
 * transform through MoveTransform, with or without a line search. NoteEvaluated keeps a copy of
 * the best scored parameters, and EndOnBestEvaluated puts them back when a run ends. Regrid may
 * fold the transform into the registration context's field; that resets the transform to identity
 * and clears the best-state record. The helpers in the anonymous namespace do the parameter
 * algebra directly on voxel buffers when both operands are fields of equal counts.
 */
#include "field/nuqOptimizerGradient.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <istream>
#include <memory>
#include <sstream>
#include <utility>

#include "common/nuqConsole.h"
#include "field/nuqMetricBase.h"
#include "transform/nuqTransformBase.h"
#include "field/nuqTransformFields.h"

namespace {

// Every line is formatted on its own stream: numbers always carry six
// significant digits, whatever the console streams were set to.
class Line {
 public:
  Line() { m_Text.precision(6); }
  template <class V>
  Line &operator<<(const V &value) {
    m_Text << value;
    return *this;
  }
  // Nothing reaches the console until ToOut or ToErr is called; a Line that is built but never
  // sent prints nothing.
  void ToOut() const { std::cout << m_Text.str(); }
  void ToErr() const { std::cerr << m_Text.str(); }

 private:
  std::ostringstream m_Text;
};

// Whole seconds elapsed since since, taken from the difference of two std::time readings, so a
// step shorter than a second reports 0.
long Seconds(std::time_t since) { return static_cast<long>(std::time(nullptr) - since); }

// The parameter algebra of a step. For two displacement fields of one
// layout the voxel buffers are combined directly (the same values, in the
// same order, as the per-parameter operations of the transform interface,
// without two virtual calls per parameter); anything else goes through the
// interface.
struct FieldView {
  // The voxel buffer of component c and its pixel count; entries at index used and beyond stay
  // null and 0.
  float *data[4] = {nullptr, nullptr, nullptr, nullptr};
  int count[4] = {0, 0, 0, 0};
  int used = 0;
};

// Fills v only for a displacement field; any other transform class returns false, which sends the
// caller to the interface operation. The dimension is clamped to 0..4 components, so a dimension
// of 5 fills only four.
bool View(nuqTransformBase *t, FieldView &v) {
  auto *field = dynamic_cast<nuqTransformFields *>(t);
  if (!field) return false;
  const int dim = field->GetDimension();
  v.used = dim < 0 ? 0 : (dim > 4 ? 4 : dim);
  nuqImageDataT<float> *volumes = field->GetTransformFields();
  for (int c = 0; c < v.used; ++c) {
    v.data[c] = volumes[c].GetImageData();
    v.count[c] = volumes[c].GetNumberOfPixels();
  }
  return true;
}

// Compares only the number of used components and the pixel count of each; the views are filled
// even when it returns false.
bool SameLayout(nuqTransformBase *a, nuqTransformBase *b, FieldView &va, FieldView &vb) {
  if (!View(a, va) || !View(b, vb) || va.used != vb.used) return false;
  for (int c = 0; c < va.used; ++c)
    if (va.count[c] != vb.count[c]) return false;
  return true;
}

// The steps below go on whatever an operation of another layout reports: a
// refused operand leaves the transform's values as they were.
void SetAll(nuqTransformBase *t, float value) {
  FieldView v;
  if (!View(t, v)) {
    (void)t->SetAllParameters(value);
    return;
  }
  for (int c = 0; c < v.used; ++c) std::fill(v.data[c], v.data[c] + v.count[c], value);
}

// dst := factor * src
void SetToScaled(nuqTransformBase *dst, nuqTransformBase *src, float factor) {
  FieldView d, s;
  if (!SameLayout(dst, src, d, s)) {
    (void)dst->SetToScaled(src, factor);
    return;
  }
  for (int c = 0; c < d.used; ++c)
    for (int i = 0; i < d.count[c]; ++i) d.data[c][i] = factor * s.data[c][i];
}

// dst := dst + factor * src (factor 1: dst + src)
void AddScaled(nuqTransformBase *dst, nuqTransformBase *src, float factor) {
  FieldView d, s;
  if (!SameLayout(dst, src, d, s)) {
    if (factor == 1.0f) (void)dst->Add(src);
    else (void)dst->AddScaled(src, factor);
    return;
  }
  for (int c = 0; c < d.used; ++c)
    for (int i = 0; i < d.count[c]; ++i) d.data[c][i] += factor * s.data[c][i];
}

// dst := src * dst, parameter by parameter
void Multiply(nuqTransformBase *dst, nuqTransformBase *src) {
  FieldView d, s;
  if (!SameLayout(dst, src, d, s)) {
    (void)dst->Multiply(src);
    return;
  }
  for (int c = 0; c < d.used; ++c)
    for (int i = 0; i < d.count[c]; ++i) d.data[c][i] = s.data[c][i] * d.data[c][i];
}

void Scale(nuqTransformBase *t, float factor) {
  FieldView v;
  if (!View(t, v)) {
    (void)t->Scale(factor);
    return;
  }
  for (int c = 0; c < v.used; ++c)
    for (int i = 0; i < v.count[c]; ++i) v.data[c][i] = factor * v.data[c][i];
}

float DotProduct(nuqTransformBase *a, nuqTransformBase *b) {
  FieldView va, vb;
  if (!SameLayout(a, b, va, vb)) return a->DotProduct(b);
  // Sums in double and narrows to float only at the end, so large fields keep the precision of
  // their many small products.
  double sum = 0;
  for (int c = 0; c < va.used; ++c)
    for (int i = 0; i < va.count[c]; ++i) sum += double(va.data[c][i]) * vb.data[c][i];
  return float(sum);
}

float Magnitude(nuqTransformBase *t) {
  FieldView v;
  if (!View(t, v)) return t->GetMagnitude();
  double sum = 0;
  for (int c = 0; c < v.used; ++c)
    for (int i = 0; i < v.count[c]; ++i) sum += double(v.data[c][i]) * v.data[c][i];
  // A norm over all components together: one voxel with 3 in component 0 and 4 in component 1
  // gives 5.
  return float(std::sqrt(sum));
}

}  // namespace

// A regular rate of 1 never shortens the step, since that needs a rate above 1. Line search is off
// with up to 100 steps, and a regridding portion of -1 is exceeded by any computed portion above
// -1.
nuqOptimizerGradient::nuqOptimizerGradient()
    : m_fRegularRate(1.0f),
      m_fStepLength(1.0f),
      m_fMinStepLength(0.1f),
      m_fRegriddingPortion(-1.0f),
      m_bLineSearch(0),
      m_iMaxLineSearchSteps(100),
      m_dBestEvaluatedValue(0),
      m_bHaveBestEvaluated(false),
      m_bInBestEvaluated(false) {}

nuqOptimizerGradient::~nuqOptimizerGradient() = default;

// Null without a transform or when CloneTo yields none; every parameter of the copy is then set to
// 0 through SetAll.
std::unique_ptr<nuqTransformBase> nuqOptimizerGradient::NewZeroClone() const {
  if (!m_pTransform) return nullptr;
  // CloneTo creates the copy of the transform's own class.
  nuqTransformBase *clone = nullptr;
  m_pTransform->CloneTo(clone);
  std::unique_ptr<nuqTransformBase> owned(clone);
  if (owned) SetAll(owned.get(), 0);
  return owned;
}

void nuqOptimizerGradient::SetTransform(nuqTransformBase *transform) {
  nuqOptimizerBase::SetTransform(transform);
  // A container that is already present is kept even if the new transform has another class or
  // size; Run replaces it with a fresh clone each time.
  if (!m_pDeltaCostTransform) m_pDeltaCostTransform = NewZeroClone();
}

std::string nuqOptimizerGradient::GetOptimizerText() const {
  char buffer[512];
  // The labels and their order must match what ReadFromStream reads back: rate, minimum step
  // length, step length (labelled current step), then regridding portion.
  std::snprintf(buffer, sizeof(buffer),
                "\n#regular rate#\n%f\n\n#regular min step length#\n%f\n\n#current step#\n%f\n"
                "\n#Regridding portion#\n%f\n",
                m_fRegularRate, m_fMinStepLength, m_fStepLength, m_fRegriddingPortion);
  return nuqOptimizerBase::GetOptimizerText() + buffer;
}

bool nuqOptimizerGradient::ReadFromStream(std::istream &stream) {
  if (!nuqOptimizerBase::ReadFromStream(stream)) return false;
  // Members change only after all four numbers have been read, so a failed read leaves the
  // previous settings in place.
  float values[4] = {0, 0, 0, 0};
  for (float &v : values) {
    if (!ReadTransformNumbers(stream, &v, 1)) {
      std::cerr << "error: read nuqOptimizerGradient stream error!\n";
      return false;
    }
  }
  m_fRegularRate = values[0];
  m_fMinStepLength = values[1];
  m_fStepLength = values[2];
  m_fRegriddingPortion = values[3];
  return true;
}

nuqOptimizerBase *nuqOptimizerGradient::CloneTo(nuqOptimizerBase *target) {
  // CloneTo's contract: a null target is created here, owned by the caller.
  if (!target) target = new nuqOptimizerGradient();
  // The base settings are copied first; the gradient settings follow only when target really is a
  // gradient optimiser other than this one. The best-state members and the gradient container are
  // not copied, because Run builds them afresh.
  nuqOptimizerBase::CloneTo(target);
  if (auto *gradient = dynamic_cast<nuqOptimizerGradient *>(target)) {
    if (gradient == this) return target;
    gradient->m_fRegularRate = m_fRegularRate;
    gradient->m_fStepLength = m_fStepLength;
    gradient->m_fMinStepLength = m_fMinStepLength;
    gradient->m_fRegriddingPortion = m_fRegriddingPortion;
    gradient->m_bLineSearch = m_bLineSearch;
    gradient->m_iMaxLineSearchSteps = m_iMaxLineSearchSteps;
  }
  return target;
}

void nuqOptimizerGradient::SetRegularRate(float rate) { m_fRegularRate = rate; }
float nuqOptimizerGradient::GetRegularRate() const { return m_fRegularRate; }
void nuqOptimizerGradient::SetStepLength(float length) { m_fStepLength = length; }
float nuqOptimizerGradient::GetStepLength() const { return m_fStepLength; }
void nuqOptimizerGradient::SetMinStepLength(float length) { m_fMinStepLength = length; }
float nuqOptimizerGradient::GetMinStepLength() const { return m_fMinStepLength; }
void nuqOptimizerGradient::SetRegriddingPortion(float portion) { m_fRegriddingPortion = portion; }
float nuqOptimizerGradient::GetRegriddingPortion() const { return m_fRegriddingPortion; }
void nuqOptimizerGradient::SetLineSearch(int on) { m_bLineSearch = on; }
int nuqOptimizerGradient::GetLineSearch() const { return m_bLineSearch; }
void nuqOptimizerGradient::SetMaxLineSearchSteps(int n) { m_iMaxLineSearchSteps = n; }
int nuqOptimizerGradient::GetMaxLineSearchSteps() const { return m_iMaxLineSearchSteps; }

void nuqOptimizerGradient::Run() {
  // Every run starts with a clean record. The step length is not reset, so a second run continues
  // from the length the previous one ended with.
  m_bStop = false;
  m_dValue = m_dBestValue = 0;
  m_iNoImprovementSteps = 0;
  m_iCurrentStep = 0;
  m_bHaveBestEvaluated = m_bInBestEvaluated = false;
  m_pBestTransform.reset();
  if (!m_pTransform || !m_pMetric) {
    std::cerr << "error: optimization needs a transform and a metric\n";
    m_bStop = true;
    return;
  }
  // Previous gradient, previous direction and direction of a step.
  const std::unique_ptr<nuqTransformBase> previousGradient = NewZeroClone();
  const std::unique_ptr<nuqTransformBase> previousDirection = NewZeroClone();
  const std::unique_ptr<nuqTransformBase> direction = NewZeroClone();
  // The old container goes before its successor is made: never two at once.
  m_pDeltaCostTransform.reset();
  m_pDeltaCostTransform = NewZeroClone();
  m_pBestTransform = NewZeroClone();
  // A failed clone stops the run before the guard below exists, so no best state is restored.
  if (!previousGradient || !previousDirection || !direction || !m_pDeltaCostTransform ||
      !m_pBestTransform) {
    std::cerr << "error: optimization cannot copy its transform\n";
    m_pBestTransform.reset();
    m_bStop = true;
    return;
  }
  // However the run ends below, it ends on its best evaluated state, and the
  // copy of that state is freed.
  struct EndOfRun {
    nuqOptimizerGradient *optimizer;
    // Runs on every return from the loop, and on reaching m_iMaxSteps, before the local clones are
    // destroyed. When a best value was noted, m_dValue always ends as that value.
    ~EndOfRun() {
      optimizer->EndOnBestEvaluated();
      optimizer->m_pBestTransform.reset();
    }
  } endOfRun{this};
  // Read once per run; changing the context's setting during a run takes effect only on the next
  // run.
  const bool perGroup = m_pRegistrationContext && m_pRegistrationContext->GetNormalisePerGroup();

  // With m_iMaxSteps at 0 or less no step runs; the guard then finds no record and m_dValue stays
  // 0.
  while (m_iCurrentStep < m_iMaxSteps) {
    const std::time_t stepStart = std::time(nullptr);
    if (IsSuccessShown())
      (Line() << "\nsuccess: Optimisation Step:\t" << (m_iCurrentStep + 1) << "\t of " << m_iMaxSteps
              << "\n")
          .ToOut();

    int count = 0;
    const std::time_t gradientStart = std::time(nullptr);
    // On failure the run ends at once, still going back to the best state noted in earlier steps.
    if (!m_pMetric->ComputeDeltaCostFunction(m_pDeltaCostTransform.get(), m_dValue, count,
                                             m_pParameterScale)) {
      std::cerr << "error: optimization failed due to metric get value and delta cost\n";
      return;
    }
    // The transform is exactly in the state the metric just scored, so this value can become the
    // recorded best.
    NoteEvaluated(m_dValue);
    const long gradientSeconds = Seconds(gradientStart);
    if (IsSuccessShown())
      (Line() << "success: \t curr searching length " << m_fStepLength << " \t similarity "
              << m_dValue << "\n")
          .ToOut();

    // Improvement is strict and follows the direction. With direction -1 and best 0.5, a value of
    // 0.4 becomes the best, while 0.5 again counts as a step without improvement. The first step
    // always sets the best.
    if (m_fDirection * m_dBestValue < m_fDirection * m_dValue || m_iCurrentStep == 0) {
      m_dBestValue = m_dValue;
      m_iNoImprovementSteps = 0;
    } else {
      ++m_iNoImprovementSteps;
    }
    // With a limit of 3, three steps in a row without improvement stop the run; a limit of 0 or
    // below never does.
    if (m_iMaxNoImprovementSteps > 0 && m_iNoImprovementSteps >= m_iMaxNoImprovementSteps) {
      if (IsSuccessShown())
        (Line() << "\nsuccess: Stop because can not be optimized for " << m_iNoImprovementSteps
                << " steps\n")
            .ToOut();
      m_bStop = true;
      return;
    }
    if (IsSuccessShown())
      (Line() << "success: \t run time of ComputeDeltaCostFunction computation is "
              << gradientSeconds << " seconds \n")
          .ToOut();

    // A gradient that turned against the previous one shortens the step.
    if (m_fRegularRate > 1 &&
        DotProduct(previousGradient.get(), m_pDeltaCostTransform.get()) < 0)
      m_fStepLength /= m_fRegularRate;
    // This also raises a step length that was set below the minimum before its first use.
    if (m_fStepLength < m_fMinStepLength) m_fStepLength = m_fMinStepLength;

    const float magnitude = Magnitude(m_pDeltaCostTransform.get());
    if (IsDebugShown()) (Line() << "debug: mag of pDeltaCostTransform " << magnitude << "\n").ToOut();
    // The stop comes before any move, so the transform stays at the state just scored.
    if (magnitude < 1e-20f) {
      m_bStop = true;
      if (IsSuccessShown())
        (Line() << "\nsuccess: Reach zero gradient for stop " << magnitude << "\n").ToOut();
      return;
    }

    // Run reads only direction back. The previous gradient is stored only when a rate above 1
    // needs it for the next step's check.
    PrepareDirection(previousGradient.get(), m_pDeltaCostTransform.get(), previousDirection.get(),
                     direction.get());
    direction->Normalise(perGroup);
    const float advance = AdvanceAlongDirection(direction.get());
    // Only an advance of exactly 0 stops the run. With a transform present, that comes from a line
    // search limited to 0 steps; a line search whose first step fails reports 0.5.
    if (advance == 0) {
      m_bStop = true;
      if (IsSuccessShown()) (Line() << "\nsuccess: Reach a local optimum \n").ToOut();
      return;
    }
    if (IsSuccessShown())
      (Line() << "success: Run time of this optimization is " << Seconds(stepStart)
              << " seconds \n")
          .ToOut();
    // The counter rises only after a completed move, and the loop ends without the stop flag when
    // it reaches m_iMaxSteps.
    ++m_iCurrentStep;
  }
}

void nuqOptimizerGradient::NoteEvaluated(double value) {
  // Outside a run there is no copy to keep; a NaN is never the best.
  if (!m_pBestTransform || !(value == value)) return;
  // Only a strictly better value replaces the record, so an equal later value keeps the earlier
  // copy; when there is no record yet, the first value is taken.
  if (m_bHaveBestEvaluated && !(m_fDirection * value > m_fDirection * m_dBestEvaluatedValue))
    return;
  // Copies every parameter into the kept clone, which NewZeroClone made from this transform, so
  // both have the same class.
  SetToScaled(m_pBestTransform.get(), m_pTransform, 1.0f);
  m_dBestEvaluatedValue = value;
  m_bHaveBestEvaluated = m_bInBestEvaluated = true;
}

void nuqOptimizerGradient::MoveTransform(nuqTransformBase *delta, float factor) {
  AddScaled(m_pTransform, delta, factor);
  // Any move leaves the scored state, even a move that cancels an earlier one, so the transform no
  // longer counts as being in the best state.
  m_bInBestEvaluated = false;
}

void nuqOptimizerGradient::EndOnBestEvaluated() {
  // Nothing is restored when no value was ever noted, or after a concatenation cleared the record.
  if (!m_bHaveBestEvaluated || !m_pBestTransform || !m_pTransform) return;
  if (!m_bInBestEvaluated) {
    SetToScaled(m_pTransform, m_pBestTransform.get(), 1.0f);
    m_bInBestEvaluated = true;
    if (IsSuccessShown())
      (Line() << "\nsuccess: Back to the best evaluated state with similarity "
              << m_dBestEvaluatedValue << "\n")
          .ToOut();
  }
  // Set even when no copy was needed, so GetValue matches the final parameters.
  m_dValue = m_dBestEvaluatedValue;
}

void nuqOptimizerGradient::PrepareDirection(nuqTransformBase *previousGradient,
                                            nuqTransformBase *gradient,
                                            nuqTransformBase *previousDirection,
                                            nuqTransformBase *direction) {
  SetToScaled(direction, gradient, 1.0f);
  if (m_fRegularRate > 1) {
    SetToScaled(previousGradient, gradient, 1.0f);
    SetToScaled(previousDirection, direction, 1.0f);
  }
}

float nuqOptimizerGradient::AdvanceAlongDirection(nuqTransformBase *pDeltaCostCur) {
  nuqTransformBase *s = m_pTransform;
  if (!s || !pDeltaCostCur) return 0;
  // The direction is changed in place: first weighted parameter by parameter, then multiplied by
  // step length times direction. For example, a normalised entry of 0.5 with scale 1, step length
  // 2 and direction -1 becomes -1.
  if (m_pParameterScale) Multiply(pDeltaCostCur, m_pParameterScale);
  Scale(pDeltaCostCur, m_fStepLength * m_fDirection);
  if (IsDebugShown()) {
    const std::string type = s->GetTransformType();
    if (type == "FFD" || type == "GRID" || type == "FBS")
      (Line() << "debug: \t\t max of m_pTransform " << s->GetMaxAbsParameter()
              << " and max of pDeltaCostCur" << pDeltaCostCur->GetMaxAbsParameter() << "\n")
          .ToOut();
  }
  // Without a line search, the single unit step is taken without being scored and reported as an
  // advance of 1, whether or not Regrid concatenates.
  if (!m_bLineSearch) {
    MoveTransform(pDeltaCostCur, 1.0f);
    Regrid(false);
    return 1;
  }
  double last = 0;
  // The current state is scored first as the reference; a metric result of 0 or less leaves last
  // at 0 and records nothing.
  if (m_pMetric->GetValue(last) > 0) NoteEvaluated(last);
  float advance = 0;
  int i = 0;
  // i counts the steps that improved. For example, two improving steps and a third that does not
  // give an advance of 1 + 1 + 1 - 0.5 = 2.5 with i = 2.
  while (i < m_iMaxLineSearchSteps) {
    MoveTransform(pDeltaCostCur, 1.0f);
    advance += 1;
    double value = 0;
    if (m_pMetric->GetValue(value) > 0) NoteEvaluated(value);
    if (m_fDirection * value <= m_fDirection * last) {
      // The step that did not improve is taken back by half, unevaluated.
      MoveTransform(pDeltaCostCur, -0.5f);
      advance -= 0.5f;
      break;
    }
    last = value;
    // The search stops after a concatenation, because the transform it was stepping from has been
    // folded into the context's field and reset.
    if (Regrid(false)) break;
    // With a limit of 1, a single improving step ends the search at an advance of 1.
    if (++i >= m_iMaxLineSearchSteps) break;
  }
  if (IsSuccessShown())
    (Line() << "success: \t \t Advanced more " << i << " steps with value " << last << "\n").ToOut();
  return advance;
}

bool nuqOptimizerGradient::Regrid(bool force) {
  if (!m_pTransform || !m_pRegistrationContext) return false;
  // A transform whose type name contains AFF is never concatenated, even when forced.
  if (m_pTransform->GetTransformType().find("AFF") != std::string::npos) return false;
  if (force) {
    (void)ConcatenateTransformsNUpdate();
    if (IsSuccessShown())
      (Line() << "success: \t Force concatenate up the former transformation displacement into "
                 "transform field gipls\n")
          .ToOut();
    return true;
  }
  if (!m_pRegistrationContext->GetRegridding()) return false;
  // positive is the count of positive entries in the scale, or of all free parameters when there
  // is no scale; a count of 0 or less leaves the transform as it is.
  const int positive = m_pParameterScale ? m_pParameterScale->CountPositiveParameters()
                                         : m_pTransform->GetNumberOfFreeParameters();
  if (positive <= 0) return false;
  // The result of ConstrainToInvertible is scaled by free over positive parameters. With 3000 free
  // and 1000 positive, a result of 0.02 gives a portion of 0.06, which regrids if
  // m_fRegriddingPortion is below it.
  const float portion = m_pTransform->ConstrainToInvertible() *
                        float(m_pTransform->GetNumberOfFreeParameters()) / float(positive);
  // Written as a negated comparison so that a NaN portion never regrids.
  if (!(portion > m_fRegriddingPortion)) return false;
  if (IsDebugShown()) std::cout << "debug: \t difoemorphism FFD regridding \n";
  (void)ConcatenateTransformsNUpdate();
  if (IsSuccessShown())
    (Line() << "success: \t Concatenate up the former transformation displacement into transform "
               "field gipls when "
            << portion << "(>" << m_fRegriddingPortion << ") for diffeomorphism \n")
        .ToOut();
  return true;
}

bool nuqOptimizerGradient::ConcatenateTransforms() {
  // The metric's test image is required, because its dimension, extent and orientation define the
  // grid of the new field.
  if (!m_pTransform || !m_pRegistrationContext || !m_pMetric || !m_pMetric->GetTestImage())
    return false;
  const std::time_t start = std::time(nullptr);
  nuqImageDataT<short> *test = m_pMetric->GetTestImage();
  const int dim = test->GetDimension();
  const float *given = m_pRegistrationContext->GetConcatenationSpacing();
  // A single zero entry sets all four entries to 2, so a spacing of {1, 1, 0, 0} becomes {2, 2, 2,
  // 2}.
  float spacing[4] = {given[0], given[1], given[2], given[3]};
  bool anyZero = false;
  for (int d = 0; d < 4; ++d)
    if (spacing[d] == 0) anyZero = true;
  if (anyZero)
    for (float &s : spacing) s = 2.0f;
  // The new grid starts at the test image's index 0 and covers its extent.
  float extent[4] = {0, 0, 0, 0};
  test->GetPhysicalExtent(extent);
  nuqImageInfo orientation;
  test->GetInfo()->Clone(&orientation);
  // The transform and the field concatenated so far, in that order, are composed into one field on
  // the new grid.
  nuqTransformBase *chain[2] = {m_pTransform, m_pRegistrationContext->GetFormerField()};
  std::unique_ptr<nuqTransformFields> field =
      ComposeTransformsToField(chain, 2, dim, spacing, extent, nullptr, nullptr, &orientation);
  if (!field) return false;
  // The new field replaces the former one, which the context frees.
  m_pRegistrationContext->SetFormerField(std::move(field));
  // The transform then starts again from identity on top of the new field.
  m_pTransform->SetIdentity();
  // The states evaluated so far were relative to the former field.
  m_bHaveBestEvaluated = m_bInBestEvaluated = false;
  if (IsSuccessShown())
    (Line() << "success: \t\t Run time of ConcatenateTransforms is " << Seconds(start)
            << " seconds \n")
        .ToOut();
  return true;
}

// Only forwards to ConcatenateTransforms.
bool nuqOptimizerGradient::ConcatenateTransformsToField() { return ConcatenateTransforms(); }

bool nuqOptimizerGradient::ConcatenateTransformsNUpdate() {
  const std::time_t start = std::time(nullptr);
  // Returns false, without calling Update, when the concatenation fails; otherwise it returns
  // Update's result. The time shown includes the concatenation.
  if (!ConcatenateTransforms()) return false;
  const bool updated = m_pRegistrationContext->Update();
  if (IsSuccessShown())
    (Line() << "success: \t\t Run time of ConcatenateTransformsNUpdate::Update is "
            << Seconds(start) << " seconds \n")
        .ToOut();
  return updated;
}

nuqOptimizerGradientField::nuqOptimizerGradientField() = default;

nuqOptimizerGradientField::~nuqOptimizerGradientField() = default;

void nuqOptimizerGradientField::Run() {
  // Both settings are saved here and restored after the run, so the verbosity change, and a line
  // search switched off by AdvanceAlongDirection, last only for this run.
  const int verbose = g_nVerbose;
  const int lineSearch = m_bLineSearch;
  // Step messages of a field optimisation show only from verbosity 2.
  if (g_nVerbose == 1) g_nVerbose = 0;
  nuqOptimizerGradient::Run();
  g_nVerbose = verbose;
  m_bLineSearch = lineSearch;
}

nuqOptimizerBase *nuqOptimizerGradientField::CloneTo(nuqOptimizerBase *target) {
  // CloneTo's contract: a null target is created here, owned by the caller.
  if (!target) target = new nuqOptimizerGradientField();
  // The base class copies the gradient settings onto the new or given target.
  return nuqOptimizerGradient::CloneTo(target);
}

float nuqOptimizerGradientField::AdvanceAlongDirection(nuqTransformBase *pDeltaCostCur) {
  // With a line search, an advance of exactly 1 means one improving step followed by a Regrid or a
  // limit of 1; a failed first step gives 0.5 and keeps the search on.
  const float advance = nuqOptimizerGradient::AdvanceAlongDirection(pDeltaCostCur);
  // A search that went exactly one unit step is not worth its evaluations.
  if (advance == 1 && m_bLineSearch == 1) m_bLineSearch = 0;
  return advance;
}
