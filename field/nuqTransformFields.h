// Dense displacement-field transform.
//
// The field is sampled on one regular grid: component c (x, y, z, t) is a
// float volume whose voxels hold the c-th world coordinate of the
// displacement, in millimetres. A world point p maps to
//     q[c] = p[c] + D_c(G(p))      for c < min(dimension, 3)
// where G is the world-to-grid mapping of component 0 and D_c the linear
// interpolation of component c, clamped to the grid box (outside the box the
// border displacement is used). q[t] is never written, nor q[z] in 2-D.
//
// The voxels of the used components, component 0 first, form the parameter
// vector, so the parameter algebra of the base class works on whole fields.
//
// On disk a field is an FLD text (the common transform header, then one
// "#transformation fields in dimension x#" block per component naming the
// component volume file) plus one NIfTI volume per component.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "image/nuqImageData.h"
#include "image/nuqImageModeling.h"
#include "transform/nuqTransformBase.h"

class nuqTransformFields : public nuqGradientBase {
 public:
  nuqTransformFields();
  ~nuqTransformFields() override;
  nuqTransformFields(const nuqTransformFields &) = delete;
  nuqTransformFields &operator=(const nuqTransformFields &) = delete;

  std::string GetTransformType() const override;
  nuqTransformBase *CloneTo(nuqTransformBase *&target) const override;
  void TransformWorldToWorld(const float *in, float *out) const override;
  // Scales the field so that its largest voxel displacement is 1; returns
  // that largest magnitude (0 leaves the field unchanged).
  float Normalise(bool perGroup) override;
  bool SetIdentity() override;
  bool ReadFromStream(std::istream &stream) override;
  std::string GetTransformText() override;
  bool SaveToFile(const std::string &fileName) override;
  int GetNumberOfParameters() const override;
  float GetParameterValue(int index) const override;
  bool SetParameterValue(int index, float value) override;
  // False: central differences over every voxel are not offered. A field's
  // gradient comes from a metric with an analytic one
  // (nuqMetricBase::ComputeGradient, e.g. nuqMetricSquareRootTransform).
  bool ComputeGradient(nuqCostFunction *cost, nuqTransformBase *step, bool flag) override;

  // sigma: one standard deviation per dimension, in mm.
  [[nodiscard]] virtual bool SmoothFields(const float *sigma);
  [[nodiscard]]
  virtual bool SetTransformFieldsByFileNames(const std::string &nameX, const std::string &nameY,
                                             const std::string &nameZ);
  // names: one per dimension; the dimension must already be 2 to 4.
  [[nodiscard]] virtual bool SetTransformFieldsByFileNameArray(const std::string *names);
  [[nodiscard]] virtual bool SetTransformFieldsByFileNameList(const char *const *names);
  // Deep copies; the caller keeps its images.
  [[nodiscard]]
  virtual bool SetTransformFields(nuqImageDataT<float> *imageX, nuqImageDataT<float> *imageY,
                                  nuqImageDataT<float> *imageZ);
  // Takes volumes[0 .. count-1] (moved in; one grid, count 2 or 3, the
  // dimension of the field) as the field read from sourceName.
  [[nodiscard]] bool AdoptTransformFields(nuqImageDataT<float> *volumes, int count,
                                          const std::string &sourceName);
  // The images hold deformed world positions instead of displacements.
  [[nodiscard]]
  virtual bool SetTransformFieldsFromPositions(nuqImageDataT<float> *imageX,
                                               nuqImageDataT<float> *imageY,
                                               nuqImageDataT<float> *imageZ);
  virtual nuqImageDataT<float> *GetTransformFields();
  virtual nuqImageModelingLinearT<float, float> *GetFieldModels();
  [[nodiscard]] virtual bool ResizeTransformFields(nuqImageInfo *info);
  virtual void NewTransformFields(int dimension, const int *size, const float *spacing,
                                  nuqImageInfo *info);
  virtual void ReleaseTransformFields();
  // Samples transform at every voxel of info's grid.
  [[nodiscard]]
  virtual bool SetTransformFieldsFromTransform(nuqTransformBase *transform, nuqImageInfo *info);

  // True when TransformWorldToWorld is the clamped linear sampling above,
  // so that a caller may read the component models directly (one
  // world-to-grid mapping per point, no virtual call). A class that maps
  // points any other way returns false.
  virtual bool MapsByLinearComponents() const { return true; }

  // Every used component must share component 0's dimension, sizes and
  // spacings; prints the offending file name otherwise.
  [[nodiscard]] bool CheckFieldImages();

 protected:
  // Reads component c from fileName into its volume and binds its model;
  // stores the name in any case. Directories, pipes and devices are refused.
  [[nodiscard]] bool ReadComponent(int c, const std::string &fileName);
  // The same, with an error line naming the file when it cannot be read.
  [[nodiscard]] bool ReadNamedComponent(int c, const std::string &fileName);
  int UsedComponents() const;
  // The voxels of the used components, component 0 first.
  bool GetParameterSpan(nuqParameterSpan &span) const override;

  std::string m_strFieldFileNames[4];
  // Components 0 to 2 are 3-D volumes of one size. (Each model is always
  // bound to its own component.)
  bool HasOneGrid3D() const;
  nuqImageDataT<float> m_aFieldImages[4];
  nuqImageModelingLinearT<float, float> m_aFieldModels[4];
};

// Samples the chain transforms[0..count-1] (first applied first) as a new
// field of dimension dim with the given spacing, physical extent (mm) and
// the orientation of info. Voxels outside the region roiFrom..roiTo (world
// points, used only when both are given and roiFrom[0] < roiTo[0]) are 0.
// Null when the grid is refused.
std::unique_ptr<nuqTransformFields> ComposeTransformsToField(nuqTransformBase **transforms,
                                                             int count, int dim,
                                                             const float *spacing,
                                                             const float *extent,
                                                             const float *roiFrom,
                                                             const float *roiTo,
                                                             nuqImageInfo *info);
