// Gaussian smoothing (kernel width, weights, borders, separability, in
// place, output grid) and the distance map against a brute-force distance
// on random anisotropic label volumes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/nuqConsole.h"
#include "image/nuqImageData.h"
#include "image/nuqImageInfo.h"
#include "image/nuqImageProcess.h"

namespace {

// ASSERT_TRUE inside a void helper returns only from this helper, so the calling test goes on
// after a failure, which is still recorded. When no placement is given, a default-constructed
// nuqImageInfo is used.
template <class T>
void MakeVolume(nuqImageDataT<T> &v, int dimension, const int *size, const float *spacing,
                const nuqImageInfo *placement = nullptr) {
  nuqImageInfo fresh;
  ASSERT_TRUE(v.NewImage(dimension, size, spacing, placement ? placement : &fresh));
}

// Spacing of 1 on all four axes, shared by the tests that do not care about spacing.
const float kUnit[4] = {1, 1, 1, 1};

// Normalised Gaussian weights for offsets -c..c.
std::vector<double> ExpectedKernel(double sigma, int c) {
  // Worked example for sigma 1 and c 2: the raw weights are 0.1353, 0.6065, 1, 0.6065 and 0.1353.
  // They sum to 2.4837, so the normalised centre weight is 0.4026.
  std::vector<double> w;
  double sum = 0;
  for (int k = -c; k <= c; ++k) {
    w.push_back(std::exp(-0.5 * k * k / (sigma * sigma)));
    sum += w.back();
  }
  // Dividing by the sum makes the weights add up to 1, so a smoothed impulse keeps its total.
  for (double &x : w) x /= sum;
  return w;
}

// Saves g_nVerbose when constructed and puts it back on destruction. The level is therefore
// restored even when an ASSERT leaves the test early.
struct VerbosityGuard {
  int saved = g_nVerbose;
  ~VerbosityGuard() { g_nVerbose = saved; }
};

// With a radius factor of 2, the half-width along x is floor(2 * 1) = 2, giving a 5-tap kernel
// that spreads the impulse at x = 5 over x = 3..7. Along y, floor(2 * 0.4) = 0, so that axis gets
// a single tap.
TEST(Gaussian, ImpulseGivesFiveTapKernelAndNarrowSigmaSkipsTheAxis) {
  const int size[4] = {11, 3, 1, 1};
  nuqImageDataT<float> v, out;
  MakeVolume(v, 2, size, kUnit);
  v.SetPixelByGreyscale(5, 1, 0, 0, 1.0f);
  nuqImageProcessGaussianT<float, float> gauss;
  gauss.SetSigma(0, 1.0f);
  gauss.SetSigma(1, 0.4f);  // C = floor(0.8) = 0: y left alone
  gauss.SetKernelRadiusFactor(2.0f);
  gauss.SetImages(&v, &out);
  VerbosityGuard guard;
  // Verbosity 2 makes Run print one debug line per axis with its kernel size, and the captured
  // stdout checks both lines.
  g_nVerbose = 2;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(gauss.Run());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "debug: dimension 0 kernal size 5\ndebug: dimension 1 kernal size 1\n");
  // Out was never allocated, so Run must have created it on the input's grid.
  ASSERT_TRUE(out.IsSameGrid(&v));
  const std::vector<double> w = ExpectedKernel(1.0, 2);
  double sum = 0;
  for (int x = 0; x < 11; ++x) {
    const float got = out.GetPixelGreyscale(x, 1, 0, 0);
    // Kernel index x - 3 maps x = 3..7 onto w[0..4]; every other voxel must stay 0.
    const double expected = (x >= 3 && x <= 7) ? w[x - 3] : 0.0;
    EXPECT_NEAR(got, expected, 1e-6) << x;
    sum += got;
    EXPECT_FLOAT_EQ(out.GetPixelGreyscale(x, 0, 0, 0), 0.0f);  // nothing spread along y
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  // The result must be symmetric about the impulse: x = 3 and 7 match, and so do x = 4 and 6.
  EXPECT_FLOAT_EQ(out.GetPixelGreyscale(3, 1, 0, 0), out.GetPixelGreyscale(7, 1, 0, 0));
  EXPECT_FLOAT_EQ(out.GetPixelGreyscale(4, 1, 0, 0), out.GetPixelGreyscale(6, 1, 0, 0));
}

TEST(Gaussian, SeparableImpulseKeepsItsSumAndConstantsStayConstant) {
  // The impulse at (4,4,3) has room for half-widths 2, 1 and 2: it is 4 from the x edges of 0..8,
  // 3 to 4 from the y edges of 0..7, and 3 from the z edges of 0..6. No weight falls off the grid,
  // so the total of 50 must survive.
  const int size[4] = {9, 8, 7, 1};
  nuqImageDataT<float> v, out;
  MakeVolume(v, 3, size, kUnit);
  v.SetPixelByGreyscale(4, 4, 3, 0, 50.0f);
  nuqImageProcessGaussianT<float, float> gauss;
  const float sigma[4] = {1.0f, 0.6f, 1.2f, 5.0f};  // C = 2, 1, 2; t is not an axis here
  gauss.SetSigma(sigma);
  gauss.SetImages(&v, &out);
  ASSERT_TRUE(gauss.Run());
  const std::vector<double> kx = ExpectedKernel(1.0, 2), ky = ExpectedKernel(0.6, 1),
                            kz = ExpectedKernel(1.2, 2);
  double sum = 0;
  for (int z = 0; z < 7; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 9; ++x) {
        const int dx = x - 4, dy = y - 4, dz = z - 3;
        // A separable filter gives the product of the three 1-D kernels inside the box, and 0
        // outside it.
        const double e = (std::abs(dx) <= 2 && std::abs(dy) <= 1 && std::abs(dz) <= 2)
                             ? 50.0 * kx[dx + 2] * ky[dy + 1] * kz[dz + 2]
                             : 0.0;
        EXPECT_NEAR(out.GetPixelGreyscale(x, y, z, 0), e, 1e-5);
        sum += out.GetPixelGreyscale(x, y, z, 0);
      }
  EXPECT_NEAR(sum, 50.0, 1e-4);

  // A constant field must stay constant everywhere, border voxels included. The border handling
  // therefore cannot lose or add weight.
  for (int i = 0; i < v.GetNumberOfPixels(); ++i) v.SetPixelGreyscaleByIndex(i, 3.25f);
  ASSERT_TRUE(gauss.Run());
  for (int i = 0; i < out.GetNumberOfPixels(); ++i)
    ASSERT_NEAR(out.GetPixelGreyscaleByIndex(i), 3.25f, 1e-5) << i;
}

TEST(Gaussian, InPlaceEqualsSeparateOutputAndOutputTakesTheInputGrid) {
  // A rotated and shifted placement lets the check at 185 catch an output that dropped the
  // quaternion.
  nuqImageInfo placement;
  placement.m_fQuaternB = 0.2f;
  placement.m_fQuaternOffset[0] = -4.0f;
  placement.UpdateOrientation(-2);
  const int size[4] = {6, 5, 4, 1};
  const float spacing[4] = {2, 1, 0.5f, 1};
  nuqImageDataT<float> v;
  MakeVolume(v, 3, size, spacing, &placement);
  // A fixed seed makes the integer values in -50..49 repeat from run to run.
  std::srand(3);
  for (int i = 0; i < v.GetNumberOfPixels(); ++i)
    v.SetPixelGreyscaleByIndex(i, float(std::rand() % 100) - 50.0f);
  nuqImageDataT<float> original, out;
  // The untouched copy is kept so the test can later count how many voxels the in-place run
  // changed.
  v.Clone(&original);
  const int small[4] = {2, 2, 2, 1};
  // Out starts as a 2x2x2 unit grid, and Run must replace it with the input's grid and placement.
  MakeVolume(out, 3, small, kUnit);
  nuqImageProcessGaussianT<float, float> gauss;
  const float sigma[4] = {1.0f, 1.5f, 2.0f, 0.0f};
  gauss.SetSigma(sigma);
  gauss.SetImages(&v, &out);
  ASSERT_TRUE(gauss.Run());
  ASSERT_TRUE(out.IsSameGrid(&v));
  EXPECT_TRUE(out.GetInfo()->IsSameQuaternion(v.GetInfo()));
  // With input and output the same object, every voxel must still equal the separate-output
  // result. Smoothing along one axis must therefore not read neighbours it has already
  // overwritten.
  gauss.SetImages(&v, &v);
  ASSERT_TRUE(gauss.Run());
  int changed = 0;
  for (int i = 0; i < v.GetNumberOfPixels(); ++i) {
    EXPECT_FLOAT_EQ(v.GetPixelGreyscaleByIndex(i), out.GetPixelGreyscaleByIndex(i)) << i;
    changed += v.GetPixelGreyscaleByIndex(i) != original.GetPixelGreyscaleByIndex(i);
  }
  // Smoothing changed the voxels, so the comparison above is not vacuous.
  EXPECT_GT(changed, v.GetNumberOfPixels() / 2);
}

TEST(Gaussian, RefusalsAndIntegerOutputs) {
  // Run without any images set must fail.
  nuqImageProcessGaussianT<float, float> gauss;
  EXPECT_FALSE(gauss.Run());
  nuqImageDataT<float> v, empty;
  const int size[4] = {5, 1, 1, 1};
  MakeVolume(v, 2, size, kUnit);
  // A null output, and after it an input without voxels, must each be refused.
  gauss.SetImages(&v, nullptr);
  EXPECT_FALSE(gauss.Run());
  gauss.SetImages(&empty, &v);
  EXPECT_FALSE(gauss.Run());
  // A sigma of 1e30 asks for a kernel far wider than any volume. Run must fail and write a line
  // containing "error: " to stderr.
  gauss.SetSigma(0, 1e30f);
  gauss.SetImages(&v, &v);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(gauss.Run());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);

