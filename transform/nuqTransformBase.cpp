/*
 * Base machinery shared by the transform classes: binding test and reference images, mapping
 * test-grid points into world and reference-grid space, and finite-difference Jacobians and vector
 * push/pull built only on the virtual TransformWorldToWorld. The parameter algebra (sums,
 * scalings, products, dot products, magnitude) reads and writes a class's parameter storage
 * through the spans it reports, or through GetParameterValue/SetParameterValue when it reports
 * none, and then calls OnParametersChanged once so the class can rebuild derived state. The text
 * helpers read numeric lines with comments stripped, and mark the stream when it ended before all
 * values were read, so that ReadFromFile can report a truncated file. Saving goes through
 * nuqSafeOutput, and the stored file name changes only after a successful commit.
 */
#include "transform/nuqTransformBase.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>

#include "common/nuqFatalMisuse.h"
#include "common/nuqConsole.h"
#include "common/nuqFileReason.h"
#include "image/nuqImageData.h"
#include "common/nuqSafeOutput.h"
#include "transform/nuqCostFunction.h"

// Dimension 0 means not yet known; SetImages takes it from the test image in that case.
nuqTransformBase::nuqTransformBase()
    : m_iDimension(0), m_bOneToOne(true), m_pTestImage(nullptr), m_pRefImage(nullptr) {}

nuqTransformBase::~nuqTransformBase() = default;

// Both images are required. A dimension already in 1..4 is kept, and the images' dimensions are
// not compared. Otherwise, differing image dimensions end in nuqFatalMisuse.
bool nuqTransformBase::SetImages(nuqImageDataT<short> *pTestImage, nuqImageDataT<short> *pRefImage) {
  if (pTestImage == nullptr || pRefImage == nullptr) return false;
  m_pTestImage = pTestImage;
  m_pRefImage = pRefImage;
  if (m_iDimension >= 1 && m_iDimension <= 4) return true;
  if (pTestImage->GetDimension() != pRefImage->GetDimension()) {
    nuqFatalMisuse("error: test image and ref image should have same dimension\n");
  }
  SetDimension(pTestImage->GetDimension());
  return true;
}

nuqImageDataT<short> *nuqTransformBase::GetTestImage() const { return m_pTestImage; }
nuqImageDataT<short> *nuqTransformBase::GetRefImage() const { return m_pRefImage; }
int nuqTransformBase::GetDimension() const { return m_iDimension; }

// Stores any value unchecked; ReadFromStream checks the range 1..4 before calling this.
bool nuqTransformBase::SetDimension(int iDimension) {
  m_iDimension = iDimension;
  return true;
}

std::string nuqTransformBase::GetTransformType() const { return "TFM"; }

bool nuqTransformBase::IsSameType(const nuqTransformBase *pOther) const {
  return pOther != nullptr && pOther->GetTransformType() == GetTransformType();
}

// Copies only the base state into an existing target, sharing the image pointers; a null target
// gives nullptr and nothing is written.
nuqTransformBase *nuqTransformBase::CloneTo(nuqTransformBase *&pTarget) const {
  if (pTarget == nullptr) return nullptr;
  pTarget->m_iDimension = m_iDimension;
  pTarget->m_bOneToOne = m_bOneToOne;
  pTarget->m_pTestImage = m_pTestImage;
  pTarget->m_pRefImage = m_pRefImage;
  pTarget->m_strTransformFileName = m_strTransformFileName;
  return pTarget;
}

// The target starts null, so the result depends on an override of CloneTo that allocates into
// pCopy; with the base version pCopy stays null and an empty pointer is returned.
std::unique_ptr<nuqTransformBase> nuqTransformBase::Clone() const {
  nuqTransformBase *pCopy = nullptr;
  CloneTo(pCopy);
  return std::unique_ptr<nuqTransformBase>(pCopy);
}

// Returns true when the mapped point lies outside the reference grid, false inside. Example: with
// reference size 10 along x, a grid x of 9.2 exceeds 9 and gives true.
bool nuqTransformBase::AdjustToRefGrid(const float *pTestGrid, float *pRefGrid) const {
  AdjustTestToworld(pTestGrid, pRefGrid);
  if (m_pRefImage == nullptr) {
    nuqFatalMisuse("error: no set transform images to AdjustToRefGrid\n");
  }
  m_pRefImage->WorldToGrid(pRefGrid);
  const int *pSize = m_pRefImage->GetSizeArray();
  const int iDim = m_pRefImage->GetDimension();
  for (int i = 0; i < iDim && i < 4; ++i) {
    if (pRefGrid[i] < 0 || pRefGrid[i] > pSize[i] - 1) return true;
  }
  return false;
}

