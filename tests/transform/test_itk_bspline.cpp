// ITK B-spline grids as FFDs: the displacement against ITK's own evaluation
// (LPS, coefficients in physical space) and the grids that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "transform/nuqItkBSpline.h"
#include "transform/nuqTransformFFD.h"

namespace {

// Uniform cubic B-spline weight of the k-th of four nodes at fraction u in [0, 1). At u = 0 the
// weights are 1/6, 4/6, 1/6 and 0, and for any u they sum to 1.
double CubicWeight(int k, double u) {
  switch (k) {
    case 0: return (1 - u) * (1 - u) * (1 - u) / 6.0;
    case 1: return (3 * u * u * u - 6 * u * u + 4) / 6.0;
    case 2: return (-3 * u * u * u + 3 * u * u + 3 * u + 1) / 6.0;
    default: return u * u * u / 6.0;
  }
}

// ITK's mapping of an LPS point, written out the way ITK defines it: the
// continuous index through origin, direction and spacing, then the four
// nodes from floor(index) - 1 on each axis.
void ItkTransformLps(const nuqItkBSplineGrid &g, const double *p, double *out) {
  double v[3], idx[3];
  // Offset of the point from the grid origin, which the transposed direction and the spacing then
  // turn into a continuous index.
  for (int a = 0; a < 3; ++a) v[a] = p[a] - g.adOrigin[a];
  // D is orthonormal in the fixture: D^-1 = D^T.
  for (int a = 0; a < 3; ++a)
    idx[a] = (g.adDirection[a] * v[0] + g.adDirection[3 + a] * v[1] + g.adDirection[6 + a] * v[2]) /
             g.adSpacing[a];
  // Node count. The coefficients hold all x components for the n nodes, then all y, then all z,
  // hence the index c * n + node below.
  const std::size_t n = static_cast<std::size_t>(g.aiSize[0]) * g.aiSize[1] * g.aiSize[2];
  int base[3];
  double u[3];
  for (int a = 0; a < 3; ++a) {
    // For a continuous index of 2.3, the first node is 1, the four nodes are 1..4 and the fraction
    // is 0.3.
    base[a] = static_cast<int>(std::floor(idx[a])) - 1;
    u[a] = idx[a] - std::floor(idx[a]);
  }
  double d[3] = {0, 0, 0};
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const int x = base[0] + i, y = base[1] + j, z = base[2] + k;
        // Nodes off the grid contribute nothing; for the points the test samples, all 64 nodes lie
        // on the grid.
        if (x < 0 || y < 0 || z < 0 || x >= g.aiSize[0] || y >= g.aiSize[1] || z >= g.aiSize[2])
          continue;
        const double w = CubicWeight(i, u[0]) * CubicWeight(j, u[1]) * CubicWeight(k, u[2]);
        // x varies fastest, then y, then z.
        const std::size_t node = (static_cast<std::size_t>(z) * g.aiSize[1] + y) * g.aiSize[0] + x;
        for (int c = 0; c < 3; ++c) d[c] += w * g.adCoefficients[c * n + node];
      }
  // The coefficients are displacements, so the mapped point is the input plus their weighted sum.
  for (int c = 0; c < 3; ++c) out[c] = p[c] + d[c];
}

