/*
 * Implements gradient, partial-derivative and resampling methods for the base and linear model
 * classes through shared templates in an anonymous namespace. Each public method passes itself as
 * its own concrete type, so the template's GetWorldValue and GetValueClamped calls bind to that
 * model's sampling. Resampling always fills a separate volume while the model still reads the old
 * one, then moves the result in. ResampleToSpacing computes sizes for ResampleToSize, which
 * samples the world position of each new voxel. ResampleToGrid and its clamped form warp onto a
 * given grid through WarpVoxels. Only short, float and char voxels with float results are
 * instantiated.
 */
#include "image/nuqImageModeling.h"

#include <cmath>
#include <iostream>
#include <utility>

#include "image/nuqImageWarpLoop.h"

namespace {

// Every loop below takes the concrete model type, so its per-voxel samples
// are bound at compile time (nearest or linear) instead of dispatched.

template <class Model>
void WorldGradient(const Model &m, float *grad, float x, float y, float z, float t) {
  const auto *image = m.GetImage();
  // With no image, grad is left as the caller passed it.
  if (image == nullptr) {
    std::cerr << "error: have not set image before getting gradient\n";
    return;
  }
  const int dimension = image->GetDimension();
  const float *spacing = image->GetSpacingArray();
  for (int d = 0; d < dimension && d < 4; ++d) {
    const float s = spacing[d];
    // A non-positive spacing stops the loop; entries of earlier axes are already written.
    if (s <= 0.0f) {
      std::cerr << "error: get gradient of dimension " << d << " which has " << s << " mm spacing\n";
      return;
    }
    float plus[4] = {x, y, z, t};
    float minus[4] = {x, y, z, t};
    plus[d] += s / 2;
    minus[d] -= s / 2;
    // Central difference in world units, half a spacing each way. Example: values 10 and 14 at x ±
    // 0.5 with spacing 1 give 4 per mm.
    grad[d] = (m.GetWorldValue(plus) - m.GetWorldValue(minus)) / s;
  }
}

template <class Model>
float GradientMagnitude(const Model &m, float x, float y, float z, float t) {
  const auto *image = m.GetImage();
  if (image == nullptr) return 0.0f;
  // Zeroed so that axes the gradient does not write add nothing to the sum.
  float grad[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float p[4] = {x, y, z, t};
  // Input is a grid index; WorldGradient expects a world position.
  image->GridToWorld(p);
  WorldGradient(m, grad, p[0], p[1], p[2], p[3]);
  float sum = 0.0f;
  for (int d = 0; d < image->GetDimension() && d < 4; ++d) sum += grad[d] * grad[d];
  return std::sqrt(sum);
}

// Largest (wantMax) or smallest gradient magnitude over every grid point.
template <class Model>
float ExtremeGradientMagnitude(const Model &m, bool wantMax) {
  const auto *image = m.GetImage();
  if (image == nullptr || image->IsEmpty()) return 0.0f;
  const int *n = image->GetSizeArray();
  // Magnitudes are never negative, so 0 is a valid start for the maximum. The minimum starts from
  // voxel 0 so that it can only fall. Each voxel costs two samples per axis.
  float best = wantMax ? 0.0f : GradientMagnitude(m, 0.0f, 0.0f, 0.0f, 0.0f);
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          const float g = GradientMagnitude(m, float(x), float(y), float(z), float(t));
          if (wantMax ? g > best : g < best) best = g;
        }
  return best;
}

template <class Model>
float PartialDifferential(const Model &m, int axis, float x, float y, float z, float t) {
  const auto *image = m.GetImage();
  if (image == nullptr) {
    std::cerr << "error: have not set image before getting partial differential\n";
    return 0.0f;
  }
  // An axis outside 0..3 gets spacing 0 and takes the error path below.
  const float s = axis >= 0 && axis < 4 ? image->GetSpacingArray()[axis] : 0.0f;
  if (s <= 0.0f) {
    std::cerr << "error: get differential of dimension " << axis << " which has " << s
              << " mm spacing\n";
    return 0.0f;
  }
  if (image->IsEmpty()) return 0.0f;
  float plus[4] = {x, y, z, t};
  float minus[4] = {x, y, z, t};
  plus[axis] += 0.5f;
  minus[axis] -= 0.5f;
  // Half a voxel each way in grid units, divided by the spacing, gives the change per mm. Example:
  // 3 and 5 with spacing 2 give 1.
  return (m.GetValueClamped(plus[0], plus[1], plus[2], plus[3]) -
          m.GetValueClamped(minus[0], minus[1], minus[2], minus[3])) /
         s;
}

// Fills the spacing and size arrays used for a new grid: the given values
// below the dimension, size 1 and the own spacing beyond it. False (with a
// message) for a size below 1, a spacing that is not positive and finite, or
// a grid whose voxel count does not fit an int.
template <class T>
bool CheckNewGrid(const nuqImageDataT<T> *image, const int *size, const float *spacing,
                  int *newSize, float *newSpacing) {
  const int dimension = image->GetDimension();
  // Counted in long long and checked after each factor, so the product never passes the int limit
  // unnoticed.
  long long count = 1;
  for (int d = 0; d < 4; ++d) {
    if (d < dimension) {
      newSize[d] = size[d];
      newSpacing[d] = spacing[d];
      // The negated comparison also rejects NaN, which fails every comparison.
      if (!(spacing[d] > 0.0f) || std::isinf(spacing[d])) {
        std::cerr << "error: resample to spacing " << spacing[d] << " of dimension " << d << "\n";
        return false;
      }
      if (size[d] < 1) {
        std::cerr << "error: resample to size " << size[d] << " of dimension " << d << "\n";
        return false;
      }
      count *= size[d];
      if (count > 0x7fffffffLL) {
        std::cerr << "error: resample to a grid of more than 2147483647 voxels\n";
        return false;
      }
    } else {
      newSize[d] = 1;
      newSpacing[d] = image->GetSpacingArray()[d];
    }
  }
  return true;
}

template <class T, class Model>
bool ResampleSize(const Model &m, nuqImageDataT<T> *image, const int *size, const float *spacing) {
  if (image == nullptr || image->GetNumberOfPixels() < 2 || size == nullptr || spacing == nullptr)
    return false;
  const int dimension = image->GetDimension();
  bool same = true;
  // Exact comparison over the first dimension axes; a match returns true without touching the
  // volume.
  for (int d = 0; d < dimension && d < 4; ++d)
    if (size[d] != image->GetSizeArray()[d] || spacing[d] != image->GetSpacingArray()[d])
      same = false;
  if (same) return true;
  int newSize[4];
  float newSpacing[4];
  if (!CheckNewGrid(image, size, spacing, newSize, newSpacing)) return false;

  // Same orientation and world position of index 0, new grid.
  nuqImageInfo info;
  // The copy keeps the quaternion, so the -2 rebuild below keeps index 0 at the same world point
  // and rotation under the new spacing.
  image->GetInfo()->Clone(&info);
  for (int d = 0; d < 4; ++d) {
    info.m_iSize[d] = newSize[d];
    info.m_fSpacing[d] = newSpacing[d];
  }
  info.UpdateOrientation(-2);

  nuqImageDataT<T> resampled;
  if (!resampled.NewImage(dimension, newSize, newSpacing, &info)) return false;
  resampled.SetImageInfo(&info);
  const bool integerCode = IsIntegerGiplCode(image->GetDataType());
  T *out = resampled.GetImageData();
  int index = 0;
  for (int t = 0; t < newSize[3]; ++t)
    for (int z = 0; z < newSize[2]; ++z)
      for (int y = 0; y < newSize[1]; ++y)
        for (int x = 0; x < newSize[0]; ++x) {
          float p[4] = {float(x), float(y), float(z), float(t)};
          resampled.GridToWorld(p);
          // The model samples the old volume at the world position of each new voxel; index
          // advances with x fastest, matching the loop order.
          out[index++] = nuqStoreVoxelValue<T>(m.GetWorldValue(p), integerCode);
        }
  *image = std::move(resampled);
  return true;
}

// The identity warp of the model's volume onto out's grid.
template <class Model, class T>
bool WarpOntoGrid(const Model &m, nuqImageDataT<T> *out, nuqmodel::WarpSample sample) {
  nuqmodel::WarpOptions options;
  options.sample = sample;
  return nuqmodel::WarpVoxels(m, out, options, nuqmodel::KeepPoint());
}

// Shared by ResampleToGrid and ResampleToGridClamped: warp into a temporary
// volume of the new grid, then take its voxels.
template <class T, class R, class Warp>
bool ResampleGrid(nuqImageDataT<T> *image, const nuqImageInfo *info, Warp warp) {
  if (info == nullptr || image == nullptr) return false;
  const nuqImageInfo *own = image->GetInfo();
  // Exact match of grid and quaternion means nothing to do.
  if (own->IsSameGrid(info) && own->IsSameQuaternion(info)) return true;
  nuqImageDataT<T> resampled;
  if (!resampled.NewImage(info)) return false;
  // The warp fills resampled from the model, which still reads the unchanged volume.
  if (!warp(&resampled)) return false;
  // The volume takes the grid of info as NewImage would and the voxels
  // without a copy; its own file name, type and scaling stay.
  return image->SetImageData(resampled.TakeImageData(), info);
}

}  // namespace

