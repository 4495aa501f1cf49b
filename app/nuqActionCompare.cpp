/*
 * Measures, voxel by voxel on the reference grid, how far transforms disagree in world
 * millimetres. CompareOnGrid holds the loop shared by the difference and inverse-consistency
 * reports. It maps each voxel to world space, drops voxels whose clamped mask value is 0, and asks
 * the caller's callback for the error vector. When asked, it writes per-axis and magnitude images
 * through nuqErrorImages, then sums the row figures in row order into a tab-separated report.
 * ComputeInverseError writes signed error images only, with no mask and no statistics.
 */
#include "app/nuqActionCompare.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/nuqConsole.h"
#include "image/nuqImageIO.h"
#include "image/nuqImageModeling.h"
#include "common/nuqParallel.h"
#include "field/nuqVectorFields.h"
#include "transform/nuqTransformBase.h"

namespace {

// File-name suffixes indexed by axis k; only the first dim entries are used.
const char *const kAxisSuffixes[4] = {"_x.", "_y.", "_z.", "_t."};

// Bounds the dimension to 1..4 so it can index the four-entry arrays: a dimension of 5 gives 4,
// and 0 gives 1.
int ClampedDimension(const nuqImageDataT<short> &reference) {
  const int dim = reference.GetDimension();
  return dim < 1 ? 1 : (dim > 4 ? 4 : dim);
}

// Per-axis and magnitude images on the reference grid, zero-filled.
struct nuqErrorImages {
  // Only the first dim entries are created and saved.
  nuqImageDataT<float> axes[4];
  nuqImageDataT<float> magnitude;

