// Parametric affine transform: rotation angles (degrees), scaling,
// translation and six skew angles (degrees) about a rotation centre c. The
// forward matrix maps x -> L (x - c) + c + t with
//   L = R * (((Kyz * Kzx) * Kxy) * S)
// (R rotation, K skews, S scaling); the inverse is kept beside it. Angles use
// pi = 3.14159 in single precision. Matrices are float[4][4], row-major.
//
// Parameter vector (22 entries): translation 0..3, rotation 4..7, scaling
// 8..11, centre 12..15, skews 16..21 (x-y, y-x, y-z, z-y, z-x, x-z).
//
// Every parameter change rebuilds the matrices with the affine's own refresh
// (also inside derived classes, which keep their own UpdateMatrices for the
// places that call the overridable one). A degenerate scale factor
// (|s| < 1e-20) refuses the rebuild and keeps the previous matrices.
#pragma once

#include "transform/nuqTransformBase.h"

class nuqTransformAffine : public nuqGradientBase {
 public:
  nuqTransformAffine();
  ~nuqTransformAffine() override;

  std::string GetTransformType() const override;
  nuqTransformBase *CloneTo(nuqTransformBase *&pTarget) const override;
  void TransformWorldToWorld(const float *pIn, float *pOut) const override;
  void InverseTransformWorldToWorld(const float *pIn, float *pOut) const override;
  bool GetJacobianMatrixAtTestGrid(const float *pTestGrid, float *pJacobian) const override;
  bool GetJacobianMatrixWorld(const float *pWorld, float *pJacobian) const override;
  float Normalise(bool bPerGroup) override;
  bool SetIdentity() override;
  // AFF reader (after the common header: centre, rotation, scaling,
  // translation, six skews, optional matrix).
  [[nodiscard]] bool ReadFromStream(std::istream &in) override;
  // "matrix"/"mat" names go to ReadMatrixFile; others are completed with
  // CompleteFileName, read as AFF text, then the matrices are rebuilt.
  [[nodiscard]] bool ReadFromFile(const std::string &strFileName) override;
  std::string GetTransformText() override;
  int GetNumberOfParameters() const override;
  float GetParameterValue(int iIndex) const override;
  bool SetParameterValue(int iIndex, float fValue) override;
  bool SetParameterValueWithoutUpdate(int iIndex, float fValue) override;
  int GetNumberOfFreeParameters() const override;
  int CountParametersNotBelow(float fThreshold) const override;
  // Refuses a missing step transform.
  bool ComputeGradient(nuqCostFunction *pCost, nuqTransformBase *pStep, bool bFlag) override;

  [[nodiscard]] virtual bool ReadAffineFile(const std::string &strFileName);
  // "centre"/"center": geometric centres; "gcentre"/"gcenter": centres of
  // gravity. The translation is set so that the image centres coincide.
  [[nodiscard]] virtual bool AlignCentres(const std::string &strKeyword);
  [[nodiscard]] virtual bool AlignCentresByType(int iType);
  [[nodiscard]] virtual bool CopyParametersFrom(const nuqTransformAffine &source);
  [[nodiscard]] virtual bool SetToSign(nuqTransformAffine *pOther, float fThreshold);
  [[nodiscard]] virtual bool SignInPlace(float fThreshold);
  virtual void GetMatrix(float *pMatrix) const;
  // Forward matrix from the parameters, then the inverse; true when both
  // were rebuilt.
  [[nodiscard]] virtual bool UpdateMatrices();
  // Decomposes M into the parameters (centre: pCentre, or the current one
  // when null) and rebuilds the matrices from them.
  virtual bool SetFromMatrix(const float *pMatrix, const float *pCentre, float fTolerance);
  virtual float *GetMatrixPointer();
  virtual float *GetInverseMatrixPointer();
  virtual void GetMatrixEntryDerivatives(float *pDx, float *pDy, float *pDz, const float *pPoint) const;
  virtual void GetDerivativeBlockColumn(float *pOut, int iIndex) const;
  virtual void ApplyUpperDerivativeBlock(float *pOut, int iIndex, const float *pPoint) const;
  virtual void ApplyDerivativeBlock(float *pOut, int iBlock, const float *pPoint) const;
  [[nodiscard]] virtual bool Invert();
  [[nodiscard]] virtual bool SquareRoot();
  // The name itself when it can be opened, else stem + ".MTX", else
  // stem + ".AFF"; false when none can be opened.
  [[nodiscard]] virtual bool CompleteFileName(std::string &strFileName);
  // Three rows of four numbers (extension "matrix" or "mat" only).
  [[nodiscard]] virtual bool ReadMatrixFile(const std::string &strFileName);
  [[nodiscard]] virtual bool SetDifferentialStepVectors(nuqTransformAffine *pStep, const float *pTranslationSteps,
                                          const float *pRotationSteps, const float *pScalingSteps,
                                          float fSkewStep, float fMagnitude);
  [[nodiscard]] virtual bool SetDifferentialSteps(nuqTransformAffine *pStep, float fTranslationStep,
                                    float fRotationStep, float fScalingStep, float fMagnitude);

