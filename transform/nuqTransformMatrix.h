// The matrix transform (its matrix maths is in nuqAffineMaths.h).
//
// nuqTransformMatrix is an affine whose free parameters are the twelve upper
// entries of its 4x4 matrix (entry 4r + c is element (r, c)). Its affine
// parameters hold the decomposition of that matrix, so its AFF text stays
// meaningful, but the matrix itself is kept exactly as set. Type "AFF".
#pragma once

#include <string>

#include "transform/nuqAffineMaths.h"
#include "transform/nuqTransformAffine.h"

class nuqTransformMatrix : public nuqTransformAffine {
 public:
  nuqTransformMatrix();
  ~nuqTransformMatrix() override;

  nuqTransformBase *CloneTo(nuqTransformBase *&pTarget) const override;
  bool SetIdentity() override;
  // No extension or unknown one: name + ".AFF"; "AFF"/"MTX" (any case): the
  // extension upper-cased, AFF text; "MAT"/"MATRIX" (any case): the four
  // matrix rows under the name as given.
  [[nodiscard]] bool SaveToFile(const std::string &strFileName) override;
  int GetNumberOfParameters() const override;
  float GetParameterValue(int iIndex) const override;
  bool SetParameterValue(int iIndex, float fValue) override;
  bool SetParameterValueWithoutUpdate(int iIndex, float fValue) override;
  int CountParametersNotBelow(float fThreshold) const override;
  [[nodiscard]] bool SetToSign(nuqTransformAffine *pOther, float fThreshold) override;
  [[nodiscard]] bool SignInPlace(float fThreshold) override;
  // SetFromMatrix(own matrix, own centre, 1e-7).
  [[nodiscard]] bool UpdateMatrices() override;
  // Keeps M exactly, rebuilds the inverse and stores the decomposition as the
  // affine parameters without rebuilding the matrix.
  bool SetFromMatrix(const float *pMatrix, const float *pCentre, float fTolerance) override;

  // Four rows of four "%f\t", each followed by "\n".
  virtual std::string GetMatrixText() const;
  // M := B * A (A applied first).
  [[nodiscard]] virtual bool SetToMatrixProduct(const float *pA, const float *pB);
  // M := b * a (a applied first).
  virtual bool SetToConcatenation(nuqTransformAffine *pA, nuqTransformAffine *pB);
  // A applied after this transform.
  [[nodiscard]] virtual bool ConcatenateMatrix(const float *pA);
  // b applied after this transform.
  [[nodiscard]] virtual bool ConcatenateTransform(nuqTransformAffine *pB);

  // Takes the other affine's inverse matrix and dimension.
  [[nodiscard]] bool SetToInverseOf(nuqTransformAffine *pAffine);

 protected:
  // The algebra works on the twelve entries; an element-wise operand may be
  // any affine (its matrix is read), a dot product reads the operand's
  // parameter vector. Every change is followed by UpdateMatrices, so the
  // inverse and the decomposition never lag behind the matrix.
  bool GetParameterSpan(nuqParameterSpan &span) const override;
  bool GetAlgebraSpan(nuqParameterSpan &span, nuqAlgebraUse eUse) const override;
  bool GetAlgebraOperand(const nuqTransformBase *pOther, nuqAlgebraUse eUse,
                         nuqAlgebraOperand &operand) const override;
  void AdoptOperandDimension(const nuqTransformBase *pOperand) override;
  bool OnParametersChanged() override;
};