// ---- nuqImageModelingBaseT ----

template <class T, class R>
nuqImageModelingBaseT<T, R> *nuqImageModelingBaseT<T, R>::Clone(nuqImageModelingBaseT *target) const {
  // The documented owning `new` of the models: field code keeps clones by
  // pointer and deletes them.
  if (target == nullptr) target = new nuqImageModelingBaseT<T, R>();
  // The clone is given this model's image pointer.
  target->SetImage(m_pImage);
  return target;
}

template <class T, class R>
void nuqImageModelingBaseT<T, R>::GetWorldGradient(float *grad, float x, float y, float z,
                                                   float t) const {
  WorldGradient(*this, grad, x, y, z, t);
}

template <class T, class R>
void nuqImageModelingBaseT<T, R>::GetGridGradient(float *grad, float x, float y, float z,
                                                  float t) const {
  // Without an image, grad is left untouched; otherwise the grid point is mapped to world first.
  if (m_pImage == nullptr) return;
  float p[4] = {x, y, z, t};
  m_pImage->GridToWorld(p);
  GetWorldGradient(grad, p[0], p[1], p[2], p[3]);
}

template <class T, class R>
R nuqImageModelingBaseT<T, R>::GetGradientMagnitude(float x, float y, float z, float t) const {
  return R(GradientMagnitude(*this, x, y, z, t));
}

