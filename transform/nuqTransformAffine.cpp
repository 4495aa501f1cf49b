/*
 * Holds an affine transform as parameters (translation, rotation, scaling and rotation centre,
 * four floats each, plus six skews) together with the forward and inverse 4x4 matrices built from
 * them. Setters and readers change the parameters and then call RefreshAffineMatrices, which gets
 * the forward matrix from BuildAffineMatrix and its inverse from InvertAffineMatrix.
 * TransformWorldToWorld and the other mappings read only those matrices, so they stay stale until
 * a refresh runs. Optimisers and transform algebra reach the parameters by index through
 * AffineSlot or as runs from AppendParameterSet, and the two use different orders. SetFromMatrix
 * goes the other way, decomposing a matrix into parameters through UpdateParameter.
 */
#include "transform/nuqTransformAffine.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/nuqConsole.h"
#include "common/nuqDimension.h"
#include "common/nuqFormatText.h"
#include "common/nuqFileReason.h"
#include "transform/nuqAffineMaths.h"
#include "image/nuqImageData.h"

namespace {

// Index lists into the 22-entry parameter vector.
const int kTranslationBase = 0;
const int kRotationBase = 4;
const int kScalingBase = 8;
const int kCentreBase = 12;
const int kSkewBase = 16;
// AffineSlot layout: 0-3 translation, 4-7 rotation, 8-11 scaling, 12-15 centre, 16-21 skews; index
// 9 is the y scaling.
const int kParameterCount = 22;

// f(own_k, other_k) over two spans of one layout (parameter sets of one
// dimension); own is this transform's storage.
template <class F>
void ForEachPair(const nuqParameterSpan &own, const nuqParameterSpan &other, F f) {
  // Runs of other are read with own's run sizes, so both spans must come from AppendParameterSet
  // on the same transform; the const_cast lets f write this transform's floats through the span's
  // const pointers.
  for (int r = 0; r < own.GetNumberOfRuns(); ++r) {
    float *p = const_cast<float *>(own.GetRun(r));
    const float *o = other.GetRun(r);
    for (int k = 0; k < own.GetRunSize(r); ++k) f(p[k], o[k]);
  }
}

// With threshold 0.1, the value 0.3 gives 1, -0.2 gives -1 and 0.1 gives 0.
float SignAbove(float fValue, float fThreshold) {
  const float fDiff = fValue - fThreshold;
  return fDiff > 0 ? 1.0f : (fDiff < 0 ? -1.0f : 0.0f);
}

}  // namespace

nuqTransformAffine::nuqTransformAffine() {
  for (int i = 0; i < 4; ++i) {
    m_fRotation[i] = 0;
    m_fTranslation[i] = 0;
    m_fRotationCentre[i] = 0;
    m_fScaling[i] = 1;
  }
  for (float &f : m_fSkew) f = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      m_fAffineMatrix[r][c] = (r == c) ? 1.0f : 0.0f;
      m_fInverseAffineMatrix[r][c] = (r == c) ? 1.0f : 0.0f;
    }
  }
  // The nine 3x3 derivative blocks that ApplyDerivativeBlock and GetDerivativeBlockColumn read
  // start at zero.
  for (auto &block : m_fDerivativeMatrices) {
    for (auto &row : block) {
      for (float &f : row) f = 0;
    }
  }
}

nuqTransformAffine::~nuqTransformAffine() = default;

std::string nuqTransformAffine::GetTransformType() const { return "AFF"; }

nuqTransformBase *nuqTransformAffine::CloneTo(nuqTransformBase *&pTarget) const {
  // A null pTarget gets a newly allocated nuqTransformAffine, handed back through pTarget and
  // owned by the caller.
  if (pTarget == nullptr) pTarget = new nuqTransformAffine();
  nuqGradientBase::CloneTo(pTarget);
  auto *pAffine = dynamic_cast<nuqTransformAffine *>(pTarget);
  // A target of another type, or this object itself, keeps only what the base clone copied.
  if (pAffine == nullptr || pAffine == this) return pTarget;
  for (int i = 0; i < 4; ++i) {
    pAffine->m_fRotation[i] = m_fRotation[i];
    pAffine->m_fTranslation[i] = m_fTranslation[i];
    pAffine->m_fRotationCentre[i] = m_fRotationCentre[i];
    pAffine->m_fScaling[i] = m_fScaling[i];
  }
  for (int i = 0; i < 6; ++i) pAffine->m_fSkew[i] = m_fSkew[i];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      pAffine->m_fAffineMatrix[r][c] = m_fAffineMatrix[r][c];
      pAffine->m_fInverseAffineMatrix[r][c] = m_fInverseAffineMatrix[r][c];
    }
  }
  for (int b = 0; b < 9; ++b) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) pAffine->m_fDerivativeMatrices[b][r][c] = m_fDerivativeMatrices[b][r][c];
    }
  }
  return pTarget;
}

