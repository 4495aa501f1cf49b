/*
 * Maps a point through several local affine transforms, blended by inverse distance to their
 * region masks, and then through the inherited affine. Region images are either borrowed through
 * SetRegionImages or owned after ReadRegionImages. PreComputeDistance2WeightAndSetModel turns them
 * into distance maps with interpolation models, and the blending paths call CheckDistanceMaps,
 * which reports misuse through nuqFatalMisuse if that step was skipped. A facet box, read after
 * the multiple-affine text or set directly, adds an identity weight and bounds where the
 * facet-limited mappings and the closed-form Jacobian apply. Sampling routines report the
 * determinant range of the local Jacobian, and the gradient routines difference each local's
 * parameters with its region as test mask.
 */
#include "transform/nuqTransformLocalAffines.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>

#include "common/nuqFatalMisuse.h"
#include "common/nuqConsole.h"
#include "common/nuqFormatText.h"
#include "image/nuqImageIO.h"
#include "image/nuqImageProcess.h"
#include "image/nuqMatrix.h"
#include "transform/nuqCostFunction.h"
#include "transform/nuqTransformMatrix.h"

namespace {

// A distance at or below this counts as inside a region, and that local alone maps the point.
const float kZeroDistance = 1e-20f;
// Default facet corners on the spatial axes. At ±1e20 each axis adds only about 1e-20 to the
// identity weight, so without a facet the identity barely takes part in the blend.
const float kFarFacet = 1e20f;

// Weight of a facet face at distance v.
inline float InverseOrHuge(float v) { return v <= 0 ? 1e20f : 1.0f / v; }
// Derivative factor of that weight: -1 / v^2.
inline float InverseSquareOrHuge(float v) { return v <= 0 ? 1e20f : -1.0f / (v * v); }

// Copies all four components, so the fourth (time) value survives mappings that only write the
// spatial ones.
void CopyPoint(const float *pIn, float *pOut) {
  for (int k = 0; k < 4; ++k) pOut[k] = pIn[k];
}

// Row-major 4x4 identity: k % 5 == 0 picks indices 0, 5, 10 and 15, the diagonal.
void SetIdentity4x4(float *pJ) {
  for (int k = 0; k < 16; ++k) pJ[k] = (k % 5 == 0) ? 1.0f : 0.0f;
}

// Spatial axes of a grid used for the box and facet tests.
inline int SpatialAxes(int iDimension) {
  // A dimension outside 1..3 counts as three spatial axes, e.g. 4 gives 3, 0 gives 3 and 2 gives
  // 2.
  return iDimension < 1 ? 3 : (iDimension > 3 ? 3 : iDimension);
}

// Two grids match when IsSameGrid holds and the first 12 image-to-world entries agree within
// 1e-4·(1 + |a|). For example, an entry of 100 tolerates a difference of about 0.0101.
bool SamePlacement(const nuqImageInfo *pA, const nuqImageInfo *pB) {
  if (!pA->IsSameGrid(pB)) return false;
  const float *pMa = pA->GetImageToWorld(), *pMb = pB->GetImageToWorld();
  for (int k = 0; k < 12; ++k)
    if (std::fabs(pMa[k] - pMb[k]) > 1e-4f * (1.0f + std::fabs(pMa[k]))) return false;
  return true;
}

// Visits from, from + step, ... up to to inclusive. A step that is not
// positive, or too small to change the value, ends the axis (NaN stops the
// comparison), so that no loop can run forever.
struct nuqAxisRange {
  float fFrom, fTo, fStep;
  bool Continue(float v) const { return v <= fTo; }
  float Next(float v) const {
    if (fStep > 0) {
      // A step too small to move v, such as 1 added to 1e8 in float, leaves fNext equal to v, so
      // NaN is returned and the axis loop ends.
      const float fNext = v + fStep;
      if (fNext > v) return fNext;
    }
    return std::numeric_limits<float>::quiet_NaN();
  }
};

}  // namespace

// Every per-region vector holds kMaxLocalAffines entries from the start. The region pointer stays
// null until SetRegionImages or ReadRegionImages.
nuqTransformLocalAffines::nuqTransformLocalAffines()
    : m_pRegionImages(nullptr),
      m_strRegionFileNames(kMaxLocalAffines),
      m_bHasRegionFileNames(false),
      m_aRegionImages(kMaxLocalAffines),
      m_aDistanceMaps(kMaxLocalAffines),
      m_aDistanceModels(kMaxLocalAffines),
      m_bHasFacet(false),
      m_bNumericJacobian(false),
      m_bAuxiliaryFlag(false) {
  // Each model is bound to its own map here, so maps filled later by
  // PreComputeDistance2WeightAndSetModel are read without rebinding.
  for (int i = 0; i < kMaxLocalAffines; ++i) m_aDistanceModels[i].SetImage(&m_aDistanceMaps[i]);
  for (int k = 0; k < 3; ++k) {
    m_fFacetFrom[k] = -kFarFacet;
    m_fFacetTo[k] = kFarFacet;
  }
  // The time components of the facet start at 0 and play no part in the facet tests.
  m_fFacetFrom[3] = 0;
  m_fFacetTo[3] = 0;
}

nuqTransformLocalAffines::~nuqTransformLocalAffines() {}