void nuqTransformBase::AdjustTestToworld(const float *pTestGrid, float *pWorld) const {
  if (m_pTestImage == nullptr) {
    nuqFatalMisuse("error: no set transform images to AdjustTestToworld\n");
  }
  // The point is copied so GridToWorld converts a local array and the caller's grid point is left
  // unchanged.
  float fWorld[4] = {pTestGrid[0], pTestGrid[1], pTestGrid[2], pTestGrid[3]};
  m_pTestImage->GridToWorld(fWorld);
  TransformWorldToWorld(fWorld, pWorld);
}

// The base class has no inverse: it only prints, and pOut is not written.
void nuqTransformBase::InverseTransformWorldToWorld(const float *, float *) const {
  std::cerr << "error: inverse transform world has not be implemented.\n";
}

bool nuqTransformBase::GetJacobianMatrixAtTestGrid(const float *pTestGrid, float *pJacobian) const {
  if (m_pTestImage == nullptr) {
    nuqFatalMisuse("error: no set transform images to AdjustTestToworld\n");
  }
  float fWorld[4] = {pTestGrid[0], pTestGrid[1], pTestGrid[2], pTestGrid[3]};
  m_pTestImage->GridToWorld(fWorld);
  return GetJacobianMatrixWorld(fWorld, pJacobian);
}