void nuqTransformAffine::TransformWorldToWorld(const float *pIn, float *pOut) const {
  const float x = pIn[0], y = pIn[1], z = pIn[2], t = pIn[3];
  for (int r = 0; r < 3; ++r) {
    // Only the top three matrix rows are used. The fourth coordinate is scaled and shifted only in
    // four dimensions; otherwise pOut[3] is left as it was.
    pOut[r] = m_fAffineMatrix[r][0] * x + m_fAffineMatrix[r][1] * y + m_fAffineMatrix[r][2] * z +
              m_fAffineMatrix[r][3];
  }
  if (m_iDimension == 4) pOut[3] = m_fScaling[3] * t + m_fTranslation[3];
}

void nuqTransformAffine::InverseTransformWorldToWorld(const float *pIn, float *pOut) const {
  const float x = pIn[0], y = pIn[1], z = pIn[2], t = pIn[3];
  for (int r = 0; r < 3; ++r) {
    pOut[r] = m_fInverseAffineMatrix[r][0] * x + m_fInverseAffineMatrix[r][1] * y +
              m_fInverseAffineMatrix[r][2] * z + m_fInverseAffineMatrix[r][3];
  }
  pOut[3] = t;
}

bool nuqTransformAffine::GetJacobianMatrixAtTestGrid(const float *pTestGrid, float *pJacobian) const {
  return GetJacobianMatrixWorld(pTestGrid, pJacobian);
}

bool nuqTransformAffine::GetJacobianMatrixWorld(const float *, float *pJacobian) const {
  // An affine map has the same Jacobian everywhere, so the point is ignored: the upper 3x3 of the
  // forward matrix, 1 on the last diagonal, zeros elsewhere.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      pJacobian[r * 4 + c] = (r < 3 && c < 3) ? m_fAffineMatrix[r][c] : (r == c ? 1.0f : 0.0f);
    }
  }
  return true;
}

bool nuqTransformAffine::GetParameterSpan(nuqParameterSpan &span) const {
  // Index order: translation, rotation, scaling, centre, skews.
  span.Append(m_fTranslation, 4);
  span.Append(m_fRotation, 4);
  span.Append(m_fScaling, 4);
  span.Append(m_fRotationCentre, 4);
  span.Append(m_fSkew, 6);
  return true;
}

void nuqTransformAffine::AppendParameterSet(const nuqTransformAffine &source, bool bWithCentre,
                                            nuqParameterSpan &span) const {
  // The order of GetParameterSet: in two dimensions the rotation about z
  // (entry 2) follows entries 0 and 1, so the run is three long.
  const int iDim = ClampDimension(m_iDimension);
  // Unlike the index layout, this order starts with rotation. Run lengths follow this transform's
  // dimension even when source is another transform; in three dimensions they are 3, 3, 3 for the
  // centre, 3 and 6, 18 floats in all.
  span.Append(source.m_fRotation, iDim == 2 ? 3 : iDim);
  span.Append(source.m_fTranslation, iDim);
  if (bWithCentre) span.Append(source.m_fRotationCentre, iDim);
  span.Append(source.m_fScaling, iDim);
  span.Append(source.m_fSkew, 6);
}

bool nuqTransformAffine::GetAlgebraSpan(nuqParameterSpan &span, nuqAlgebraUse eUse) const {
  // For kScale the centre is left out, so scaling a transform does not move its rotation centre.
  AppendParameterSet(*this, eUse != nuqAlgebraUse::kScale, span);
  return true;
}

bool nuqTransformAffine::GetAlgebraOperand(const nuqTransformBase *pOther, nuqAlgebraUse,
                                           nuqAlgebraOperand &operand) const {
  const auto *pAffine = dynamic_cast<const nuqTransformAffine *>(pOther);
  if (pAffine == nullptr) return false;
  // An operand always brings its centre, and only another nuqTransformAffine is accepted.
  AppendParameterSet(*pAffine, true, operand.span);
  return true;
}

void nuqTransformAffine::AdoptOperandDimension(const nuqTransformBase *pOperand) {
  SetDimension(pOperand->GetDimension());
}

bool nuqTransformAffine::OnParametersChanged() {
  // A degenerate scaling leaves the matrices as they were, and true is still returned.
  KeepOrRefreshMatrices();
  return true;
}