// Creates a new object when pTarget is null and returns at once when asked to copy onto itself.
// After the base copy, a target that is not a local-affine transform receives only the base state.
nuqTransformBase *nuqTransformLocalAffines::CloneTo(nuqTransformBase *&pTarget) const {
  if (!pTarget) pTarget = new nuqTransformLocalAffines;
  if (pTarget == this) return pTarget;
  nuqTransformMultipleAffines::CloneTo(pTarget);
  auto *pCopy = dynamic_cast<nuqTransformLocalAffines *>(pTarget);
  if (!pCopy) return pTarget;
  for (int k = 0; k < 4; ++k) {
    pCopy->m_fFacetFrom[k] = m_fFacetFrom[k];
    pCopy->m_fFacetTo[k] = m_fFacetTo[k];
  }
  pCopy->m_bHasFacet = m_bHasFacet;
  pCopy->m_bNumericJacobian = m_bNumericJacobian;
  pCopy->m_bAuxiliaryFlag = m_bAuxiliaryFlag;
  pCopy->m_bHasRegionFileNames = m_bHasRegionFileNames;
  for (int i = 0; i < kMaxLocalAffines; ++i) {
    pCopy->m_strRegionFileNames[i] = m_strRegionFileNames[i];
    // An empty source map releases the copy's map, so no earlier image is left in the clone.
    if (m_aDistanceMaps[i].IsEmpty())
      pCopy->m_aDistanceMaps[i].ReleaseImage();
    else
      m_aDistanceMaps[i].Clone(&pCopy->m_aDistanceMaps[i]);
    // Rebinding makes each model of the copy read the copy's own map.
    pCopy->m_aDistanceModels[i].SetImage(&pCopy->m_aDistanceMaps[i]);
  }
  if (m_pRegionImages == m_aRegionImages.data()) {
    // Own region images are copied rather than shared, so the clone never
    // points into this object.
    for (int i = 0; i < kMaxLocalAffines; ++i) {
      if (m_aRegionImages[i].IsEmpty())
        pCopy->m_aRegionImages[i].ReleaseImage();
      else
        m_aRegionImages[i].Clone(&pCopy->m_aRegionImages[i]);
    }
    pCopy->m_pRegionImages = pCopy->m_aRegionImages.data();
  } else {
    pCopy->m_pRegionImages = m_pRegionImages;
  }
  return pTarget;
}

// The local blend comes first and the inherited affine second. fResult is seeded with the blended
// point, so any component the affine leaves unwritten keeps its blended value.
void nuqTransformLocalAffines::TransformWorldToWorld(const float *pIn, float *pOut) const {
  float fLocal[4];
  LocalTransformWorldToWorld(pIn, fLocal);
  float fResult[4];
  CopyPoint(fLocal, fResult);
  nuqTransformAffine::TransformWorldToWorld(fLocal, fResult);
  CopyPoint(fResult, pOut);
}

bool nuqTransformLocalAffines::GetJacobianMatrixWorld(const float *pWorld, float *pJacobian) const {
  // The mapping is the global affine after the blend, so its Jacobian is
  // the global matrix times the Jacobian of the blend.
  float fGlobal[16];
  nuqTransformAffine::GetJacobianMatrixWorld(pWorld, fGlobal);
  // With no locals the blend is the identity, and the inherited matrix is the whole Jacobian.
  if (m_nNoLocalAffines < 1) {
    CopyMatrix(pJacobian, fGlobal, 4);
    return true;
  }
  float fLocal[16];
  const bool bResult = GetLocalJacobianMatrixWorld(pWorld, fLocal);
  MultiplyMatrix(pJacobian, fGlobal, fLocal, 4);
  return bResult;
}

// Any keyword other than the two shown returns false and changes nothing.
bool nuqTransformLocalAffines::AlignCentres(const std::string &strKeyword) {
  if (strKeyword == "centre") return AlignCentresByType(2);
  if (strKeyword == "gcentre") return AlignCentresByType(3);
  return false;
}

// Numbers are read one at a time: the first four go to the from-corner and the next four to the
// to-corner. A short read keeps what it got, e.g. five numbers set the whole from-corner and to[0]
// and return false.
bool nuqTransformLocalAffines::SetFacetFromStream(std::istream &in) {
  float fValues[8];
  int nRead = 0;
  while (nRead < 8 && ReadTransformNumbers(in, &fValues[nRead], 1)) ++nRead;
  for (int k = 0; k < nRead; ++k) {
    if (k < 4)
      m_fFacetFrom[k] = fValues[k];
    else
      m_fFacetTo[k - 4] = fValues[k];
  }
  return nRead == 8;
}

// The facet is read only when the base section was read. When it is absent or incomplete, the
// spatial corners go back to ±1e20, while any time component read before the failure is kept.
bool nuqTransformLocalAffines::ReadFromStream(std::istream &in) {
  const bool bLocalsRead = nuqTransformMultipleAffines::ReadFromStream(in);
  m_bHasFacet = bLocalsRead && SetFacetFromStream(in);
  if (!m_bHasFacet) {
    for (int k = 0; k < 3; ++k) {
      m_fFacetFrom[k] = -kFarFacet;
      m_fFacetTo[k] = kFarFacet;
    }
  }
  m_bHasRegionFileNames = false;
  // A broken global or local section is a failed read, whatever follows.
  if (!bLocalsRead) return false;
  if (!m_bHasFacet) return true;
  int nNames = 0;
  // The count only gates the names. Exactly m_nNoLocalAffines lines follow whatever count was
  // read, and an unreadable line becomes an empty name.
  if (!ReadTransformInteger(in, nNames) || nNames < 1) return true;
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    std::string strName;
    if (!ReadTransformLine(in, strName)) strName.clear();
    m_strRegionFileNames[i] = strName;
  }
  m_bHasRegionFileNames = true;
  return true;
}

