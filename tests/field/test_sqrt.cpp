// Square root of a transform: the square-root metric and its analytic
// gradient, the gradient optimiser's rules and line search, the multi-level
// square root, powers, exponential and logarithm, and the quality of the
// root of a smooth free-form deformation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/nuqConsole.h"
#include "image/nuqImageData.h"
#include "image/nuqImageInfo.h"
#include "field/nuqMetricSquareRootTransform.h"
#include "field/nuqOptimizerGradient.h"
#include "transform/nuqTransformFFD.h"
#include "field/nuqTransformFieldLogEuclidean.h"
#include "field/nuqTransformFields.h"
#include "field/nuqTransformIterateInverse.h"
#include "transform/nuqTransformAffine.h"

namespace {

struct Verbosity {
  int saved = g_nVerbose;
  explicit Verbosity(int level) { g_nVerbose = level; }
  ~Verbosity() { g_nVerbose = saved; }
};

// p -> p + t (first three coordinates).
class Translation : public nuqGradientBase {
 public:
  Translation(float x, float y, float z) : m_t{x, y, z} { m_iDimension = 3; }
  void TransformWorldToWorld(const float *in, float *out) const override {
    for (int c = 0; c < 3; ++c) out[c] = in[c] + m_t[c];
  }
  bool SetIdentity() override { return true; }
  int GetNumberOfParameters() const override { return 0; }
  float GetParameterValue(int) const override { return 0; }
  bool SetParameterValue(int, float) override { return false; }

 private:
  float m_t[3];
};

// A short volume (values unused) with index 0 at world `origin`.
void MakeGrid(nuqImageDataT<short> &image, const int *size3, float spacing,
              const float *origin = nullptr) {
  nuqImageInfo placement;
  placement.SetDimension(3);
  for (int d = 0; d < 3; ++d) placement.m_fQuaternOffset[d] = origin ? origin[d] : 0.0f;
  placement.UpdateOrientation(-2);
  const int size[4] = {size3[0], size3[1], size3[2], 1};
  const float spacings[4] = {spacing, spacing, spacing, 1};
  ASSERT_TRUE(image.NewImage(3, size, spacings, &placement));
}

// A field on image's grid whose displacement at world p is f(p).
template <class F>
void FillField(nuqTransformFields &field, nuqImageDataT<short> &image, F f) {
  nuqImageInfo grid;
  image.GetInfo()->Clone(&grid);
  field.NewTransformFields(3, grid.m_iSize, grid.m_fSpacing, &grid);
  const int *n = grid.m_iSize;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        float p[4] = {float(x), float(y), float(z), 0};
        grid.GridToWorld(p);
        float u[3];
        f(p, u);
        for (int c = 0; c < 3; ++c) field.GetTransformFields()[c].SetPixelByGreyscale(x, y, z, 0, u[c]);
      }
}

float MaxAbs(nuqTransformFields &field, int c, float offset = 0) {
  const nuqImageDataT<float> &v = field.GetTransformFields()[c];
  float m = 0;
  for (int i = 0; i < v.GetNumberOfPixels(); ++i) m = std::max(m, std::fabs(v.GetImageData()[i] - offset));
  return m;
}

const int kSmall[3] = {8, 7, 6};

// Keeps every value it gives (samples taken), in order.
class RecordingMetric : public nuqMetricSquareRootTransform {
 public:
  using nuqMetricSquareRootTransform::GetValue;
  int GetValue(double &value) override {
    const int count = nuqMetricSquareRootTransform::GetValue(value);
    if (count > 0) values.push_back(value);
    return count;
  }
  double Best() const { return *std::max_element(values.begin(), values.end()); }
  std::vector<double> values;
};

struct MetricFixture {
  nuqImageDataT<short> grid;
  nuqTransformFields root;
  RecordingMetric metric;
  explicit MetricFixture(float spacing = 2.0f) {
    MakeGrid(grid, kSmall, spacing);
    EXPECT_TRUE(metric.SetImages(&grid, &grid));
    metric.SetTransform(&root);
    metric.SetSamplingInterval(spacing, spacing, spacing, 0);
  }
};

TEST(SquareRootMetric, HalfOfATranslationFitsExactlyWithZeroGradient) {
  MetricFixture f;
  Translation t(3.0f, -2.0f, 1.5f);
  FillField(f.root, f.grid, [](const float *, float *u) { u[0] = 1.5f, u[1] = -1.0f, u[2] = 0.75f; });
  f.metric.SetTargetTransform(&t);
  double value = 1;
  EXPECT_EQ(f.metric.GetValue(value), 8 * 7 * 6);  // one sample per voxel
  EXPECT_EQ(value, 0.0);

  nuqTransformBase *container = nullptr;
  f.root.CloneTo(container);
  std::unique_ptr<nuqTransformBase> owned(container);
  container->SetAllParameters(7);  // must be overwritten everywhere
  int count = 0;
  ASSERT_TRUE(f.metric.ComputeDeltaCostFunction(container, value, count, nullptr));
  EXPECT_EQ(count, 8 * 7 * 6);
  EXPECT_EQ(container->GetMaxAbsParameter(), 0.0f);
}