// Central differences with offsets of +0.5 and -0.5, one unit apart in total. Entry [j*4+i] holds
// d out_j / d x_i; rows and columns beyond the dimension keep the identity. Example: for x -> 2x,
// the points x+0.5 and x-0.5 map to 2x+1 and 2x-1, giving 2.
bool nuqTransformBase::GetJacobianMatrixWorld(const float *pWorld, float *pJacobian) const {
  for (int i = 0; i < 16; ++i) pJacobian[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  const int iDim = m_iDimension < 4 ? m_iDimension : 4;
  float fPoint[4] = {pWorld[0], pWorld[1], pWorld[2], pWorld[3]};
  for (int i = 0; i < iDim; ++i) {
    float fPlus[4] = {0, 0, 0, 0};
    float fMinus[4] = {0, 0, 0, 0};
    fPoint[i] += 0.5f;
    TransformWorldToWorld(fPoint, fPlus);
    fPoint[i] -= 1.0f;
    TransformWorldToWorld(fPoint, fMinus);
    // Restores the coordinate (+0.5, -1, +0.5) before the next axis is probed.
    fPoint[i] += 0.5f;
    // The total step is one world unit, so the difference is the derivative.
    for (int j = 0; j < iDim; ++j) pJacobian[j * 4 + i] = fPlus[j] - fMinus[j];
  }
  return true;
}

// Transforms the points at plus and minus half a unit along d = v/|v|, so diff approximates J d.
// Example: v = (3,0) under x -> 2x gives d = (1,0), diff = (2,0) and out = 3*(2,0)/4 = (1.5,0). A
// zero v or a zero diff leaves out at zero.
void nuqTransformBase::PushForwardGradientVector(const float *pVector, float *pOut, const float *pWorld) const {
  for (int i = 0; i < 4; ++i) pOut[i] = 0;
  const int iDim = m_iDimension < 4 ? m_iDimension : 4;
  double dNorm = 0;
  for (int i = 0; i < iDim; ++i) dNorm += double(pVector[i]) * pVector[i];
  dNorm = std::sqrt(dNorm);
  if (dNorm == 0) return;
  float fPlus[4] = {0, 0, 0, 0};
  float fMinus[4] = {0, 0, 0, 0};
  for (int i = 0; i < iDim; ++i) {
    fPlus[i] = float(pWorld[i] + 0.5 * pVector[i] / dNorm);
    fMinus[i] = float(pWorld[i] - 0.5 * pVector[i] / dNorm);
  }
  float fTPlus[4] = {0, 0, 0, 0};
  float fTMinus[4] = {0, 0, 0, 0};
  TransformWorldToWorld(fPlus, fTPlus);
  TransformWorldToWorld(fMinus, fTMinus);
  // The image of a unit step: out has its direction and length |v| / |d|.
  float fDiff[4] = {0, 0, 0, 0};
  double dSquared = 0;
  for (int i = 0; i < iDim; ++i) {
    fDiff[i] = fTPlus[i] - fTMinus[i];
    dSquared += double(fDiff[i]) * fDiff[i];
  }
  if (dSquared == 0) return;
  for (int i = 0; i < iDim; ++i) pOut[i] = float(dNorm * fDiff[i] / dSquared);
}

// Applies the transpose of the finite-difference Jacobian to v, using v's first three components;
// entries beyond the dimension stay 0.
void nuqTransformBase::PullBackGradientVector(const float *pVector, float *pOut, const float *pWorld) const {
  float fJacobian[16];
  GetJacobianMatrixWorld(pWorld, fJacobian);
  for (int i = 0; i < 4; ++i) pOut[i] = 0;
  const int iDim = m_iDimension < 4 ? m_iDimension : 4;
  for (int i = 0; i < iDim; ++i) {
    pOut[i] = fJacobian[0 * 4 + i] * pVector[0] + fJacobian[1 * 4 + i] * pVector[1] +
              fJacobian[2 * 4 + i] * pVector[2];
  }
}

namespace {

// Reads an operand element by element in span order, 0 beyond its end.
class nuqOperandReader {
 public:
  // With pIndexed set, values come from GetParameterValue in index order; otherwise the span runs
  // are walked in order.
  nuqOperandReader(const nuqParameterSpan &span, const nuqTransformBase *pIndexed)
      : m_span(span), m_pIndexed(pIndexed) {}
  float Next() {
    if (m_pIndexed != nullptr) return m_pIndexed->GetParameterValue(m_iIndex++);
    // Steps past exhausted runs, including empty ones, so a run of size 0 never yields a value.
    while (m_iRun < m_span.GetNumberOfRuns() && m_iPos == m_span.GetRunSize(m_iRun)) {
      ++m_iRun;
      m_iPos = 0;
    }
    if (m_iRun == m_span.GetNumberOfRuns()) return 0;
    return m_span.GetRun(m_iRun)[m_iPos++];
  }

 private:
  const nuqParameterSpan &m_span;
  const nuqTransformBase *m_pIndexed;
  int m_iRun = 0;
  int m_iPos = 0;
  int m_iIndex = 0;
};

// The scalings and products report their operands only: a refresh that
// fails keeps the previous derived state, as a failed SetParameterValue does.
inline void IgnoreRefreshResult(bool) {}

}  // namespace

// No span: the algebra falls back to the per-index getters and setters.
bool nuqTransformBase::GetParameterSpan(nuqParameterSpan &) const { return false; }

bool nuqTransformBase::GetAlgebraSpan(nuqParameterSpan &span, nuqAlgebraUse) const {
  return GetParameterSpan(span);
}

bool nuqTransformBase::GetAlgebraOperand(const nuqTransformBase *pOther, nuqAlgebraUse,
                                         nuqAlgebraOperand &operand) const {
  // A null operand is refused, so every operation that takes one fails before writing.
  if (pOther == nullptr) return false;
  operand.bParameterVector = true;
  // A span that is not the whole vector (a composite) is read by index.
  if (!pOther->GetParameterSpan(operand.span) ||
      operand.span.GetSize() != pOther->GetNumberOfParameters()) {
    operand.span = nuqParameterSpan();
    operand.pIndexed = pOther;
  }
  return true;
}

void nuqTransformBase::AdoptOperandDimension(const nuqTransformBase *) {}

bool nuqTransformBase::OnParametersChanged() { return true; }

// With a span, entries are overwritten directly with no refresh; the calling operation calls
// OnParametersChanged afterwards.
template <class Op>
bool nuqTransformBase::UpdateEach(nuqAlgebraUse eUse, Op op) {
  nuqParameterSpan span;
  if (GetAlgebraSpan(span, eUse)) {
    for (int r = 0; r < span.GetNumberOfRuns(); ++r) {
      // The span describes this transform's own storage, written here only.
      float *p = const_cast<float *>(span.GetRun(r));
      const int n = span.GetRunSize(r);
      for (int k = 0; k < n; ++k) p[k] = op(p[k]);
    }
    return true;
  }
  // Without a span every entry goes through the class's setter.
  bool bResult = true;
  for (int i = 0; i < GetNumberOfParameters(); ++i) {
    // The setter is evaluated before the && so a failed entry does not stop the rest; the result
    // is false if any setter failed.
    bResult = SetParameterValue(i, op(GetParameterValue(i))) && bResult;
  }
  return bResult;
}

// The operands are fetched first so a null one is refused before this transform's dimension
// changes. The lambda ignores the current value: each entry becomes op(next of A, next of B) in
// this transform's span order.
template <class Op>
bool nuqTransformBase::CombineOperands(const nuqTransformBase *pA, const nuqTransformBase *pB,
                                       const nuqTransformBase *pDimension, bool &bWritten,
                                       Op op) {
  nuqAlgebraOperand a, b;
  if (!GetAlgebraOperand(pA, nuqAlgebraUse::kCombine, a) ||
      !GetAlgebraOperand(pB, nuqAlgebraUse::kCombine, b)) {
    return false;
  }
  AdoptOperandDimension(pDimension);
  // Taken again: the spans may depend on the dimension just adopted.
  a = nuqAlgebraOperand();
  b = nuqAlgebraOperand();
  GetAlgebraOperand(pA, nuqAlgebraUse::kCombine, a);
  GetAlgebraOperand(pB, nuqAlgebraUse::kCombine, b);
  nuqOperandReader readA(a.span, a.pIndexed), readB(b.span, b.pIndexed);
  bWritten = UpdateEach(nuqAlgebraUse::kCombine,
                        [&](float) { return op(readA.Next(), readB.Next()); });
  return true;
}

// Uses GetParameterSpan, not the algebra span. Without one, each setter runs with its own refresh
// and their results are ignored; with one, all entries are written and then refreshed once.
bool nuqTransformBase::SetAllParameters(float fValue) {
  nuqParameterSpan span;
  if (!GetParameterSpan(span)) {
    for (int i = 0; i < GetNumberOfParameters(); ++i) SetParameterValue(i, fValue);
    return true;
  }
  for (int r = 0; r < span.GetNumberOfRuns(); ++r) {
    float *p = const_cast<float *>(span.GetRun(r));
    for (int k = 0; k < span.GetRunSize(r); ++k) p[k] = fValue;
  }
  IgnoreRefreshResult(OnParametersChanged());
  return true;
}

bool nuqTransformBase::SetAllParametersWithoutUpdate(float fValue) {
  for (int i = 0; i < GetNumberOfParameters(); ++i) SetParameterValueWithoutUpdate(i, fValue);
  return true;
}

// The dimension comes from pA. True only when every entry was written and the refresh succeeded.
bool nuqTransformBase::SetToSum(nuqTransformBase *pA, nuqTransformBase *pB) {
  bool bWritten = true;
  if (!CombineOperands(pA, pB, pA, bWritten, [](float a, float b) { return a + b; })) return false;
  const bool bRefreshed = OnParametersChanged();
  return bWritten && bRefreshed;
}

// Here the dimension comes from the operand, not from this transform.
bool nuqTransformBase::Add(nuqTransformBase *pOther) {
  bool bWritten = true;
  if (!CombineOperands(this, pOther, pOther, bWritten, [](float p, float o) { return p + o; })) {
    return false;
  }
  const bool bRefreshed = OnParametersChanged();
  return bWritten && bRefreshed;
}

bool nuqTransformBase::SetToDifference(nuqTransformBase *pA, nuqTransformBase *pB) {
  bool bWritten = true;
  if (!CombineOperands(pA, pB, pA, bWritten, [](float a, float b) { return a - b; })) return false;
  const bool bRefreshed = OnParametersChanged();
  return bWritten && bRefreshed;
}

bool nuqTransformBase::Subtract(nuqTransformBase *pOther) {
  bool bWritten = true;
  if (!CombineOperands(this, pOther, pOther, bWritten, [](float p, float o) { return p - o; })) {
    return false;
  }
  const bool bRefreshed = OnParametersChanged();
  return bWritten && bRefreshed;
}

// pOther serves as both operands; the second value is ignored. The refresh result is dropped, so
// only the writes decide the result.
bool nuqTransformBase::SetToScaled(nuqTransformBase *pOther, float fFactor) {
  bool bWritten = true;
  if (!CombineOperands(pOther, pOther, pOther, bWritten,
                       [fFactor](float o, float) { return fFactor * o; })) {
    return false;
  }
  IgnoreRefreshResult(OnParametersChanged());
  return bWritten;
}

// Both the write result and the refresh result are ignored, so this always returns true.
bool nuqTransformBase::Scale(float fFactor) {
  UpdateEach(nuqAlgebraUse::kScale, [fFactor](float p) { return fFactor * p; });
  IgnoreRefreshResult(OnParametersChanged());
  return true;
}

// After the operands are accepted this always returns true, whatever the writes or the refresh
// reported.
bool nuqTransformBase::SetToProduct(nuqTransformBase *pA, nuqTransformBase *pB) {
  bool bWritten = true;
  if (!CombineOperands(pA, pB, pA, bWritten, [](float a, float b) { return a * b; })) return false;
  IgnoreRefreshResult(OnParametersChanged());
  return true;
}

bool nuqTransformBase::Multiply(nuqTransformBase *pOther) {
  bool bWritten = true;
  if (!CombineOperands(this, pOther, pOther, bWritten, [](float p, float o) { return p * o; })) {
    return false;
  }
  IgnoreRefreshResult(OnParametersChanged());
  return true;
}

// True when the class's Scale reaches every parameter, such as a span of 22 entries for 22
// parameters.
bool nuqTransformBase::ScalesWholeParameterVector() const {
  nuqParameterSpan span;
  return GetAlgebraSpan(span, nuqAlgebraUse::kScale) && span.GetSize() == GetNumberOfParameters();
}

bool nuqTransformBase::AddScaled(nuqTransformBase *pOther, float fFactor) {
  nuqAlgebraOperand o;
  if (!GetAlgebraOperand(pOther, nuqAlgebraUse::kCombine, o)) return false;
  // Entries that the operand's own Scale skips are added unscaled. Example: with f = 2 and a Scale
  // span that leaves out the centre, p receives twice the other entries plus the centre as it
  // stands.
  if (o.bParameterVector && !pOther->ScalesWholeParameterVector()) {
    // p + f o means p + (o after its own Scale(f)) when o is read as a
    // parameter vector: the operand's class decides which entries f reaches.
    std::unique_ptr<nuqTransformBase> pScaled = pOther->Clone();
    if (pScaled == nullptr) return false;
    static_cast<void>(pScaled->Scale(fFactor));  // no operand to refuse
    return Add(pScaled.get());
  }
  // Otherwise a single pass writes p + f*o over this transform's combine span.
  nuqOperandReader read(o.span, o.pIndexed);
  const bool bWritten = UpdateEach(nuqAlgebraUse::kCombine,
                                   [&](float p) { return p + fFactor * read.Next(); });
  const bool bRefreshed = OnParametersChanged();
  return bWritten && bRefreshed;
}

// Euclidean norm over the reduce span, or over all parameters, accumulated in double.
float nuqTransformBase::GetMagnitude() const {
  double dSum = 0;
  VisitEach([&dSum](float f) { dSum += double(f) * f; });
  return float(std::sqrt(dSum));
}

// Returns the magnitude before scaling. Example: (3,4) has magnitude 5, is scaled by 0.2 to
// (0.6,0.8), and 5 is returned. A zero magnitude leaves the parameters untouched.
float nuqTransformBase::Normalise(bool) {
  const float fMagnitude = GetMagnitude();
  if (fMagnitude > 0) (void)Scale(1.0f / fMagnitude);
  return fMagnitude;
}

// Gives 0 when there are no parameters.
float nuqTransformBase::GetMaxAbsParameter() const {
  float fMax = 0;
  VisitEach([&fMax](float p) {
    const float f = std::fabs(p);
    if (f > fMax) fMax = f;
  });
  return fMax;
}

// A refused (null) operand gives 0. The operand is read in this transform's reduce order, and a
// span operand shorter than that order contributes 0 for the rest.
float nuqTransformBase::DotProduct(nuqTransformBase *pOther) const {
  nuqAlgebraOperand o;
  if (!GetAlgebraOperand(pOther, nuqAlgebraUse::kReduce, o)) return 0;
  nuqOperandReader read(o.span, o.pIndexed);
  double dSum = 0;
  VisitEach([&](float p) { dSum += double(p) * read.Next(); });
  return float(dSum);
}

template <class Visit>
void nuqTransformBase::VisitEach(Visit visit) const {
  nuqParameterSpan span;
  if (!GetAlgebraSpan(span, nuqAlgebraUse::kReduce)) {
    for (int i = 0; i < GetNumberOfParameters(); ++i) visit(GetParameterValue(i));
    return;
  }
  for (int r = 0; r < span.GetNumberOfRuns(); ++r) {
    const float *p = span.GetRun(r);
    for (int k = 0; k < span.GetRunSize(r); ++k) visit(p[k]);
  }
}

// Reads two value lines, dimension then one-to-one; any nonzero integer counts as one-to-one.
bool nuqTransformBase::ReadFromStream(std::istream &in) {
  int iDimension = 0;
  if (!ReadTransformInteger(in, iDimension)) return false;
  // Every reader sizes its loops by the dimension over four-entry arrays, so
  // a value outside 1..4 is refused before it is stored.
  if (iDimension < 1 || iDimension > 4) return false;
  SetDimension(iDimension);
  int iOneToOne = 0;
  if (!ReadTransformInteger(in, iOneToOne)) return false;
  // Stored only after both lines were read; a failure on the second line leaves the dimension
  // already set.
  m_bOneToOne = iOneToOne != 0;
  return true;
}

bool nuqTransformBase::ReadFromFile(const std::string &strFileName) {
  // The name is set before reading so the readers can see it, and cleared again if reading fails.
  m_strTransformFileName = strFileName;
  std::ifstream file;
  const std::string strReason = OpenForReading(file, strFileName);
  if (!file.is_open()) {
    std::cerr << "error: fail in opening transformation file " << strFileName << "!"
              << strReason << "\n";
    return false;
  }
  const bool bResult = ReadFromStream(file);
  if (!bResult) {
    m_strTransformFileName.clear();
    std::cerr << "error: failed in reading file stream of " << strFileName
              << TruncatedStreamSuffix(file) << "\n";
  }
  return bResult;
}

std::string nuqTransformBase::GetTransformFileName() const { return m_strTransformFileName; }

// The labels start with '#', so ReadTransformLine treats those lines as comments and reads back
// only the two numbers.
std::string nuqTransformBase::GetTransformText() {
  char szBuffer[1024];
  std::snprintf(szBuffer, sizeof(szBuffer), "#dimension#\n%i\n#one to one#\n%i\n", m_iDimension,
                m_bOneToOne ? 1 : 0);
  return szBuffer;
}

bool nuqTransformBase::SaveToFile(const std::string &strFileName) {
  std::string strName = strFileName;
  const std::string strType = GetTransformType();
  // Adds the type as an extension unless it is already there, e.g. "out" with type "TFM" becomes
  // "out.TFM".
  if (GetExtension(strName) != strType) strName += "." + strType;
  return SaveTextAs(strName, GetTransformText());
}

bool nuqTransformBase::SaveTextAs(const std::string &strName, const std::string &strText) {
  // Written beside the target and renamed into place only when complete.
  nuqSafeOutput output(strName);
  std::ofstream file;
  output.OpenStream(file);
  if (!file.is_open()) {
    std::cerr << "error: save to file name " << strName << " fail! ";
    return false;
  }
  file << strText;
  // Checked after close so a failed flush counts as a failed save.
  file.close();
  if (!file) {
    std::cerr << "error: save to file name " << strName << " fail! ";
    return false;
  }
  if (!output.Commit()) return false;
  // Recorded only after the commit, so a failed save keeps the previous name.
  m_strTransformFileName = strName;
  return true;
}

float nuqTransformBase::ConstrainToInvertible() { return -1; }

void nuqTransformBase::SetOneToOne(bool bOneToOne) { m_bOneToOne = bOneToOne; }

// The base class has no deferred update, so the refresh happens anyway.
bool nuqTransformBase::SetParameterValueWithoutUpdate(int iIndex, float fValue) {
  return SetParameterValue(iIndex, fValue);
}

int nuqTransformBase::GetNumberOfFreeParameters() const { return GetNumberOfParameters(); }

int nuqTransformBase::CountParametersNotBelow(float fThreshold) const {
  int iCount = 0;
  for (int i = 0; i < GetNumberOfParameters(); ++i) {
    if (GetParameterValue(i) >= fThreshold) ++iCount;
  }
  return iCount;
}

// The threshold 1e-20 keeps zero and tiny values out of the count.
int nuqTransformBase::CountPositiveParameters() const { return CountParametersNotBelow(1e-20f); }

nuqGradientBase::nuqGradientBase() : m_fGradientScale(0) {}

nuqGradientBase::~nuqGradientBase() = default;

nuqTransformBase *nuqGradientBase::CloneTo(nuqTransformBase *&pTarget) const {
  if (nuqTransformBase::CloneTo(pTarget) == nullptr) return nullptr;
  // A target that is not a gradient class receives only the base state.
  if (auto *pGradient = dynamic_cast<nuqGradientBase *>(pTarget)) {
    pGradient->m_fGradientScale = m_fGradientScale;
  }
  return pTarget;
}

// Zeros this transform, then writes one central-difference gradient per parameter of the cost's
// transform at the same index; each write goes through SetParameterValue and its refresh. pStep is
// passed through unchecked here.
bool nuqGradientBase::ComputeGradient(nuqCostFunction *pCost, nuqTransformBase *pStep, bool) {
  if (pCost == nullptr) return false;
  nuqTransformBase *pTransform = pCost->GetTransform();
  if (pTransform == nullptr) return false;
  (void)SetAllParameters(0);
  ComputeCentralDifferences(*pCost, pStep, 0, pTransform->GetNumberOfParameters(),
                            [this](int i, float fGradient) { SetParameterValue(i, fGradient); });
  return true;
}

bool nuqGradientBase::UpdateParameterMask(nuqTransformBase *, nuqTransformBase *, bool) { return false; }

void nuqGradientBase::SetGradientScale(float fScale) { m_fGradientScale = fScale; }

// Applies the transforms in array order, each to the previous output; null entries are skipped,
// and a null array or a non-positive count gives false.
bool JointTransformWorldToWorld(const nuqTransformBase *const *ppTransforms, int iCount, int iDim, const float *pIn,
                                float *pOut) {
  if (ppTransforms == nullptr || iCount <= 0) return false;
  const int iCopy = iDim < 4 ? iDim : 4;
  for (int i = 0; i < iCopy; ++i) pOut[i] = pIn[i];
  for (int i = 0; i < iCount; ++i) {
    if (ppTransforms[i] == nullptr) continue;
    // The current point is copied first because pOut is both the input and the output of each
    // step.
    const float fPoint[4] = {pOut[0], pOut[1], pOut[2], pOut[3]};
    ppTransforms[i]->TransformWorldToWorld(fPoint, pOut);
  }
  return true;
}

namespace {

bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v'; }

}  // namespace

// Returns the next line that has text once its comment is cut and surrounding blanks are trimmed.
// The comment starts at the first '#', else the first '%', else the first '?'. Example: "1.5 % #
// x" is cut at '#' and becomes "1.5 %", whose number parses as 1.5.
bool ReadTransformLine(std::istream &in, std::string &strLine) {
  // A fixed buffer: a huge file without line breaks never grows memory.
  char szLine[1024];
  for (;;) {
    in.getline(szLine, sizeof(szLine));
    if (in.bad()) return false;
    // getline sets failbit either when nothing was extracted at end of file or when the
    // 1023-character buffer filled before a newline.
    if (in.fail()) {
      if (in.eof()) {  // nothing left to read
        MarkTransformStreamTruncated(in);
        return false;
      }
      // Longer than 1023 characters: only a comment may be cut off, since
      // a value cut short would be read as a different number.
      in.clear();
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      if (std::strchr(szLine, '#') == nullptr) {
        std::cerr << "error: a transform file line is longer than " << sizeof(szLine) - 1
                  << " characters\n";
        return false;
      }
    }
    std::string strRaw(szLine);
    std::string::size_type iComment = strRaw.find('#');
    if (iComment == std::string::npos) iComment = strRaw.find('%');
    if (iComment == std::string::npos) iComment = strRaw.find('?');
    if (iComment != std::string::npos) strRaw.resize(iComment);
    std::string::size_type iBegin = 0;
    std::string::size_type iEnd = strRaw.size();
    while (iBegin < iEnd && IsLineBlank(strRaw[iBegin])) ++iBegin;
    while (iEnd > iBegin && IsLineBlank(strRaw[iEnd - 1])) --iEnd;
    if (iEnd > iBegin) {
      strLine = strRaw.substr(iBegin, iEnd - iBegin);
      return true;
    }
  }
}

// strtod skips leading blanks; text after the last needed number is ignored. Values parsed before
// a failure are already stored. Example: "1 2 x" with count 3 stores 1 and 2, then returns false.
bool ParseTransformNumbers(const std::string &strLine, float *pValues, int iCount) {
  const char *pText = strLine.c_str();
  for (int i = 0; i < iCount; ++i) {
    char *pEnd = nullptr;
    const double dValue = std::strtod(pText, &pEnd);
    if (pEnd == pText) return false;
    pValues[i] = float(dValue);
    pText = pEnd;
  }
  return true;
}

bool ParseTransformIntegers(const std::string &strLine, int *pValues, int iCount) {
  const char *pText = strLine.c_str();
  for (int i = 0; i < iCount; ++i) {
    char *pEnd = nullptr;
    errno = 0;
    const long lValue = std::strtol(pText, &pEnd, 10);
    // strtol's long may be wider than int, so values outside the 32-bit int range are refused as
    // well as ERANGE.
    if (pEnd == pText || errno == ERANGE || lValue > 2147483647L || lValue < -2147483647L - 1) return false;
    pValues[i] = int(lValue);
    pText = pEnd;
  }
  return true;
}

// The stream is marked only when the line simply ran out of numbers and no content follows, so bad
// text on a line is not reported as truncation.
bool ParseTransformLineNumbers(std::istream &in, const std::string &strLine, float *pValues,
                               int iCount) {
  if (ParseTransformNumbers(strLine, pValues, iCount)) return true;
  if (LineEndsBeforeNumbers(strLine, iCount) && !HasTransformContentLeft(in)) {
    MarkTransformStreamTruncated(in);
  }
  return false;
}

bool ReadTransformNumbers(std::istream &in, float *pValues, int iCount) {
  std::string strLine;
  return ReadTransformLine(in, strLine) && ParseTransformLineNumbers(in, strLine, pValues, iCount);
}

bool ReadTransformInteger(std::istream &in, int &iValue) {
  std::string strLine;
  return ReadTransformLine(in, strLine) && ParseTransformIntegers(strLine, &iValue, 1);
}

namespace {

// Stream slot of the truncation mark; a fresh stream holds 0.
int TruncationSlot() {
  // xalloc runs once per program; iword of a fresh stream is 0, i.e. not truncated.
  static const int iSlot = std::ios_base::xalloc();
  return iSlot;
}

}  // namespace

void MarkTransformStreamTruncated(std::istream &in) { in.iword(TruncationSlot()) = 1; }

bool IsTransformStreamTruncated(std::istream &in) { return in.iword(TruncationSlot()) != 0; }

// True only when parsing stopped at the end of the line. Example: "1 2" with count 3 gives true,
// "1 x" gives false, and a line holding all iCount numbers gives false.
bool LineEndsBeforeNumbers(const std::string &strLine, int iCount) {
  const char *pText = strLine.c_str();
  for (int i = 0; i < iCount; ++i) {
    char *pEnd = nullptr;
    std::strtod(pText, &pEnd);
    if (pEnd == pText) {
      while (IsLineBlank(*pText)) ++pText;
      return *pText == '\0';
    }
    pText = pEnd;
  }
  return false;
}

// Consumes the rest of the stream. Returns true at the first line that has text before its comment
// marker. Example: "  # c" has text and '#' both at column 2 and is skipped; "5 # c" gives true.
bool HasTransformContentLeft(std::istream &in) {
  // Scanned character by character: no line is buffered, however long.
  const long kNone = -1;
  long iColumn = 0, iFirstText = kNone, iHash = kNone, iPercent = kNone, iQuestion = kNone;
  for (;;) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof() || c == '\n') {
      // The comment rule of ReadTransformLine: from "#", else "%", else "?".
      const long iComment = iHash != kNone ? iHash : iPercent != kNone ? iPercent : iQuestion;
      if (iFirstText != kNone && (iComment == kNone || iFirstText < iComment)) return true;
      if (c != '\n') return false;
      iColumn = 0;
      iFirstText = iHash = iPercent = iQuestion = kNone;
      continue;
    }
    const char ch = char(c);
    if (ch == '#' && iHash == kNone) iHash = iColumn;
    if (ch == '%' && iPercent == kNone) iPercent = iColumn;
    if (ch == '?' && iQuestion == kNone) iQuestion = iColumn;
    if (!IsLineBlank(ch) && iFirstText == kNone) iFirstText = iColumn;
    ++iColumn;
  }
}

// Empty unless a reader marked the stream, so it can be appended to any error message.
std::string TruncatedStreamSuffix(std::istream &in) {
  return IsTransformStreamTruncated(in)
             ? " (truncated: the file ends before all its values were read)"
             : std::string();
}