// The facet corners are written even when no facet was read, followed by the names when present,
// in the order ReadFromStream reads them back: eight numbers, a count, then one line per region.
std::string nuqTransformLocalAffines::GetTransformText() {
  std::string strText = nuqTransformMultipleAffines::GetTransformText();
  strText += FormatText(
      "# Corner coordinates x y z t, from#\n %f\n %f\n %f\n %f\n# Corner coordinates x y z t, "
      "to#\n %f\n %f\n %f\n %f \n",
      m_fFacetFrom[0], m_fFacetFrom[1], m_fFacetFrom[2], m_fFacetFrom[3], m_fFacetTo[0],
      m_fFacetTo[1], m_fFacetTo[2], m_fFacetTo[3]);
  if (m_bHasRegionFileNames) {
    strText += FormatText("# No. of Local Region File Names #\n %i \n", m_nNoLocalAffines);
    for (int i = 0; i < m_nNoLocalAffines; ++i) {
      strText += FormatText("# %ith region file name #\n", i);
      strText += m_strRegionFileNames[i] + "\n";
    }
  }
  return strText;
}

bool nuqTransformLocalAffines::PreComputeDistance2WeightAndSetModel() {
  // Every input is checked before any map is built, so a bad region leaves the existing maps
  // untouched.
  if (m_nNoLocalAffines > 0) {
    if (!m_pRegionImages) {
      std::cerr << "error: local affine transform "
                << (m_strTransformFileName.empty() ? "" : m_strTransformFileName + " ")
                << "has no region images to compute distances\n";
      return false;
    }
    for (int i = 0; i < m_nNoLocalAffines; ++i) {
      const nuqImageDataT<short> &region = m_pRegionImages[i];
      if (region.IsEmpty()) {
        std::cerr << "error: region image " << i << " (" << m_strRegionFileNames[i]
                  << ") holds no voxels\n";
        return false;
      }
      // The blend looks every region up on the grid of region 0.
      if (i > 0 && !SamePlacement(region.GetInfo(), m_pRegionImages[0].GetInfo())) {
        std::cerr << "error: region image " << i << " (" << m_strRegionFileNames[i]
                  << ") has a different geometry from region image 0 ("
                  << m_strRegionFileNames[0] << ")\n";
        return false;
      }
    }
  }
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    nuqImageDataT<short> &region = m_pRegionImages[i];
    nuqImageDataT<float> &map = m_aDistanceMaps[i];
    // Each map takes its region's size, spacing and geometry before the distance transform fills
    // it.
    if (!map.NewImage(region.GetDimension(), region.GetSizeArray(), region.GetSpacingArray(),
                      region.GetInfo()) ||
        !ComputeDistanceMap(&region, &map, 1, 32000, false, false)) {
      std::cerr << "error: distance map of region image " << i << " ("
                << m_strRegionFileNames[i] << ") could not be computed\n";
      // Maps 0..i are all released on failure, so CheckDistanceMaps will not accept a partial set
      // later.
      for (int k = 0; k <= i; ++k) m_aDistanceMaps[k].ReleaseImage();
      return false;
    }
  }
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    nuqImageDataT<float> &map = m_aDistanceMaps[i];
    m_aDistanceModels[i].SetImage(&map);
    int iSize[4];
    float fSpacing[4];
    for (int k = 0; k < 4; ++k) {
      iSize[k] = map.GetSizeArray()[k];
      fSpacing[k] = map.GetSpacingArray()[k];
    }
    (void)m_aDistanceModels[i].ResampleToSize(iSize, fSpacing);
  }
  if (IsDebugShown()) std::cout << "debug: \t Compute Distance and SetModels\n";
  return true;
}

void nuqTransformLocalAffines::CheckDistanceMaps(const char *pWhere) const {
  bool bReady = true;
  // Only the first m_nNoLocalAffines maps are checked. With no locals nothing is required, and
  // pWhere only names the caller in the message.
  for (int i = 0; i < m_nNoLocalAffines && bReady; ++i) bReady = !m_aDistanceMaps[i].IsEmpty();
  if (bReady) return;
  nuqFatalMisuse(std::string("error: misuse nuqTrasnformLocalAffines::") + pWhere +
                     " without PreComputeDistance2WeightAndSetModel \n",
                 std::cout);
}

// Uses the geometry of distance map 0 and falls back to region image 0. With neither, the point
// stays in world units.
void nuqTransformLocalAffines::WorldToRegionGrid(const float *pWorld, float *pGrid) const {
  CopyPoint(pWorld, pGrid);
  if (!m_aDistanceMaps[0].IsEmpty())
    m_aDistanceMaps[0].GetInfo()->WorldToGrid(pGrid);
  else if (m_pRegionImages)
    m_pRegionImages[0].GetInfo()->WorldToGrid(pGrid);
}

// Each spatial axis adds 0.5/distance to each of the two facet planes. Example: a facet from 0 to
// 100 on x with the point at 25 adds 0.5/25 + 0.5/75 ≈ 0.0267. Axes beyond the spatial count get
// no weight and a zero gradient.
float nuqTransformLocalAffines::IdentityWeight(const float *pWorld, float *pGradient) const {
  const int nAxes = SpatialAxes(m_iDimension);
  float fWeight = 0;
  for (int a = 0; a < 3; ++a) {
    if (pGradient) pGradient[a] = 0;
    if (a >= nAxes) continue;
    const float fFrom = std::fabs(pWorld[a] - m_fFacetFrom[a]);
    const float fTo = std::fabs(m_fFacetTo[a] - pWorld[a]);
    fWeight += 0.5f * InverseOrHuge(fFrom) + 0.5f * InverseOrHuge(fTo);
    if (pGradient)
      pGradient[a] = 0.5f * InverseSquareOrHuge(fFrom) - 0.5f * InverseSquareOrHuge(fTo);
  }
  return fWeight;
}