template <class T, class R>
R nuqImageModelingBaseT<T, R>::GetMaxGradientMagnitude() const {
  return R(ExtremeGradientMagnitude(*this, true));
}

template <class T, class R>
R nuqImageModelingBaseT<T, R>::GetMinGradientMagnitude() const {
  return R(ExtremeGradientMagnitude(*this, false));
}

template <class T, class R>
R nuqImageModelingBaseT<T, R>::GetPartialDifferential(int axis, float x, float y, float z,
                                                      float t) const {
  return R(PartialDifferential(*this, axis, x, y, z, t));
}

template <class T, class R>
bool nuqImageModelingBaseT<T, R>::ResampleToGrid(const nuqImageInfo *info) {
  return ResampleGrid<T, R>(m_pImage, info, [this](nuqImageDataT<T> *out) {
    return WarpOntoGrid(*this, out, nuqmodel::WarpSample::InsideOrBackground);
  });
}

template <class T, class R>
bool nuqImageModelingBaseT<T, R>::ResampleToSpacing(const float *spacing) {
  // Rejects a missing image, fewer than 2 voxels or missing spacing before anything is computed.
  if (m_pImage == nullptr || m_pImage->GetNumberOfPixels() < 2 || spacing == nullptr) return false;
  const int dimension = m_pImage->GetDimension();
  float newSpacing[4];
  for (int d = 0; d < 4; ++d) {
    newSpacing[d] = d < dimension ? spacing[d] : m_pImage->GetSpacingArray()[d];
    // Only axes below the dimension are checked; the rest keep the volume's own spacing.
    if (d < dimension && (!(spacing[d] > 0.0f) || std::isinf(spacing[d]))) {
      std::cerr << "error: resample to spacing " << spacing[d] << " of dimension " << d << "\n";
      return false;
    }
  }
  // Sizes computed in double so that a tiny spacing cannot overflow the int.
  int size[4] = {1, 1, 1, 1};
  for (int d = 0; d < dimension && d < 4; ++d) {
    const double extent =
        double(m_pImage->GetSizeArray()[d] - 1) * double(m_pImage->GetSpacingArray()[d]);
    // Example: 11 voxels at 1 mm and new spacing 3 give ceil(10/3 + 1) = 5.
    const double voxels = std::ceil(float(extent / newSpacing[d] + 1.0));
    // Checked before the int cast; the negated comparison also fails on NaN.
    if (!(voxels < 2147483647.0)) {
      std::cerr << "error: resample to a grid of more than 2147483647 voxels\n";
      return false;
    }
    size[d] = int(voxels);
  }
  // CheckNewGrid there checks the total voxel count, which this per-axis check does not.
  return ResampleToSize(size, newSpacing);
}