  // Stops at the first image that cannot be made, returning false.
  bool Create(const nuqImageDataT<short> &reference, int dim) {
    for (int k = 0; k < dim; ++k)
      if (!axes[k].NewImage(reference.GetInfo())) return false;
    return magnitude.NewImage(reference.GetInfo());
  }
  // The images are compressed at the same time, their lines in this order.
  // False when an image was not written (its writer says why). The vector
  // images (vectorFormats) take the signed axes; absolute then turns the
  // axes into |e_k| for their own files.
  bool Save(int dim, const std::string &prefix, const std::string &infix,
            unsigned vectorFormats = 0, bool absolute = false) {
    // The vector images are written first, while the axes still hold signed values; the absolute
    // pass below would otherwise erase the signs they need.
    bool written = SaveVectorFields(axes, dim, prefix + infix, vectorFormats);
    // Runs only when absolute is true.
    for (int k = 0; absolute && k < dim; ++k) {
      float *data = axes[k].GetImageData();
      const int n = axes[k].GetNumberOfPixels();
      for (int i = 0; i < n; ++i) data[i] = std::fabs(data[i]);
    }
    nuqImageSaveBatch<float> batch;
    // Axes are added as entries 0..dim-1, so the magnitude, added last, is entry dim.
    for (int k = 0; k < dim; ++k) {
      axes[k].SetDataType(64);
      batch.Add(&axes[k], prefix + infix + kAxisSuffixes[k]);
    }
    magnitude.SetDataType(64);
    batch.Add(&magnitude, prefix + infix + "_mag.");
    // Write compresses every entry together; Finish(k) then reports entry k.
    batch.Write();
    // The bound k <= dim covers the dim axes plus the magnitude at index dim.
    for (int k = 0; k <= dim; ++k)
      if (!batch.Finish(k)) written = false;
    return written;
  }
};

// The loop shared by the two reports. errorAt(p, e) fills e[0..dim-1] and
// returns the sum of squares that enters the rms; it is a template argument
// so the per-voxel call is inlined.
template <class ErrorAt>
std::string CompareOnGrid(const nuqImageDataT<short> &reference, bool save,
                          const std::string &prefix, const nuqImageDataT<short> &mask,
                          const char *infix, const char *header, bool *saved,
                          unsigned vectorFormats, nuqComparisonFigures *figures,
                          ErrorAt errorAt) {
  const int dim = ClampedDimension(reference);
  nuqErrorImages images;
  bool written = true;
  // Images that cannot be made are outputs not written, not a quiet skip.
  if (save && !images.Create(reference, dim)) {
    save = false;
    written = false;
  }

  // An empty mask counts every voxel.
  const bool useMask = !mask.IsEmpty();
  nuqImageModelingBaseT<short, float> maskModel;
  // The model reads the mask with its index clamped, so points outside the mask take its edge
  // values.
  maskModel.SetImage(const_cast<nuqImageDataT<short> *>(&mask));

  const int *size = reference.GetSizeArray();
  const int nx = size[0], ny = size[1], nz = size[2];
  int n = 0;
  double sum = 0, sumSquares = 0, rmsSquares = 0;
  // Minimum starts at 9999, so the first counted magnitude below it replaces it; with no voxel
  // counted, the report shows 9999 and 0.
  float maximum = 0, minimum = 9999;
  // Rows (fixed y, z, t) are computed in parallel; their figures enter the
  // sums in row order afterwards, so the report does not depend on threads.
  struct Row {
    std::vector<float> magnitude, rms;
    std::vector<char> counted;
  };
  // Decomposes the row index with x fastest: for ny=10 and nz=5, row 123 gives y=3, z=12%5=2 and
  // t=2.
  auto compute = [&](long long row, Row &scratch) {
    const int y = int(row % ny), z = int(row / ny % nz), t = int(row / ny / nz);
    scratch.magnitude.resize(size_t(nx));
    scratch.rms.resize(size_t(nx));
    scratch.counted.resize(size_t(nx));
    for (int x = 0; x < nx; ++x) {
      float p[4] = {float(x), float(y), float(z), float(t)};
      reference.ImageToWorld(p);
      // Cleared before the mask test, because its continue skips the flag that is set at the end.
      scratch.counted[size_t(x)] = 0;
      if (useMask) {
        float g[4] = {p[0], p[1], p[2], p[3]};
        mask.WorldToImage(g);
        // Excluded voxels write no pixel, so their image values keep the zero fill.
        if (maskModel.GetValueClamped(g[0], g[1], g[2], g[3]) == 0) continue;
      }
      float e[4] = {0, 0, 0, 0};
      // The callback's return goes into the rms sum, while the magnitude is recomputed below from
      // e.
      scratch.rms[size_t(x)] = errorAt(p, e);
      float squares = 0;
      for (int k = 0; k < dim; ++k) squares += e[k] * e[k];
      const float m = std::sqrt(squares);
      if (save) {
        // Signed while a vector image still needs them (made absolute at saving).
        for (int k = 0; k < dim; ++k)
          images.axes[k].SetPixelByGreyscale(x, y, z, t, vectorFormats ? e[k] : std::fabs(e[k]));
        images.magnitude.SetPixelByGreyscale(x, y, z, t, m);
      }
      scratch.magnitude[size_t(x)] = m;
      scratch.counted[size_t(x)] = 1;
    }
  };
  // Runs serially in row order, so every counter and extreme is updated by one thread only.
  auto accumulate = [&](long long, const Row &scratch) {
    for (int x = 0; x < nx; ++x) {
      if (!scratch.counted[size_t(x)]) continue;
      ++n;
      rmsSquares += scratch.rms[size_t(x)];
      const float m = scratch.magnitude[size_t(x)];
      sum += m;
      sumSquares += double(m * m);
      if (m > maximum) maximum = m;
      if (m < minimum) minimum = m;
    }
  };
  // There are ny*nz*size[3] rows: compute runs on threads and accumulate follows in row order.
  ParallelOrdered<Row>((long long)ny * nz * size[3], compute, accumulate);

  // With no voxel counted, 0/0 makes rms, avg and the deviation not-a-number.
  const double rms = std::sqrt(rmsSquares / n);
  const double avg = sum / n;
  // Sample standard deviation as (E[m²] − mean²)·n/(n−1): for magnitudes 1 and 3, (10/2 − 4)·2/1 =
  // 2, giving about 1.414.
  const float deviation = float(std::sqrt((sumSquares / n - avg * avg) * n / (n - 1)));
  char text[512];
  // The header is printed only at verbosity 1 or more; the columns are rms, avg, std, max, min and
  // the voxel count.
  std::snprintf(text, sizeof text, "%s%10Lf\t%10Lf\t%10f\t%10f\t%10f\t%10i\n",
                g_nVerbose >= 1 ? header : "", (long double)rms, (long double)avg,
                double(deviation), double(maximum), double(minimum), n);
  // Passing absolute as vectorFormats != 0 turns the signed axes into |e_k| after the vector
  // images have been written.
  if (save && !images.Save(dim, prefix, infix, vectorFormats, vectorFormats != 0)) written = false;
  // saved reports false when an image could not be made or written.
  if (saved) *saved = written;
  if (figures) *figures = {rms, avg, deviation, maximum, minimum, n};
  return text;
}

}  // namespace

