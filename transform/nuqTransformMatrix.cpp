/*
 * Keeps an affine transform as a raw 4x4 matrix whose twelve upper entries, row by row, are its
 * parameters. Parameter writes, identity, concatenation and inversion end in SetFromMatrix, which
 * stores the entries as given, rebuilds the inverse and writes a decomposition into the inherited
 * affine parameters without regenerating the matrix from them. The algebra hooks expose the same
 * twelve floats as a span, and OnParametersChanged refreshes the derived state after each algebra
 * change.
 */
#include "transform/nuqTransformMatrix.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "common/nuqConsole.h"
#include "common/nuqFileReason.h"
#include "transform/nuqAffineMaths.h"

nuqTransformMatrix::nuqTransformMatrix() = default;

nuqTransformMatrix::~nuqTransformMatrix() = default;

// A new matrix is allocated only for a null target; an existing target of any class is filled by
// the affine copy as it is.
nuqTransformBase *nuqTransformMatrix::CloneTo(nuqTransformBase *&pTarget) const {
  if (pTarget == nullptr) pTarget = new nuqTransformMatrix();
  return nuqTransformAffine::CloneTo(pTarget);
}

namespace {

// The cast admits every affine subclass, so a plain affine's matrix can be read too; null tells
// callers to refuse the operand.
const float *MatrixOf(nuqTransformBase *pTransform) {
  auto *pAffine = dynamic_cast<nuqTransformAffine *>(pTransform);
  return pAffine != nullptr ? static_cast<const nuqTransformAffine *>(pAffine)->GetMatrixPointer() : nullptr;
}

}  // namespace

// Rows 0 to 2 are contiguous, so parameter k is element (k / 4, k % 4); row 3 never appears in the
// span.
bool nuqTransformMatrix::GetParameterSpan(nuqParameterSpan &span) const {
  span.Append(&m_fAffineMatrix[0][0], 12);
  return true;
}

bool nuqTransformMatrix::GetAlgebraSpan(nuqParameterSpan &span, nuqAlgebraUse) const {
  return nuqTransformMatrix::GetParameterSpan(span);
}

bool nuqTransformMatrix::GetAlgebraOperand(const nuqTransformBase *pOther, nuqAlgebraUse eUse,
                                           nuqAlgebraOperand &operand) const {
  // Reductions go to the base class; any other use reads the first twelve entries of the other
  // affine's matrix and refuses a non-affine.
  if (eUse == nuqAlgebraUse::kReduce) return nuqTransformBase::GetAlgebraOperand(pOther, eUse, operand);
  const auto *pAffine = dynamic_cast<const nuqTransformAffine *>(pOther);
  if (pAffine == nullptr) return false;
  operand.span.Append(pAffine->GetMatrixPointer(), 12);
  return true;
}

void nuqTransformMatrix::AdoptOperandDimension(const nuqTransformBase *) {}

bool nuqTransformMatrix::OnParametersChanged() { return UpdateMatrices(); }

bool nuqTransformMatrix::SetIdentity() {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m_fAffineMatrix[r][c] = (r == c) ? 1.0f : 0.0f;
  }
  return UpdateMatrices();
}

bool nuqTransformMatrix::SaveToFile(const std::string &strFileName) {
  const std::string strType = "AFF";
  std::string strExtension = GetExtension(strFileName);
  ToUpperCase(strExtension);
  std::string strName = strFileName;
  std::string strText;
  if (strExtension == "MAT" || strExtension == "MATRIX") {
    strText = GetMatrixText();
  } else {
    if (strExtension == strType || strExtension == "MTX") {
      strName = GetNameWithoutExtension(strFileName) + "." + strExtension;
    } else {
      strName = strFileName + "." + strType;
    }
    strText = GetTransformText();
  }
  return SaveTextAs(strName, strText);
}

int nuqTransformMatrix::GetNumberOfParameters() const { return 12; }

float nuqTransformMatrix::GetParameterValue(int iIndex) const {
  if (iIndex < 0 || iIndex >= 12) return 0;
  return (&m_fAffineMatrix[0][0])[iIndex];
}

bool nuqTransformMatrix::SetParameterValue(int iIndex, float fValue) {
  if (!nuqTransformMatrix::SetParameterValueWithoutUpdate(iIndex, fValue)) return false;
  return UpdateMatrices();
}

// Writes the entry alone; the inverse and the decomposition stay as they were until UpdateMatrices
// runs.
bool nuqTransformMatrix::SetParameterValueWithoutUpdate(int iIndex, float fValue) {
  if (iIndex < 0 || iIndex >= 12) return false;
  (&m_fAffineMatrix[0][0])[iIndex] = fValue;
  return true;
}

