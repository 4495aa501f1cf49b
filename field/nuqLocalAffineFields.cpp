/*
 * Builds displacement fields on an image's grid from roots of the local affines of a locally
 * affine transform. A root is taken by calling SquareRoot on a local repeatedly: n calls give the
 * 2^n-th root. Fields are chained by sampling a pair of transforms on the image grid. The squared
 * variant changes the caller's locals under a guard that restores them. The two square-root
 * variants work on a copy from NewWorkingCopy; at each step they re-warp its region images with
 * powers of the roots and refresh its weights before composing the next field.
 */
#include "field/nuqLocalAffineFields.h"

#include <iostream>
#include <vector>

#include "common/nuqConsole.h"
#include "image/nuqImageModeling.h"
#include "transform/nuqImageWarp.h"
#include "transform/nuqTransformAffine.h"
#include "transform/nuqTransformMatrix.h"

namespace {

// Samples the chain (first, second) on the grid of the image.
std::unique_ptr<nuqTransformFields> ComposeOnImageGrid(nuqTransformBase *pFirst,
                                                       nuqTransformBase *pSecond,
                                                       nuqImageDataT<short> *pImage) {
  nuqTransformBase *pChain[2] = {pFirst, pSecond};
  float fExtent[4] = {0, 0, 0, 0};
  pImage->GetPhysicalExtent(fExtent);
  return ComposeTransformsToField(pChain, 2, pImage->GetDimension(), pImage->GetSpacingArray(),
                                  fExtent, nullptr, nullptr, pImage->GetInfo());
}

// result := the identity concatenated iTimes with pLocal (pLocal^iTimes).
void PowerOfLocal(nuqTransformAffine *pLocal, int iTimes, int iDimension,
                  nuqTransformMatrix &result) {
  // iTimes = 0 leaves the identity; iTimes = 3 concatenates pLocal three times.
  result.SetDimension(iDimension);
  result.SetIdentity();
  for (int k = 0; k < iTimes; ++k) {
    // Built in a separate matrix and then copied back, so result is never both input and output of
    // SetToConcatenation.
    nuqTransformMatrix next;
    next.SetToConcatenation(&result, pLocal);
    nuqTransformBase *pTarget = &result;
    next.CloneTo(pTarget);
  }
}

// Keeps copies of a transform's locals and puts them back in place of the
// (changed) locals when it goes out of scope.
class nuqSavedLocals {
 public:
  explicit nuqSavedLocals(nuqTransformLocalAffines &transform)
      : m_rTransform(transform), m_iCount(transform.GetNumberOfLocalAffines()) {
    // Clones are taken in index order, so m_apSaved[i] matches local i when the destructor puts it
    // back.
    for (int i = 0; i < m_iCount; ++i) {
      nuqTransformBase *pCopy = nullptr;
      transform.GetLocal(i)->CloneTo(pCopy);
      m_apSaved.emplace_back(static_cast<nuqTransformAffine *>(pCopy));
    }
  }
  ~nuqSavedLocals() {
    // The changed local is freed; the transform owns the copy from now on.
    for (int i = 0; i < m_iCount; ++i) m_rTransform.SetLocal(i, std::move(m_apSaved[i]));
  }
  nuqSavedLocals(const nuqSavedLocals &) = delete;
  nuqSavedLocals &operator=(const nuqSavedLocals &) = delete;

 private:
  nuqTransformLocalAffines &m_rTransform;
  int m_iCount;
  std::vector<std::unique_ptr<nuqTransformAffine>> m_apSaved;
};

}  // namespace

std::unique_ptr<nuqTransformFields> ComposeSquaredField(nuqTransformLocalAffines &transform,
                                                        nuqImageDataT<short> *pImage, int n,
                                                        bool bInverse) {
  const int nLocals = transform.GetNumberOfLocalAffines();
  if (nLocals < 1 || !transform.GetRegionImages() || n <= 0 || !pImage || pImage->IsEmpty())
    return nullptr;
  // Declared before any local is changed, so every return below, including the error return, puts
  // the saved copies back.
  nuqSavedLocals saved(transform);
  for (int i = 0; i < nLocals; ++i) {
    nuqTransformAffine *pLocal = transform.GetLocal(i);
    bool bOk = true;
    // n square roots give the 2^n-th root. The loop stops at the first root that fails.
    for (int k = 0; k < n && bOk; ++k) bOk = pLocal->SquareRoot();
    if (bOk && bInverse) bOk = pLocal->Invert();
    if (!bOk) {
      std::cerr << (bInverse ? "error: squareroot affine transformation fail !!!!!!!!!!!!!\n"
                             : "error: square root affine transformation fail in localaffine\n");
      return nullptr;
    }
  }
  // F1 = T then T, F(k+1) = F(k) then F(k).
  std::unique_ptr<nuqTransformFields> pField = ComposeOnImageGrid(&transform, &transform, pImage);
  // Each pass doubles the number of applications. With n = 3 the 8th roots are applied 2, 4, then
  // 8 times, so the last field spans the whole transform. The old field stays alive during the
  // call, because the assignment happens only after it returns.
  for (int k = 1; k < n && pField; ++k)
    pField = ComposeOnImageGrid(pField.get(), pField.get(), pImage);
  return pField;
}