std::string ComputeTransformDifference(const nuqImageDataT<short> &reference,
                                       nuqTransformBase *first, nuqTransformBase *second,
                                       bool save, const std::string &prefix,
                                       const nuqImageDataT<short> &mask, bool *saved,
                                       unsigned vectorFormats, nuqComparisonFigures *figures) {
  // The lambda compares only the first dim coordinates.
  const int dim = ClampedDimension(reference);
  return CompareOnGrid(
      reference, save, prefix, mask, "_realerror",
      "RealError warping_index(mm)\tavg(mm)\tstd(mm)\tmax(mm)\tmin(mm)\tVoxelsMask\t\t\t\t \n\t",
      saved, vectorFormats, figures,
      [&](const float *p, float *e) {
        // Both start as p, so any coordinate that a transform leaves as it is contributes zero.
        float a[4] = {p[0], p[1], p[2], p[3]}, b[4] = {p[0], p[1], p[2], p[3]};
        first->TransformWorldToWorld(p, a);
        second->TransformWorldToWorld(p, b);
        float squares = 0;
        for (int k = 0; k < dim; ++k) {
          // Signed difference T1(p) − T2(p).
          e[k] = a[k] - b[k];
          squares += e[k] * e[k];
        }
        return squares;
      });
}

std::string ComputeInverseConsistency(const nuqImageDataT<short> &reference,
                                      nuqTransformBase **transforms, int count, bool save,
                                      const std::string &prefix,
                                      const nuqImageDataT<short> &mask, bool *saved,
                                      unsigned vectorFormats, nuqComparisonFigures *figures) {
  const int dim = ClampedDimension(reference);
  return CompareOnGrid(
      reference, save, prefix, mask, "_ic",
      "ic rms(mm)\tavg(mm)\tstd(mm)\tmax(mm)\tmin(mm)\tVoxelsMask\t\t\t\t \n\t", saved,
      vectorFormats, figures,
      [&](const float *p, float *e) {
        // q is pushed through the chain in array order, giving T_n(…T_1(p)).
        float q[4] = {p[0], p[1], p[2], p[3]};
        for (int i = 0; i < count; ++i) {
          // Null entries are skipped and the chain goes on with the next one.
          if (!transforms[i]) continue;
          float next[4] = {q[0], q[1], q[2], q[3]};
          transforms[i]->TransformWorldToWorld(q, next);
          // The result is copied back after the call, so each transform reads q and writes into a
          // separate buffer.
          for (int k = 0; k < 4; ++k) q[k] = next[k];
        }
        float squares = 0;
        for (int k = 0; k < dim; ++k) {
          // Error of the round trip: the composed point minus the start point.
          e[k] = q[k] - p[k];
          squares += e[k] * e[k];
        }
        // The rms of inverse consistency is taken from the squared magnitude.
        const float m = std::sqrt(squares);
        // The square of the square root equals squares up to float rounding.
        return m * m;
      });
}

bool ComputeInverseError(const nuqImageDataT<short> &reference, nuqTransformBase *forward,
                         nuqTransformBase *inverse, const std::string &prefix,
                         unsigned vectorFormats) {
  const int dim = ClampedDimension(reference);
  nuqErrorImages images;
  // Fails before any work when an image cannot be allocated.
  if (!images.Create(reference, dim)) return false;
  const int *size = reference.GetSizeArray();
  const int nx = size[0], ny = size[1], nz = size[2];
  // Every voxel writes only its own values: rows run in parallel.
  ParallelFor((long long)ny * nz * size[3], [&](long long row) {
    const int y = int(row % ny), z = int(row / ny % nz), t = int(row / ny / nz);
    for (int x = 0; x < nx; ++x) {
      float p[4] = {float(x), float(y), float(z), float(t)};
      reference.ImageToWorld(p);
      float q[4] = {p[0], p[1], p[2], p[3]}, r[4] = {p[0], p[1], p[2], p[3]};
      forward->TransformWorldToWorld(p, q);
      // The inverse is applied to the forward result, so the round trip should return to p.
      inverse->TransformWorldToWorld(q, r);
      float squares = 0;
      for (int k = 0; k < dim; ++k) {
        const float e = r[k] - p[k];
        // Signed error, kept signed in the per-axis files.
        images.axes[k].SetPixelByGreyscale(x, y, z, t, e);
        squares += e * e;
      }
      images.magnitude.SetPixelByGreyscale(x, y, z, t, std::sqrt(squares));
    }
  });
  // An empty infix and absolute left at false, so the axis files hold the signed e_k.
  return images.Save(dim, prefix, "", vectorFormats);
}