float nuqTransformAffine::Normalise(bool bPerGroup) {
  if (!bPerGroup) {
    // Every parameter in the set, centre included, is divided by GetMagnitude; a zero magnitude
    // changes nothing and returns 0.
    const float fMagnitude = GetMagnitude();
    if (fMagnitude == 0) return 0;
    nuqParameterSpan span;
    AppendParameterSet(*this, true, span);
    ForEachPair(span, span, [fMagnitude](float &p, float) { p /= fMagnitude; });
    KeepOrRefreshMatrices();
    return fMagnitude;
  }
  // Each group is divided by its own Euclidean norm and the largest norm is returned: a scaling
  // group of (1, 1, 1) has norm 1.732 and becomes 0.577 each. Groups with norm 0 stay as they are.
  const int iDim = ClampDimension(m_iDimension);
  // Groups: scaling, rotation, translation, centre, skews.
  float *apGroups[5][6];
  int aiSizes[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < iDim; ++i) {
    apGroups[0][aiSizes[0]++] = &m_fScaling[i];
    apGroups[1][aiSizes[1]++] = &m_fRotation[i];
    apGroups[2][aiSizes[2]++] = &m_fTranslation[i];
    apGroups[3][aiSizes[3]++] = &m_fRotationCentre[i];
  }
  if (iDim == 2) apGroups[1][aiSizes[1]++] = &m_fRotation[2];
  for (int i = 0; i < 6; ++i) apGroups[4][aiSizes[4]++] = &m_fSkew[i];
  float fLargest = 0;
  for (int g = 0; g < 5; ++g) {
    double dSum = 0;
    for (int k = 0; k < aiSizes[g]; ++k) dSum += double(*apGroups[g][k]) * *apGroups[g][k];
    const float fNorm = float(std::sqrt(dSum));
    if (fNorm > 0) {
      for (int k = 0; k < aiSizes[g]; ++k) *apGroups[g][k] /= fNorm;
    }
    if (fNorm > fLargest) fLargest = fNorm;
  }
  return fLargest;
}

bool nuqTransformAffine::SetIdentity() {
  // The rotation centre is kept; everything else returns to the identity values.
  for (int i = 0; i < 4; ++i) {
    m_fRotation[i] = 0;
    m_fTranslation[i] = 0;
    m_fScaling[i] = 1;
  }
  for (float &f : m_fSkew) f = 0;
  KeepOrRefreshMatrices();
  return true;
}

bool nuqTransformAffine::ReadFromStream(std::istream &in) {
  if (!nuqTransformBase::ReadFromStream(in)) {
    std::cerr << "error: Open Affine Transformation Failed in reading base stream!\n";
    return false;
  }
  const int iDim = ClampDimension(m_iDimension);
  // File order is centre, rotation (only the z angle in two dimensions), scaling, translation, six
  // skews one per line, then an optional matrix; GetTransformText writes the same order, so both
  // must change together.
  if (!ReadTransformNumbers(in, m_fRotationCentre, iDim)) return false;
  if (iDim == 2) {
    if (!ReadTransformNumbers(in, &m_fRotation[2], 1)) return false;
  } else if (!ReadTransformNumbers(in, m_fRotation, iDim)) {
    return false;
  }
  if (!ReadTransformNumbers(in, m_fScaling, iDim)) return false;
  if (!ReadTransformNumbers(in, m_fTranslation, iDim)) return false;

  std::string strLine;
  for (int i = 0; i < 6; ++i) {
    if (!ReadTransformLine(in, strLine)) {
      // Older files stop after the translation: the skews keep their values.
      if (IsSuccessShown()) std::cout << "success: warning affine transformation without skew degree \n";
      return true;
    }
    if (!ParseTransformNumbers(strLine, &m_fSkew[i], 1)) return false;
  }

  // The matrix section is optional; once it begins, all four rows are due.
  float fMatrix[4][4];
  // A file ending after the skews keeps the matrix built from the parameters.
  if (!ReadTransformLine(in, strLine)) return true;
  for (int r = 0; r < 4; ++r) {
    if (r > 0 && !ReadTransformLine(in, strLine)) return false;
    if (!ParseTransformLineNumbers(in, strLine, fMatrix[r], 4)) return false;
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m_fAffineMatrix[r][c] = fMatrix[r][c];
  }
  // The inverse is taken from the matrix as read, not from the parameters.
  BuildInverseMatrix();
  return true;
}

void PrintAffineMatrixDebug(const std::string &strFileName, const float fMatrix[4][4]) {
  // The text is gathered first and written in one piece.
  if (!IsDebugShown()) return;
  std::ostringstream text;  // six significant digits, the stream default
  text << "debug: 4x4 matrix of " << strFileName << ":\n";
  for (int r = 0; r < 4; ++r) {
    text << "debug: ";
    for (int c = 0; c < 4; ++c) text << (c > 0 ? "\t" : "") << fMatrix[r][c];
    text << "\n";
  }
  std::cout << text.str();
}