// Returns the weighted mean of the local mappings of pIn, each with weight 1/(d_i + fExtra), plus
// the identity weight times pIn itself. Example: distances 1 and 3 with negligible identity weight
// give 0.75·y1 + 0.25·y2. The fourth component comes from pIn.
void nuqTransformLocalAffines::Blend(const float *pIn, const float *pGrid, float fExtra,
                                     float *pOut) const {
  float fWeights = 0;
  float fSum[3] = {0, 0, 0};
  float fLocal[4];
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    const float fDistance =
        m_aDistanceModels[i].GetPixelGreyscaleClamped(pGrid[0], pGrid[1], pGrid[2], pGrid[3]) +
        fExtra;
    CopyPoint(pIn, fLocal);
    m_apLocalAffines[i]->TransformWorldToWorld(pIn, fLocal);
    // NaN distances also take this branch, because the comparison fails for NaN.
    if (!(fDistance > kZeroDistance)) {
      // Inside region i: the first such local alone maps the point.
      CopyPoint(fLocal, pOut);
      return;
    }
    fWeights += 1.0f / fDistance;
    for (int k = 0; k < 3; ++k) fSum[k] += fLocal[k] / fDistance;
  }
  const float fIdentity = IdentityWeight(pIn, nullptr);
  fWeights += fIdentity;
  float fResult[4];
  CopyPoint(pIn, fResult);
  // A zero total weight leaves the point unmapped.
  if (fWeights > 0)
    for (int k = 0; k < 3; ++k) fResult[k] = (fSum[k] + fIdentity * pIn[k]) / fWeights;
  CopyPoint(fResult, pOut);
}

void nuqTransformLocalAffines::LocalTransformWorldToWorld(const float *pIn, float *pOut) const {
  // Copying through fCopy lets pIn and pOut be the same buffer.
  if (m_nNoLocalAffines < 1) {
    float fCopy[4];
    CopyPoint(pIn, fCopy);
    CopyPoint(fCopy, pOut);
    return;
  }
  CheckDistanceMaps("LocalTransformWorldToWorld");
  float fPoint[4], fGrid[4];
  CopyPoint(pIn, fPoint);
  WorldToRegionGrid(fPoint, fGrid);
  // Outside the region grid the distance to the grid box is added to every
  // region distance (the maps themselves are clamped at the border).
  const nuqImageInfo *pInfo = m_aDistanceMaps[0].GetInfo();
  const int nAxes = SpatialAxes(pInfo->GetDimension());
  float fClamped[4];
  CopyPoint(fGrid, fClamped);
  bool bOutside = false;
  // Each spatial axis is clamped to the region grid box. On an axis-aligned grid with spacing 2
  // and size 50, grid x = 55 clamps to 49 and adds 12 world units to every region distance.
  for (int a = 0; a < nAxes; ++a) {
    const float fMax = static_cast<float>(pInfo->GetSize(a) - 1);
    if (fClamped[a] < 0) {
      fClamped[a] = 0;
      bOutside = true;
    } else if (fClamped[a] > fMax) {
      fClamped[a] = fMax;
      bOutside = true;
    }
  }
  float fExtra = 0;
  if (bOutside) {
    pInfo->GridToWorld(fClamped);
    double dSum = 0;
    for (int a = 0; a < 3; ++a) {
      const double dDiff = static_cast<double>(fClamped[a]) - fPoint[a];
      dSum += dDiff * dDiff;
    }
    fExtra = static_cast<float>(std::sqrt(dSum));
  }
  // fGrid is passed unclamped, so the models do their own border clamping.
  Blend(fPoint, fGrid, fExtra, pOut);
}

// Without a test image the input is taken as a world point already.
void nuqTransformLocalAffines::LocalTransformTestGridToWorld(const float *pTestGrid,
                                                             float *pWorld) const {
  float fPoint[4];
  CopyPoint(pTestGrid, fPoint);
  if (m_pTestImage) m_pTestImage->GridToWorld(fPoint);
  LocalTransformWorldToWorld(fPoint, pWorld);
}

// The corners are taken into region grid coordinates and sorted per axis, so reversed corners
// still work. Points on either plane count as outside. Without a facet no point is outside.
bool nuqTransformLocalAffines::IsOutsideFacetCorners(const float *pGrid) const {
  if (!m_bHasFacet) return false;
  float fFrom[4], fTo[4];
  WorldToRegionGrid(m_fFacetFrom, fFrom);
  WorldToRegionGrid(m_fFacetTo, fTo);
  const int nAxes = SpatialAxes(m_iDimension);
  for (int a = 0; a < nAxes; ++a) {
    const float fLow = fFrom[a] < fTo[a] ? fFrom[a] : fTo[a];
    const float fHigh = fFrom[a] < fTo[a] ? fTo[a] : fFrom[a];
    if (pGrid[a] <= fLow || pGrid[a] >= fHigh) return true;
  }
  return false;
}

// True only for a point inside the region grid box (borders included) and strictly inside the
// facet. Without any region geometry it is false, which sends the callers to MapOutsideFacet.
bool nuqTransformLocalAffines::IsInsideFacet(const float *pWorld) const {
  const nuqImageInfo *pInfo = nullptr;
  if (!m_aDistanceMaps[0].IsEmpty())
    pInfo = m_aDistanceMaps[0].GetInfo();
  else if (m_pRegionImages && !m_pRegionImages[0].IsEmpty())
    pInfo = m_pRegionImages[0].GetInfo();
  if (!pInfo) return false;
  float fGrid[4];
  WorldToRegionGrid(pWorld, fGrid);
  const int nAxes = SpatialAxes(pInfo->GetDimension());
  for (int a = 0; a < nAxes; ++a)
    if (fGrid[a] < 0 || fGrid[a] > static_cast<float>(pInfo->GetSize(a) - 1)) return false;
  return !IsOutsideFacetCorners(fGrid);
}