// S(p) = (1 + a) p and T = identity: S(S(p)) - T(p) = ((1 + a)^2 - 1) p,
// D = a I, so the gradient is -2 (1 + a) ((1 + a)^2 - 1) p wherever S(p) stays
// inside the grid (linear fields are interpolated and differenced exactly).
TEST(SquareRootMetric, GradientOfAStretchAgainstTheIdentity) {
  MetricFixture f(1.0f);
  const float a = 0.1f;
  FillField(f.root, f.grid, [a](const float *p, float *u) {
    for (int c = 0; c < 3; ++c) u[c] = a * p[c];
  });
  Translation identity(0, 0, 0);
  f.metric.SetTargetTransform(&identity);
  nuqTransformFields gradient;
  nuqTransformBase *target = &gradient;
  f.root.CloneTo(target);
  double value = 0;
  int count = 0;
  ASSERT_TRUE(f.metric.ComputeDeltaCostFunction(&gradient, value, count, nullptr));
  const float k = -2.0f * (1 + a) * ((1 + a) * (1 + a) - 1);
  int checked = 0;
  for (int z = 1; z < 4; ++z)
    for (int y = 1; y < 4; ++y)
      for (int x = 1; x < 4; ++x) {
        const float p[3] = {float(x), float(y), float(z)};
        for (int c = 0; c < 3; ++c) {
          EXPECT_NEAR(gradient.GetTransformFields()[c].GetPixelGreyscale(x, y, z), k * p[c], 1e-4f);
          ++checked;
        }
      }
  EXPECT_EQ(checked, 81);
  // The value is minus the sum of squared residuals over all voxels.
  double expected = 0;
  for (int z = 0; z < kSmall[2]; ++z)
    for (int y = 0; y < kSmall[1]; ++y)
      for (int x = 0; x < kSmall[0]; ++x) {
        const float p[3] = {float(x), float(y), float(z)};
        for (int c = 0; c < 3; ++c) {
          // S(p) leaves the grid near the far corner: the border value is used.
          const float q = (1 + a) * p[c];
          const double r = q + a * std::min(q, float(kSmall[c] - 1)) - p[c];
          expected += r * r;
        }
      }
  EXPECT_NEAR(value, -expected, 1e-3 * expected);
}

TEST(SquareRootMetric, MissingPartsGiveNoSamplesAndNoGradient) {
  MetricFixture f;
  FillField(f.root, f.grid, [](const float *, float *u) { u[0] = u[1] = u[2] = 1; });
  double value = 5;
  EXPECT_EQ(f.metric.GetValue(value), 0);  // no target
  EXPECT_EQ(value, 0.0);
  nuqTransformFields gradient;
  nuqTransformBase *target = &gradient;
  f.root.CloneTo(target);
  EXPECT_TRUE(gradient.SetAllParameters(3));
  int count = 0;
  EXPECT_FALSE(f.metric.ComputeDeltaCostFunction(&gradient, value, count, nullptr));
  EXPECT_EQ(gradient.GetMaxAbsParameter(), 3.0f);  // untouched
}

// An inverse field refines off-grid points against its forward transform, so
// the metric must map T through TransformWorldToWorld rather than read its
// components (which give another value here: the check below shows it).
TEST(SquareRootMetric, ATargetThatRefinesItsPointsIsMappedThroughItsInterface) {
  MetricFixture f(1.0f);
  FillField(f.root, f.grid, [](const float *, float *u) { u[0] = u[1] = u[2] = 0; });
  nuqTransformAffine forward;
  forward.SetDimension(3);
  const float shift[3] = {0.8f, -0.4f, 0.3f};
  ASSERT_TRUE(forward.SetTranslation(shift));
  nuqTransformIterateInverse target;
  target.SetTransform(&forward);
  nuqImageInfo placement;
  const int size[4] = {7, 6, 5, 1};
  const float spacing[4] = {1.5f, 1.5f, 1.5f, 1};
  target.SetFieldGrid(3, size, spacing, &placement);
  nuqImageDataT<float> *components = target.GetTransformFields();
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < components[c].GetNumberOfPixels(); ++i)
      components[c].GetImageData()[i] = 0.5f * std::sin(0.9f * i + c);
  nuqTransformFields plain;
  nuqTransformBase *plainTarget = &plain;
  target.nuqTransformFields::CloneTo(plainTarget);

  // S is the identity, so the value is minus the sum of |p - T(p)|^2.
  auto SumOfSquares = [&](nuqTransformBase &t) {
    double sum = 0;
    for (int z = 0; z < kSmall[2]; ++z)
      for (int y = 0; y < kSmall[1]; ++y)
        for (int x = 0; x < kSmall[0]; ++x) {
          const float p[4] = {float(x), float(y), float(z), 0};
          float q[4] = {p[0], p[1], p[2], p[3]};
          t.TransformWorldToWorld(p, q);
          for (int c = 0; c < 3; ++c) sum += double(p[c] - q[c]) * double(p[c] - q[c]);
        }
    return sum;
  };
  const double expected = SumOfSquares(target);
  ASSERT_GT(std::fabs(SumOfSquares(plain) - expected), 1e-2 * expected);
  f.metric.SetTargetTransform(&target);
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored target points" : "target evaluated per value");
    if (stored) {
      ASSERT_TRUE(f.metric.PreComputeTargetPoints());
    }
    double value = 0;
    ASSERT_EQ(f.metric.GetValue(value), kSmall[0] * kSmall[1] * kSmall[2]);
    EXPECT_NEAR(value, -expected, 1e-5 * expected);
  }
}

