// Warping an image model's volume through transforms.
//
// Every voxel of out is mapped grid -> world (out's placement) -> transform
// (none: unchanged) -> grid of the model's volume, sampled there by the
// model (nearest or linear, chosen once per call by the model's class) and
// stored by the storing rule (image/nuqImageModeling.h). False when out is
// absent or empty, or the model has no volume with voxels. out may be the
// model's own volume: the original voxels are read.
//
// Defined for voxels of short, float and char. The transforms are taken
// as const: their point mapping keeps no state.
#pragma once

#include "image/nuqImageData.h"
#include "image/nuqImageModeling.h"

class nuqTransformBase;

// Forward mapping; outside the volume's grid the background is
// min(0, smallest voxel).
template <class T>
[[nodiscard]] bool WarpImage(const nuqImageModelingBaseT<T, float> &model, nuqImageDataT<T> *out,
                             const nuqTransformBase *transform = nullptr);
// Forward mapping, positions clamped into the volume's grid.
template <class T>
[[nodiscard]] bool WarpImageClamped(const nuqImageModelingBaseT<T, float> &model,
                                    nuqImageDataT<T> *out, const nuqTransformBase *transform = nullptr);
// Forward mapping, positions reflected about the first and last voxel.
template <class T>
[[nodiscard]] bool WarpImageMirrored(const nuqImageModelingBaseT<T, float> &model,
                                     nuqImageDataT<T> *out, const nuqTransformBase *transform = nullptr);
// The transform's inverse mapping, background outside as WarpImage.
template <class T>
[[nodiscard]] bool WarpImageInverse(const nuqImageModelingBaseT<T, float> &model,
                                    nuqImageDataT<T> *out, const nuqTransformBase *transform = nullptr);
// The transform's inverse mapping, positions clamped into the grid.
template <class T>
[[nodiscard]] bool WarpImageInverseClamped(const nuqImageModelingBaseT<T, float> &model,
                                           nuqImageDataT<T> *out,
                                           const nuqTransformBase *transform = nullptr);
// Through the chain transforms[0..count-1], first applied first (null
// entries skipped, none: unchanged). Outside the volume's grid: `value`
// when useValue, else the nearest voxel at the rounded index held in the
// grid. The storing rule follows out's data type code.
template <class T>
[[nodiscard]] bool WarpImageByTransforms(const nuqImageModelingBaseT<T, float> &model,
                                         nuqImageDataT<T> *out, const nuqTransformBase *const *transforms,
                                         int count, bool useValue, float value);