bool nuqTransformAffine::ReadFromFile(const std::string &strFileName) {
  std::string strExtension = GetExtension(strFileName);
  ToLowerCase(strExtension);
  // The extension is lowercased first, so 'A.MAT' also goes to ReadMatrixFile.
  if (strExtension == "matrix" || strExtension == "mat") return ReadMatrixFile(strFileName);
  std::string strCompleted = strFileName;
  // The name is kept as given until CompleteFileName finds the file, and is then replaced by the
  // completed name.
  m_strTransformFileName = strFileName;
  if (!CompleteFileName(strCompleted)) {
    std::cerr << "error: can not find Affine Transformation:" << strFileName << "!"
              << UnreadableFileSuffix(strFileName) << "\n";
    return false;
  }
  m_strTransformFileName = strCompleted;
  std::ifstream file(strCompleted.c_str(), std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    std::cerr << "error: Open Affine Transformation:" << strFileName << " Failed!"
              << UnreadableFileSuffix(strCompleted) << "\n";
    return false;
  }
  if (!ReadFromStream(file)) {
    std::cerr << "error: Open Affine Transformation:" << strFileName << " Failed in reading affine stream!"
              << TruncatedStreamSuffix(file) << "\n";
    return false;
  }
  file.close();
  // Rebuilds both matrices from the parameters just read; unless a scaling is near zero, this
  // replaces any matrix taken from the file's matrix section.
  KeepOrRefreshMatrices();
  if (GetTransformType() == "AFF") PrintAffineMatrixDebug(strCompleted, m_fAffineMatrix);
  return true;
}

std::string nuqTransformAffine::GetTransformText() {
  const int iDim = ClampDimension(m_iDimension);
  std::string strText = nuqTransformBase::GetTransformText();
  strText += "#rotation center#\n";
  // Each number gets six decimals from %f, so values read back are rounded to that.
  for (int i = 0; i < iDim; ++i) strText += FormatText("%f\t", m_fRotationCentre[i]);
  strText += "\n#rotation angle#\n";
  if (iDim == 2) {
    strText += FormatText("%f\t", m_fRotation[2]);
  } else {
    for (int i = 0; i < iDim; ++i) strText += FormatText("%f\t", m_fRotation[i]);
  }
  strText += "\n#scaling#\n";
  for (int i = 0; i < iDim; ++i) strText += FormatText("%f\t", m_fScaling[i]);
  strText += "\n#translation#\n";
  for (int i = 0; i < iDim; ++i) strText += FormatText("%f\t", m_fTranslation[i]);
  // Each skew goes on its own line, two under each tag, which matches the one-skew-per-line read
  // in ReadFromStream.
  const char *apSkewTags[3] = {"\n#skew in x-y and y-x plane#\n", "\n#skew in y-z and z-y plane#\n",
                               "\n#skew in z-x and x-z plane#\n"};
  for (int k = 0; k < 3; ++k) {
    strText += apSkewTags[k];
    strText += FormatText("%f\n", m_fSkew[2 * k]) + FormatText("%f", m_fSkew[2 * k + 1]);
  }
  strText += "\n#matrix#\n";
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) strText += FormatText("%f\t", m_fAffineMatrix[r][c]);
    strText += "\n";
  }
  return strText;
}

// Always 22 slots; GetNumberOfFreeParameters gives the count that varies with dimension.
int nuqTransformAffine::GetNumberOfParameters() const { return kParameterCount; }

float nuqTransformAffine::GetParameterValue(int iIndex) const {
  // Out-of-range indices read as 0 instead of failing.
  if (iIndex < 0 || iIndex >= kParameterCount) return 0;
  return *AffineSlot(iIndex);
}

bool nuqTransformAffine::SetParameterValue(int iIndex, float fValue) {
  // The qualified call skips virtual dispatch, so this class's own slot write is used even in
  // derived types.
  if (!nuqTransformAffine::SetParameterValueWithoutUpdate(iIndex, fValue)) return false;
  KeepOrRefreshMatrices();
  return true;
}

bool nuqTransformAffine::SetParameterValueWithoutUpdate(int iIndex, float fValue) {
  // The matrices are not rebuilt here; call UpdateMatrices or a refreshing setter before mapping
  // points.
  if (iIndex < 0 || iIndex >= kParameterCount) return false;
  *AffineSlot(iIndex) = fValue;
  return true;
}

int nuqTransformAffine::GetNumberOfFreeParameters() const {
  // Dimensions other than 1 to 4 have no free parameters.
  switch (m_iDimension) {
    case 1: return 2;
    case 2: return 7;
    case 3: return 18;
    case 4: return 20;
    default: return 0;
  }
}

int nuqTransformAffine::CountParametersNotBelow(float fThreshold) const {
  nuqParameterSpan span;
  AppendParameterSet(*this, true, span);
  int iCount = 0;
  // Counts by signed value: with threshold 0, a parameter of -1 is not counted.
  ForEachPair(span, span, [&iCount, fThreshold](float &p, float) {
    if (p >= fThreshold) ++iCount;
  });
  return iCount;
}