template <class T, class R>
bool nuqImageModelingBaseT<T, R>::ResampleToSize(const int *size, const float *spacing) {
  return ResampleSize(*this, this->m_pImage, size, spacing);
}

template <class T, class R>
bool nuqImageModelingBaseT<T, R>::ResampleToGridClamped(const nuqImageInfo *info) {
  return ResampleGrid<T, R>(m_pImage, info, [this](nuqImageDataT<T> *out) {
    return WarpOntoGrid(*this, out, nuqmodel::WarpSample::Clamped);
  });
}

// ---- nuqImageModelingLinearT ----

template <class T, class R>
nuqImageModelingBaseT<T, R> *nuqImageModelingLinearT<T, R>::Clone(Base *target) const {
  // Owned by the caller, as for the base class.
  if (target == nullptr) target = new nuqImageModelingLinearT<T, R>();
  // Same image as the source, as in the base class Clone.
  target->SetImage(this->m_pImage);
  return target;
}

template <class T, class R>
void nuqImageModelingLinearT<T, R>::GetWorldGradient(float *grad, float x, float y, float z,
                                                     float t) const {
  WorldGradient(*this, grad, x, y, z, t);
}

template <class T, class R>
R nuqImageModelingLinearT<T, R>::GetGradientMagnitude(float x, float y, float z, float t) const {
  return R(GradientMagnitude(*this, x, y, z, t));
}

template <class T, class R>
R nuqImageModelingLinearT<T, R>::GetMaxGradientMagnitude() const {
  return R(ExtremeGradientMagnitude(*this, true));
}

template <class T, class R>
R nuqImageModelingLinearT<T, R>::GetMinGradientMagnitude() const {
  return R(ExtremeGradientMagnitude(*this, false));
}

template <class T, class R>
R nuqImageModelingLinearT<T, R>::GetPartialDifferential(int axis, float x, float y, float z,
                                                        float t) const {
  return R(PartialDifferential(*this, axis, x, y, z, t));
}

template <class T, class R>
bool nuqImageModelingLinearT<T, R>::ResampleToSize(const int *size, const float *spacing) {
  return ResampleSize(*this, this->m_pImage, size, spacing);
}

template <class T, class R>
bool nuqImageModelingLinearT<T, R>::ResampleToGrid(const nuqImageInfo *info) {
  return ResampleGrid<T, R>(this->m_pImage, info, [this](nuqImageDataT<T> *out) {
    return WarpOntoGrid(*this, out, nuqmodel::WarpSample::InsideOrBackground);
  });
}

template <class T, class R>
bool nuqImageModelingLinearT<T, R>::ResampleToGridClamped(const nuqImageInfo *info) {
  return ResampleGrid<T, R>(this->m_pImage, info, [this](nuqImageDataT<T> *out) {
    return WarpOntoGrid(*this, out, nuqmodel::WarpSample::Clamped);
  });
}

// Only these six combinations are defined; other voxel or result types have no definitions here.
template class nuqImageModelingBaseT<short, float>;
template class nuqImageModelingBaseT<float, float>;
template class nuqImageModelingBaseT<char, float>;
template class nuqImageModelingLinearT<short, float>;
template class nuqImageModelingLinearT<float, float>;
template class nuqImageModelingLinearT<char, float>;
