// A locally affine transform: every local affine i acts fully inside the
// region given by region image i (labels 1 .. 32000) and, elsewhere, the
// local affines and the identity are blended by inverse distance. The
// global affine is applied after the blend.
//
// For a world point x (only the first GetDimension() axes count):
//   d_i(x)  distance in mm from x to region i, read from distance map i by
//           linear interpolation at the region-grid point of x (the grid of
//           distance map 0, which shares the geometry of every region image);
//           outside the grid box the distance e from x to the box is added.
//   w_i     1 / d_i, the weight of local i (d_i > 1e-20; a point at distance
//           0 is mapped by the first such local alone).
//   w0(x)   sum over the axes a of 1/2 inv(|x_a - from_a|) + 1/2 inv(|to_a - x_a|)
//           with inv(v) = 1e20 for v <= 0 else 1 / v: the weight of the
//           identity, negligible (about 1e-20 per axis) with the default
//           facet of +-1e20 and unbounded on a face of the facet.
//   blend   y = (sum_i w_i A_i(x) + w0 x) / (sum_i w_i + w0).
// Distances are millimetres, the facet corners world coordinates; no other
// unit conversion is made.
//
// Before any mapping: the locals exist, the region images are set
// (SetRegionImages, or names then ReadRegionImages), the facet is set
// (optional), and PreComputeDistance2WeightAndSetModel has run. Mapping
// before that last step is a misuse that ends the process with status 1.
//
// The AFFS text of this class appends the facet corners and, when names are
// set, the region file names to the text of nuqTransformMultipleAffines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/nuqImageData.h"
#include "image/nuqImageModeling.h"
#include "transform/nuqTransformMultipleAffines.h"

class nuqTransformLocalAffines : public nuqTransformMultipleAffines {
 public:
  nuqTransformLocalAffines();
  ~nuqTransformLocalAffines() override;

  nuqTransformBase *CloneTo(nuqTransformBase *&pTarget) const override;
  // Blend of the locals, then the global affine.
  void TransformWorldToWorld(const float *pIn, float *pOut) const override;
  // The global affine's matrix times the Jacobian of the blend (the
  // global's alone without local affines).
  bool GetJacobianMatrixWorld(const float *pWorld, float *pJacobian) const override;
  [[nodiscard]] bool ReadFromStream(std::istream &in) override;
  std::string GetTransformText() override;
  // Only "centre" and "gcentre".
  [[nodiscard]] bool AlignCentres(const std::string &strKeyword) override;

  // Distance map i of region image i (0 inside the region) for every local,
  // each bound to its linear model. False, with an "error: " line, when the
  // region images are missing, empty or of different geometries.
  [[nodiscard]] virtual bool PreComputeDistance2WeightAndSetModel();
  virtual void LocalTransformTestGridToWorld(const float *pTestGrid, float *pWorld) const;
  // The blend of the locals (without the global affine).
  virtual void LocalTransformWorldToWorld(const float *pIn, float *pOut) const;
  virtual void LocalTransformWorldToWorldByNearestRegionPoint(const float *pIn, float *pOut) const;
  virtual void LocalTransformWorldToWorldInsideFacet(const float *pIn, float *pOut) const;
  virtual bool GetLocalJacobianMatrixWorld(const float *pWorld, float *pJacobian) const;
  // Central differences (total step 1, not divided) of the blend.
  virtual bool GetLocalJacobianMatrixByDifferences(const float *pWorld, float *pJacobian) const;
  // Determinants at about the given fraction of the world points from, from
  // + step, ... to (inclusive per axis).
  virtual bool ReportLocalJacobianBySampling(float &fMax, float &fMin, const float *pFrom,
                                             const float *pTo, const float *pStep,
                                             float fFraction);
  // Minimum determinant over the image grid points from .. to (inclusive),
  // restricted by the two masks when given.
  virtual float ReportLocalJacobianOnGrid(nuqImageDataT<short> *pImage, const float *pFrom,
                                          const float *pTo, const float *pStep,
                                          nuqImageDataT<short> *pSourceMask,
                                          nuqImageDataT<short> *pTargetMask);
  // pImages must hold one image per local affine; not owned.
  virtual void SetRegionImages(nuqImageDataT<short> *pImages);
  virtual nuqImageDataT<short> *GetRegionImages();
  [[nodiscard]] virtual bool SetRegionFileName(const std::string &strName, int iIndex);
  // Names 0 .. count - 1.
  [[nodiscard]] virtual bool SetRegionFileNames(const std::string *pNames);
  virtual const std::string *GetRegionFileNames() const;
  virtual bool HasRegionFileNames() const;
  [[nodiscard]] virtual bool ReadRegionImages();
  virtual void SetFacet(const float *pFrom, const float *pTo, int iDimension);
  virtual bool GetFacet(float *pFrom, float *pTo) const;
  virtual bool IsInsideFacet(const float *pWorld) const;
  virtual void SetNumericJacobian(bool bNumeric);
  virtual bool GetNumericJacobian() const;
  // A clone with region images of its own, empty, on the geometry of this
  // transform's, for compositions that warp the regions into them.
  std::unique_ptr<nuqTransformLocalAffines> NewWorkingCopy();
  virtual void SetAuxiliaryFlag(bool bFlag);
  virtual bool GetAuxiliaryFlag() const;
  // The global gradient, then for each local i, with region image i as the
  // metric's test mask, the central differences over local i's parameters
  // (the metric's transform is changed and restored, the gradient stored
  // here). The metric's masks are restored afterwards.
  virtual bool ComputeLocalGradient(nuqCostFunction *pCost, nuqTransformBase *pStep);
  virtual bool ComputeLocalGradientByRegions(nuqCostFunction *pCost, nuqTransformBase *pStep);

  bool HasFacet() const { return m_bHasFacet; }
  const nuqImageDataT<float> *GetDistanceMap(int i) const { return &m_aDistanceMaps[i]; }

 protected:
  // Region-grid point of a world point (grid of distance map 0).
  void WorldToRegionGrid(const float *pWorld, float *pGrid) const;
  // Sum of the identity weight w0 and, when pGradient is given, its gradient.
  float IdentityWeight(const float *pWorld, float *pGradient) const;
  // Steps 4 and 5 of the blend with the extra distance e.
  void Blend(const float *pIn, const float *pGrid, float fExtra, float *pOut) const;
  // Ends the process when the distance maps are missing.
  void CheckDistanceMaps(const char *pWhere) const;
  // The handling of points outside the facet or the region grid.
  void MapOutsideFacet(const float *pIn, float *pOut) const;
  bool IsOutsideFacetCorners(const float *pGrid) const;
  [[nodiscard]] bool SetFacetFromStream(std::istream &in);
  bool ComputeLocalGradientImpl(nuqCostFunction *pCost, nuqTransformBase *pStep);

  // The region images in use: the caller's (not owned) or m_aRegionImages.
  nuqImageDataT<short> *m_pRegionImages;
  // One entry per possible local affine (kMaxLocalAffines), allocated with
  // the transform and never resized: the models point into the maps.
  std::vector<std::string> m_strRegionFileNames;
  bool m_bHasRegionFileNames;
  std::vector<nuqImageDataT<short>> m_aRegionImages;
  std::vector<nuqImageDataT<float>> m_aDistanceMaps;
  std::vector<nuqImageModelingLinearT<float, float>> m_aDistanceModels;
  float m_fFacetFrom[4];
  float m_fFacetTo[4];
  bool m_bHasFacet;
  bool m_bNumericJacobian;
  bool m_bAuxiliaryFlag;
};