TEST(SquareRootMetric, SamplingIntervalReplacesNonPositiveValuesByOneMillimetre) {
  MetricFixture f(2.0f);
  f.metric.SetSamplingInterval(0.0f, -2.0f, 3.0f, 0.0f);
  const float *mm = f.metric.GetSamplingInterval();
  const float *voxels = f.metric.GetSamplingIntervalVoxels();
  const float expectedMm[4] = {1, 1, 3, 1};
  const float expectedVoxels[3] = {0.5f, 0.5f, 1.5f};
  for (int d = 0; d < 4; ++d) EXPECT_EQ(mm[d], expectedMm[d]) << d;
  for (int d = 0; d < 3; ++d) EXPECT_EQ(voxels[d], expectedVoxels[d]) << d;
  // Steps of half a voxel in x and y, 1.5 voxels in z: 15 x 13 x 4 samples.
  Translation t(0, 0, 0);
  f.metric.SetTargetTransform(&t);
  FillField(f.root, f.grid, [](const float *, float *u) { u[0] = u[1] = u[2] = 0; });
  double value = 0;
  EXPECT_EQ(f.metric.GetValue(value), 15 * 13 * 4);
  EXPECT_EQ(f.metric.GetMetricText(),
            "#dimension#\n3\n#physical sampling interval#\n1.000000\n1.000000\n3.000000\n");
}

TEST(SquareRootMetric, SwappedRegionWarnsAndIsSorted) {
  MetricFixture f(1.0f);
  const float from[4] = {5, 1, 4, 0}, to[4] = {2, 3, 1, 0};
  testing::internal::CaptureStderr();
  f.metric.SetROI(from, to);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: roi test from should not greater than roi test to, hence swap to and from\n");
  float lo[4], hi[4];
  ASSERT_TRUE(f.metric.GetTestROI(lo, hi));
  const float expectedLo[3] = {2, 1, 1}, expectedHi[3] = {5, 3, 4};
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(lo[d], expectedLo[d]) << d;
    EXPECT_EQ(hi[d], expectedHi[d]) << d;
  }
  Translation t(0, 0, 0);
  f.metric.SetTargetTransform(&t);
  FillField(f.root, f.grid, [](const float *, float *u) { u[0] = u[1] = u[2] = 0; });
  double value = 0;
  EXPECT_EQ(f.metric.GetValue(value), 4 * 3 * 4);
}

TEST(SquareRootMetric, TextReadsBackAndRefusesBrokenText) {
  nuqMetricSquareRootTransform metric;
  std::istringstream good("#dimension#\n2\n#physical sampling interval#\n1.5\n-4\n");
  ASSERT_TRUE(metric.ReadFromStream(good));
  EXPECT_EQ(metric.GetMetricText(),
            "#dimension#\n2\n#physical sampling interval#\n1.500000\n1.000000\n");
  for (const char *text : {"#dimension#\n3\n#physical sampling interval#\n1\n2\n", "", "9\n1\n"}) {
    std::istringstream bad(text);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(metric.ReadFromStream(bad)) << text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read nuqMetricBase stream error!\n");
  }
  EXPECT_EQ(metric.GetMetricName(), "_SquareRootTRANSFORM_");
  EXPECT_TRUE(metric.IsMetricName("x_SquareRootTRANSFORM_y"));
  EXPECT_FALSE(metric.IsMetricName("_SquareRoot"));
}

TEST(GradientOptimizer, MaxStepsSignControlsTheNoImprovementRule) {
  struct Case {
    int keep;  // the rule's setting before SetMaxSteps
    int steps;
    int maxSteps, noImprovement;
  } cases[] = {{6, -5, 5, 0}, {0, 7, 7, 6}, {-1, -5, 5, -1}, {-1, 4, 4, -1}};
  for (const Case &c : cases) {
    nuqOptimizerGradientField optimizer;
    optimizer.SetMaxNoImprovementSteps(c.keep);
    optimizer.SetMaxSteps(c.steps);
    EXPECT_EQ(optimizer.GetMaxSteps(), c.maxSteps) << c.steps;
    EXPECT_EQ(optimizer.GetMaxNoImprovementSteps(), c.noImprovement) << c.steps;
  }
}

// S = 0 against a translation by (tx, 0, 0): the best root is tx / 2.
struct OptimizerFixture {
  MetricFixture f;
  Translation t;
  nuqOptimizerGradientField optimizer;
  explicit OptimizerFixture(float tx) : t(tx, 0, 0) {
    FillField(f.root, f.grid, [](const float *, float *u) { u[0] = u[1] = u[2] = 0; });
    f.metric.SetTargetTransform(&t);
    optimizer.SetTransform(&f.root);
    optimizer.SetMetric(&f.metric);
  }
  // Unit direction +x at every voxel.
  void Advance(float step, float expectedAdvance, float expectedX) {
    nuqTransformFields direction;
    nuqTransformBase *target = &direction;
    f.root.CloneTo(target);
    EXPECT_TRUE(direction.SetAllParameters(0));
    nuqImageDataT<float> &x = direction.GetTransformFields()[0];
    for (int i = 0; i < x.GetNumberOfPixels(); ++i) x.GetImageData()[i] = 1;
    optimizer.SetStepLength(step);
    EXPECT_EQ(optimizer.AdvanceAlongDirection(&direction), expectedAdvance);
    EXPECT_FLOAT_EQ(MaxAbs(f.root, 0), expectedX);
    EXPECT_FLOAT_EQ(MaxAbs(f.root, 0, expectedX), 0.0f);  // every voxel alike
  }
};