// Points outside the facet are returned unchanged. Points inside the facet but off the region grid
// take the displacement of the nearest box point. For example, grid x = -3 clamps to 0 and moves
// by whatever that border point moves.
void nuqTransformLocalAffines::MapOutsideFacet(const float *pIn, float *pOut) const {
  float fPoint[4], fGrid[4];
  CopyPoint(pIn, fPoint);
  WorldToRegionGrid(fPoint, fGrid);
  if (IsOutsideFacetCorners(fGrid)) {
    CopyPoint(fPoint, pOut);
    return;
  }
  // Inside the facet but outside the region grid: the displacement of the
  // nearest grid-box point.
  CheckDistanceMaps("LocalTransformWorldToWorld");
  const nuqImageInfo *pInfo = m_aDistanceMaps[0].GetInfo();
  const int nAxes = SpatialAxes(pInfo->GetDimension());
  for (int a = 0; a < nAxes; ++a) {
    const float fMax = static_cast<float>(pInfo->GetSize(a) - 1);
    if (fGrid[a] < 0) fGrid[a] = 0;
    if (fGrid[a] > fMax) fGrid[a] = fMax;
  }
  pInfo->GridToWorld(fGrid);
  float fMapped[4];
  // At the clamped point the box test finds nothing outside, so no extra distance enters this
  // mapping.
  LocalTransformWorldToWorld(fGrid, fMapped);
  float fResult[4];
  CopyPoint(fPoint, fResult);
  for (int k = 0; k < 3; ++k) fResult[k] = fPoint[k] + (fMapped[k] - fGrid[k]);
  CopyPoint(fResult, pOut);
}

// Differs from LocalTransformWorldToWorld in two ways: it adds no distance outside the grid, and
// it hands points off the grid or facet to MapOutsideFacet.
void nuqTransformLocalAffines::LocalTransformWorldToWorldInsideFacet(const float *pIn,
                                                                     float *pOut) const {
  float fPoint[4];
  CopyPoint(pIn, fPoint);
  if (m_nNoLocalAffines < 1) {
    CopyPoint(fPoint, pOut);
    return;
  }
  if (!IsInsideFacet(fPoint)) {
    MapOutsideFacet(fPoint, pOut);
    return;
  }
  CheckDistanceMaps("LocalTransformWorldToWorld");
  float fGrid[4];
  WorldToRegionGrid(fPoint, fGrid);
  Blend(fPoint, fGrid, 0.0f, pOut);
}

// Each local is applied at an estimate of the nearest point of its region instead of at the point
// itself, and the resulting displacements are blended. The identity weight contributes zero
// displacement, so it only damps the total.
void nuqTransformLocalAffines::LocalTransformWorldToWorldByNearestRegionPoint(const float *pIn,
                                                                              float *pOut) const {
  float fPoint[4];
  CopyPoint(pIn, fPoint);
  if (m_nNoLocalAffines < 1) {
    CopyPoint(fPoint, pOut);
    return;
  }
  if (!IsInsideFacet(fPoint)) {
    MapOutsideFacet(fPoint, pOut);
    return;
  }
  CheckDistanceMaps("LocalTransformWorldToWorld");
  float fGrid[4];
  WorldToRegionGrid(fPoint, fGrid);
  const int nAxes = SpatialAxes(m_iDimension);
  float fWeights = 0;
  float fSum[3] = {0, 0, 0};
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    const float fDistance =
        m_aDistanceModels[i].GetPixelGreyscaleClamped(fGrid[0], fGrid[1], fGrid[2], fGrid[3]);
    float fNormal[4] = {0, 0, 0, 0};
    m_aDistanceModels[i].GetGridGradient(fNormal, fGrid[0], fGrid[1], fGrid[2], fGrid[3]);
    double dLength = 0;
    for (int a = 0; a < nAxes; ++a) dLength += static_cast<double>(fNormal[a]) * fNormal[a];
    dLength = std::sqrt(dLength);
    float fNearest[4];
    CopyPoint(fPoint, fNearest);
    // The estimate steps back by the distance along the normalised map gradient. For example, d =
    // 2 with unit gradient (1, 0, 0) at x = 10 gives x = 8. A zero gradient leaves the point where
    // it is.
    for (int a = 0; a < nAxes; ++a) {
      const float fUnit = dLength > 0 ? static_cast<float>(fNormal[a] / dLength) : 0.0f;
      fNearest[a] = fPoint[a] - fDistance * fUnit;
    }
    float fLocal[4];
    CopyPoint(fNearest, fLocal);
    m_apLocalAffines[i]->TransformWorldToWorld(fNearest, fLocal);
    if (!(fDistance > kZeroDistance)) {
      CopyPoint(fLocal, pOut);
      return;
    }
    fWeights += 1.0f / fDistance;
    for (int k = 0; k < 3; ++k) fSum[k] += (fLocal[k] - fNearest[k]) / fDistance;
  }
  fWeights += IdentityWeight(fPoint, nullptr);
  float fResult[4];
  CopyPoint(fPoint, fResult);
  if (fWeights > 0)
    for (int k = 0; k < 3; ++k) fResult[k] = fPoint[k] + fSum[k] / fWeights;
  CopyPoint(fResult, pOut);
}

