/*
 * Implements the control-point masking that switches parameters of a step deformation on and off
 * during registration. nuqGradientFFDBase holds two mask images it does not own, two opaque
 * pointers and a magnitude portion. Its CloneTo copies these as pointers after the FFD base has
 * copied the grid and offsets. nuqTransformFFD::UpdateParameterMask works in one of two modes. In
 * the preset mode, MaskStepWithImage writes on/off flags into the step's offsets from the mask
 * images. Otherwise, active step points are marked -1 when this deformation's offset there is
 * small relative to its largest one.
 */
#include "transform/nuqTransformFFD.h"

#include <cmath>
#include <cstddef>
#include <iostream>

#include "common/nuqConsole.h"
#include "image/nuqImageData.h"
#include "image/nuqMatrix.h"

// The portion starts at -1, so the non-preset mode of UpdateParameterMask returns false until a
// positive portion is set.
nuqGradientFFDBase::nuqGradientFFDBase()
    : m_pControlPointMask(nullptr),
      m_pMappedControlPointMask(nullptr),
      m_pAuxiliaryPointer1(nullptr),
      m_pAuxiliaryPointer2(nullptr),
      m_fMaskMagnitudePortion(-1.0f) {}

nuqGradientFFDBase::~nuqGradientFFDBase() = default;

void nuqGradientFFDBase::CopyMaskMembersTo(nuqGradientFFDBase *pTarget) const {
  if (pTarget == nullptr || pTarget == this) return;
  // Pointers are copied, not the images or the objects behind them, so a clone and its source
  // share masks and auxiliary objects.
  pTarget->m_pControlPointMask = m_pControlPointMask;
  pTarget->m_pMappedControlPointMask = m_pMappedControlPointMask;
  pTarget->m_pAuxiliaryPointer1 = m_pAuxiliaryPointer1;
  pTarget->m_pAuxiliaryPointer2 = m_pAuxiliaryPointer2;
  pTarget->m_fMaskMagnitudePortion = m_fMaskMagnitudePortion;
}

nuqTransformBase *nuqGradientFFDBase::CloneTo(nuqTransformBase *&pTarget) const {
  // The FFD base copies the dimension, grid and offsets first; the dynamic_cast gives null for a
  // target of another class, and CopyMaskMembersTo then does nothing.
  if (pTarget == nullptr) pTarget = new nuqGradientFFDBase();
  nuqTransformFFDBase::CloneTo(pTarget);
  CopyMaskMembersTo(dynamic_cast<nuqGradientFFDBase *>(pTarget));
  return pTarget;
}

void nuqGradientFFDBase::SetMaskMagnitudePortion(float fPortion) {
  m_fMaskMagnitudePortion = fPortion;
}
float nuqGradientFFDBase::GetMaskMagnitudePortion() const { return m_fMaskMagnitudePortion; }

void nuqGradientFFDBase::SetControlPointMasks(nuqImageDataT<short> *pMask,
                                              nuqImageDataT<short> *pMappedMask) {
  m_pControlPointMask = pMask;
  m_pMappedControlPointMask = pMappedMask;
}

void nuqGradientFFDBase::GetControlPointMasks(nuqImageDataT<short> *&pMask,
                                              nuqImageDataT<short> *&pMappedMask) const {
  pMask = m_pControlPointMask;
  pMappedMask = m_pMappedControlPointMask;
}

void nuqGradientFFDBase::SetAuxiliaryPointer1(void *p) { m_pAuxiliaryPointer1 = p; }
void *nuqGradientFFDBase::GetAuxiliaryPointer1() const { return m_pAuxiliaryPointer1; }
void nuqGradientFFDBase::SetAuxiliaryPointer2(void *p) { m_pAuxiliaryPointer2 = p; }
void *nuqGradientFFDBase::GetAuxiliaryPointer2() const { return m_pAuxiliaryPointer2; }

nuqTransformFFD::nuqTransformFFD() = default;
nuqTransformFFD::~nuqTransformFFD() = default;

nuqTransformBase *nuqTransformFFD::CloneTo(nuqTransformBase *&pTarget) const {
  // Creating the concrete class here keeps the clone a nuqTransformFFD; all copying is done by the
  // gradient base.
  if (pTarget == nullptr) pTarget = new nuqTransformFFD();
  return nuqGradientFFDBase::CloneTo(pTarget);
}