TEST(GradientOptimizer, LineSearchStepsBackHalfAUnitFromTheFirstStepThatDoesNotImprove) {
  Verbosity quiet(0);
  {
    // 10 mm overshoots the root at 0.1 mm at once.
    OptimizerFixture o(0.2f);
    o.optimizer.SetLineSearch(1);
    o.Advance(10.0f, 0.5f, 5.0f);
  }
  {
    // 0.25, 0.5, 0.75, 1 improve (1 is exact), 1.25 does not: back to 1.125.
    OptimizerFixture o(2.0f);
    o.optimizer.SetLineSearch(1);
    Verbosity loud(1);
    testing::internal::CaptureStdout();
    o.Advance(0.25f, 4.5f, 1.125f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "success: \t \t Advanced more 4 steps with value 0\n");
  }
  {
    // The line-search limit ends the search after its last improving step.
    OptimizerFixture o(2.0f);
    o.optimizer.SetLineSearch(1);
    o.optimizer.SetMaxLineSearchSteps(2);
    o.Advance(0.25f, 2.0f, 0.5f);
  }
  {
    // Without the line search one unit step is taken, whatever it does.
    OptimizerFixture o(0.2f);
    o.Advance(10.0f, 1.0f, 10.0f);
  }
}

TEST(GradientOptimizer, StepLengthKeepsItsRateAndJumpsToTheMinimum) {
  struct Case {
    float step, minimum, expected;
  } cases[] = {{0.3f, 0.1f, 0.3f}, {0.05f, 0.1f, 0.1f}, {0.3f, 0.5f, 0.5f}};
  Verbosity quiet(0);
  for (const Case &c : cases) {
    OptimizerFixture o(20.0f);  // the root at 10 mm is far beyond three steps
    o.optimizer.SetMaxSteps(3);
    o.optimizer.SetStepLength(c.step);
    o.optimizer.SetMinStepLength(c.minimum);
    o.optimizer.Run();
    EXPECT_EQ(o.optimizer.GetRegularRate(), 1.0f);
    EXPECT_EQ(o.optimizer.GetStepLength(), c.expected) << c.step << " " << c.minimum;
    EXPECT_EQ(o.optimizer.GetCurrentStep(), 3);
    EXPECT_FALSE(o.optimizer.IsStopped());  // ran out of steps
    // Three unit steps of +x, the third never evaluated: the run ends on the
    // best evaluated state, two steps.
    EXPECT_FLOAT_EQ(MaxAbs(o.f.root, 0), 2 * c.expected);
  }
}