  // A short volume: results are rounded half away from zero.
  nuqImageDataT<short> s;
  MakeVolume(s, 2, size, kUnit);
  const short row[5] = {-10, -10, 0, 10, 10};
  for (int x = 0; x < 5; ++x) s.SetPixelGreyscaleByIndex(x, row[x]);
  nuqImageProcessGaussianT<short, float> gs;
  gs.SetSigma(0, 0.5f);  // C = 1
  gs.SetImages(&s, &s);
  ASSERT_TRUE(gs.Run());
  // For sigma 0.5 the neighbour weight before normalising is exp(-0.5 / 0.25) = exp(-2) = 0.1353
  // and the centre weight is 1. Normalised, w1 = 0.1353 / 1.2707 = 0.1065.
  const double w1 = std::exp(-2.0) / (1 + 2 * std::exp(-2.0));  // weight of each neighbour
  // At x = 1: -10 * w1 - 10 * (1 - 2 * w1) + 0 = -10 + 10 * w1 = -8.935, which lround makes -9. By
  // symmetry x = 3 gives 9, and at x = 2 the two neighbours cancel to 0. The end voxels are
  // expected to stay at -10 and 10.
  const short expected[5] = {-10, short(std::lround(-10 + 10 * w1)), 0,
                             short(std::lround(10 - 10 * w1)), 10};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(s.GetPixelGreyscaleByIndex(x), expected[x]) << x;
}