namespace {

// Looks every control point of the step up in the mask (at its own world
// position, or mapped through pMap): outside, or on a 0 voxel, the point is
// switched off; on a non-zero voxel with bActivate, a point whose first
// component is 0 is switched on.
void MaskStepWithImage(nuqTransformFFDBase *pStep, const nuqImageDataT<short> *pMask,
                       nuqTransformBase *pMap, bool bActivate) {
  // The grid comes from the step, which shares this deformation's grid, so positions and offsets
  // index the same points.
  nuqImageInfo *pGrid = pStep->GetControlGridInfo();
  const int iDim = pStep->GetDimension();
  const int *n = pGrid->m_iSize;
  const int iMaskDim = pMask->GetDimension();
  const int *nMask = pMask->GetSizeArray();
  float *pOffsets = pStep->GetControlPointOffsets();
  int nActivated = 0;
  int nInactivated = 0;
  int nTotal = 0;
  for (int t = 0; t < n[3]; ++t) {
    for (int z = 0; z < n[2]; ++z) {
      for (int y = 0; y < n[1]; ++y) {
        // The loops run x fastest, then y, z and t, so nTotal matches the point's index in the
        // offset array, which holds iDim floats per point.
        for (int x = 0; x < n[0]; ++x, ++nTotal) {
          float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                        static_cast<float>(t)};
          // Control index goes to world through the grid, optionally through pMap, and then into
          // the mask's own voxel grid.
          pGrid->GridToWorld(p);
          if (pMap != nullptr) {
            // A copy is taken because TransformWorldToWorld reads its input while it writes p.
            const float q[4] = {p[0], p[1], p[2], p[3]};
            pMap->TransformWorldToWorld(q, p);
          }
          pMask->WorldToGrid(p);
          short value = 0;
          if (pMask->InsideGrid(p)) {
            int idx[4] = {0, 0, 0, 0};
            for (int a = 0; a < iMaskDim && a < 4; ++a) {
              // The position is rounded to the nearest voxel and clamped to 0..n-1 on each mask
              // axis, so the read stays within the mask even where rounding passes its last voxel.
              idx[a] = RoundHalfAway(p[a]);
              if (idx[a] < 0) idx[a] = 0;
              if (idx[a] > nMask[a] - 1) idx[a] = nMask[a] - 1;
            }
            value = pMask->GetPixelGreyscale(idx[0], idx[1], idx[2], idx[3]);
          }
          float *v = pOffsets + static_cast<std::size_t>(nTotal) * iDim;
          // A zero value, which includes points outside the mask, zeroes every component. A
          // non-zero value with bActivate sets only points whose first component is exactly 0 to
          // 1, so points already active or at -1 keep their values.
          if (value == 0) {
            for (int c = 0; c < iDim; ++c) v[c] = 0.0f;
            ++nInactivated;
          } else if (bActivate && v[0] == 0.0f) {
            for (int c = 0; c < iDim; ++c) v[c] = 1.0f;
            ++nActivated;
          }
        }
      }
    }
  }
  if (g_nVerbose > 0) {
    std::cout << "success: \t\t activated " << nActivated << " points and inactivated "
              << nInactivated << " from " << nTotal << "points in masking FFD operation\n";
  }
}

}  // namespace

bool nuqTransformFFD::UpdateParameterMask(nuqTransformBase *pTransform, nuqTransformBase *pStep,
                                          bool bPreset) {
  if (pStep == nullptr) return false;
  // The step must carry offsets on this deformation's grid.
  auto *pStepFFD = dynamic_cast<nuqTransformFFDBase *>(pStep);
  // The step must have offsets, the same dimension and the same grid size, which makes indexing it
  // with p * iDim valid.
  if (pStepFFD == nullptr || SameGridOperand(pStep) == nullptr) return false;
  const int iDim = m_iDimension;
  float *pStepOffsets = pStepFFD->GetControlPointOffsets();
  const int nPoints = GetNumberOfControlPoints();

  if (bPreset) {
    // With a control-point mask of its own, the mapped mask is applied without activation. It can
    // then only switch points off, never revive those the first mask dropped.
    const bool bOwnMask = m_pControlPointMask != nullptr && !m_pControlPointMask->IsEmpty();
    if (bOwnMask) MaskStepWithImage(pStepFFD, m_pControlPointMask, nullptr, true);
    if (m_pMappedControlPointMask != nullptr && !m_pMappedControlPointMask->IsEmpty()) {
      // pTransform maps each control point's world position before the lookup; with a null
      // pTransform the positions are used unchanged.
      MaskStepWithImage(pStepFFD, m_pMappedControlPointMask, pTransform, !bOwnMask);
    }
    if (g_nVerbose > 1) std::cout << "debug: \t\t FFD mask pre setting \n";
    return true;
  }

  if (m_fMaskMagnitudePortion <= 0.0f) return false;
  float fMax = 0.0f;
  int nActive = 0;
  // fMax is the largest squared offset length of this deformation, not of the step. nActive counts
  // step points whose first component is above 0.
  for (int p = 0; p < nPoints; ++p) {
    const float *v = GetControlPointOffsets() + static_cast<std::size_t>(p) * iDim;
    float s = 0.0f;
    for (int c = 0; c < iDim; ++c) s += v[c] * v[c];
    if (s > fMax) fMax = s;
    if (pStepOffsets[static_cast<std::size_t>(p) * iDim] > 0.0f) ++nActive;
  }
  if (nActive == 0) {
    std::cout << "warning: no actived control point \n";
    return false;
  }
  if (g_nVerbose > 0) std::cout << "success: FFD Maxmag:" << fMax << "\n";
  // When every offset is zero, nothing is dropped and the call still succeeds.
  if (fMax > 0.0f) {
    int nDropped = 0;
    for (int p = 0; p < nPoints; ++p) {
      float *w = pStepOffsets + static_cast<std::size_t>(p) * iDim;
      // Inactive points, points already at -1 and NaN entries are skipped.
      if (!(w[0] > 0.0f)) continue;
      const float *v = GetControlPointOffsets() + static_cast<std::size_t>(p) * iDim;
      float s = 0.0f;
      for (int c = 0; c < iDim; ++c) s += v[c] * v[c];
      // The test compares |v| / |v_max| against the portion. For example, with portion 0.1 and a
      // largest length of 5, a point of length 0.4 gives 0.08 and is set to -1; a point of length
      // 0.6 gives 0.12 and stays active.
      if (std::sqrt(s / fMax) < m_fMaskMagnitudePortion) {
        for (int c = 0; c < iDim; ++c) w[c] = -1.0f;
        ++nDropped;
      }
    }
    if (g_nVerbose > 0) {
      std::cout << "success: inactive control points " << nDropped << " in " << nActive
                << " active control points that magnitude portion less than "
                << m_fMaskMagnitudePortion << "\n";
    }
  }
  return true;
}
