/*
 * Combines a global affine, held in the inherited affine state, with up to kMaxLocalAffines owned
 * local affines, of which the first m_nNoLocalAffines are in use. The flat parameter vector puts
 * the global block first and then one block per local in order, and the AFFS text and stream keep
 * the same order: global text, count, then each local. Algebra operations act on the global part
 * and then, through ForEachLocal, on each local in use paired with the same-index locals of the
 * operands, swallowing partial failures. The count setters reuse locals of a matching type, create
 * fresh ones otherwise, and leave slots beyond a lowered count owned until destruction.
 */
#include "transform/nuqTransformMultipleAffines.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "common/nuqConsole.h"
#include "common/nuqFatalMisuse.h"
#include "common/nuqFileReason.h"
#include "common/nuqFormatText.h"
#include "transform/nuqCostFunction.h"
#include "transform/nuqTransformMatrix.h"

namespace {

// A copy of pSource when it is an affine of any class, else null.
std::unique_ptr<nuqTransformAffine> CloneAsAffine(const nuqTransformBase *pSource) {
  // The clone is kept only when it is an affine; any other clone is freed when pCopy goes out of
  // scope, and a null source gives null.
  std::unique_ptr<nuqTransformBase> pCopy = pSource ? pSource->Clone() : nullptr;
  if (dynamic_cast<nuqTransformAffine *>(pCopy.get()) == nullptr) return nullptr;
  return std::unique_ptr<nuqTransformAffine>(static_cast<nuqTransformAffine *>(pCopy.release()));
}

// The composite operations report success whatever their parts report: a
// part that refuses keeps its previous values and the others go on.
inline void KeepGoing(bool) {}

// Counts are compared unsigned so that negative ones are refused as well.
bool IsCountAllowed(int iCount) {
  // Example: a count of -1 becomes the largest unsigned value and is refused, while 0 and
  // kMaxLocalAffines itself pass.
  return static_cast<unsigned int>(iCount) <= static_cast<unsigned int>(nuqTransformMultipleAffines::kMaxLocalAffines);
}

}  // namespace

nuqTransformMultipleAffines::nuqTransformMultipleAffines() : m_nNoLocalAffines(0) {}

nuqTransformMultipleAffines::~nuqTransformMultipleAffines() { DestroyLocals(); }

// All slots are cleared, not only the first m_nNoLocalAffines.
void nuqTransformMultipleAffines::DestroyLocals() {
  // Locals kept beyond a lowered count are owned as well.
  for (int i = 0; i < kMaxLocalAffines; ++i) SetLocal(i, nullptr);
}

void nuqTransformMultipleAffines::SetLocal(int i, std::unique_ptr<nuqTransformAffine> pLocal) {
  // An index outside the slot range ends the process through nuqFatalMisuse rather than returning.
  if (i < 0 || i >= kMaxLocalAffines)
    nuqFatalMisuse("error: local affine entry " + std::to_string(i) + " out of range\n");
  // The previous entry goes first, as it always has.
  m_apLocalAffines[i].reset();
  m_apLocalAffines[i] = std::move(pLocal);
}

// Null when pOther is not a multiple affine or has fewer than i + 1 locals in use; the slot itself
// may also be empty.
nuqTransformAffine *nuqTransformMultipleAffines::LocalOf(nuqTransformBase *pOther, int i) {
  auto *pMultiple = dynamic_cast<nuqTransformMultipleAffines *>(pOther);
  if (!pMultiple || i < 0 || i >= pMultiple->m_nNoLocalAffines) return nullptr;
  return pMultiple->m_apLocalAffines[i].get();
}

const nuqTransformAffine *nuqTransformMultipleAffines::LocalOf(const nuqTransformBase *pOther,
                                                               int i) {
  auto *pMultiple = dynamic_cast<const nuqTransformMultipleAffines *>(pOther);
  if (!pMultiple || i < 0 || i >= pMultiple->m_nNoLocalAffines) return nullptr;
  return pMultiple->m_apLocalAffines[i].get();
}

bool nuqTransformMultipleAffines::SetImages(nuqImageDataT<short> *pTestImage,
                                            nuqImageDataT<short> *pRefImage) {
  // Only the global affine's result is returned; the locals' results are dropped.
  bool bResult = nuqTransformAffine::SetImages(pTestImage, pRefImage);
  for (int i = 0; i < m_nNoLocalAffines; ++i)
    if (m_apLocalAffines[i]) KeepGoing(m_apLocalAffines[i]->SetImages(pTestImage, pRefImage));
  return bResult;
}