// Squared distance in mm from every voxel to the nearest voxel outside the
// selected set, by trying every pair; +inf when there is none.
std::vector<double> BruteForce(const std::vector<int> &labels, const int *n, const float *s,
                               int lower, int upper, bool inside) {
  // Only the first three sizes are used, so this helper covers one frame.
  const int count = n[0] * n[1] * n[2];
  // Voxels with no unselected voxel anywhere keep +inf. The test never compares such a case to
  // this result.
  std::vector<double> d(count, std::numeric_limits<double>::infinity());
  // A voxel is selected when its in-range test equals the inside flag. With inside false, the
  // selected voxels are those outside [lower, upper].
  auto selected = [&](int i) { return (labels[i] >= lower && labels[i] <= upper) == inside; };
  for (int i = 0; i < count; ++i) {
    if (!selected(i)) {
      // Unselected voxels are at distance 0 from themselves.
      d[i] = 0;
      continue;
    }
    // Linear index to grid position, with x fastest, then y, then z.
    const int xi = i % n[0], yi = (i / n[0]) % n[1], zi = i / (n[0] * n[1]);
    for (int j = 0; j < count; ++j) {
      if (selected(j)) continue;
      // Offsets in voxels are scaled by each axis's spacing in mm before squaring. The result is
      // exact but costs count squared steps, so the cases keep their grids small.
      const double dx = (xi - j % n[0]) * double(s[0]), dy = (yi - (j / n[0]) % n[1]) * double(s[1]),
                   dz = (zi - j / (n[0] * n[1])) * double(s[2]);
      d[i] = std::min(d[i], dx * dx + dy * dy + dz * dz);
    }
  }
  return d;
}