// Falls back to finite differences when asked to or outside the facet. With no locals it writes
// the identity and returns false. Inside a region it returns that local's own Jacobian.
bool nuqTransformLocalAffines::GetLocalJacobianMatrixWorld(const float *pWorld, float *pJacobian) const {
  if (m_bNumericJacobian || !IsInsideFacet(pWorld))
    return GetLocalJacobianMatrixByDifferences(pWorld, pJacobian);
  if (m_nNoLocalAffines < 1) {
    SetIdentity4x4(pJacobian);
    return false;
  }
  CheckDistanceMaps("LocalTransformWorldToWorld");
  float fPoint[4], fGrid[4];
  CopyPoint(pWorld, fPoint);
  WorldToRegionGrid(fPoint, fGrid);
  float fDistances[kMaxLocalAffines];
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    fDistances[i] =
        m_aDistanceModels[i].GetPixelGreyscaleClamped(fGrid[0], fGrid[1], fGrid[2], fGrid[3]);
    if (fDistances[i] <= kZeroDistance)
      return m_apLocalAffines[i]->GetJacobianMatrixWorld(fPoint, pJacobian);
  }
  // y = (sum_i w_i y_i + w0 x) / W with W = sum_i w_i + w0, hence
  // dy_r/dx_c = (A(r,c) + w0 delta(r,c) + x_r dw0_c - G_c (B_r + w0 x_r) / W) / W
  // with A = sum_i (w_i J_i + y_i (grad w_i)^T), B = sum_i w_i y_i and
  // G = sum_i grad w_i + grad w0, grad w_i = -grad d_i / d_i^2.
  float fA[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  float fB[3] = {0, 0, 0};
  float fG[3] = {0, 0, 0};
  float fWeights = 0;
  float fLocal[4], fLocalJacobian[16];
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    const float fWeight = 1.0f / fDistances[i];
    float fGradient[4] = {0, 0, 0, 0};
    m_aDistanceModels[i].GetGridGradient(fGradient, fGrid[0], fGrid[1], fGrid[2], fGrid[3]);
    float fWeightGradient[3];
    for (int c = 0; c < 3; ++c) {
      fWeightGradient[c] = -fGradient[c] / (fDistances[i] * fDistances[i]);
      fG[c] += fWeightGradient[c];
    }
    fWeights += fWeight;
    CopyPoint(fPoint, fLocal);
    m_apLocalAffines[i]->TransformWorldToWorld(fPoint, fLocal);
    m_apLocalAffines[i]->GetJacobianMatrixWorld(fPoint, fLocalJacobian);
    for (int r = 0; r < 3; ++r) {
      fB[r] += fWeight * fLocal[r];
      for (int c = 0; c < 3; ++c)
        fA[r][c] += fWeight * fLocalJacobian[4 * r + c] + fLocal[r] * fWeightGradient[c];
    }
  }
  float fIdentityGradient[3];
  const float fIdentity = IdentityWeight(fPoint, fIdentityGradient);
  fWeights += fIdentity;
  for (int c = 0; c < 3; ++c) fG[c] += fIdentityGradient[c];
  // Row and column 3 stay as in the identity. Only the spatial 3x3 block comes from the closed
  // form.
  SetIdentity4x4(pJacobian);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      pJacobian[4 * r + c] =
          (fA[r][c] + (r == c ? fIdentity : 0.0f) + fPoint[r] * fIdentityGradient[c] -
           fG[c] * (fB[r] + fIdentity * fPoint[r]) / fWeights) /
          fWeights;
  return true;
}

// Central differences with ±0.5 around the point, i.e. a total step of 1, so no division is
// needed. For example, x → 2x gives 2(x + 0.5) - 2(x - 0.5) = 2. Column i holds the change of each
// output under axis i, and the point is restored after each axis.
bool nuqTransformLocalAffines::GetLocalJacobianMatrixByDifferences(const float *pWorld,
                                                                   float *pJacobian) const {
  SetIdentity4x4(pJacobian);
  float fPoint[4], fPlus[4], fMinus[4];
  CopyPoint(pWorld, fPoint);
  // Dimensions below 1 use three axes and above 4 use four, so a 4-D transform also differences
  // the time axis.
  const int nAxes = m_iDimension < 1 ? 3 : (m_iDimension > 4 ? 4 : m_iDimension);
  for (int i = 0; i < nAxes; ++i) {
    fPoint[i] += 0.5f;
    LocalTransformWorldToWorld(fPoint, fPlus);
    fPoint[i] -= 1.0f;
    LocalTransformWorldToWorld(fPoint, fMinus);
    fPoint[i] += 0.5f;
    for (int j = 0; j < nAxes; ++j) pJacobian[4 * j + i] = fPlus[j] - fMinus[j];
  }
  return true;
}