std::string nuqTransformMultipleAffines::GetTransformType() const { return "AFFS"; }

nuqTransformBase *nuqTransformMultipleAffines::CloneTo(nuqTransformBase *&pTarget) const {
  if (!pTarget) pTarget = new nuqTransformMultipleAffines;
  // A copy onto itself returns at once without touching any state.
  if (pTarget == this) return pTarget;
  nuqTransformAffine::CloneTo(pTarget);
  auto *pCopy = dynamic_cast<nuqTransformMultipleAffines *>(pTarget);
  // A target that is not a multiple affine receives only the global affine state.
  if (!pCopy) return pTarget;
  pCopy->m_nNoLocalAffines = m_nNoLocalAffines;
  // Every slot up to kMaxLocalAffines is copied, including locals kept beyond the count; an empty
  // slot stays empty in the copy.
  for (int i = 0; i < kMaxLocalAffines; ++i) pCopy->SetLocal(i, CloneAsAffine(m_apLocalAffines[i].get()));
  return pTarget;
}

// Pairs each local in use with the same-index locals of the operands; a local keeps its values
// when its slot is empty or when a given operand has no local at that index. Example: with three
// locals and a pA holding two, locals 0 and 1 are combined and local 2 is left as it was.
template <class Op>
void nuqTransformMultipleAffines::ForEachLocal(nuqTransformBase *pA, nuqTransformBase *pB,
                                               Op op) {
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    if (!m_apLocalAffines[i]) continue;
    nuqTransformAffine *pLa = pA ? LocalOf(pA, i) : nullptr;
    nuqTransformAffine *pLb = pB ? LocalOf(pB, i) : nullptr;
    if ((pA && !pLa) || (pB && !pLb)) continue;
    op(m_apLocalAffines[i].get(), pLa, pLb);
  }
}

bool nuqTransformMultipleAffines::SetAllParameters(float fValue) {
  KeepGoing(nuqTransformAffine::SetAllParameters(fValue));
  // This and the following operations return true whatever the global part and the locals report,
  // so a refused part cannot be seen from the result.
  ForEachLocal(nullptr, nullptr, [fValue](L *p, L *, L *) { KeepGoing(p->SetAllParameters(fValue)); });
  return true;
}

bool nuqTransformMultipleAffines::SetToSum(nuqTransformBase *pA, nuqTransformBase *pB) {
  KeepGoing(nuqTransformAffine::SetToSum(pA, pB));
  ForEachLocal(pA, pB, [](L *p, L *a, L *b) { KeepGoing(p->SetToSum(a, b)); });
  return true;
}

bool nuqTransformMultipleAffines::Add(nuqTransformBase *pOther) {
  KeepGoing(nuqTransformAffine::Add(pOther));
  ForEachLocal(pOther, nullptr, [](L *p, L *o, L *) { KeepGoing(p->Add(o)); });
  return true;
}

bool nuqTransformMultipleAffines::SetToDifference(nuqTransformBase *pA, nuqTransformBase *pB) {
  KeepGoing(nuqTransformAffine::SetToDifference(pA, pB));
  ForEachLocal(pA, pB, [](L *p, L *a, L *b) { KeepGoing(p->SetToDifference(a, b)); });
  return true;
}

bool nuqTransformMultipleAffines::Subtract(nuqTransformBase *pOther) {
  KeepGoing(nuqTransformAffine::Subtract(pOther));
  ForEachLocal(pOther, nullptr, [](L *p, L *o, L *) { KeepGoing(p->Subtract(o)); });
  return true;
}

bool nuqTransformMultipleAffines::SetToScaled(nuqTransformBase *pOther, float fFactor) {
  KeepGoing(nuqTransformAffine::SetToScaled(pOther, fFactor));
  ForEachLocal(pOther, nullptr, [fFactor](L *p, L *o, L *) { KeepGoing(p->SetToScaled(o, fFactor)); });
  return true;
}

bool nuqTransformMultipleAffines::Scale(float fFactor) {
  KeepGoing(nuqTransformAffine::Scale(fFactor));
  ForEachLocal(nullptr, nullptr, [fFactor](L *p, L *, L *) { KeepGoing(p->Scale(fFactor)); });
  return true;
}

