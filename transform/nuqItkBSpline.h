// ITK's cubic B-spline transform as this toolkit's free-form deformation.
//
// ITK describes a B-spline by its coefficient grid in LPS physical space
// (the FixedParameters of a BSplineTransform: size, origin, spacing and a
// row-major direction) and by one displacement vector per grid node, also
// in LPS millimetres. Both tools evaluate the same cubic tensor-product
// spline over the four nodes around a point, so the grid becomes our control
// grid (RAS world) and each coefficient our offset along the grid's axes.
//
// One difference stays: outside the spline's domain (one node in from the
// grid's border on each side) ITK leaves points where they are, while the
// FFD's displacement tapers to zero over that border.
#pragma once

#include <string>
#include <vector>

class nuqTransformFFD;

struct nuqItkBSplineGrid {
  int iDimension = 3;
  int aiSize[3] = {0, 0, 0};
  double adOrigin[3] = {0, 0, 0};    // LPS, position of node (0, 0, 0)
  double adSpacing[3] = {1, 1, 1};
  // Row-major, LPS (elastix's GridDirection lists the same matrix column by
  // column: transpose it).
  double adDirection[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // ITK's order: every x-component over the grid (x fastest), then every y,
  // then every z; LPS millimetres.
  std::vector<double> adCoefficients;
};

// Fills ffd with the grid's deformation. False, with the reason in strWhyNot
// (a phrase without "error: ") and ffd untouched, when the grid does not map
// onto a 3-D FFD: another dimension, sizes below 1 or too large, spacings
// not positive, a singular direction, a coefficient count other than
// 3 * nodes, or a non-finite number.
bool MakeFfdFromItkBSpline(const nuqItkBSplineGrid &grid, nuqTransformFFD &ffd,
                           std::string &strWhyNot);