TEST(DistanceMap, MatchesBruteForceOnRandomAnisotropicLabels) {
  struct Case {
    const char *name;
    int dimension;
    int size[4];
    float spacing[4];
    int lower, upper;
    bool inside;
    // The chance, in percent, that a voxel is drawn as selected for the case's inside flag.
    int percentSelected;
  };
  const Case cases[] = {
      {"3-D sparse region, outside", 3, {9, 7, 6, 1}, {2, 1, 0.5f, 1}, 1, 32000, false, 97},
      {"3-D half labels, outside", 3, {8, 9, 5, 1}, {2, 1, 0.5f, 1}, 1, 32000, false, 50},
      {"3-D label range, inside", 3, {7, 6, 8, 1}, {0.5f, 2, 1, 1}, 2, 3, true, 60},
      {"2-D sparse, outside", 2, {13, 11, 1, 1}, {2, 1, 1, 1}, 1, 32000, false, 95},
      {"2-D dense, inside", 2, {10, 12, 1, 1}, {1, 0.5f, 1, 1}, 1, 32000, true, 80},
      {"3-D single feature", 3, {6, 6, 6, 1}, {1.5f, 0.75f, 3, 1}, 1, 32000, false, 100},
  };
  // A fixed seed makes the random label volumes the same on every run.
  std::srand(11);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    nuqImageDataT<short> labels;
    MakeVolume(labels, c.dimension, c.size, c.spacing);
    const int count = labels.GetNumberOfPixels();
    std::vector<int> values(count);
    for (int i = 0; i < count; ++i) {
      // Selected voxels (for the case's inside flag) at about the given rate.
      const bool wantSelected = std::rand() % 100 < c.percentSelected;
      // The in-range label is lower plus a random value below min(range size, 3). For 1..32000
      // this gives 1, 2 or 3; for 2..3 it gives 2 or 3.
      const int inRange = c.lower + std::rand() % (c.upper - c.lower + 1 < 3 ? c.upper - c.lower + 1 : 3);
      // The out-of-range label is lower - 1 or upper + 1. For lower 1 that means 0 or 32001.
      const int outOfRange = (std::rand() % 2) ? c.lower - 1 : c.upper + 1;
      values[i] = (wantSelected == c.inside) ? inRange : outOfRange;
      // For the 100 percent case every voxel is labelled lower (inside) or 0 (outside), and with
      // inside false every voxel is then selected.
      if (c.percentSelected == 100) values[i] = c.inside ? c.lower : 0;
    }
    // One voxel is then flipped to unselected, index count / 2 + 1 = 109 in the 6x6x6 grid,
    // leaving a single feature that every distance is measured to.
    if (c.percentSelected == 100) values[count / 2 + 1] = c.inside ? c.upper + 1 : c.lower;
    for (int i = 0; i < count; ++i) labels.SetPixelGreyscaleByIndex(i, short(values[i]));
    const std::vector<double> expected =
        BruteForce(values, c.size, c.spacing, c.lower, c.upper, c.inside);
    bool anyPositive = false;
    // The same map is checked both as squared distances and as their square roots against the one
    // brute-force result.
    for (bool squared : {true, false}) {
      nuqImageDataT<float> map;
      ASSERT_TRUE(ComputeDistanceMap(&labels, &map, c.lower, c.upper, c.inside, squared));
      ASSERT_TRUE(map.GetInfo()->IsSameGrid(labels.GetInfo()));
      for (int i = 0; i < count; ++i) {
        const double e = squared ? expected[i] : std::sqrt(expected[i]);
        // The tolerance grows with the distance: 1e-5 * (1 + e) allows for float rounding on large
        // values.
        ASSERT_NEAR(map.GetPixelGreyscaleByIndex(i), e, 1e-5 * (1 + e)) << "voxel " << i;
        // This guards against a case whose expected map is all zero, which would prove nothing.
        anyPositive = anyPositive || e > 0;
      }
    }
    EXPECT_TRUE(anyPositive);
  }
}