bool nuqTransformMultipleAffines::SetToProduct(nuqTransformBase *pA, nuqTransformBase *pB) {
  KeepGoing(nuqTransformAffine::SetToProduct(pA, pB));
  ForEachLocal(pA, pB, [](L *p, L *a, L *b) { KeepGoing(p->SetToProduct(a, b)); });
  return true;
}

bool nuqTransformMultipleAffines::Multiply(nuqTransformBase *pOther) {
  KeepGoing(nuqTransformAffine::Multiply(pOther));
  ForEachLocal(pOther, nullptr, [](L *p, L *o, L *) { KeepGoing(p->Multiply(o)); });
  return true;
}

bool nuqTransformMultipleAffines::SetToSign(nuqTransformAffine *pOther, float fThreshold) {
  KeepGoing(nuqTransformAffine::SetToSign(pOther, fThreshold));
  ForEachLocal(pOther, nullptr, [fThreshold](L *p, L *o, L *) { KeepGoing(p->SetToSign(o, fThreshold)); });
  return true;
}

bool nuqTransformMultipleAffines::SignInPlace(float fThreshold) {
  KeepGoing(nuqTransformAffine::SignInPlace(fThreshold));
  ForEachLocal(nullptr, nullptr, [fThreshold](L *p, L *, L *) { KeepGoing(p->SignInPlace(fThreshold)); });
  return true;
}

bool nuqTransformMultipleAffines::SetIdentity() {
  KeepGoing(nuqTransformAffine::SetIdentity());
  ForEachLocal(nullptr, nullptr, [](L *p, L *, L *) { KeepGoing(p->SetIdentity()); });
  return true;
}

bool nuqTransformMultipleAffines::AddScaled(nuqTransformBase *pOther, float fFactor) {
  KeepGoing(nuqTransformAffine::AddScaled(pOther, fFactor));
  ForEachLocal(pOther, nullptr, [fFactor](L *p, L *o, L *) { KeepGoing(p->AddScaled(o, fFactor)); });
  (void)UpdateMatrices();
  return true;
}

// Only the locals count: the result is the root of the sum of their squared magnitudes,
// accumulated in double, so locals of magnitude 3 and 4 give 5; the global affine is left out.
float nuqTransformMultipleAffines::GetMagnitude() const {
  double dSum = 0;
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    if (!m_apLocalAffines[i]) continue;
    float fM = m_apLocalAffines[i]->GetMagnitude();
    dSum += static_cast<double>(fM) * fM;
  }
  return static_cast<float>(std::sqrt(dSum));
}

// Per group, each local and then the global affine normalises itself and the largest value
// returned comes back. Otherwise every part is divided by the largest magnitude among the global
// affine and the locals: magnitudes 2 and 4 scale all by 0.25 and return 4, and a largest
// magnitude of 0 leaves the parameters unscaled.
float nuqTransformMultipleAffines::Normalise(bool bPerGroup) {
  float fResult = 0;
  if (bPerGroup) {
    for (int i = 0; i < m_nNoLocalAffines; ++i) {
      if (!m_apLocalAffines[i]) continue;
      float fNorm = m_apLocalAffines[i]->Normalise(false);
      if (fNorm > fResult) fResult = fNorm;
    }
    float fNorm = nuqTransformAffine::Normalise(false);
    if (fNorm > fResult) fResult = fNorm;
  } else {
    fResult = nuqTransformAffine::GetMagnitude();
    for (int i = 0; i < m_nNoLocalAffines; ++i) {
      if (!m_apLocalAffines[i]) continue;
      float fM = m_apLocalAffines[i]->GetMagnitude();
      if (fM > fResult) fResult = fM;
    }
    if (fResult > 0) (void)Scale(1.0f / fResult);
  }
  (void)UpdateMatrices();
  return fResult;
}

float nuqTransformMultipleAffines::GetMaxAbsParameter() const {
  float fMax = nuqTransformAffine::GetMaxAbsParameter();
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    if (!m_apLocalAffines[i]) continue;
    float fValue = m_apLocalAffines[i]->GetMaxAbsParameter();
    if (fValue > fMax) fMax = fValue;
  }
  return fMax;
}