bool nuqTransformAffine::ComputeGradient(nuqCostFunction *pCost, nuqTransformBase *pStep, bool bFlag) {
  // Without a step transform the base gradient is never reached.
  if (pStep == nullptr) {
    std::cerr << "Error: affine gradient should be given the affine object as differential step\n";
    return false;
  }
  return nuqGradientBase::ComputeGradient(pCost, pStep, bFlag);
}

bool nuqTransformAffine::ReadAffineFile(const std::string &strFileName) {
  // Unlike ReadFromFile, the name is used as given, with no extension dispatch and no .MTX or .AFF
  // completion.
  m_strTransformFileName = strFileName;
  std::ifstream file;
  const std::string strReason = OpenForReading(file, strFileName);
  if (!file.is_open()) {
    std::cerr << "error: Open Affine Transformation:" << strFileName << " Failed!"
              << strReason << "\n";
    return false;
  }
  if (!ReadFromStream(file)) {
    std::cerr << "error: Open Affine Transformation:" << strFileName << " Failed in reading affine stream!"
              << TruncatedStreamSuffix(file) << "\n";
    return false;
  }
  KeepOrRefreshMatrices();
  if (GetTransformType() == "AFF") PrintAffineMatrixDebug(strFileName, m_fAffineMatrix);
  return true;
}

bool nuqTransformAffine::AlignCentres(const std::string &strKeyword) {
  // Both spellings are accepted; any other keyword fails.
  if (strKeyword == "centre" || strKeyword == "center") return AlignCentresByType(2);
  if (strKeyword == "gcentre" || strKeyword == "gcenter") return AlignCentresByType(3);
  return false;
}

bool nuqTransformAffine::AlignCentresByType(int iType) {
  if (m_pTestImage == nullptr || m_pRefImage == nullptr) return false;
  if (iType != 2 && iType != 3) return false;
  float afCentres[2][4];
  nuqImageDataT<short> *apImages[2] = {m_pTestImage, m_pRefImage};
  for (int k = 0; k < 2; ++k) {
    float *p = afCentres[k];
    if (iType == 2) {
      const int *pSize = apImages[k]->GetSizeArray();
      // Grid centre is (size - 1) / 2 per axis, so 256 voxels give 127.5.
      for (int i = 0; i < 4; ++i) p[i] = (pSize[i] - 1) / 2.0f;
    } else {
      apImages[k]->ComputeGreyCentroid(true);
      apImages[k]->GetGreyCentroid(p[0], p[1], p[2], p[3]);
    }
    // Both centres are taken to world coordinates before subtracting, so images on different grids
    // compare.
    apImages[k]->GridToWorld(p);
  }
  // Only the translation changes: it becomes the reference centre minus the test centre.
  for (int i = 0; i < ClampDimension(m_iDimension); ++i) m_fTranslation[i] = afCentres[1][i] - afCentres[0][i];
  KeepOrRefreshMatrices();
  return true;
}

bool nuqTransformAffine::CopyParametersFrom(const nuqTransformAffine &source) {
  // Dimension is copied first because AppendParameterSet sizes both spans by this transform's
  // dimension, so the copy then covers source's runs. False when the copied scaling is degenerate.
  m_iDimension = source.m_iDimension;
  m_pTestImage = source.m_pTestImage;
  m_pRefImage = source.m_pRefImage;
  nuqParameterSpan own, copied;
  AppendParameterSet(*this, true, own);
  AppendParameterSet(source, true, copied);
  ForEachPair(own, copied, [](float &p, float s) { p = s; });
  return RefreshAffineMatrices();
}

bool nuqTransformAffine::SetToSign(nuqTransformAffine *pOther, float fThreshold) {
  if (pOther == nullptr) return false;
  nuqParameterSpan own, signs;
  AppendParameterSet(*this, true, own);
  AppendParameterSet(*pOther, true, signs);
  // The centre is included in the sign copy.
  ForEachPair(own, signs, [fThreshold](float &p, float o) { p = SignAbove(o, fThreshold); });
  KeepOrRefreshMatrices();
  return true;
}

// pOther may be this, because each value is read before its own slot is written.
bool nuqTransformAffine::SignInPlace(float fThreshold) { return nuqTransformAffine::SetToSign(this, fThreshold); }

void nuqTransformAffine::GetMatrix(float *pMatrix) const {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) pMatrix[r * 4 + c] = m_fAffineMatrix[r][c];
  }
}

bool nuqTransformAffine::UpdateMatrices() { return RefreshAffineMatrices(); }

float *nuqTransformAffine::GetMatrixPointer() { return &m_fAffineMatrix[0][0]; }

float *nuqTransformAffine::GetInverseMatrixPointer() { return &m_fInverseAffineMatrix[0][0]; }