TEST(GradientOptimizer, ExactFitStopsAtTheFirstStepWithTheZeroGradientMessage) {
  OptimizerFixture o(0.0f);  // S = 0 is the exact root of the identity
  o.optimizer.SetMaxSteps(100);
  Verbosity debug(2);  // the field optimiser keeps its messages from 2 up
  testing::internal::CaptureStdout();
  o.optimizer.Run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(o.optimizer.IsStopped());
  EXPECT_EQ(o.optimizer.GetCurrentStep(), 0);
  EXPECT_EQ(o.optimizer.GetValue(), 0.0);
  EXPECT_NE(out.find("\nsuccess: Optimisation Step:\t1\t of 100\n"), std::string::npos) << out;
  EXPECT_NE(out.find("success: \t curr searching length 1 \t similarity 0\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("debug: mag of pDeltaCostTransform 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nsuccess: Reach zero gradient for stop 0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Optimisation Step:\t2"), std::string::npos) << out;
}

TEST(GradientOptimizer, FieldRunIsQuietAtVerbosityOneAndRestoresItsLineSearch) {
  OptimizerFixture o(2.0f);
  o.optimizer.SetMaxSteps(2);
  o.optimizer.SetStepLength(0.25f);
  o.optimizer.SetLineSearch(1);
  o.optimizer.SetMaxLineSearchSteps(1);  // every search advances exactly 1
  Verbosity normal(1);
  testing::internal::CaptureStdout();
  o.optimizer.Run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(g_nVerbose, 1);
  EXPECT_EQ(o.optimizer.GetLineSearch(), 1);
  // The second step's unit move (no line search any more) is not evaluated:
  // the run ends on the first step's searched state.
  EXPECT_FLOAT_EQ(MaxAbs(o.f.root, 0), 0.25f);
}

// S = c in x against a translation by 2 mm: the value is -N (2c - 2)^2, best
// at c = 1. With unit steps of 0.9 the search accepts 0.9 (|2c - 2| = 0.2),
// rejects 1.8 (1.6) and stops half way back at 1.35 (0.7), never evaluated.
TEST(GradientOptimizer, RunEndsOnItsBestEvaluatedState) {
  struct Case {
    const char *name;
    float step;
    int maxSteps, maxSearch;
    int values;       // metric values of the run: the same with or without the rule
    float x, spread;  // where it ends, and how far voxels may stray from x
    bool restored;
  } cases[] = {
      // The step limit right after the halved move: 2 values at 0, then 0.9
      // and 1.8.
      {"step limit after a halved move", 0.9f, 1, 1000, 4, 0.9f, 0, true},
      // From 1.35 the search rejects 0.45 and stops half way back, near 0.9
      // (rounding apart): the run swings between the two, 3 values a step,
      // until step 11 finds no improvement for 6 steps. It stands on a state
      // near 0.9 that is slightly worse than the one of step 5.
      {"no improvement", 0.9f, 100, 1000, 4 + 9 * 3 + 1, 0.9f, 1e-5f, true},
      // 0.25 and 0.5 both improve; the search limit leaves it on 0.5, the
      // best evaluated state: nothing is put back.
      {"search limit on the best state", 0.25f, 1, 2, 4, 0.5f, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OptimizerFixture o(2.0f);
    o.optimizer.SetStepLength(c.step);
    o.optimizer.SetMaxSteps(c.maxSteps);
    o.optimizer.SetLineSearch(1);
    o.optimizer.SetMaxLineSearchSteps(c.maxSearch);
    Verbosity debug(2);
    testing::internal::CaptureStdout();
    o.optimizer.Run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(int(o.f.metric.values.size()), c.values);
    const double best = o.f.metric.Best();
    EXPECT_LE(MaxAbs(o.f.root, 0, c.x), c.spread);
    EXPECT_EQ(MaxAbs(o.f.root, 1), 0.0f);
    EXPECT_EQ(o.optimizer.GetValue(), best);
    double now = 0;
    ASSERT_GT(o.f.metric.GetValue(now), 0);
    EXPECT_EQ(now, best);
    const size_t back = out.find("\nsuccess: Back to the best evaluated state with similarity ");
    EXPECT_EQ(back != std::string::npos, c.restored) << out;
  }
}

TEST(GradientOptimizer, MetricFailureEndsTheRunWithItsMessage) {
  OptimizerFixture o(2.0f);
  o.f.metric.SetTargetTransform(nullptr);
  o.optimizer.SetMaxSteps(5);
  Verbosity quiet(0);
  testing::internal::CaptureStderr();
  o.optimizer.Run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: optimization failed due to metric get value and delta cost\n");
  EXPECT_EQ(MaxAbs(o.f.root, 0), 0.0f);
}

TEST(GradientOptimizer, TextReadsBackAndCloneCopiesTheSettings) {
  nuqOptimizerGradientField optimizer;
  optimizer.SetMaxSteps(12);
  optimizer.SetDirection(-1);
  optimizer.SetRegularRate(2);
  optimizer.SetMinStepLength(0.25f);
  optimizer.SetStepLength(1.5f);
  optimizer.SetRegriddingPortion(0.75f);
  const std::string text = optimizer.GetOptimizerText();
  EXPECT_EQ(text,
            "#max steps#\n12\n#current step#\n0\n#direction#\n-1.000000\n"
            "\n#regular rate#\n2.000000\n\n#regular min step length#\n0.250000\n"
            "\n#current step#\n1.500000\n\n#Regridding portion#\n0.750000\n");
  nuqOptimizerGradient read;
  std::istringstream in(text);
  ASSERT_TRUE(read.ReadFromStream(in));
  EXPECT_EQ(read.GetOptimizerText(), text);

  std::istringstream shortText("#max steps#\n12\n#current step#\n0\n#direction#\n1\n#rate#\n2\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read.ReadFromStream(shortText));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: read nuqOptimizerGradient stream error!\n");
  std::istringstream empty("");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read.ReadFromStream(empty));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "read nuqOptimizerBase stream error!\n");

  optimizer.SetLineSearch(1);
  optimizer.SetMaxLineSearchSteps(33);
  std::unique_ptr<nuqOptimizerBase> clone(optimizer.CloneTo(nullptr));
  auto *field = dynamic_cast<nuqOptimizerGradientField *>(clone.get());
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->GetOptimizerText(), text);
  EXPECT_EQ(field->GetLineSearch(), 1);
  EXPECT_EQ(field->GetMaxLineSearchSteps(), 33);
}

// The root's grid: 12 x 10 x 8 voxels of 2 mm away from the world origin.
struct RootFixture {
  nuqImageDataT<short> reference;
  nuqTransformFieldLogEuclidean root;
  RootFixture() {
    const int size[3] = {12, 10, 8};
    const float origin[3] = {-11, -9, -7};
    MakeGrid(reference, size, 2.0f, origin);
    EXPECT_TRUE(root.SetImages(&reference, &reference));
  }
  // Every voxel of component c equals value.
  void ExpectConstant(int c, float value, float tolerance) {
    ASSERT_FALSE(root.GetTransformFields()[c].IsEmpty());
    EXPECT_NEAR(MaxAbs(root, c, value), 0.0f, tolerance) << "component " << c;
  }
};