// For an operand that is not a multiple affine, LocalOf gives null at every index, so only the
// global parts are multiplied.
float nuqTransformMultipleAffines::DotProduct(nuqTransformBase *pOther) const {
  float fSum = nuqTransformAffine::DotProduct(pOther);
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    nuqTransformAffine *pLo = LocalOf(pOther, i);
    if (m_apLocalAffines[i] && pLo) fSum += m_apLocalAffines[i]->DotProduct(pLo);
  }
  return fSum;
}

int nuqTransformMultipleAffines::CountParametersNotBelow(float fThreshold) const {
  int nCount = nuqTransformAffine::CountParametersNotBelow(fThreshold);
  for (int i = 0; i < m_nNoLocalAffines; ++i)
    if (m_apLocalAffines[i]) nCount += m_apLocalAffines[i]->CountParametersNotBelow(fThreshold);
  return nCount;
}

int nuqTransformMultipleAffines::GetNumberOfFreeParameters() const {
  int nCount = nuqTransformAffine::GetNumberOfFreeParameters();
  for (int i = 0; i < m_nNoLocalAffines; ++i)
    if (m_apLocalAffines[i]) nCount += m_apLocalAffines[i]->GetNumberOfFreeParameters();
  return nCount;
}

int nuqTransformMultipleAffines::GetNumberOfParameters() const {
  // Example: two locals give 3 * kAffineParameters, the global block included.
  return kAffineParameters * (m_nNoLocalAffines + 1);
}

float nuqTransformMultipleAffines::GetParameterValue(int iIndex) const {
  if (iIndex < 0 || iIndex >= GetNumberOfParameters()) return 0;
  if (iIndex < kAffineParameters) return nuqTransformAffine::GetParameterValue(iIndex);
  // With K = kAffineParameters, index 2K + 3 falls in local 1 at its parameter 3; an empty slot
  // reads as 0.
  const nuqTransformAffine *pLocal = m_apLocalAffines[iIndex / kAffineParameters - 1].get();
  return pLocal ? pLocal->GetParameterValue(iIndex % kAffineParameters) : 0.0f;
}

bool nuqTransformMultipleAffines::SetParameterValue(int iIndex, float fValue) {
  if (iIndex < 0 || iIndex >= GetNumberOfParameters()) return false;
  if (iIndex < kAffineParameters) return nuqTransformAffine::SetParameterValue(iIndex, fValue);
  nuqTransformAffine *pLocal = m_apLocalAffines[iIndex / kAffineParameters - 1].get();
  // An empty slot refuses the write.
  return pLocal && pLocal->SetParameterValue(iIndex % kAffineParameters, fValue);
}

bool nuqTransformMultipleAffines::SetParameterValueWithoutUpdate(int iIndex, float fValue) {
  if (iIndex < 0 || iIndex >= GetNumberOfParameters()) return false;
  if (iIndex < kAffineParameters)
    return nuqTransformAffine::SetParameterValueWithoutUpdate(iIndex, fValue);
  nuqTransformAffine *pLocal = m_apLocalAffines[iIndex / kAffineParameters - 1].get();
  return pLocal && pLocal->SetParameterValueWithoutUpdate(iIndex % kAffineParameters, fValue);
}

bool nuqTransformMultipleAffines::UpdateMatrices() {
  // The global refresh runs first; the first local that fails stops the loop with false, leaving
  // later locals unrefreshed, and the global result is returned only when every local succeeds.
  bool bResult = RefreshAffineMatrices();
  for (int i = 0; i < m_nNoLocalAffines; ++i)
    if (m_apLocalAffines[i] && !m_apLocalAffines[i]->UpdateMatrices()) return false;
  return bResult;
}

bool nuqTransformMultipleAffines::SetDifferentialStepVectors(
    nuqTransformAffine *pStep, const float *pTranslationSteps, const float *pRotationSteps,
    const float *pScalingSteps, float fSkewStep, float fMagnitude) {
  if (!pStep) return false;
  // The global steps are built in a plain affine so that the magnitude
  // scaling sees the 22 global entries only.
  nuqTransformAffine global;
  KeepGoing(nuqTransformAffine::SetDifferentialStepVectors(
      &global, pTranslationSteps, pRotationSteps, pScalingSteps, fSkewStep, fMagnitude));
  // The qualified call writes pStep's global slots 0 to kAffineParameters - 1 without virtual
  // dispatch, so a multiple pStep's flat indexing cannot redirect them; a plain affine pStep gets
  // these global steps and no local ones.
  for (int k = 0; k < kAffineParameters; ++k)
    pStep->nuqTransformAffine::SetParameterValue(k, global.GetParameterValue(k));
  // Each local fills the matching local of pStep from the same step sizes.
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    nuqTransformAffine *pLs = LocalOf(pStep, i);
    if (m_apLocalAffines[i] && pLs)
      KeepGoing(m_apLocalAffines[i]->SetDifferentialStepVectors(
          pLs, pTranslationSteps, pRotationSteps, pScalingSteps, fSkewStep, fMagnitude));
  }
  return true;
}