  // Accessors over the first GetDimension() entries. For dimension 2 the
  // rotation is the single angle about z, stored (and read) at index 2.
  void GetRotation(float *pValues) const;
  void GetTranslation(float *pValues) const;
  void GetRotationCentre(float *pValues) const;
  // Pre-fills four entries with 1.
  void GetScaling(float *pValues) const;
  // Three pairs: x-y/y-x, y-z/z-y, z-x/x-z.
  void GetSkew(float *pXY, float *pYZ, float *pZX) const;
  [[nodiscard]] bool SetRotation(const float *pValues);
  [[nodiscard]] bool SetTranslation(const float *pValues);
  [[nodiscard]] bool SetRotationCentre(const float *pValues);
  [[nodiscard]] bool SetScaling(const float *pValues);
  [[nodiscard]] bool SetSkewXY(const float *pValues);
  [[nodiscard]] bool SetSkewYZ(const float *pValues);
  [[nodiscard]] bool SetSkewZX(const float *pValues);

  const float *GetMatrixPointer() const { return &m_fAffineMatrix[0][0]; }
  const float *GetInverseMatrixPointer() const { return &m_fInverseAffineMatrix[0][0]; }

 protected:
  // The affine's own refresh, never dispatched to a derived class.
  [[nodiscard]] bool RefreshAffineMatrices();
  // The same where a degenerate scale is not reported: the previous
  // matrices stay.
  void KeepOrRefreshMatrices();
  // First half of the refresh; false (nothing changed) for degenerate scales.
  [[nodiscard]] bool BuildForwardMatrix();
  // Inverse of the forward matrix by cofactors (no determinant test).
  void BuildInverseMatrix();
  // Stores the 18 values of a matrix decomposition into the parameters.
  void StoreDecomposition(const float *pValues);
  // Storage of entry iIndex (0..21) of the parameter vector.
  float *AffineSlot(int iIndex);
  const float *AffineSlot(int iIndex) const;
  // The algebra: an affine operand of any class contributes its affine
  // parameters; the parameter set of this transform's dimension (taken from
  // the operand of an element-wise operation) is combined, without the
  // centre for Scale; the matrices are rebuilt afterwards.
  bool GetParameterSpan(nuqParameterSpan &span) const override;
  bool GetAlgebraSpan(nuqParameterSpan &span, nuqAlgebraUse eUse) const override;
  bool GetAlgebraOperand(const nuqTransformBase *pOther, nuqAlgebraUse eUse,
                         nuqAlgebraOperand &operand) const override;
  void AdoptOperandDimension(const nuqTransformBase *pOperand) override;
  // A degenerate scale keeps the previous matrices; the algebra still
  // reports success, so this is always true.
  bool OnParametersChanged() override;
  // The parameter set of source for this transform's dimension.
  void AppendParameterSet(const nuqTransformAffine &source, bool bWithCentre,
                          nuqParameterSpan &span) const;

  float m_fRotation[4];
  float m_fTranslation[4];
  float m_fRotationCentre[4];
  float m_fScaling[4];
  float m_fSkew[6];
  float m_fAffineMatrix[4][4];
  float m_fInverseAffineMatrix[4][4];
  float m_fDerivativeMatrices[9][3][3];
};

// At verbosity 2 or more: "debug: 4x4 matrix of " + name + ":" and the four
// rows of the forward matrix, tab-separated, six significant digits; every
// affine and matrix file read prints its matrix this way.
void PrintAffineMatrixDebug(const std::string &strFileName, const float fMatrix[4][4]);