// The voxel at (2,2,2) holds 7, which lies in 1..32000. With inside false every other voxel is
// selected and measures its distance to this one voxel.
TEST(DistanceMap, OneLabelledVoxelWithSpacingTwoOneOne) {
  const int size[4] = {5, 5, 5, 1};
  const float spacing[4] = {2, 1, 1, 1};
  nuqImageDataT<short> labels;
  MakeVolume(labels, 3, size, spacing);
  labels.SetPixelByGreyscale(2, 2, 2, 0, 7);
  nuqImageDataT<float> map;
  ASSERT_TRUE(ComputeDistanceMap(&labels, &map, 1, 32000, false, false));
  EXPECT_FLOAT_EQ(map.GetPixelGreyscale(2, 2, 2, 0), 0.0f);
  // One step along x is 2 mm, because the x spacing is 2.
  EXPECT_FLOAT_EQ(map.GetPixelGreyscale(1, 2, 2, 0), 2.0f);
  EXPECT_FLOAT_EQ(map.GetPixelGreyscale(3, 2, 2, 0), 2.0f);
  EXPECT_FLOAT_EQ(map.GetPixelGreyscale(2, 1, 2, 0), 1.0f);
  EXPECT_FLOAT_EQ(map.GetPixelGreyscale(2, 3, 2, 0), 1.0f);
  // From (0,0,0) the offsets are 2 voxels on each axis: 4 mm, 2 mm and 2 mm, so the distance is
  // sqrt(16 + 4 + 4) = sqrt(24).
  EXPECT_FLOAT_EQ(map.GetPixelGreyscale(0, 0, 0, 0), std::sqrt(16.0f + 4 + 4));
}

TEST(DistanceMap, NothingOutsideTheSelectedSetGivesTheLargestDistance) {
  const int size[4] = {4, 3, 2, 1};
  nuqImageDataT<short> labels;
  MakeVolume(labels, 3, size, kUnit);
  nuqImageDataT<float> map;
  // No voxel is labelled: every voxel is far from the (empty) region.
  ASSERT_TRUE(ComputeDistanceMap(&labels, &map, 1, 32000, false, true));
  // With every voxel selected and none outside the set, the squared map holds the fixed value
  // 2147483647 everywhere.
  for (int i = 0; i < map.GetNumberOfPixels(); ++i)
    EXPECT_FLOAT_EQ(map.GetPixelGreyscaleByIndex(i), 2147483647.0f);
  ASSERT_TRUE(ComputeDistanceMap(&labels, &map, 1, 32000, false, false));
  // The rooted map holds the square root of that same value.
  for (int i = 0; i < map.GetNumberOfPixels(); ++i)
    EXPECT_FLOAT_EQ(map.GetPixelGreyscaleByIndex(i), std::sqrt(2147483647.0f));
  // Every voxel in range and inside true: the same.
  ASSERT_TRUE(ComputeDistanceMap(&labels, &map, -5, 5, true, true));
  EXPECT_FLOAT_EQ(map.GetPixelGreyscaleByIndex(0), 2147483647.0f);
  // Inside true with nothing in range: all zero.
  ASSERT_TRUE(ComputeDistanceMap(&labels, &map, 1, 5, true, true));
  // With inside true and no label in 1..5, nothing is selected and every distance is 0.
  EXPECT_FLOAT_EQ(map.GetMaxGreyscale(), 0.0f);
}

