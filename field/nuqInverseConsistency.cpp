/*
 * Measures an inverse transform by mapping each grid voxel through the inverse and then through
 * the forward transform. Measure runs the per-voxel error on all cores, row by row, into one float
 * per voxel. It then reduces the errors serially in voxel order, so the figures do not depend on
 * the number of threads. The counted scattered-data inverse marks every output voxel with a
 * special NaN before the base class runs. Afterwards it counts and zeroes the voxels still holding
 * that mark.
 */
#include "field/nuqInverseConsistency.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <vector>

#include "common/nuqParallel.h"

namespace {

// Errors of every voxel of a grid of size `size` (4 entries, t may be 0),
// errorAt(p, linear) giving e at world point p, then the figures.
template <class ErrorAt>
bool Measure(const nuqImageInfo *info, const int *size, nuqInverseConsistency &figures,
             ErrorAt errorAt) {
  figures = nuqInverseConsistency();
  // Axes of size 0 or less count as 1, so a grid with t = 0 has a single time point.
  const long long nx = size[0] > 0 ? size[0] : 1, ny = size[1] > 0 ? size[1] : 1,
                  nz = size[2] > 0 ? size[2] : 1, nt = size[3] > 0 ? size[3] : 1;
  const long long n = nx * ny * nz * nt;
  std::vector<float> errors;
  try {
    errors.resize(std::size_t(n));
  } catch (const std::bad_alloc &) {
    std::cerr << "warning: not enough memory to measure the inverse consistency of " << n
              << " voxels\n";
    return false;
  }
  float *e = errors.data();
  // Each task is one x row. For example, with ny = 4 and nz = 3, row 17 gives y = 1, z = 1, t = 1,
  // and v starts at row * nx.
  ParallelFor(ny * nz * nt, [&](long long row) {
    const long long y = row % ny, z = row / ny % nz, t = row / ny / nz;
    long long v = row * nx;
    for (long long x = 0; x < nx; ++x, ++v) {
      float p[4] = {float(x), float(y), float(z), float(t)};
      info->GridToWorld(p);
      const float m = errorAt(p, v);
      // A NaN becomes infinity so that it counts as the largest error in max and p99, instead of
      // failing every comparison.
      e[v] = std::isnan(m) ? std::numeric_limits<float>::infinity() : m;
    }
  });
  // Voxel order, whatever the threads did.
  double sum = 0;
  float largest = 0;
  for (long long v = 0; v < n; ++v) {
    sum += e[v];
    if (e[v] > largest) largest = e[v];
  }
  // For n = 1000, k = 989; for n = 150, k = 148; for n = 1, k = 0, so k is never negative.
  const long long k = (99 * n + 99) / 100 - 1;  // ceil(0.99 n) - 1
  // This reorders the errors, so the sum and the maximum must be taken before it.
  std::nth_element(errors.begin(), errors.begin() + k, errors.end());
  figures.mean = sum / double(n);
  figures.p99 = errors[std::size_t(k)];
  figures.max = largest;
  figures.voxels = n;
  return true;
}

inline float Length3(const float *a, const float *p) {
  const float dx = a[0] - p[0], dy = a[1] - p[1], dz = a[2] - p[2];
  // Only x, y and z count; t is ignored.
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// A NaN no arithmetic produces: marks the voxels the scattered-data method
// never writes.
const std::uint32_t kUnwrittenBits = 0x7fc0d1e5u;

inline bool IsUnwritten(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // The bits are compared because any float comparison with a NaN is false.
  return bits == kUnwrittenBits;
}

// Sum of per-row counts in row order.
long long Total(const std::vector<long long> &counts) {
  long long total = 0;
  for (const long long c : counts) total += c;
  return total;
}

}  // namespace

bool MeasureInverseConsistency(nuqTransformBase *forward, nuqTransformFields &inverse,
                               nuqInverseConsistency &figures) {
  nuqImageDataT<float> *fields = inverse.GetTransformFields();
  // An empty component gives false without printing a warning.
  for (int c = 0; c < 3; ++c)
    if (fields[c].IsEmpty()) return false;
  const float *d[3] = {fields[0].GetImageData(), fields[1].GetImageData(),
                       fields[2].GetImageData()};
  return Measure(fields[0].GetInfo(), fields[0].GetSizeArray(), figures,
                 [&](const float *p, long long v) {
                   // TI(p) is p plus the displacement stored at the same voxel; t is passed
                   // through.
                   const float q[4] = {p[0] + d[0][v], p[1] + d[1][v], p[2] + d[2][v], p[3]};
                   float tq[4] = {q[0], q[1], q[2], q[3]};
                   forward->TransformWorldToWorld(q, tq);
                   return Length3(tq, p);
                 });
}

bool MeasureInverseConsistency(nuqTransformBase *forward, const nuqTransformBase *inverse,
                               const nuqImageInfo *grid, nuqInverseConsistency &figures) {
  return Measure(grid, grid->m_iSize, figures, [&](const float *p, long long) {
    float q[4] = {p[0], p[1], p[2], p[3]};
    inverse->TransformWorldToWorld(p, q);
    float tq[4] = {q[0], q[1], q[2], q[3]};
    forward->TransformWorldToWorld(q, tq);
    return Length3(tq, p);
  });
}

void PrintInverseConsistency(std::ostream &stream, const nuqInverseConsistency &figures) {
  // The voxel count is not printed, and no line end is written.
  stream << figures.mean << " " << figures.p99 << " " << figures.max;
}

void nuqCountedIterateInverseSDI::DistanceWeightInterpolateByNeighbours(
    nuqImageDataT<float> *dist, nuqImageDataT<float> *X, nuqImageDataT<float> *Y,
    nuqImageDataT<float> *Z) {
  // The base writes only the voxels it finds a value for; the others keep
  // what they held, here a mark that is set back to 0 afterwards.
  float unwritten;
  // The mark must carry these exact bits, so it is copied rather than converted.
  std::memcpy(&unwritten, &kUnwrittenBits, sizeof unwritten);
  // Voxels are processed in blocks of 65536 per task; for n = 100000 there are 2 blocks, the
  // second covering voxels 65536 to 99999.
  const long long n = m_aFieldImages[0].GetNumberOfPixels(), block = 1 << 16;
  float *out[3];
  for (int c = 0; c < 3; ++c) out[c] = m_aFieldImages[c].GetImageData();
  const long long blocks = (n + block - 1) / block;
  ParallelFor(blocks, [&](long long b) {
    const long long end = n < (b + 1) * block ? n : (b + 1) * block;
    for (long long v = b * block; v < end; ++v)
      for (int c = 0; c < 3; ++c) out[c][v] = unwritten;
  });
  nuqTransformIterateInverseSDI::DistanceWeightInterpolateByNeighbours(dist, X, Y, Z);
  std::vector<long long> counts(std::size_t(blocks), 0);
  ParallelFor(blocks, [&](long long b) {
    const long long end = n < (b + 1) * block ? n : (b + 1) * block;
    long long none = 0;
    for (long long v = b * block; v < end; ++v) {
      // A voxel counts once, however many of its three components were left unwritten.
      bool missing = false;
      for (int c = 0; c < 3; ++c)
        if (IsUnwritten(out[c][v])) {
          out[c][v] = 0.0f;
          missing = true;
        }
      if (missing) ++none;
    }
    // Each block writes only its own slot, so no counter is shared between threads.
    counts[std::size_t(b)] = none;
  });
  m_llWithoutEstimate = Total(counts);
}
