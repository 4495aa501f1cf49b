#include "transform/nuqItkBSpline.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "transform/nuqTransformFFD.h"

namespace {

// Inverse of a row-major 3x3 in double; false when (nearly) singular
// relative to the size of its entries.
bool Invert3x3Double(const double *m, double *out) {
  const double c00 = m[4] * m[8] - m[5] * m[7];
  const double c01 = m[5] * m[6] - m[3] * m[8];
  const double c02 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  double scale = 0.0;
  for (int i = 0; i < 9; ++i) scale = std::fmax(scale, std::fabs(m[i]));
  if (!std::isfinite(det) || scale == 0.0 || std::fabs(det) < 1e-9 * scale * scale * scale)
    return false;
  out[0] = c00 / det;
  out[3] = c01 / det;
  out[6] = c02 / det;
  out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
  out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
  out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
  out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
  out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
  out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
  return true;
}

}  // namespace

bool MakeFfdFromItkBSpline(const nuqItkBSplineGrid &grid, nuqTransformFFD &ffd,
                           std::string &strWhyNot) {
  if (grid.iDimension != 3) {
    strWhyNot = "a " + std::to_string(grid.iDimension) + "-D B-spline (only 3-D ones are read)";
    return false;
  }
  std::int64_t nNodes = 1;
  for (int a = 0; a < 3; ++a) {
    if (grid.aiSize[a] < 1 || grid.aiSize[a] > 100000) {
      strWhyNot = "a B-spline grid size of " + std::to_string(grid.aiSize[a]) + " nodes";
      return false;
    }
    nNodes *= grid.aiSize[a];
  }
  if (nNodes * 3 > std::numeric_limits<int>::max()) {
    strWhyNot = "a B-spline grid too large to index";
    return false;
  }
  for (int a = 0; a < 3; ++a) {
    if (!std::isfinite(grid.adOrigin[a]) || !std::isfinite(grid.adSpacing[a])) {
      strWhyNot = "a non-finite B-spline grid origin or spacing";
      return false;
    }
    // Our grid keeps single-precision spacings: a positive double that
    // rounds to 0 or overflows would not be the same grid.
    const float fSpacing = static_cast<float>(grid.adSpacing[a]);
    if (!(grid.adSpacing[a] > 0.0) || !(fSpacing > 0.0f) || !std::isfinite(fSpacing)) {
      strWhyNot = "a B-spline grid spacing that is not positive";
      return false;
    }
  }
  double adInverse[9];
  for (double d : grid.adDirection) {
    if (!std::isfinite(d)) {
      strWhyNot = "a non-finite B-spline grid direction";
      return false;
    }
  }
  if (!Invert3x3Double(grid.adDirection, adInverse)) {
    strWhyNot = "a singular B-spline grid direction";
    return false;
  }
  if (grid.adCoefficients.size() != static_cast<std::size_t>(nNodes) * 3) {
    strWhyNot = std::to_string(grid.adCoefficients.size()) + " B-spline coefficients for " +
                std::to_string(nNodes) + " nodes (3 per node expected)";
    return false;
  }
  for (double d : grid.adCoefficients) {
    if (!std::isfinite(d)) {
      strWhyNot = "a non-finite B-spline coefficient";
      return false;
    }
  }

  nuqTransformFFD converted;
  converted.SetDimension(3);
  if (!converted.MallocForControlPoints(grid.aiSize[0], static_cast<float>(grid.adSpacing[0]),
                                        grid.aiSize[1], static_cast<float>(grid.adSpacing[1]),
                                        grid.aiSize[2], static_cast<float>(grid.adSpacing[2]),
                                        1, 1.0f)) {
    strWhyNot = "a B-spline grid that cannot be allocated";
    return false;
  }
  // Grid to RAS world: S D diag(spacing), S = diag(-1, -1, 1) turning LPS
  // into RAS; node (0, 0, 0) at S origin.
  nuqImageInfo *pInfo = converted.GetControlGridInfo();
  const double adFlip[3] = {-1.0, -1.0, 1.0};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) pInfo->m_fImageToWorld[r][c] = (r == c) ? 1.0f : 0.0f;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      pInfo->m_fImageToWorld[r][c] =
          static_cast<float>(adFlip[r] * grid.adDirection[3 * r + c] * grid.adSpacing[c]);
    pInfo->m_fImageToWorld[r][3] = static_cast<float>(adFlip[r] * grid.adOrigin[r]);
  }
  pInfo->UpdateOrientation(3);

  // The FFD moves a point by R o, R = S D the grid's unit axes in RAS; ITK
  // moves it by S c in RAS. So o = D^-1 S S c = D^-1 c.
  float *pOffsets = converted.GetControlPointOffsets();
  const std::size_t n = static_cast<std::size_t>(nNodes);
  for (std::size_t i = 0; i < n; ++i) {
    const double c[3] = {grid.adCoefficients[i], grid.adCoefficients[n + i],
                         grid.adCoefficients[2 * n + i]};
    for (int r = 0; r < 3; ++r)
      pOffsets[3 * i + r] = static_cast<float>(adInverse[3 * r] * c[0] +
                                               adInverse[3 * r + 1] * c[1] +
                                               adInverse[3 * r + 2] * c[2]);
  }
  nuqTransformBase *pTarget = &ffd;
  converted.CloneTo(pTarget);
  return true;
}