// 6x5x7 nodes, unequal spacings, a rotated direction, varied coefficients.
nuqItkBSplineGrid ObliqueGrid() {
  nuqItkBSplineGrid g;
  g.aiSize[0] = 6;
  g.aiSize[1] = 5;
  g.aiSize[2] = 7;
  g.adOrigin[0] = -11.5;
  g.adOrigin[1] = 4.25;
  g.adOrigin[2] = -3.0;
  g.adSpacing[0] = 4.0;
  g.adSpacing[1] = 5.5;
  g.adSpacing[2] = 3.0;
  const double a = 0.4, b = -0.25;
  // Rotation about z by a, then about x by b.
  const double rz[9] = {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
  const double rx[9] = {1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      // The direction is rx times rz, stored row-major; a product of rotations is orthonormal,
      // which ItkTransformLps relies on when it inverts the direction by transposing.
      for (int k = 0; k < 3; ++k) s += rx[3 * r + k] * rz[3 * k + c];
      g.adDirection[3 * r + c] = s;
    }
  // 210 nodes with three components each give 630 coefficients; dropping one gives the 629 in the
  // refusal message below.
  const std::size_t n = 6 * 5 * 7;
  g.adCoefficients.resize(3 * n);
  for (std::size_t i = 0; i < 3 * n; ++i)
    g.adCoefficients[i] = 1.5 * std::sin(0.37 * static_cast<double>(i) + 0.2);
  return g;
}

TEST(ItkBSpline, FfdMovesRasPointsAsItkMovesLpsPoints) {
  const nuqItkBSplineGrid g = ObliqueGrid();
  nuqTransformFFD ffd;
  std::string why;
  ASSERT_TRUE(MakeFfdFromItkBSpline(g, ffd, why)) << why;
  int checked = 0;
  // Points inside the spline's domain: continuous indices 1 to size - 2.
  for (double fi = 1.1; fi < 4.0; fi += 0.7)
    for (double fj = 1.05; fj < 3.0; fj += 0.45)
      for (double fk = 1.3; fk < 5.0; fk += 0.9) {
        // Offsets along the grid axes in physical units, equal to the continuous index times the
        // spacing, then carried to LPS through the origin and direction.
        const double idx[3] = {fi * g.adSpacing[0], fj * g.adSpacing[1], fk * g.adSpacing[2]};
        double lps[3];
        for (int r = 0; r < 3; ++r)
          lps[r] = g.adOrigin[r] + g.adDirection[3 * r] * idx[0] + g.adDirection[3 * r + 1] * idx[1] +
                   g.adDirection[3 * r + 2] * idx[2];
        double itk[3];
        ItkTransformLps(g, lps, itk);
        // Going from LPS to RAS negates the first two coordinates and keeps the third, so the
        // FFD's result is compared against ITK's x and y negated the same way.
        const float ras[4] = {static_cast<float>(-lps[0]), static_cast<float>(-lps[1]),
                              static_cast<float>(lps[2]), 0.0f};
        float ours[4];
        ffd.TransformWorldToWorld(ras, ours);
        EXPECT_NEAR(ours[0], -itk[0], 2e-4) << fi << " " << fj << " " << fk;
        EXPECT_NEAR(ours[1], -itk[1], 2e-4);
        EXPECT_NEAR(ours[2], itk[2], 2e-4);
        // Not a trivial agreement: the displacement is sizeable.
        if (std::fabs(itk[0] - lps[0]) + std::fabs(itk[1] - lps[1]) > 0.1) ++checked;
      }
  EXPECT_GT(checked, 20);
}

TEST(ItkBSpline, GridsThatDoNotMapAreRefusedWithTheReason) {
  struct Case {
    const char *name;
    void (*spoil)(nuqItkBSplineGrid &);
    const char *reason;
  };
  // Each case spoils one field of the valid oblique grid and names a fragment the reason must
  // contain; a spacing of 1e-60 is refused as not positive, just as -1 is.
  const Case cases[] = {
      {"2-D", [](nuqItkBSplineGrid &g) { g.iDimension = 2; }, "2-D B-spline"},
      {"zero size", [](nuqItkBSplineGrid &g) { g.aiSize[1] = 0; }, "grid size of 0"},
      {"negative spacing", [](nuqItkBSplineGrid &g) { g.adSpacing[2] = -1; }, "spacing that is not positive"},
      {"tiny spacing", [](nuqItkBSplineGrid &g) { g.adSpacing[0] = 1e-60; }, "spacing that is not positive"},
      {"singular direction",
       [](nuqItkBSplineGrid &g) {
         // Copying the first row of the direction into the second gives two equal rows, so the
         // matrix has no inverse.
         for (int c = 0; c < 3; ++c) g.adDirection[3 + c] = g.adDirection[c];
       },
       "singular"},
      {"NaN origin", [](nuqItkBSplineGrid &g) { g.adOrigin[0] = std::nan(""); }, "non-finite"},
      {"infinite coefficient",
       [](nuqItkBSplineGrid &g) { g.adCoefficients[17] = std::numeric_limits<double>::infinity(); },
       "non-finite B-spline coefficient"},
      {"short coefficients", [](nuqItkBSplineGrid &g) { g.adCoefficients.pop_back(); },
       "629 B-spline coefficients for 210 nodes"},
  };
  for (const Case &c : cases) {
    nuqItkBSplineGrid g = ObliqueGrid();
    c.spoil(g);
    nuqTransformFFD ffd;
    std::string why;
    EXPECT_FALSE(MakeFfdFromItkBSpline(g, ffd, why)) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    // A refused grid leaves the FFD with no control-point offsets.
    EXPECT_EQ(ffd.GetControlPointOffsets(), nullptr) << c.name;
  }
}

}  // namespace