TEST(SquareRootField, RootsOfTranslationsAndOfTheIdentity) {
  Verbosity quiet(-1);
  struct Case {
    float t[3];
    int n;
  } cases[] = {{{0, 0, 0}, 1}, {{3, -2, 1.5f}, 1}, {{4, 8, -2}, 2}};
  for (const Case &c : cases) {
    RootFixture r;
    Translation t(c.t[0], c.t[1], c.t[2]);
    r.root.SetTransform(&t);
    ASSERT_TRUE(r.root.ComputeSquareRootNTimes(c.n));
    EXPECT_EQ(r.root.GetTransform(), &t);  // restored after the passes
    const float scale = 1.0f / float(1 << c.n);
    for (int k = 0; k < 3; ++k) r.ExpectConstant(k, c.t[k] * scale, 1e-5f);
    EXPECT_TRUE(r.root.GetTransformFields()[0].GetInfo()->IsSameGrid(r.reference.GetInfo()));
  }
}

TEST(SquareRootField, EveryLevelOfTheIdentityStopsAtItsFirstStep) {
  RootFixture r;
  Translation identity(0, 0, 0);
  r.root.SetTransform(&identity);
  Verbosity debug(2);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(r.root.ComputeSquareRootNTimes(1));
  const std::string out = testing::internal::GetCapturedStdout();
  const char *levels[4] = {"\nsuccess: Optimization 1 of 4, with sampling 4 times, step length 0.4\n",
                           "\nsuccess: Optimization 2 of 4, with sampling 2 times, step length 0.2\n",
                           "\nsuccess: Optimization 3 of 4, with sampling 1.5 times, step length 0.15\n",
                           "\nsuccess: Optimization 4 of 4, with sampling 1 times, step length 0.1\n"};
  size_t at = 0;
  for (const char *level : levels) {
    at = out.find(level, at);
    ASSERT_NE(at, std::string::npos) << level << out;
    const size_t stop = out.find("\nsuccess: Reach zero gradient for stop 0\n", at);
    ASSERT_NE(stop, std::string::npos);
    EXPECT_EQ(out.substr(at, stop - at).find("Step:\t2"), std::string::npos);
  }
  // The level grids: 2 mm x factor over the same 22 x 18 x 14 mm extent.
  EXPECT_NE(out.find("debug: \t\t test roi0 0 0 to 3 3 2\n"), std::string::npos);    // 8 mm
  EXPECT_NE(out.find("debug: \t\t test roi0 0 0 to 6 5 4\n"), std::string::npos);    // 4 mm
  EXPECT_NE(out.find("debug: \t\t test roi0 0 0 to 8 6 5\n"), std::string::npos);    // 3 mm
  EXPECT_NE(out.find("debug: \t\t test roi0 0 0 to 11 9 7\n"), std::string::npos);   // 2 mm
  EXPECT_NE(out.find("success: compute square root transformation (1/2)^1 of (1/2)^1\n"),
            std::string::npos);
  for (int k = 0; k < 3; ++k) r.ExpectConstant(k, 0.0f, 0.0f);
}

TEST(SquareRootField, OneLevelRunsOnTheResultGridWithTheInitialStep) {
  RootFixture r;
  Translation t(1, 2, 3);
  r.root.SetTransform(&t);
  r.root.SetNumberOfLevels(1);
  r.root.SetInitialStepLength(0.3f);
  Verbosity normal(0);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(r.root.ComputeSquareRoot());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("\nsuccess: Optimization 1 of 1, with sampling 1 times, step length 0.3\n"), 0u)
      << out;
  EXPECT_NE(out.find("\nsuccess: Used "), std::string::npos);
  EXPECT_EQ(out.find("2 of"), std::string::npos);
}

TEST(SquareRootField, FailuresAndTheRefusedCounts) {
  Verbosity quiet(0);
  {
    RootFixture r;
    EXPECT_FALSE(r.root.ComputeSquareRootNTimes(0));  // n < 1: silently refused
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.root.ComputeSquareRootNTimes(2));  // no transform
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: compute square root transformation (1/2)^1 of (1/2)^2\n");
    EXPECT_TRUE(r.root.GetTransformFields()[0].IsEmpty());
  }
  {
    nuqTransformFieldLogEuclidean root;  // a transform but no grid at all
    Translation t(1, 1, 1);
    root.SetTransform(&t);
    EXPECT_FALSE(root.PrepareGrid());
    EXPECT_FALSE(root.ComputePowerBySquaring(1));
    EXPECT_FALSE(root.ComputeExponential(2, 2, false));
    EXPECT_FALSE(root.SetNumberOfSquarings(0));
    EXPECT_TRUE(root.SetNumberOfSquarings(3));
    EXPECT_EQ(root.GetNumberOfSquarings(), 3);
  }
  RootFixture r;
  Translation t(1, 1, 1);
  r.root.SetTransform(&t);
  EXPECT_FALSE(r.root.ComputePowerBySquaring(0));
  EXPECT_FALSE(r.root.ComputeExponential(1, 0, false));
  EXPECT_FALSE(r.root.SetOptimizer(nullptr));
}