void nuqTransformAffine::GetMatrixEntryDerivatives(float *pDx, float *pDy, float *pDz, const float *pPoint) const {
  float *apOut[3] = {pDx, pDy, pDz};
  for (int k = 0; k < 3; ++k) {
    // Output k depends only on matrix row k, through (x, y, z, 1): for y, entries 4-7 hold x, y,
    // z, 1 and all other entries are zero.
    for (int i = 0; i < 12; ++i) apOut[k][i] = 0;
    apOut[k][4 * k + 0] = pPoint[0];
    apOut[k][4 * k + 1] = pPoint[1];
    apOut[k][4 * k + 2] = pPoint[2];
    apOut[k][4 * k + 3] = 1;
  }
}

void nuqTransformAffine::GetDerivativeBlockColumn(float *pOut, int iIndex) const {
  // Column iIndex of block 8, for at most three rows; an index outside 0-2 gives zeros.
  const int iDim = ClampDimension(m_iDimension) < 3 ? ClampDimension(m_iDimension) : 3;
  for (int i = 0; i < iDim; ++i) pOut[i] = (iIndex >= 0 && iIndex < 3) ? m_fDerivativeMatrices[8][i][iIndex] : 0.0f;
}

void nuqTransformAffine::ApplyUpperDerivativeBlock(float *pOut, int iIndex, const float *pPoint) const {
  // iIndex 0 gives block 4.
  ApplyDerivativeBlock(pOut, 4 + iIndex, pPoint);
}

void nuqTransformAffine::ApplyDerivativeBlock(float *pOut, int iBlock, const float *pPoint) const {
  if (iBlock < 0 || iBlock > 8) {
    pOut[0] = pOut[1] = pOut[2] = 0;
    return;
  }
  float fRelative[3];
  // The blocks act on the point relative to the rotation centre.
  for (int i = 0; i < 3; ++i) fRelative[i] = pPoint[i] - m_fRotationCentre[i];
  for (int r = 0; r < 3; ++r) {
    pOut[r] = m_fDerivativeMatrices[iBlock][r][0] * fRelative[0] + m_fDerivativeMatrices[iBlock][r][1] * fRelative[1] +
              m_fDerivativeMatrices[iBlock][r][2] * fRelative[2];
  }
}

bool nuqTransformAffine::CompleteFileName(std::string &strFileName) {
  // A directory opens as a stream but holds no affine: it does not count.
  auto canOpen = [](const std::string &strName) { return DescribeUnreadableFile(strName).empty(); };
  if (canOpen(strFileName)) return true;
  const std::string strStem = GetNameWithoutExtension(strFileName);
  // Tried in upper case only: the stem with .MTX, then with .AFF; strFileName changes only on a
  // hit.
  for (const char *pExtension : {".MTX", ".AFF"}) {
    if (canOpen(strStem + pExtension)) {
      strFileName = strStem + pExtension;
      return true;
    }
  }
  return false;
}

bool nuqTransformAffine::SetDifferentialStepVectors(nuqTransformAffine *pStep, const float *pTranslationSteps,
                                                    const float *pRotationSteps, const float *pScalingSteps,
                                                    float fSkewStep, float fMagnitude) {
  if (pStep == nullptr || pTranslationSteps == nullptr || pRotationSteps == nullptr || pScalingSteps == nullptr) {
    return false;
  }
  // Clears all 22 slots first, so slots beyond the dimension step by zero.
  for (int i = 0; i < kParameterCount; ++i) pStep->nuqTransformAffine::SetParameterValue(i, 0);
  const int iDim = ClampDimension(m_iDimension);
  for (int i = 0; i < iDim; ++i) {
    pStep->m_fTranslation[i] = pTranslationSteps[i];
    pStep->m_fRotation[i] = pRotationSteps[i];
    pStep->m_fScaling[i] = pScalingSteps[i];
    // Steps never move the rotation centre.
    pStep->m_fRotationCentre[i] = 0;
  }
  if (iDim == 2) {
    pStep->m_fRotation[0] = pStep->m_fRotation[1] = 0;
    pStep->m_fRotation[2] = pRotationSteps[2];
  }
  if (iDim == 3) {
    // In three dimensions skews 1, 2 and 5 step by fSkewStep, and skews 0, 3 and 4 stay zero.
    pStep->m_fSkew[0] = pStep->m_fSkew[3] = pStep->m_fSkew[4] = 0;
    pStep->m_fSkew[1] = pStep->m_fSkew[2] = pStep->m_fSkew[5] = fSkewStep;
  }
  pStep->KeepOrRefreshMatrices();
  // Rescales the step to magnitude fMagnitude: a step of magnitude 2 with fMagnitude 0.5 is scaled
  // by 0.25. A zero step stays zero.
  const float fStepMagnitude = pStep->nuqTransformAffine::GetMagnitude();
  // Scale reports its operands only; it has none here.
  if (fStepMagnitude > 0) {
    static_cast<void>(pStep->nuqTransformAffine::Scale(fMagnitude / fStepMagnitude));
  }
  return true;
}

