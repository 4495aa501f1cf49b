/*
 * Implements the header's warp entry points by wrapping the point mapping in a small functor
 * (KeepPoint for no transform, one transform forward or inverse, or a chain) and passing it with
 * WarpOptions to nuqmodel::WarpVoxels. WarpByModel tests the model's class once per call, so the
 * sampler and the mapping are template arguments fixed before the voxel loop. Explicit
 * instantiations at the end provide the templates for short, float and char voxels.
 */
#include "transform/nuqImageWarp.h"

#include "image/nuqImageWarpLoop.h"
#include "transform/nuqTransformBase.h"

namespace {

enum class Direction { Forward, Inverse };

// One transform, or none (the identity); the point mapping is a member call
// per voxel, the sampling stays bound to the concrete model.
struct ThroughTransform {
  // Never null here: WarpOne passes a null transform as KeepPoint instead.
  const nuqTransformBase *transform;
  // Chooses between TransformWorldToWorld and InverseTransformWorldToWorld for each point.
  Direction direction;
  void operator()(const float *p, float *q) const {
    if (direction == Direction::Forward)
      transform->TransformWorldToWorld(p, q);
    else
      transform->InverseTransformWorldToWorld(p, q);
  }
};

struct ThroughChain {
  // An array of count pointers owned by the caller, applied in order from first to last.
  const nuqTransformBase *const *transforms;
  int count;
  int dimension;
  void operator()(const float *p, float *q) const {
    // A missing chain leaves q as p, as does the identity.
    (void)JointTransformWorldToWorld(transforms, count, dimension, p, q);
  }
};

// The model's class is looked up once per call, so that a linear model
// handed over as its base still samples linearly, without a virtual call
// per voxel.
template <class T, class Map>
bool WarpByModel(const nuqImageModelingBaseT<T, float> &model, nuqImageDataT<T> *out,
                 const nuqmodel::WarpOptions &options, Map map) {
  // A linear model passed as its base type still reaches the linear overload of WarpVoxels; any
  // other model is sampled through the base.
  if (const auto *linear = dynamic_cast<const nuqImageModelingLinearT<T, float> *>(&model))
    return nuqmodel::WarpVoxels(*linear, out, options, map);
  return nuqmodel::WarpVoxels(model, out, options, map);
}

template <class T>
bool WarpOne(const nuqImageModelingBaseT<T, float> &model, nuqImageDataT<T> *out,
             const nuqTransformBase *transform, Direction direction, nuqmodel::WarpSample sample) {
  nuqmodel::WarpOptions options;
  options.sample = sample;
  // A null transform warps with KeepPoint, so ThroughTransform never receives a null pointer.
  if (transform == nullptr) return WarpByModel(model, out, options, nuqmodel::KeepPoint());
  return WarpByModel(model, out, options, ThroughTransform{transform, direction});
}

}  // namespace

template <class T>
bool WarpImage(const nuqImageModelingBaseT<T, float> &model, nuqImageDataT<T> *out,
               const nuqTransformBase *transform) {
  return WarpOne(model, out, transform, Direction::Forward, nuqmodel::WarpSample::InsideOrBackground);
}

template <class T>
bool WarpImageClamped(const nuqImageModelingBaseT<T, float> &model, nuqImageDataT<T> *out,
                      const nuqTransformBase *transform) {
  return WarpOne(model, out, transform, Direction::Forward, nuqmodel::WarpSample::Clamped);
}

template <class T>
bool WarpImageMirrored(const nuqImageModelingBaseT<T, float> &model, nuqImageDataT<T> *out,
                       const nuqTransformBase *transform) {
  return WarpOne(model, out, transform, Direction::Forward, nuqmodel::WarpSample::Mirrored);
}

template <class T>
bool WarpImageInverse(const nuqImageModelingBaseT<T, float> &model, nuqImageDataT<T> *out,
                      const nuqTransformBase *transform) {
  return WarpOne(model, out, transform, Direction::Inverse, nuqmodel::WarpSample::InsideOrBackground);
}

template <class T>
bool WarpImageInverseClamped(const nuqImageModelingBaseT<T, float> &model, nuqImageDataT<T> *out,
                             const nuqTransformBase *transform) {
  return WarpOne(model, out, transform, Direction::Inverse, nuqmodel::WarpSample::Clamped);
}

template <class T>
bool WarpImageByTransforms(const nuqImageModelingBaseT<T, float> &model, nuqImageDataT<T> *out,
                           const nuqTransformBase *const *transforms, int count, bool useValue, float value) {
  nuqmodel::WarpOptions options;
  // Outside the grid, `value` is used when useValue is set. codeOfOutput makes the storing rule
  // follow out's data type code.
  options.sample = nuqmodel::WarpSample::InsideOrValue;
  options.useValue = useValue;
  options.value = value;
  options.codeOfOutput = true;
  // out may be null here; the dimension is then 0, and the null case is left to WarpVoxels.
  const int dimension = out != nullptr ? out->GetDimension() : 0;
  return WarpByModel(model, out, options, ThroughChain{transforms, count, dimension});
}

// The templates are defined in this .cpp, so only the voxel types instantiated below link. A new
// voxel type needs its own line after these.
#define NUQ_IMAGE_WARP_INSTANTIATE(T)                                                            \
  template bool WarpImage<T>(const nuqImageModelingBaseT<T, float> &, nuqImageDataT<T> *,        \
                             const nuqTransformBase *);                                          \
  template bool WarpImageClamped<T>(const nuqImageModelingBaseT<T, float> &, nuqImageDataT<T> *, \
                                    const nuqTransformBase *);                                   \
  template bool WarpImageMirrored<T>(const nuqImageModelingBaseT<T, float> &,                    \
                                     nuqImageDataT<T> *, const nuqTransformBase *);              \
  template bool WarpImageInverse<T>(const nuqImageModelingBaseT<T, float> &, nuqImageDataT<T> *, \
                                    const nuqTransformBase *);                                   \
  template bool WarpImageInverseClamped<T>(const nuqImageModelingBaseT<T, float> &,              \
                                           nuqImageDataT<T> *, const nuqTransformBase *);        \
  template bool WarpImageByTransforms<T>(const nuqImageModelingBaseT<T, float> &,                \
                                         nuqImageDataT<T> *, const nuqTransformBase *const *,    \
                                         int, bool, float);

NUQ_IMAGE_WARP_INSTANTIATE(short)
NUQ_IMAGE_WARP_INSTANTIATE(float)
NUQ_IMAGE_WARP_INSTANTIATE(char)