TEST(SquareRootField, PowersExponentialAndLogarithmOfATranslation) {
  Verbosity quiet(-1);
  const float t[3] = {1.5f, -0.5f, 2.0f};
  struct Case {
    const char *name;
    float factor;
  } cases[] = {{"power 2", 4}, {"exponential", 1}, {"exponential as is", 8}, {"log", 1},
               {"log keeping the root", 0.125f}, {"sampled", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RootFixture r;
    Translation translation(t[0], t[1], t[2]);
    r.root.SetTransform(&translation);
    const std::string name = c.name;
    bool ok = false;
    if (name == "power 2") ok = r.root.ComputePowerBySquaring(2);
    if (name == "exponential") ok = r.root.ComputeExponentialBySquaring(3, false);
    if (name == "exponential as is") ok = r.root.ComputeExponential(3, 1, true);
    if (name == "log") ok = r.root.ComputeLogarithm(3, false);
    if (name == "log keeping the root") ok = r.root.ComputeLogarithm(3, true);
    if (name == "sampled") ok = r.root.SampleTransformToGrid();
    ASSERT_TRUE(ok);
    for (int k = 0; k < 3; ++k) r.ExpectConstant(k, t[k] * c.factor, 2e-5f);
    EXPECT_TRUE(r.root.GetTransformFields()[0].GetInfo()->IsSameGrid(r.reference.GetInfo()));
  }
}

TEST(SquareRootField, CloneCopiesTheTransformAndStepButNotTheLevels) {
  RootFixture r;
  Translation t(1, 0, 0);
  r.root.SetTransform(&t);
  r.root.SetInitialStepLength(0.7f);
  r.root.SetNumberOfLevels(2);
  ASSERT_TRUE(r.root.SetNumberOfSquarings(5));
  ASSERT_TRUE(r.root.SampleTransformToGrid());
  nuqTransformBase *copy = nullptr;
  r.root.CloneTo(copy);
  std::unique_ptr<nuqTransformBase> owned(copy);
  auto *log = dynamic_cast<nuqTransformFieldLogEuclidean *>(copy);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->GetTransform(), &t);
  EXPECT_EQ(log->GetInitialStepLength(), 0.7f);
  EXPECT_EQ(log->GetNumberOfLevels(), 4);
  EXPECT_EQ(log->GetNumberOfSquarings(), 5);
  EXPECT_EQ(log->GetTransformType(), "FLD");
  EXPECT_FLOAT_EQ(MaxAbs(*log, 0, 1.0f), 0.0f);
}

// A smooth deformation: cubic B-spline with 10 mm control spacing whose
// offsets follow one period of a sine over the grid, largest displacement
// about 4 mm.
void MakeSmoothDeformation(nuqTransformFFD &ffd, const float *origin) {
  nuqImageInfo placement;
  placement.SetDimension(3);
  for (int d = 0; d < 3; ++d) placement.m_fQuaternOffset[d] = origin[d] - 10.0f;
  placement.UpdateOrientation(-2);
  ffd.SetDimension(3);
  ASSERT_TRUE(ffd.MallocForControlPoints(8, 10.0f, 8, 10.0f, 7, 10.0f, 1, 1.0f));
  ffd.SetControlGridOrientation(&placement);
  float *offsets = ffd.GetControlPointOffsets();
  const double pi = 3.14159265358979;
  for (int z = 0; z < 7; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        float *o = offsets + 3 * (x + 8 * (y + 8 * z));
        o[0] = float(3.7 * std::sin(2 * pi * y / 7) * std::cos(pi * z / 6));
        o[1] = float(3.0 * std::sin(2 * pi * (x + z) / 7));
        o[2] = float(2.6 * std::cos(2 * pi * x / 7) * std::sin(pi * y / 7));
      }
}

struct FitError {
  double mean = 0, max = 0;
};

// |S(S(p)) - T(p)| over voxels at least 3 voxels inside the grid.
FitError MeasureFit(nuqTransformBase &s, nuqTransformBase &t, nuqImageDataT<short> &grid) {
  const int *n = grid.GetSizeArray();
  FitError e;
  int count = 0;
  for (int z = 3; z < n[2] - 3; ++z)
    for (int y = 3; y < n[1] - 3; ++y)
      for (int x = 3; x < n[0] - 3; ++x) {
        float p[4] = {float(x), float(y), float(z), 0};
        grid.GridToWorld(p);
        float a[4] = {p[0], p[1], p[2], 0}, b[4] = {0, 0, 0, 0}, w[4] = {0, 0, 0, 0};
        s.TransformWorldToWorld(p, a);
        s.TransformWorldToWorld(a, b);
        t.TransformWorldToWorld(p, w);
        const double d = std::sqrt(double(b[0] - w[0]) * (b[0] - w[0]) +
                                   double(b[1] - w[1]) * (b[1] - w[1]) +
                                   double(b[2] - w[2]) * (b[2] - w[2]));
        e.mean += d;
        e.max = std::max(e.max, d);
        ++count;
      }
  e.mean /= count;
  return e;
}

