// The resampling loop shared by every warp of an image model: each voxel of
// out is mapped grid -> world (out's placement) -> map (a point mapping,
// identity here, a transform in transform/nuqImageWarp.h) -> grid of the
// model's volume, sampled there and stored by the storing rule
// (nuqStoreVoxelValue).
//
// The loop is a template over the concrete model and the mapping, so its
// per-voxel samples and the mapping call are bound at compile time; a
// mapping through a transform pays only that transform's own dispatch.
#pragma once

#include <iostream>

#include "image/nuqImageData.h"
#include "image/nuqImageInfo.h"
#include "image/nuqImageModeling.h"

namespace nuqmodel {

// How a mapped point is sampled.
enum class WarpSample {
  // Inside the volume's grid (with tolerance): the model's value; outside:
  // min(0, smallest voxel).
  InsideOrBackground,
  // Clamped into the grid.
  Clamped,
  // Reflected about the first and last voxel.
  Mirrored,
  // Inside: the clamped value; outside: `value` when useValue, else the
  // nearest voxel at the rounded, held index.
  InsideOrValue,
};

struct WarpOptions {
  WarpSample sample = WarpSample::InsideOrBackground;
  bool useValue = false;
  float value = 0.0f;
  // The storing rule follows the data type code of out rather than of the
  // source volume.
  bool codeOfOutput = false;
};

// The identity mapping: q already holds the point.
struct KeepPoint {
  void operator()(const float *, float *) const {}
};

// map(p, q) is called with q holding a copy of p and writes the mapped
// point into q. False when out is absent or empty, or the model has no
// volume with voxels (with an "error: " line).
template <class Model, class T, class Map>
bool WarpVoxels(const Model &model, nuqImageDataT<T> *out, const WarpOptions &options, Map map) {
  if (out == nullptr || out->IsEmpty()) return false;
  const nuqImageDataT<T> *source = model.GetImage();
  if (source == nullptr || source->IsEmpty()) {
    std::cerr << "error: have not set image before warping\n";
    return false;
  }
  // Warping a volume into itself would read voxels already replaced.
  nuqImageDataT<T> copy;
  Model sampler(model);
  if (out == source) {
    source->Clone(&copy);
    sampler.SetImage(&copy);
    source = &copy;
  }
  const float smallest = float(source->GetMinGreyscale());
  const float background = smallest < 0.0f ? smallest : 0.0f;
  const bool integerCode =
      IsIntegerGiplCode(options.codeOfOutput ? out->GetDataType() : source->GetDataType());
  const int *n = out->GetSizeArray();
  const int *sn = source->GetSizeArray();
  T *voxels = out->GetImageData();
  int index = 0;
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          float p[4] = {float(x), float(y), float(z), float(t)};
          out->GridToWorld(p);
          float q[4] = {p[0], p[1], p[2], p[3]};
          map(p, q);
          source->WorldToGrid(q);
          float r;
          switch (options.sample) {
            case WarpSample::InsideOrBackground:
              r = source->InsideGridTolerant(q[0], q[1], q[2], q[3])
                      ? sampler.GetValue4D(q[0], q[1], q[2], q[3])
                      : background;
              break;
            case WarpSample::Clamped:
              r = sampler.GetValueClamped(q[0], q[1], q[2], q[3]);
              break;
            case WarpSample::Mirrored:
              r = sampler.GetValue4D(MirrorAxis(q[0], sn[0]), MirrorAxis(q[1], sn[1]),
                                     MirrorAxis(q[2], sn[2]), MirrorAxis(q[3], sn[3]));
              break;
            default:
              if (source->InsideGridTolerant(q[0], q[1], q[2], q[3]))
                r = sampler.GetValueClamped(q[0], q[1], q[2], q[3]);
              else if (options.useValue)
                r = options.value;
              else  // nearest voxel at the rounded index, held in the grid
                r = sampler.nuqImageModelingBaseT<T, float>::GetValueClamped(q[0], q[1], q[2], q[3]);
              break;
          }
          voxels[index++] = nuqStoreVoxelValue<T>(r, integerCode);
        }
  return true;
}

}  // namespace nuqmodel