bool nuqTransformAffine::SetDifferentialSteps(nuqTransformAffine *pStep, float fTranslationStep, float fRotationStep,
                                              float fScalingStep, float fMagnitude) {
  // Every axis gets the same step, and the skew step reuses the rotation step.
  const float afTranslation[4] = {fTranslationStep, fTranslationStep, fTranslationStep, fTranslationStep};
  const float afRotation[4] = {fRotationStep, fRotationStep, fRotationStep, fRotationStep};
  const float afScaling[4] = {fScalingStep, fScalingStep, fScalingStep, fScalingStep};
  return nuqTransformAffine::SetDifferentialStepVectors(pStep, afTranslation, afRotation, afScaling, fRotationStep,
                                                        fMagnitude);
}

void nuqTransformAffine::GetRotation(float *pValues) const {
  const int iDim = ClampDimension(m_iDimension);
  for (int i = 0; i < iDim; ++i) pValues[i] = m_fRotation[i];
  // In two dimensions the angle about z lives in the third entry.
  if (iDim == 2) pValues[2] = m_fRotation[2];
}

void nuqTransformAffine::GetTranslation(float *pValues) const {
  for (int i = 0; i < ClampDimension(m_iDimension); ++i) pValues[i] = m_fTranslation[i];
}

void nuqTransformAffine::GetRotationCentre(float *pValues) const {
  for (int i = 0; i < ClampDimension(m_iDimension); ++i) pValues[i] = m_fRotationCentre[i];
}

void nuqTransformAffine::GetScaling(float *pValues) const {
  // Axes beyond the dimension report a scaling of 1.
  for (int i = 0; i < 4; ++i) pValues[i] = 1;
  for (int i = 0; i < ClampDimension(m_iDimension); ++i) pValues[i] = m_fScaling[i];
}

void nuqTransformAffine::GetSkew(float *pXY, float *pYZ, float *pZX) const {
  pXY[0] = m_fSkew[0];
  pXY[1] = m_fSkew[1];
  pYZ[0] = m_fSkew[2];
  pYZ[1] = m_fSkew[3];
  pZX[0] = m_fSkew[4];
  pZX[1] = m_fSkew[5];
}

bool nuqTransformAffine::SetRotation(const float *pValues) {
  // Setters write only the axes within the dimension and rebuild; they return false with the
  // matrices unchanged when a scaling is near zero.
  const int iDim = ClampDimension(m_iDimension);
  for (int i = 0; i < iDim; ++i) m_fRotation[i] = pValues[i];
  if (iDim == 2) m_fRotation[2] = pValues[2];
  return RefreshAffineMatrices();
}

bool nuqTransformAffine::SetTranslation(const float *pValues) {
  for (int i = 0; i < ClampDimension(m_iDimension); ++i) m_fTranslation[i] = pValues[i];
  return RefreshAffineMatrices();
}

bool nuqTransformAffine::SetRotationCentre(const float *pValues) {
  for (int i = 0; i < ClampDimension(m_iDimension); ++i) m_fRotationCentre[i] = pValues[i];
  return RefreshAffineMatrices();
}

bool nuqTransformAffine::SetScaling(const float *pValues) {
  for (int i = 0; i < ClampDimension(m_iDimension); ++i) m_fScaling[i] = pValues[i];
  return RefreshAffineMatrices();
}

bool nuqTransformAffine::SetSkewXY(const float *pValues) {
  m_fSkew[0] = pValues[0];
  m_fSkew[1] = pValues[1];
  return RefreshAffineMatrices();
}

bool nuqTransformAffine::SetSkewYZ(const float *pValues) {
  m_fSkew[2] = pValues[0];
  m_fSkew[3] = pValues[1];
  return RefreshAffineMatrices();
}

bool nuqTransformAffine::SetSkewZX(const float *pValues) {
  m_fSkew[4] = pValues[0];
  m_fSkew[5] = pValues[1];
  return RefreshAffineMatrices();
}

// With a degenerate scaling the previous matrices stay in use.
void nuqTransformAffine::KeepOrRefreshMatrices() { static_cast<void>(RefreshAffineMatrices()); }

bool nuqTransformAffine::RefreshAffineMatrices() {
  if (!BuildForwardMatrix()) return false;
  BuildInverseMatrix();
  return true;
}

bool nuqTransformAffine::BuildForwardMatrix() {
  // A scaling below 1e-20 in x or y, or in z beyond two dimensions, leaves the forward matrix
  // untouched.
  if (std::fabs(m_fScaling[0]) < 1e-20f || std::fabs(m_fScaling[1]) < 1e-20f ||
      (m_iDimension > 2 && std::fabs(m_fScaling[2]) < 1e-20f)) {
    return false;
  }
  BuildAffineMatrix(&m_fAffineMatrix[0][0], m_fRotation, m_fScaling, m_fSkew, m_fRotationCentre,
                    m_fTranslation);
  return true;
}

