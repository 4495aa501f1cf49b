// How well an inverse TI undoes its transform T on a grid, and the
// scattered-data inverse with a count of the voxels it leaves without an
// estimate (the iterative inverse counts its own).
//
// e(p) = |T(TI(p)) - p| over the three spatial axes at every voxel p of the
// grid, computed in float like the -ic report. The mean is summed in double
// in voxel order; p99 is the value at index ceil(0.99 n) - 1 of the errors
// sorted ascending (n voxels), so at least 99 % of the voxels lie at or
// below it; a voxel whose error is not a number counts as infinite. The
// voxels are measured on all cores; the figures do not depend on the number
// of threads.
#pragma once

#include <iosfwd>

#include "field/nuqTransformIterateInverse.h"
#include "field/nuqTransformIterateInverseSDI.h"

struct nuqInverseConsistency {
  double mean = 0;
  float p99 = 0;
  float max = 0;
  long long voxels = 0;
};

// TI is the field `inverse` read at its own voxels (TI(p) = p + stored
// displacement), the grid being that of its components. False with a
// "warning: " line when the memory for the errors cannot be had.
[[nodiscard]] bool MeasureInverseConsistency(nuqTransformBase *forward,
                                             nuqTransformFields &inverse,
                                             nuqInverseConsistency &figures);
// TI is inverse->TransformWorldToWorld on grid's voxels (a matrix, say).
[[nodiscard]] bool MeasureInverseConsistency(nuqTransformBase *forward,
                                             const nuqTransformBase *inverse,
                                             const nuqImageInfo *grid,
                                             nuqInverseConsistency &figures);

// "mean p99 max" with the stream's default six significant digits.
void PrintInverseConsistency(std::ostream &stream, const nuqInverseConsistency &figures);

// -invsdi with a count of the voxels that neither a sample reached nor the
// neighbour search filled: they keep 0. The result is that of the base
// class, bit for bit.
class nuqCountedIterateInverseSDI : public nuqTransformIterateInverseSDI {
 public:
  void DistanceWeightInterpolateByNeighbours(nuqImageDataT<float> *dist, nuqImageDataT<float> *X,
                                             nuqImageDataT<float> *Y,
                                             nuqImageDataT<float> *Z) override;
  long long GetVoxelsWithoutEstimate() const { return m_llWithoutEstimate; }

 private:
  long long m_llWithoutEstimate = 0;
};