bool nuqTransformMultipleAffines::SetDifferentialSteps(nuqTransformAffine *pStep,
                                                       float fTranslationStep, float fRotationStep,
                                                       float fScalingStep, float fMagnitude) {
  if (!pStep) return false;
  nuqTransformAffine global;
  KeepGoing(nuqTransformAffine::SetDifferentialSteps(&global, fTranslationStep, fRotationStep,
                                                     fScalingStep, fMagnitude));
  // Same pattern as the vector form: global steps built in a temporary, copied into pStep's global
  // slots, then each local writes its own steps.
  for (int k = 0; k < kAffineParameters; ++k)
    pStep->nuqTransformAffine::SetParameterValue(k, global.GetParameterValue(k));
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    nuqTransformAffine *pLs = LocalOf(pStep, i);
    if (m_apLocalAffines[i] && pLs)
      KeepGoing(m_apLocalAffines[i]->SetDifferentialSteps(pLs, fTranslationStep, fRotationStep,
                                                         fScalingStep, fMagnitude));
  }
  return true;
}

// A bad count makes the read fail and resets to zero locals. bLocalMatrices picks matrices rather
// than plain affines for slots that are replaced; a local whose type is already "AFF" is kept
// either way.
bool nuqTransformMultipleAffines::ReadAffsStream(std::istream &in, bool bLocalMatrices) {
  bool bResult = nuqTransformAffine::ReadFromStream(in);
  int nCount = 0;
  if (!ReadTransformInteger(in, nCount)) {
    bResult = false;
    nCount = 0;
  }
  if (IsDebugShown()) std::cout << "debug: m_nNoLocalAffines " << nCount << "\n";
  // A refused count fails the read before any local is touched.
  bool bCountSet = bLocalMatrices ? SetNumberOfLocalMatrices(nCount) : SetNumberOfLocalAffines(nCount);
  if (!bCountSet) return false;
  // Locals are read only while every earlier step succeeded, so a failed global read leaves every
  // local unread.
  for (int i = 0; i < m_nNoLocalAffines && bResult; ++i)
    bResult = m_apLocalAffines[i]->ReadFromStream(in);
  return bResult;
}

bool nuqTransformMultipleAffines::ReadFromStream(std::istream &in) {
  return ReadAffsStream(in, false);
}

// Regions are numbered from 0 in the headers; an empty slot writes its header with no text after
// it.
std::string nuqTransformMultipleAffines::GetTransformText() {
  std::string strText = nuqTransformAffine::GetTransformText();
  strText += FormatText("# No. of Local Affine Transformations #\n %i \n", m_nNoLocalAffines);
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    strText += FormatText("# %ith region #\n", i);
    if (m_apLocalAffines[i]) strText += m_apLocalAffines[i]->GetTransformText();
  }
  return strText;
}

bool nuqTransformMultipleAffines::ReadLocalMatrixFile(const std::string &strFileName) {
  // The name is stored before opening, so it is kept even when the open fails.
  m_strTransformFileName = strFileName;
  std::ifstream file;
  const std::string strReason = OpenForReading(file, strFileName);
  if (!file.is_open()) {
    std::cerr << "error: Open Affine Transformation:" << strFileName
              << " Failed in reading base stream!"
              << strReason << "\n";
    return false;
  }
  return ReadAffsStream(file, true);
}

bool nuqTransformMultipleAffines::SetLocalRotationCentre(int iIndex, const float *pCentre) {
  if (iIndex < 0 || iIndex >= m_nNoLocalAffines || !m_apLocalAffines[iIndex] || !pCentre)
    return false;
  return m_apLocalAffines[iIndex]->SetRotationCentre(pCentre);
}