std::unique_ptr<nuqTransformFields> ComposeSquareRootField(nuqTransformLocalAffines &transform,
                                                           nuqImageDataT<short> *pImage, int n) {
  const int nLocals = transform.GetNumberOfLocalAffines();
  nuqImageDataT<short> *pRegions = transform.GetRegionImages();
  // 2^n steps; beyond 2^30 the count would overflow.
  if (nLocals < 1 || !pRegions || n < 1 || n > 30 || !pImage || pImage->IsEmpty()) return nullptr;
  // For example, n = 3 gives 8 steps.
  const int nSteps = 1 << n;
  const int iDimension = transform.GetDimension();
  std::unique_ptr<nuqTransformLocalAffines> pWork = transform.NewWorkingCopy();
  // Points at the working copy's region images, which are overwritten at each step. pRegions keeps
  // the caller's images as the source of every warp.
  nuqImageDataT<short> *pWarped = pWork->GetRegionImages();
  for (int j = 0; j < nLocals; ++j) {
    bool bOk = true;
    for (int k = 0; k < n && bOk; ++k) bOk = pWork->GetLocal(j)->SquareRoot();
    if (!bOk) {
      std::cerr << "error: square root affine transformation fail in localaffine\n";
      return nullptr;
    }
  }
  std::unique_ptr<nuqTransformFields> pField;
  // Step 0 uses the region images as copied. At step 0 pField is still empty, so the first link
  // handed over is null.
  for (int s = 0; s < nSteps; ++s) {
    if (IsDebugShown()) std::cout << "debug: \t \t compose step " << s << "\n";
    if (s > 0) {
      for (int j = 0; j < nLocals; ++j) {
        nuqTransformMatrix power, inverse;
        PowerOfLocal(pWork->GetLocal(j), s, iDimension, power);
        // The warp uses the inverse of R_j^s, read from the inverse matrix of the power.
        inverse.SetFromMatrix(power.GetInverseMatrixPointer(), nullptr, 1e-7f);
        nuqImageModelingBaseT<short, float> nearest(&pRegions[j]);
        (void)WarpImageClamped(nearest, &pWarped[j], &inverse);
      }
      // If the weights cannot be refreshed, the loop stops and the field of the steps already
      // composed is returned.
      if (!pWork->PreComputeDistance2WeightAndSetModel()) break;
    }
    // Accumulates: after step s, the field chains the field of steps 0 to s - 1 with the working
    // transform as it now stands.
    pField = ComposeOnImageGrid(pField.get(), pWork.get(), pImage);
  }
  return pField;
}

std::unique_ptr<nuqTransformFields> ComposeInverseSquareRootField(
    nuqTransformLocalAffines &transform, nuqImageDataT<short> *pImage, int n) {
  const int nLocals = transform.GetNumberOfLocalAffines();
  nuqImageDataT<short> *pRegions = transform.GetRegionImages();
  // Unlike the square-root variant, n = 0 is accepted here and gives a single step.
  if (nLocals < 1 || !pRegions || n < 0 || n > 30 || !pImage || pImage->IsEmpty()) return nullptr;
  const int nSteps = 1 << n;
  const int iDimension = transform.GetDimension();
  std::unique_ptr<nuqTransformLocalAffines> pWork = transform.NewWorkingCopy();
  nuqImageDataT<short> *pWarped = pWork->GetRegionImages();
  for (int j = 0; j < nLocals; ++j) {
    nuqTransformAffine *pRoot = pWork->GetLocal(j);
    // Each working local is set to the inverse of the caller's local j and then takes n square
    // roots.
    bool bOk = pRoot->SetFromMatrix(transform.GetLocal(j)->GetInverseMatrixPointer(), nullptr, 1e-7f);
    for (int k = 0; k < n && bOk; ++k) bOk = pRoot->SquareRoot();
    if (!bOk) {
      std::cerr << "error: square root affine transformation fail in localaffine\n";
      return nullptr;
    }
  }
  std::unique_ptr<nuqTransformFields> pField;
  // Counts down from 2^n. With n = 2, the steps warp by R_j^4, R_j^3, R_j^2, then R_j.
  int nPower = nSteps;
  for (int s = 0; s < nSteps; ++s) {
    if (IsDebugShown()) std::cout << "debug: \t \t compose inv affine step " << s << "\n";
    for (int j = 0; j < nLocals; ++j) {
      nuqTransformMatrix power;
      PowerOfLocal(pWork->GetLocal(j), nPower, iDimension, power);
      nuqImageModelingBaseT<short, float> nearest(&pRegions[j]);
      (void)WarpImageClamped(nearest, &pWarped[j], &power);
    }
    // Every step warps first, step 0 included, so a failure here at step 0 returns null.
    if (!pWork->PreComputeDistance2WeightAndSetModel()) break;
    pField = ComposeOnImageGrid(pField.get(), pWork.get(), pImage);
    --nPower;
  }
  return pField;
}