TEST(DistanceMap, OutputTakesThePlacementAndFramesAreSeparate) {
  nuqImageInfo placement;
  placement.m_fQuaternC = 0.3f;
  placement.m_fQuaternD = -0.1f;
  placement.m_fQuaternOffset[1] = 9.0f;
  placement.UpdateOrientation(-2);
  // Two time frames. Each frame must get its own map, with no distance taken across frames.
  const int size[4] = {5, 4, 3, 2};
  const float spacing[4] = {1.5f, 1, 2, 1};
  nuqImageDataT<short> labels;
  MakeVolume(labels, 4, size, spacing, &placement);
  labels.SetPixelByGreyscale(0, 0, 0, 0, 1);  // frame 0: corner voxel
  labels.SetPixelByGreyscale(4, 3, 2, 1, 1);  // frame 1: opposite corner
  nuqImageDataT<float> map;
  const int other[4] = {2, 2, 2, 1};
  MakeVolume(map, 3, other, kUnit);
  // The output starts on a 2x2x2 grid and must take the labels' grid and placement.
  ASSERT_TRUE(ComputeDistanceMap(&labels, &map, 1, 1, false, true));
  ASSERT_TRUE(map.GetInfo()->IsSameGrid(labels.GetInfo()));
  // The same index is passed through both volumes' grid-to-world mapping, and the world points
  // must agree.
  float a[4] = {1, 2, 1, 0}, b[4] = {1, 2, 1, 0};
  map.GridToWorld(a);
  labels.GridToWorld(b);
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(a[d], b[d], 1e-4) << d;
  // From (4,3,2) to the frame-0 feature at the origin: 4 * 1.5 = 6 mm, 3 * 1 = 3 mm and 2 * 2 = 4
  // mm, so 36 + 9 + 16 = 61. The frame-1 feature does not count here.
  EXPECT_FLOAT_EQ(map.GetPixelGreyscale(4, 3, 2, 0), 6 * 6 + 3 * 3 + 4 * 4);
  EXPECT_FLOAT_EQ(map.GetPixelGreyscale(4, 3, 2, 1), 0.0f);
  // In frame 1 the feature is at the opposite corner, so the origin voxel gets the same 61.
  EXPECT_FLOAT_EQ(map.GetPixelGreyscale(0, 0, 0, 1), 6 * 6 + 3 * 3 + 4 * 4);

  // nullptr gives no type to deduce, so the template argument is written out.
  EXPECT_FALSE(ComputeDistanceMap<short>(nullptr, &map, 1, 1, false, true));
  EXPECT_FALSE(ComputeDistanceMap(&labels, nullptr, 1, 1, false, true));
  // A float volume may be turned into its own map.
  nuqImageDataT<float> self;
  const int row[4] = {4, 1, 1, 1};
  MakeVolume(self, 2, row, kUnit);
  self.SetPixelGreyscaleByIndex(3, 1.0f);
  ASSERT_TRUE(ComputeDistanceMap(&self, &self, 1, 1, false, true));
  // In the row of 4 the labelled voxel is at x = 3, so x = 0 is 3 mm away and its squared distance
  // is 9.
  EXPECT_FLOAT_EQ(self.GetPixelGreyscaleByIndex(0), 9.0f);
  EXPECT_FLOAT_EQ(self.GetPixelGreyscaleByIndex(3), 0.0f);
}

}  // namespace