TEST(SquareRootField, RootOfASmoothDeformationBeatsHalfItsDisplacement) {
  Verbosity quiet(-1);
  nuqImageDataT<short> reference;
  const int size[3] = {28, 28, 24};
  const float origin[3] = {-27, -27, -23};
  MakeGrid(reference, size, 2.0f, origin);
  nuqTransformFFD deformation;
  MakeSmoothDeformation(deformation, origin);

  nuqTransformFields half;
  ASSERT_TRUE(half.SetTransformFieldsFromTransform(&deformation, reference.GetInfo()));
  float largest = 0;
  for (int i = 0; i < half.GetTransformFields()[0].GetNumberOfPixels(); ++i) {
    float sum = 0;
    for (int c = 0; c < 3; ++c) sum += std::pow(half.GetTransformFields()[c].GetImageData()[i], 2.0f);
    largest = std::max(largest, std::sqrt(sum));
  }
  EXPECT_GT(largest, 3.5f);  // displacements of up to about 4 mm
  EXPECT_LT(largest, 4.5f);
  EXPECT_TRUE(half.Scale(0.5f));

  nuqTransformFieldLogEuclidean root;
  EXPECT_TRUE(root.SetImages(&reference, &reference));
  root.SetTransform(&deformation);
  ASSERT_TRUE(root.ComputeSquareRootNTimes(1));

  const FitError initial = MeasureFit(half, deformation, reference);
  const FitError optimised = MeasureFit(root, deformation, reference);
  std::cout << "largest displacement " << largest << " mm; |S(S(p)) - T(p)| initial mean "
            << initial.mean << " max " << initial.max << " mm; optimised mean " << optimised.mean
            << " max " << optimised.max << " mm\n";
  EXPECT_GT(initial.mean, 0.05);  // the initial estimate is clearly off
  EXPECT_LT(optimised.mean, 0.2 * initial.mean);
  EXPECT_LT(optimised.max, 0.6 * initial.max);
}

// The deformation of bench/sqrt.sh on a grid of nx x ny x nz voxels of 2 mm
// centred on world 0: control points every 10 mm from reference index 0,
// offsets in [-3, 3] mm from a fixed pseudo-random sequence.
void MakeBenchDeformation(nuqTransformFFD &ffd, const int *size, const float *origin) {
  nuqImageInfo placement;
  placement.SetDimension(3);
  for (int d = 0; d < 3; ++d) placement.m_fQuaternOffset[d] = origin[d];
  placement.UpdateOrientation(-2);
  int n[3];
  for (int d = 0; d < 3; ++d) n[d] = int(std::ceil((size[d] - 1) * 2.0 / 10.0)) + 1;
  ffd.SetDimension(3);
  ASSERT_TRUE(ffd.MallocForControlPoints(n[0], 10.0f, n[1], 10.0f, n[2], 10.0f, 1, 1.0f));
  ffd.SetControlGridOrientation(&placement);
  float *offsets = ffd.GetControlPointOffsets();
  long long seed = 12345;
  for (int i = 0; i < 3 * n[0] * n[1] * n[2]; ++i) {
    seed = (seed * 1103515245 + 12345) % 2147483648LL;
    offsets[i] = float(6.0 * double(seed) / 2147483648.0 - 3.0);
  }
}

// Evaluates every level's metric on S as the level begins and as it ends.
class WatchedRoot : public nuqTransformFieldLogEuclidean {
 public:
  double begin[4] = {0, 0, 0, 0}, end[4] = {0, 0, 0, 0};
  int watched = 0;

 protected:
  void WatchLevel(int level, bool finished, nuqMetricSquareRootTransform &metric) override {
    ASSERT_TRUE(level >= 0 && level < 4);
    const int verbose = g_nVerbose;
    g_nVerbose = 0;  // no lines of these evaluations among the optimiser's
    double value = 0;
    EXPECT_GT(metric.GetValue(value), 0);
    g_nVerbose = verbose;
    (finished ? end : begin)[level] = value;
    ++watched;
  }
};

// A real root: every level ends on the best state its optimiser evaluated
// (the largest value among the step values and the line searches' last
// accepted values, all printed at -v 2), hence never below where it began.
TEST(SquareRootField, EveryLevelEndsOnItsBestEvaluatedState) {
  nuqImageDataT<short> reference;
  const int size[3] = {24, 24, 16};
  const float origin[3] = {-23, -23, -15};
  MakeGrid(reference, size, 2.0f, origin);
  nuqTransformFFD deformation;
  MakeBenchDeformation(deformation, size, origin);
  WatchedRoot root;
  EXPECT_TRUE(root.SetImages(&reference, &reference));
  root.SetTransform(&deformation);
  Verbosity debug(2);
  testing::internal::CaptureStdout();
  const bool computed = root.ComputeSquareRootNTimes(1);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(computed);
  ASSERT_EQ(root.watched, 8);

  // The best printed value of every level.
  double best[4] = {0, 0, 0, 0};
  int level = -1, printed[4] = {0, 0, 0, 0};
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("success: Optimization ", 0) == 0) ++level;
    // Both labels are 11 characters long; the line of the state put back
    // repeats a value and is left out.
    size_t at = line.find("\t similarity ");
    if (at != std::string::npos) ++at;
    else at = line.find("with value ");
    if (at == std::string::npos || level < 0 || level > 3) continue;
    const double value = std::stod(line.substr(at + 11));
    if (printed[level]++ == 0 || value > best[level]) best[level] = value;
  }
  ASSERT_EQ(level, 3);
  for (int l = 0; l < 4; ++l) {
    SCOPED_TRACE("level " + std::to_string(l + 1));
    EXPECT_GT(printed[l], 2);
    EXPECT_LT(root.begin[l], 0.0);  // T/2 is not the root
    // Six significant digits are printed.
    EXPECT_NEAR(root.end[l], best[l], 1e-5 * std::fabs(best[l]));
    EXPECT_GE(root.end[l], root.begin[l]);
  }
}

}  // namespace