void nuqTransformAffine::BuildInverseMatrix() {
  InvertAffineMatrix(&m_fInverseAffineMatrix[0][0], &m_fAffineMatrix[0][0]);
}

void nuqTransformAffine::StoreDecomposition(const float *pValues) {
  // Decomposed layout: rotation 0-2, centre 3-5, translation 6-8, scaling 9-11, skews 12-17; the
  // fourth entries are kept.
  for (int i = 0; i < 3; ++i) {
    m_fRotation[i] = pValues[i];
    m_fRotationCentre[i] = pValues[3 + i];
    m_fTranslation[i] = pValues[6 + i];
    m_fScaling[i] = pValues[9 + i];
  }
  for (int i = 0; i < 6; ++i) m_fSkew[i] = pValues[12 + i];
}

float *nuqTransformAffine::AffineSlot(int iIndex) {
  // No range check here, so callers must pass 0-21; index 17 gives m_fSkew[1].
  if (iIndex < kRotationBase) return &m_fTranslation[iIndex - kTranslationBase];
  if (iIndex < kScalingBase) return &m_fRotation[iIndex - kRotationBase];
  if (iIndex < kCentreBase) return &m_fScaling[iIndex - kScalingBase];
  if (iIndex < kSkewBase) return &m_fRotationCentre[iIndex - kCentreBase];
  return &m_fSkew[iIndex - kSkewBase];
}

const float *nuqTransformAffine::AffineSlot(int iIndex) const {
  return const_cast<nuqTransformAffine *>(this)->AffineSlot(iIndex);
}

bool nuqTransformAffine::SetFromMatrix(const float *pMatrix, const float *pCentre, float fTolerance) {
  // The dimension becomes 3 before any check, even for a null matrix.
  SetDimension(3);
  if (pMatrix == nullptr) return false;
  float afCentre[3];
  // A null pCentre keeps the current centre as the decomposition centre.
  for (int i = 0; i < 3; ++i) afCentre[i] = pCentre != nullptr ? pCentre[i] : m_fRotationCentre[i];
  float afValues[18];
  // On a failed decomposition the parameters stay unchanged.
  if (!UpdateParameter(afValues, pMatrix, afCentre, fTolerance)) return false;
  StoreDecomposition(afValues);
  return RefreshAffineMatrices();
}

bool nuqTransformAffine::Invert() {
  float afInverse[16];
  float afCentre[3] = {m_fRotationCentre[0], m_fRotationCentre[1], m_fRotationCentre[2]};
  // Decomposes the stored inverse about the same centre, so that inverse must be current.
  for (int i = 0; i < 16; ++i) afInverse[i] = (&m_fInverseAffineMatrix[0][0])[i];
  return SetFromMatrix(afInverse, afCentre, 1e-7f);
}

bool nuqTransformAffine::SquareRoot() {
  float afRoot[16];
  // On failure the transform stays as it was.
  if (!ComputeSquareRootOfAffineMatrix(afRoot, &m_fAffineMatrix[0][0], 1e-5f)) return false;
  float afCentre[3] = {m_fRotationCentre[0], m_fRotationCentre[1], m_fRotationCentre[2]};
  return SetFromMatrix(afRoot, afCentre, 1e-7f);
}

bool nuqTransformAffine::ReadMatrixFile(const std::string &strFileName) {
  std::string strExtension = GetExtension(strFileName);
  ToLowerCase(strExtension);
  if (strExtension != "matrix" && strExtension != "mat") return false;
  m_strTransformFileName = strFileName;
  std::ifstream file;
  const std::string strReason = OpenForReading(file, strFileName);
  if (!file.is_open()) {
    std::cerr << "error: Open matrix affine transformation:" << strFileName << " Failed!"
              << strReason << "\n";
    return false;
  }
  SetDimension(3);
  float afMatrix[16];
  // Only three rows are read; the affine last row is written instead of any fourth row.
  for (int r = 0; r < 3; ++r) {
    if (!ReadTransformNumbers(file, &afMatrix[r * 4], 4)) {
      std::cerr << "error: Open matrix affine transformation:" << strFileName << " Failed in reading row " << r
                << "!" << TruncatedStreamSuffix(file) << "\n";
      return false;
    }
  }
  afMatrix[12] = afMatrix[13] = afMatrix[14] = 0;
  afMatrix[15] = 1;
  file.close();
  // Decomposes about the current rotation centre.
  if (!SetFromMatrix(afMatrix, nullptr, 1e-7f)) return false;
  if (GetTransformType() == "AFF") PrintAffineMatrixDebug(strFileName, m_fAffineMatrix);
  return true;
}
