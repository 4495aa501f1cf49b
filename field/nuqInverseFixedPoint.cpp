/*
 * Computes the inverse displacement of a forward transform on a given grid, one voxel at a time,
 * by fixed-point iteration. Rows of the grid run in parallel. Each row visits its voxels in x
 * order and writes the best displacement it finds into the three component fields of the result.
 * Each row also records how many of its voxels missed the tolerance, and these counts are summed
 * once every row is done.
 */
#include "field/nuqInverseFixedPoint.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <vector>

#include "common/nuqParallel.h"

namespace {

// |a - p| over the three spatial axes, in float as the consistency
// measurements take it, so a voxel counted as converged here also measures
// below the tolerance there.
inline float Distance3(const float *a, const float *p) {
  const float dx = a[0] - p[0], dy = a[1] - p[1], dz = a[2] - p[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

bool ComputeInverseByFixedPoint(nuqTransformBase *forward, nuqImageInfo *grid, int maxIterations,
                                nuqTransformFields &inverse, nuqFixedPointResult &result) {
  // Cleared first, so every early return leaves zero counts.
  result = nuqFixedPointResult();
  if (!forward || !grid) return false;
  // 0 is allowed: the starting guess is then measured once and kept.
  if (maxIterations < 0 || maxIterations > kMaxFixedPointIterations) {
    std::cerr << "error: the number of fixed-point iterations of the inverse must lie between 0 "
                 "and "
              << kMaxFixedPointIterations << ", not " << maxIterations << "\n";
    return false;
  }
  const int dimension = forward->GetDimension();
  if (dimension < 3 || grid->m_iDimension < 3) {
    std::cerr << "error: the inverse needs a grid with three spatial axes, this one has "
              << (dimension < grid->m_iDimension ? dimension : grid->m_iDimension) << "\n";
    return false;
  }
  inverse.NewTransformFields(dimension, grid->m_iSize, grid->m_fSpacing, grid);
  nuqImageDataT<float> *fields = inverse.GetTransformFields();
  for (int c = 0; c < 3; ++c)
    if (fields[c].IsEmpty()) {
      std::cerr << "error: not enough memory for the " << grid->GetNumberOfPixels()
                << " voxels of the inverse field\n";
      inverse.ReleaseTransformFields();
      return false;
    }
  const nuqImageInfo *info = fields[0].GetInfo();
  const int *size = fields[0].GetSizeArray();
  // A grid whose fourth size is 0 is treated as a single time frame.
  const long long nx = size[0], ny = size[1], nz = size[2], nt = size[3] > 0 ? size[3] : 1;
  float *out[3] = {fields[0].GetImageData(), fields[1].GetImageData(),
                   fields[2].GetImageData()};
  const long long rows = ny * nz * nt;
  // One counter per row, added in row order afterwards.
  std::vector<long long> rowUnconverged(std::size_t(rows), 0);
  ParallelFor(rows, [&](long long row) {
    // Rows are numbered with y fastest, then z, then t. For example, with ny = 3 and nz = 2, row 7
    // is y = 1, z = 0, t = 1, and its first voxel has linear index 7 * nx, with x the fastest axis
    // of the field data.
    const long long y = row % ny, z = row / ny % nz, t = row / ny / nz;
    long long v = row * nx;
    long long missed = 0;
    for (long long x = 0; x < nx; ++x, ++v) {
      float p[4] = {float(x), float(y), float(z), float(t)};
      info->GridToWorld(p);
      float tp[4] = {p[0], p[1], p[2], p[3]};
      forward->TransformWorldToWorld(p, tp);
      // The start is v = p - T(p). A non-finite start falls back to the zero displacement.
      float d[3] = {p[0] - tp[0], p[1] - tp[1], p[2] - tp[2]};
      if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2]))
        d[0] = d[1] = d[2] = 0;
      float best[3] = {d[0], d[1], d[2]};
      // Infinity, so the first iterate with a finite error always becomes the best.
      float bestError = std::numeric_limits<float>::infinity();
      bool converged = false;
      for (int step = 0;; ++step) {
        const float q[4] = {p[0] + d[0], p[1] + d[1], p[2] + d[2], p[3]};
        float tq[4] = {q[0], q[1], q[2], q[3]};
        forward->TransformWorldToWorld(q, tq);
        const float error = Distance3(tq, p);
        if (error < bestError) {
          bestError = error;
          for (int c = 0; c < 3; ++c) best[c] = d[c];
        }
        if (error < kFixedPointTolerance) {
          converged = true;
          break;
        }
        // Checked after the tolerance test. With maxIterations = m, T is called at most m + 2
        // times for one voxel: once for the start, then once for each of m + 1 measured iterates.
        if (step >= maxIterations) break;
        // v <- -u(p + v) = (p + v) - T(p + v).
        const float next[3] = {q[0] - tq[0], q[1] - tq[1], q[2] - tq[2]};
        // A non-finite update ends this voxel early, keeping the best iterate found so far.
        if (!std::isfinite(next[0]) || !std::isfinite(next[1]) || !std::isfinite(next[2])) break;
        for (int c = 0; c < 3; ++c) d[c] = next[c];
      }
      // Written even when the voxel did not converge, so every voxel of the result holds a value.
      for (int c = 0; c < 3; ++c) out[c][v] = best[c];
      if (!converged) ++missed;
    }
    // Each row writes only its own slot, so no locking is needed and the sum below is the same for
    // any number of threads.
    rowUnconverged[std::size_t(row)] = missed;
  });
  result.voxels = rows * nx;
  for (const long long n : rowUnconverged) result.unconverged += n;
  return true;
}
