// The fixed-point inverse, the consistency figures every inverse reports,
// and the counting inverse classes (which must compute exactly what their
// bases do).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/nuqConsole.h"
#include "field/nuqInverseConsistency.h"
#include "field/nuqInverseFixedPoint.h"
#include "field/nuqTransformFields.h"
#include "transform/nuqTransformAffine.h"

namespace {

struct QuietVerbosity {
  int saved = g_nVerbose;
  QuietVerbosity() { g_nVerbose = 0; }
  ~QuietVerbosity() { g_nVerbose = saved; }
};

// Axis-aligned grid of 1 mm, index 0 at world 0.
nuqImageInfo MakeGrid(int nx, int ny, int nz, int dim = 3) {
  nuqImageInfo info;
  nuqImageDataT<float> image;
  const int size[4] = {nx, ny, nz, 1};
  const float spacing[4] = {1, 1, 1, 1};
  nuqImageInfo orientation;
  EXPECT_TRUE(image.NewImage(dim, size, spacing, &orientation));
  return *image.GetInfo();
}

// A field transform on `grid` with voxel displacement f(x, y, z, c).
template <class F>
std::unique_ptr<nuqTransformFields> MakeField(nuqImageInfo &grid, F f) {
  auto field = std::make_unique<nuqTransformFields>();
  field->NewTransformFields(3, grid.m_iSize, grid.m_fSpacing, &grid);
  for (int c = 0; c < 3; ++c) {
    nuqImageDataT<float> &image = field->GetTransformFields()[c];
    for (int z = 0; z < grid.m_iSize[2]; ++z)
      for (int y = 0; y < grid.m_iSize[1]; ++y)
        for (int x = 0; x < grid.m_iSize[0]; ++x)
          image.SetPixelByGreyscale(x, y, z, 0, f(x, y, z, c));
  }
  return field;
}

// A smooth field of up to about 1.5 mm, far from folding.
float Smooth(int x, int y, int z, int c) {
  const float a = 0.35f * x, b = 0.3f * y, e = 0.4f * z;
  return c == 0 ? 1.5f * std::sin(a + b) : c == 1 ? 1.2f * std::cos(b - e) : 0.8f * std::sin(a + e);
}

TEST(InverseFixedPoint, SmoothFieldConvergesEverywhereInside) {
  QuietVerbosity quiet;
  nuqImageInfo grid = MakeGrid(14, 12, 10);
  auto forward = MakeField(grid, Smooth);
  nuqTransformFields inverse;
  nuqFixedPointResult result;
  ASSERT_TRUE(ComputeInverseByFixedPoint(forward.get(), &grid, 20, inverse, result));
  EXPECT_EQ(result.voxels, 14 * 12 * 10);
  EXPECT_EQ(inverse.GetDimension(), 3);
  nuqInverseConsistency figures;
  ASSERT_TRUE(MeasureInverseConsistency(forward.get(), inverse, figures));
  EXPECT_EQ(figures.voxels, result.voxels);
  // The clamped border of the field lets even border voxels converge.
  EXPECT_EQ(result.unconverged, 0);
  EXPECT_LT(figures.max, kFixedPointTolerance);
  EXPECT_LE(figures.p99, figures.max);
  EXPECT_GT(std::fabs(inverse.GetTransformFields()[0].GetPixelGreyscale(3, 2, 1)), 0.1f);
}

TEST(InverseFixedPoint, ZeroStepsKeepTheStartAndTooManyOrTooFewAxesAreRefused) {
  QuietVerbosity quiet;
  nuqImageInfo grid = MakeGrid(6, 5, 4);
  auto forward = MakeField(grid, Smooth);
  nuqTransformFields inverse;
  nuqFixedPointResult result;
  ASSERT_TRUE(ComputeInverseByFixedPoint(forward.get(), &grid, 0, inverse, result));
  for (int c = 0; c < 3; ++c)
    for (int z = 0; z < 4; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
          ASSERT_NEAR(inverse.GetTransformFields()[c].GetPixelGreyscale(x, y, z),
                      -Smooth(x, y, z, c), 1e-5);
  EXPECT_GT(result.unconverged, 0);

  EXPECT_FALSE(ComputeInverseByFixedPoint(forward.get(), &grid, -1, inverse, result));
  EXPECT_FALSE(ComputeInverseByFixedPoint(forward.get(), &grid, kMaxFixedPointIterations + 1,
                                          inverse, result));
  nuqImageInfo flat = MakeGrid(6, 5, 1, 2);
  EXPECT_FALSE(ComputeInverseByFixedPoint(forward.get(), &flat, 20, inverse, result));
}

TEST(InverseFixedPoint, NonFiniteTransformKeepsAFiniteFieldAndIsCounted) {
  QuietVerbosity quiet;
  nuqImageInfo grid = MakeGrid(5, 4, 3);
  const float nan = std::nanf("");
  auto forward = MakeField(grid, [&](int x, int, int, int) { return x == 2 ? nan : 0.5f; });
  nuqTransformFields inverse;
  nuqFixedPointResult result;
  ASSERT_TRUE(ComputeInverseByFixedPoint(forward.get(), &grid, 20, inverse, result));
  EXPECT_GT(result.unconverged, 0);
  for (int c = 0; c < 3; ++c) {
    const nuqImageDataT<float> &image = inverse.GetTransformFields()[c];
    for (int i = 0; i < image.GetNumberOfPixels(); ++i)
      ASSERT_TRUE(std::isfinite(image.GetImageData()[i])) << c << " " << i;
  }
  nuqInverseConsistency figures;
  ASSERT_TRUE(MeasureInverseConsistency(forward.get(), inverse, figures));
  EXPECT_TRUE(std::isinf(figures.max));
}

// Errors 0, 1, ..., n - 1 mm (a zero inverse of a field shifting voxel i by
// i mm along x): mean (n - 1) / 2, p99 the value at ceil(0.99 n) - 1.
TEST(InverseConsistencyFigures, MeanPercentileAndMaximum) {
  struct Case {
    int nx, ny, nz;
    float p99;
  } cases[] = {{10, 10, 10, 989}, {7, 3, 5, 103}, {1, 1, 1, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.nx * k.ny * k.nz);
    nuqImageInfo grid = MakeGrid(k.nx, k.ny, k.nz);
    auto forward = MakeField(grid, [&](int x, int y, int z, int c) {
      return c == 0 ? float(x + k.nx * (y + k.ny * z)) : 0.0f;
    });
    auto zero = MakeField(grid, [](int, int, int, int) { return 0.0f; });
    const long long n = (long long)k.nx * k.ny * k.nz;
    nuqInverseConsistency stored, mapped;
    ASSERT_TRUE(MeasureInverseConsistency(forward.get(), *zero, stored));
    // The same through the inverse's own point mapping.
    ASSERT_TRUE(MeasureInverseConsistency(forward.get(), zero.get(), &grid, mapped));
    for (const nuqInverseConsistency *f : {&stored, &mapped}) {
      EXPECT_EQ(f->voxels, n);
      EXPECT_DOUBLE_EQ(f->mean, double(n - 1) / 2);
      EXPECT_EQ(f->p99, k.p99);
      EXPECT_EQ(f->max, float(n - 1));
    }
  }
}

// The scattered-data inverse with its count is the base bit for bit.
void ExpectSameFieldAndCount(nuqTransformBase *forward, nuqImageInfo &grid, long long count) {
  nuqCountedIterateInverseSDI counted;
  nuqTransformIterateInverseSDI base;
  for (nuqTransformIterateInverse *inverse : {static_cast<nuqTransformIterateInverse *>(&counted),
                                              static_cast<nuqTransformIterateInverse *>(&base)}) {
    inverse->SetTransform(forward);
    inverse->SetFieldGrid(3, grid.m_iSize, grid.m_fSpacing, &grid);
    ASSERT_TRUE(inverse->ComputeInverseByDistanceInterpolate());
  }
  for (int c = 0; c < 3; ++c) {
    const nuqImageDataT<float> &a = counted.GetTransformFields()[c];
    const nuqImageDataT<float> &b = base.GetTransformFields()[c];
    ASSERT_EQ(a.GetNumberOfPixels(), b.GetNumberOfPixels());
    EXPECT_EQ(std::memcmp(a.GetImageData(), b.GetImageData(),
                          sizeof(float) * size_t(a.GetNumberOfPixels())),
              0)
        << c;
  }
  EXPECT_EQ(counted.GetVoxelsWithoutEstimate(), count);
}

// The iterative inverse counts its voxels without an estimate whichever way
// it keeps its role samples (as codes or as positions).
class PositionKeepingInverse : public nuqTransformIterateInverse {
 public:
  void KeepPositions() { m_bSampleCodes = false; }
};

void ExpectIterativeCount(nuqTransformBase *forward, nuqImageInfo &grid, long long count) {
  nuqTransformIterateInverse codes;
  PositionKeepingInverse positions;
  positions.KeepPositions();
  for (nuqTransformIterateInverse *inverse : {static_cast<nuqTransformIterateInverse *>(&codes),
                                              static_cast<nuqTransformIterateInverse *>(&positions)}) {
    inverse->SetTransform(forward);
    inverse->SetFieldGrid(3, grid.m_iSize, grid.m_fSpacing, &grid);
    ASSERT_TRUE(inverse->ComputeInverseByDistanceInterpolate());
    EXPECT_EQ(inverse->GetVoxelsWithoutEstimate(), count);
  }
}

TEST(CountedInverse, SameFieldAsTheBaseAndTheVoxelsLeftWithoutAnEstimate) {
  QuietVerbosity quiet;
  nuqImageInfo grid = MakeGrid(9, 8, 7);
  auto smooth = MakeField(grid, Smooth);
  // Everything mapped 1000 mm away: no voxel gets a sample.
  nuqTransformAffine away;
  away.SetDimension(3);
  const float shift[3] = {1000, 0, 0};
  ASSERT_TRUE(away.SetTranslation(shift));
  ExpectIterativeCount(smooth.get(), grid, 0);
  ExpectSameFieldAndCount(smooth.get(), grid, 0);
  ExpectIterativeCount(&away, grid, 9 * 8 * 7);
  ExpectSameFieldAndCount(&away, grid, 9 * 8 * 7);
}

// A shift by 5 voxels along x seen through a region of source cells
// x = 0..1: the scattered-data method reaches voxels x = 5..6 directly and
// fills those within 8 voxels of them; the others keep 0 and are counted.
TEST(CountedInverse, ScatteredDataCountsOnlyVoxelsBeyondTheSearch) {
  QuietVerbosity quiet;
  nuqImageInfo grid = MakeGrid(30, 4, 4);
  nuqTransformAffine shift;
  shift.SetDimension(3);
  const float t[3] = {5, 0, 0};
  ASSERT_TRUE(shift.SetTranslation(t));
  nuqCountedIterateInverseSDI counted;
  counted.SetTransform(&shift);
  counted.SetFieldGrid(3, grid.m_iSize, grid.m_fSpacing, &grid);
  const int from[4] = {0, 0, 0, 0}, to[4] = {1, 3, 3, 0};
  counted.SetROI(3, from, to);
  ASSERT_TRUE(counted.ComputeInverseByDistanceInterpolate());
  const nuqImageDataT<float> &x = counted.GetTransformFields()[0];
  long long zeros = 0;
  for (int i = 0; i < x.GetNumberOfPixels(); ++i) zeros += x.GetImageData()[i] == 0.0f;
  EXPECT_GT(counted.GetVoxelsWithoutEstimate(), 0);
  EXPECT_EQ(counted.GetVoxelsWithoutEstimate(), zeros);
}

}  // namespace