int nuqTransformMatrix::CountParametersNotBelow(float fThreshold) const {
  return nuqTransformBase::CountParametersNotBelow(fThreshold);
}

// Each entry becomes the sign of its difference from the threshold: with threshold 0.5, entries
// 0.7, 0.5 and 0.2 give 1, 0 and -1.
bool nuqTransformMatrix::SetToSign(nuqTransformAffine *pOther, float fThreshold) {
  const float *o = MatrixOf(pOther);
  if (o == nullptr) return false;
  float *m = &m_fAffineMatrix[0][0];
  for (int i = 0; i < 12; ++i) {
    const float fDiff = o[i] - fThreshold;
    m[i] = fDiff > 0 ? 1.0f : (fDiff < 0 ? -1.0f : 0.0f);
  }
  return true;
}

// Passing itself works because each entry is read before its own slot is written.
bool nuqTransformMatrix::SignInPlace(float fThreshold) { return nuqTransformMatrix::SetToSign(this, fThreshold); }

// The full matrix is copied out and passed back with the current rotation centre, so the matrix is
// kept while the inverse and decomposition are rebuilt.
bool nuqTransformMatrix::UpdateMatrices() {
  float afMatrix[16];
  GetMatrix(afMatrix);
  const float afCentre[3] = {m_fRotationCentre[0], m_fRotationCentre[1], m_fRotationCentre[2]};
  return SetFromMatrix(afMatrix, afCentre, 1e-7f);
}

bool nuqTransformMatrix::SetFromMatrix(const float *pMatrix, const float *pCentre, float fTolerance) {
  if (pMatrix == nullptr) return false;
  float afValues[18];
  float afCentre[3];
  for (int i = 0; i < 3; ++i) afCentre[i] = pCentre != nullptr ? pCentre[i] : m_fRotationCentre[i];
  // Copy first: pMatrix may point at the own matrix.
  float afUpper[12];
  for (int i = 0; i < 12; ++i) afUpper[i] = pMatrix[i];
  for (int i = 0; i < 12; ++i) (&m_fAffineMatrix[0][0])[i] = afUpper[i];
  BuildInverseMatrix();
  SetDimension(3);
  // On a failed decomposition the new matrix and inverse are already stored and the dimension is
  // 3, but the affine parameters keep their previous values.
  if (!UpdateParameter(afValues, &m_fAffineMatrix[0][0], afCentre, fTolerance)) return false;
  StoreDecomposition(afValues);
  return true;
}

std::string nuqTransformMatrix::GetMatrixText() const {
  std::string strText;
  char szBuffer[128];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      std::snprintf(szBuffer, sizeof(szBuffer), "%f\t", double(m_fAffineMatrix[r][c]));
      strText += szBuffer;
    }
    strText += "\n";
  }
  return strText;
}

// The product lands in a local buffer, so pA or pB may point at this matrix; SetFromMatrix's
// result is not passed on, so any non-null pair returns true.
bool nuqTransformMatrix::SetToMatrixProduct(const float *pA, const float *pB) {
  if (pA == nullptr || pB == nullptr) return false;
  float afProduct[16];
  ConcatenateAffineMatrices(afProduct, pA, pB);
  SetFromMatrix(afProduct, nullptr, 1e-7f);
  return true;
}

bool nuqTransformMatrix::SetToConcatenation(nuqTransformAffine *pA, nuqTransformAffine *pB) {
  const float *a = MatrixOf(pA);
  const float *b = MatrixOf(pB);
  if (a == nullptr || b == nullptr) return false;
  ConcatenateAffineMatrices(&m_fAffineMatrix[0][0], a, b);
  (void)UpdateMatrices();
  return true;
}

// The own matrix is copied before the product, so the result applies the old matrix first and pA
// after it.
bool nuqTransformMatrix::ConcatenateMatrix(const float *pA) {
  float afOwn[16];
  GetMatrix(afOwn);
  return SetToMatrixProduct(afOwn, pA);
}

bool nuqTransformMatrix::ConcatenateTransform(nuqTransformAffine *pB) { return SetToConcatenation(this, pB); }

bool nuqTransformMatrix::SetToInverseOf(nuqTransformAffine *pAffine) {
  if (pAffine == nullptr) return false;
  float afInverse[16];
  // The inverse is copied before SetFromMatrix rebuilds anything, so inverting this transform into
  // itself still reads the old inverse.
  const float *pInverse = static_cast<const nuqTransformAffine *>(pAffine)->GetInverseMatrixPointer();
  for (int i = 0; i < 16; ++i) afInverse[i] = pInverse[i];
  SetDimension(pAffine->GetDimension());
  return SetFromMatrix(afInverse, nullptr, 1e-7f);
}
