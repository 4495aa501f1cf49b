// Inverse of a transform T by fixed-point iteration, voxel by voxel.
//
// For every voxel p of the result grid the inverse displacement v solves
// T(p + v) = p. With u(q) = T(q) - q it is found by
//     v <- -u(p + v) = (p + v) - T(p + v),  started from v = -u(p),
// which converges wherever u is a contraction (|grad u| < 1 near the
// preimage). A voxel stops once |T(p + v) - p| < kFixedPointTolerance mm;
// one that does not within the allowed number of steps (folding, or a
// preimage T never reaches) keeps its best iterate, the v with the smallest
// |T(p + v) - p|, and is counted as unconverged.
//
// T is evaluated only through its own TransformWorldToWorld, which must be
// safe to call from several threads at once. Each voxel depends on nothing
// but itself, so rows run on all cores and the result does not depend on
// the number of threads. No working volume is needed besides the result.
#pragma once

#include "field/nuqTransformFields.h"

// mm; the float coordinates of a large grid resolve about 1e-5 mm.
constexpr float kFixedPointTolerance = 1e-4f;
// More steps than this are refused: a voxel that has not converged by then
// never will, and each step costs one evaluation of T per voxel.
constexpr int kMaxFixedPointIterations = 10000;

struct nuqFixedPointResult {
  long long voxels = 0;       // voxels of the result grid
  long long unconverged = 0;  // voxels above the tolerance after the last step
};

// Fills `inverse` (dimension of `forward`, the grid, spacing and orientation
// of `grid`) with the inverse displacement of `forward`; at most
// maxIterations updates of v per voxel (0 keeps the starting guess).
// False with an "error: " line when the grid has fewer than three spatial
// axes, the count is out of range or the memory cannot be had.
[[nodiscard]] bool ComputeInverseByFixedPoint(nuqTransformBase *forward, nuqImageInfo *grid,
                                              int maxIterations, nuqTransformFields &inverse,
                                              nuqFixedPointResult &result);
