// An affine transform (the global affine) that also owns up to 256 further
// affine-family transforms, the local affines, and applies the parameter
// algebra to all of them together.
//
// Parameter vector: the 22 parameters of the global affine, then 22 for each
// local affine in order, so GetNumberOfParameters() = 22 * (count + 1).
// Index k < 22 addresses the global affine, any other index local
// k / 22 - 1, parameter k % 22.
//
// Mapping a point uses the global affine only; nuqTransformLocalAffines
// blends the locals over their regions.
//
// AFFS text: the AFF text of the global affine, then
// "# No. of Local Affine Transformations #" with the count and, per local,
// "# %ith region #" followed by the complete AFF text of that local.
#pragma once

#include <array>
#include <istream>
#include <memory>
#include <string>

#include "transform/nuqTransformAffine.h"

class nuqTransformMultipleAffines : public nuqTransformAffine {
 public:
  static constexpr int kMaxLocalAffines = 256;
  static constexpr int kAffineParameters = 22;

  nuqTransformMultipleAffines();
  ~nuqTransformMultipleAffines() override;
  nuqTransformMultipleAffines(const nuqTransformMultipleAffines &) = delete;
  nuqTransformMultipleAffines &operator=(const nuqTransformMultipleAffines &) = delete;

  [[nodiscard]] bool SetImages(nuqImageDataT<short> *pTestImage, nuqImageDataT<short> *pRefImage) override;
  std::string GetTransformType() const override;
  nuqTransformBase *CloneTo(nuqTransformBase *&pTarget) const override;

  // The global affine first (through the affine's algebra), then every
  // local with the other operands' local of the same index. The inherited
  // parameter span covers the global affine only, so another class's
  // algebra reads this transform by index.
  [[nodiscard]] bool SetAllParameters(float fValue) override;
  [[nodiscard]] bool SetToSum(nuqTransformBase *pA, nuqTransformBase *pB) override;
  [[nodiscard]] bool Add(nuqTransformBase *pOther) override;
  [[nodiscard]] bool SetToDifference(nuqTransformBase *pA, nuqTransformBase *pB) override;
  [[nodiscard]] bool Subtract(nuqTransformBase *pOther) override;
  [[nodiscard]] bool SetToScaled(nuqTransformBase *pOther, float fFactor) override;
  [[nodiscard]] bool Scale(float fFactor) override;
  [[nodiscard]] bool SetToProduct(nuqTransformBase *pA, nuqTransformBase *pB) override;
  [[nodiscard]] bool Multiply(nuqTransformBase *pOther) override;
  // Over the locals only: the global affine is not included.
  float GetMagnitude() const override;
  float Normalise(bool bPerGroup) override;
  float GetMaxAbsParameter() const override;
  float DotProduct(nuqTransformBase *pOther) const override;
  bool SetIdentity() override;
  [[nodiscard]] bool ReadFromStream(std::istream &in) override;
  std::string GetTransformText() override;
  [[nodiscard]] bool AddScaled(nuqTransformBase *pOther, float fFactor) override;
  int GetNumberOfParameters() const override;
  float GetParameterValue(int iIndex) const override;
  bool SetParameterValue(int iIndex, float fValue) override;
  bool SetParameterValueWithoutUpdate(int iIndex, float fValue) override;
  int GetNumberOfFreeParameters() const override;
  int CountParametersNotBelow(float fThreshold) const override;
  [[nodiscard]] bool SetToSign(nuqTransformAffine *pOther, float fThreshold) override;
  [[nodiscard]] bool SignInPlace(float fThreshold) override;
  // The global affine's own refresh, then each local's UpdateMatrices in
  // order, stopping at the first failure.
  [[nodiscard]] bool UpdateMatrices() override;
  [[nodiscard]] bool SetDifferentialStepVectors(nuqTransformAffine *pStep, const float *pTranslationSteps,
                                  const float *pRotationSteps, const float *pScalingSteps,
                                  float fSkewStep, float fMagnitude) override;
  [[nodiscard]] bool SetDifferentialSteps(nuqTransformAffine *pStep, float fTranslationStep, float fRotationStep,
                            float fScalingStep, float fMagnitude) override;

  // AFFS file whose locals are created as matrix transforms.
  [[nodiscard]] virtual bool ReadLocalMatrixFile(const std::string &strFileName);
  [[nodiscard]] virtual bool SetLocalRotationCentre(int iIndex, const float *pCentre);
  // For i below the count: local i := clone of ppTransforms[i].
  [[nodiscard]] virtual bool CopyLocalTransformsFrom(nuqTransformBase **ppTransforms);
  // The three count setters refuse counts above 256 (and negative ones)
  // and then change nothing. Locals beyond a lowered count are kept in
  // their entries and reused when the count grows again.
  [[nodiscard]] virtual bool SetNumberOfLocalTransforms(int iCount, nuqTransformBase *pPrototype);
  [[nodiscard]] virtual bool SetNumberOfLocalAffines(int iCount);
  [[nodiscard]] virtual bool SetNumberOfLocalMatrices(int iCount);
  virtual int GetNumberOfLocalAffines() const;
  // Entry i, non-owning (null when empty or i is not below 256). Entries
  // beyond the count are reachable too: they are kept for reuse.
  nuqTransformAffine *GetLocal(int i);
  const nuqTransformAffine *GetLocal(int i) const;
  // Entry i := pLocal (null empties it); the previous one is destroyed.
  // The one way an entry changes owner.
  void SetLocal(int i, std::unique_ptr<nuqTransformAffine> pLocal);
  // Central-difference gradient (value(p + h) - value(p - h), not divided)
  // over the 22 global parameters only, stored into this object's global
  // parameters; h from the step transform, which is required.
  virtual bool ComputeGlobalGradient(nuqCostFunction *pCost, nuqTransformBase *pStep);

 protected:
  // Global affine, count, then the locals (as matrices when asked).
  [[nodiscard]] bool ReadAffsStream(std::istream &in, bool bLocalMatrices);
  // Local i of another transform when it is a multiple-affine transform.
  static nuqTransformAffine *LocalOf(nuqTransformBase *pOther, int i);
  static const nuqTransformAffine *LocalOf(const nuqTransformBase *pOther, int i);
  // Destroys every local entry, in use or kept beyond the count.
  void DestroyLocals();
  using L = nuqTransformAffine;
  // op(local i, local i of pA, local i of pB) for every local in use; a
  // null operand passes null, an operand without local i skips the local.
  template <class Op>
  void ForEachLocal(nuqTransformBase *pA, nuqTransformBase *pB, Op op);

  int m_nNoLocalAffines;
  // Owned, including the entries kept beyond the count; every change of
  // owner goes through SetLocal.
  std::array<std::unique_ptr<nuqTransformAffine>, kMaxLocalAffines> m_apLocalAffines;
};