// The loops run over world coordinates, and each point is kept when rand() % 32768 ≤
// fFraction·32767. For example, 0.25 gives a threshold of 8191 and keeps about a quarter of the
// points. Seeding from the clock makes the sample differ between runs. With no point kept, fMin
// stays 1e20 and fMax -1e20.
bool nuqTransformLocalAffines::ReportLocalJacobianBySampling(float &fMax, float &fMin,
                                                             const float *pFrom, const float *pTo,
                                                             const float *pStep,
                                                             float fFraction) {
  fMin = 1e20f;
  fMax = -1e20f;
  std::srand(static_cast<unsigned int>(std::time(nullptr)));
  const int iThreshold = static_cast<int>(fFraction * 32767);
  nuqAxisRange range[4];
  for (int a = 0; a < 4; ++a) range[a] = {pFrom[a], pTo[a], pStep[a]};
  float fPoint[4], fJacobian[16];
  for (float t = pFrom[3]; range[3].Continue(t); t = range[3].Next(t))
    for (float z = pFrom[2]; range[2].Continue(z); z = range[2].Next(z))
      for (float y = pFrom[1]; range[1].Continue(y); y = range[1].Next(y))
        for (float x = pFrom[0]; range[0].Continue(x); x = range[0].Next(x)) {
          const int r = std::rand() % 32768;
          if (iThreshold < r) continue;
          fPoint[0] = x;
          fPoint[1] = y;
          fPoint[2] = z;
          fPoint[3] = t;
          GetLocalJacobianMatrixWorld(fPoint, fJacobian);
          // Only the upper-left 3x3 block of the 4x4 Jacobian enters the determinant.
          const float fDet = Determinant3x3(fJacobian, 4);
          if (fDet < fMin) fMin = fDet;
          if (fDet > fMax) fMax = fDet;
        }
  if (IsSuccessShown())
    std::cout << "success: \t max local jacobian value " << fMax << " min value " << fMin
              << " in " << fFraction << " of sampling\n";
  return true;
}

// Loops over grid indices of pImage converted to world. The source mask is tested at the point
// itself and the target mask at its image under the full transform; mask samples equal to 0 skip
// the point. Returns the smallest determinant, 1e8 when no point qualifies, or 1 with no image.
float nuqTransformLocalAffines::ReportLocalJacobianOnGrid(nuqImageDataT<short> *pImage,
                                                          const float *pFrom, const float *pTo,
                                                          const float *pStep,
                                                          nuqImageDataT<short> *pSourceMask,
                                                          nuqImageDataT<short> *pTargetMask) {
  if (!pImage) return 1;
  float fMax = -10000000.0f, fMin = 1e8f;
  nuqImageModelingLinearT<short, float> sourceModel, targetModel;
  if (pSourceMask) sourceModel.SetImage(pSourceMask);
  if (pTargetMask) targetModel.SetImage(pTargetMask);
  nuqAxisRange range[4];
  for (int a = 0; a < 4; ++a) range[a] = {pFrom[a], pTo[a], pStep[a]};
  float fPoint[4], fGrid[4], fMapped[4], fJacobian[16];
  for (float t = pFrom[3]; range[3].Continue(t); t = range[3].Next(t))
    for (float z = pFrom[2]; range[2].Continue(z); z = range[2].Next(z))
      for (float y = pFrom[1]; range[1].Continue(y); y = range[1].Next(y))
        for (float x = pFrom[0]; range[0].Continue(x); x = range[0].Next(x)) {
          fPoint[0] = x;
          fPoint[1] = y;
          fPoint[2] = z;
          fPoint[3] = t;
          pImage->GridToWorld(fPoint);
          if (pSourceMask) {
            if (!pSourceMask->InsideWorld(fPoint)) continue;
            CopyPoint(fPoint, fGrid);
            pSourceMask->WorldToGrid(fGrid);
            if (sourceModel.GetPixelGreyscaleClamped(fGrid[0], fGrid[1], fGrid[2], fGrid[3]) == 0)
              continue;
          }
          if (pTargetMask) {
            CopyPoint(fPoint, fMapped);
            TransformWorldToWorld(fPoint, fMapped);
            if (!pTargetMask->InsideWorld(fMapped)) continue;
            CopyPoint(fMapped, fGrid);
            pTargetMask->WorldToGrid(fGrid);
            if (targetModel.GetPixelGreyscaleClamped(fGrid[0], fGrid[1], fGrid[2], fGrid[3]) == 0)
              continue;
          }
          GetLocalJacobianMatrixWorld(fPoint, fJacobian);
          const float fDet = Determinant3x3(fJacobian, 4);
          if (fDet < fMin) fMin = fDet;
          if (fDet > fMax) fMax = fDet;
        }
  if (IsSuccessShown())
    std::cout << "success: \t max local jacobian value " << fMax << " min value " << fMin << "\n";
  return fMin;
}

// The array is borrowed, not copied, and its first image sets the dimension. A null array leaves
// the dimension unchanged.
void nuqTransformLocalAffines::SetRegionImages(nuqImageDataT<short> *pImages) {
  m_pRegionImages = pImages;
  if (pImages) SetDimension(pImages[0].GetDimension());
}

nuqImageDataT<short> *nuqTransformLocalAffines::GetRegionImages() { return m_pRegionImages; }

bool nuqTransformLocalAffines::SetRegionFileName(const std::string &strName, int iIndex) {
  // The index is checked against the capacity, not against the current number of locals.
  if (iIndex < 0 || iIndex >= kMaxLocalAffines) return false;
  m_strRegionFileNames[iIndex] = strName;
  m_bHasRegionFileNames = true;
  return true;
}

bool nuqTransformLocalAffines::SetRegionFileNames(const std::string *pNames) {
  if (!pNames) return false;
  // pNames must hold m_nNoLocalAffines names.
  for (int i = 0; i < m_nNoLocalAffines; ++i) m_strRegionFileNames[i] = pNames[i];
  m_bHasRegionFileNames = true;
  return true;
}

const std::string *nuqTransformLocalAffines::GetRegionFileNames() const {
  return m_strRegionFileNames.data();
}

bool nuqTransformLocalAffines::HasRegionFileNames() const { return m_bHasRegionFileNames; }

// Stops at the first failed read and keeps the previous region pointer; images read before the
// failure stay loaded. The owned array becomes active only after every read succeeds.
bool nuqTransformLocalAffines::ReadRegionImages() {
  if (!m_bHasRegionFileNames) return false;
  for (int i = 0; i < m_nNoLocalAffines; ++i)
    if (!ReadImageFile(&m_aRegionImages[i], m_strRegionFileNames[i])) return false;
  m_pRegionImages = m_aRegionImages.data();
  return true;
}