// ppTransforms must hold at least m_nNoLocalAffines entries; each is cloned, and a failed entry
// does not stop the others from being copied, though the result becomes false.
bool nuqTransformMultipleAffines::CopyLocalTransformsFrom(nuqTransformBase **ppTransforms) {
  if (!ppTransforms) return false;
  bool bResult = true;
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    SetLocal(i, CloneAsAffine(ppTransforms[i]));
    if (!m_apLocalAffines[i]) {
      // Every local in use stays a valid affine: a missing or foreign entry
      // becomes the identity.
      SetLocal(i, std::make_unique<nuqTransformAffine>());
      m_apLocalAffines[i]->SetDimension(m_iDimension);
      bResult = false;
    }
  }
  return bResult;
}

bool nuqTransformMultipleAffines::SetNumberOfLocalTransforms(int iCount,
                                                             nuqTransformBase *pPrototype) {
  // The count is checked before the prototype, and a non-affine prototype leaves the count and
  // every slot unchanged.
  if (!IsCountAllowed(iCount)) {
    std::cerr << "error: the number of local affines is more than the maxmum\n";
    return false;
  }
  if (!dynamic_cast<nuqTransformAffine *>(pPrototype)) return false;
  m_nNoLocalAffines = iCount;
  const std::string strType = pPrototype->GetTransformType();
  for (int i = 0; i < iCount; ++i) {
    // A slot whose type already matches the prototype's keeps its current values; other slots get
    // a fresh clone set to this transform's dimension. Slots from iCount onward stay as they are.
    if (m_apLocalAffines[i] && m_apLocalAffines[i]->GetTransformType() == strType) continue;
    SetLocal(i, CloneAsAffine(pPrototype));
    m_apLocalAffines[i]->SetDimension(m_iDimension);
  }
  return true;
}

bool nuqTransformMultipleAffines::SetNumberOfLocalAffines(int iCount) {
  if (!IsCountAllowed(iCount)) {
    std::cerr << "error: the number of local affines is more than the maxmum\n";
    return false;
  }
  m_nNoLocalAffines = iCount;
  for (int i = 0; i < iCount; ++i) {
    // Existing "AFF" locals keep their values; other slots become new affines with this
    // transform's dimension.
    if (m_apLocalAffines[i] && m_apLocalAffines[i]->GetTransformType() == "AFF") continue;
    SetLocal(i, std::make_unique<nuqTransformAffine>());
    m_apLocalAffines[i]->SetDimension(m_iDimension);
  }
  return true;
}

bool nuqTransformMultipleAffines::SetNumberOfLocalMatrices(int iCount) {
  if (!IsCountAllowed(iCount)) {
    std::cerr << "error: the number of local matrix is more than the maxmum\n";
    return false;
  }
  m_nNoLocalAffines = iCount;
  for (int i = 0; i < iCount; ++i) {
    if (m_apLocalAffines[i] && m_apLocalAffines[i]->GetTransformType() == "AFF") continue;
    SetLocal(i, std::make_unique<nuqTransformMatrix>());
    m_apLocalAffines[i]->SetDimension(m_iDimension);
  }
  return true;
}

int nuqTransformMultipleAffines::GetNumberOfLocalAffines() const { return m_nNoLocalAffines; }

nuqTransformAffine *nuqTransformMultipleAffines::GetLocal(int i) {
  return i >= 0 && i < kMaxLocalAffines ? m_apLocalAffines[i].get() : nullptr;
}

const nuqTransformAffine *nuqTransformMultipleAffines::GetLocal(int i) const {
  return i >= 0 && i < kMaxLocalAffines ? m_apLocalAffines[i].get() : nullptr;
}

// Writes the global gradient into this transform's own global slots: they are zeroed, then
// ComputeCentralDifferences over indices 0 to kAffineParameters - 1 with pStep's steps stores each
// gradient through the callback. The cost function must already hold a transform, else the call
// fails.
bool nuqTransformMultipleAffines::ComputeGlobalGradient(nuqCostFunction *pCost,
                                                        nuqTransformBase *pStep) {
  if (!pStep) {
    std::cerr << "Error: local affine gradient should be given the local affine object as "
                 "differential step\n";
    return false;
  }
  if (!pCost || !pCost->GetTransform()) return false;
  // The global affine's own slots: the locals keep their values.
  for (int k = 0; k < kAffineParameters; ++k) nuqTransformAffine::SetParameterValue(k, 0.0f);
  ComputeCentralDifferences(*pCost, pStep, 0, kAffineParameters, [this](int k, float fGradient) {
    nuqTransformAffine::SetParameterValue(k, fGradient);
  });
  return true;
}