// Also sets the transform's dimension. Only the first min(iDimension, 4) components are replaced,
// and the rest keep earlier values.
void nuqTransformLocalAffines::SetFacet(const float *pFrom, const float *pTo, int iDimension) {
  m_iDimension = iDimension;
  for (int k = 0; k < iDimension && k < 4; ++k) {
    m_fFacetFrom[k] = pFrom[k];
    m_fFacetTo[k] = pTo[k];
  }
  m_bHasFacet = true;
}

// Without a facet it reports the test image's box, grid 0 to size - 1 taken to world, or zeros
// without a test image, and returns false.
bool nuqTransformLocalAffines::GetFacet(float *pFrom, float *pTo) const {
  if (m_bHasFacet) {
    CopyPoint(m_fFacetFrom, pFrom);
    CopyPoint(m_fFacetTo, pTo);
    return true;
  }
  for (int k = 0; k < 4; ++k) pFrom[k] = pTo[k] = 0;
  if (m_pTestImage) {
    const int *pSize = m_pTestImage->GetSizeArray();
    for (int k = 0; k < 4; ++k) pTo[k] = static_cast<float>(pSize[k] - 1);
    m_pTestImage->GridToWorld(pFrom);
    m_pTestImage->GridToWorld(pTo);
  }
  return false;
}

void nuqTransformLocalAffines::SetNumericJacobian(bool bNumeric) { m_bNumericJacobian = bNumeric; }

bool nuqTransformLocalAffines::GetNumericJacobian() const { return m_bNumericJacobian; }

// In this file the flag is only stored, returned and copied by CloneTo.
void nuqTransformLocalAffines::SetAuxiliaryFlag(bool bFlag) { m_bAuxiliaryFlag = bFlag; }

bool nuqTransformLocalAffines::GetAuxiliaryFlag() const { return m_bAuxiliaryFlag; }

// CloneTo creates a nuqTransformLocalAffines when handed null, which the static_cast relies on.
// The copy then gets empty owned region images on this object's geometry, so m_pRegionImages must
// be set when there are locals.
std::unique_ptr<nuqTransformLocalAffines> nuqTransformLocalAffines::NewWorkingCopy() {
  nuqTransformBase *pCopy = nullptr;
  CloneTo(pCopy);
  std::unique_ptr<nuqTransformLocalAffines> pWork(static_cast<nuqTransformLocalAffines *>(pCopy));
  // Region images of its own, empty, on the geometry of this transform's.
  for (int i = 0; i < m_nNoLocalAffines; ++i)
    (void)pWork->m_aRegionImages[i].NewImage(m_pRegionImages[i].GetInfo());
  pWork->m_pRegionImages = pWork->m_aRegionImages.data();
  return pWork;
}

bool nuqTransformLocalAffines::ComputeLocalGradientImpl(nuqCostFunction *pCost,
                                                        nuqTransformBase *pStep) {
  // Local gradients are written into this object's locals, so it is the step object whose absence
  // is rejected here.
  if (!pStep) {
    std::cerr << "Error: local affine gradient should be given the local affine object as "
                 "differential step\n";
    return false;
  }
  if (!ComputeGlobalGradient(pCost, pStep)) return false;
  nuqTransformBase *pTransform = pCost->GetTransform();
  auto *pLocalTransform = dynamic_cast<nuqTransformLocalAffines *>(pTransform);
  // Region images come from this object, or else from the cost's transform when that is a
  // local-affine transform. Without any, every local sees the full test mask.
  nuqImageDataT<short> *pRegions = m_pRegionImages;
  if (!pRegions && pLocalTransform) pRegions = pLocalTransform->m_pRegionImages;
  nuqImageDataT<short> *pTestMask = pCost->GetTestMaskImage();
  nuqImageDataT<short> *pRefMask = pCost->GetRefMaskImage();
  for (int i = 0; i < m_nNoLocalAffines; ++i) {
    if (!m_apLocalAffines[i]) continue;
    // Only the metric samples inside region i count for local i.
    if (pRegions) pCost->SetMaskImages(&pRegions[i], pRefMask);
    const int nParameters = m_apLocalAffines[i]->GetNumberOfParameters();
    nuqTransformAffine *pLocal = m_apLocalAffines[i].get();
    // Local i's parameters start at index kAffineParameters·(i + 1), after the global block, and
    // at most kAffineParameters of them are differenced. Each result is stored into the matching
    // parameter of this object's local i.
    ComputeCentralDifferences(*pCost, pStep, kAffineParameters * (i + 1),
                              nParameters < kAffineParameters ? nParameters : kAffineParameters,
                              [pLocal](int j, float fGradient) {
                                pLocal->SetParameterValue(j, fGradient);
                              });
  }
  // Restores the caller's masks after narrowing them per region. A failure in
  // ComputeGlobalGradient returns before any mask is changed.
  pCost->SetMaskImages(pTestMask, pRefMask);
  return true;
}

bool nuqTransformLocalAffines::ComputeLocalGradient(nuqCostFunction *pCost,
                                                    nuqTransformBase *pStep) {
  return ComputeLocalGradientImpl(pCost, pStep);
}

bool nuqTransformLocalAffines::ComputeLocalGradientByRegions(nuqCostFunction *pCost,
                                                             nuqTransformBase *pStep) {
  // The metric evaluates a region through its test mask, so the per-region
  // values are those of the masked evaluation above.
  return ComputeLocalGradientImpl(pCost, pStep);
}
