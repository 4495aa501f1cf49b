// Central-difference gradients of the affine family over a cost function:
// every evaluation, in order, and every stored difference exactly, so that a
// change of perturbation order, of precision (double differences, division
// by 2h) or a parameter left perturbed shows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "transform/nuqCostFunction.h"
#include "transform/nuqTransformAffine.h"
#include "transform/nuqTransformLocalAffines.h"

namespace {

// A value that is not linear in the parameters, computed in double, so that
// its single-precision differences depend on the arithmetic.
double ValueOf(const std::vector<float> &p) {
  double v = 0;
  for (size_t k = 0; k < p.size(); ++k) v += (k + 1.0) * std::sin(p[k]) + 0.37 * p[k] * p[k];
  return v;
}

// Records the parameters of every evaluation.
class RecordingCost : public nuqCostFunction {
 public:
  explicit RecordingCost(nuqTransformBase *transform) : m_pTransform(transform) {}
  nuqTransformBase *GetTransform() const override { return m_pTransform; }
  int GetValue(double &value) override {
    evaluations.push_back(Parameters(*m_pTransform));
    value = ValueOf(evaluations.back());
    return 1;
  }
  using nuqCostFunction::GetValue;
  nuqImageDataT<short> *GetTestMaskImage() const override { return nullptr; }
  nuqImageDataT<short> *GetRefMaskImage() const override { return nullptr; }
  void SetMaskImages(nuqImageDataT<short> *, nuqImageDataT<short> *) override {}

  static std::vector<float> Parameters(const nuqTransformBase &t) {
    std::vector<float> p;
    for (int k = 0; k < t.GetNumberOfParameters(); ++k) p.push_back(t.GetParameterValue(k));
    return p;
  }
  std::vector<std::vector<float>> evaluations;

 private:
  nuqTransformBase *m_pTransform;
};

// Parameters well away from degenerate scales; steps that are positive,
// zero, negative and NaN (only positive ones are differenced).
void Fill(nuqTransformBase &transform, nuqTransformBase &step) {
  const float kSteps[5] = {0.25f, 0.0f, 0.1f, -0.5f, std::nanf("")};
  for (int k = 0; k < transform.GetNumberOfParameters(); ++k) {
    const int slot = k % 22;
    const float value = (slot >= 8 && slot < 12) ? 1.0f + 0.01f * k : 0.3f * std::sin(0.7f * k);
    ASSERT_TRUE(transform.SetParameterValue(k, value)) << k;
    ASSERT_TRUE(step.SetParameterValue(k, kSteps[k % 5] * (1.0f + 0.001f * k))) << k;
  }
}

TEST(CentralDifferenceGradient, EvaluationsAndDifferencesOfTheAffineFamily) {
  struct Case {
    const char *name;
    int locals;  // -1: a plain affine
  };
  const Case cases[] = {{"affine", -1}, {"local affines", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    nuqTransformAffine affine, affineStep, affineGradient;
    nuqTransformLocalAffines local, localStep, localGradient;
    const bool isAffine = c.locals < 0;
    nuqTransformBase &transform = isAffine ? static_cast<nuqTransformBase &>(affine) : local;
    nuqTransformBase &step = isAffine ? static_cast<nuqTransformBase &>(affineStep) : localStep;
    nuqTransformBase &gradient =
        isAffine ? static_cast<nuqTransformBase &>(affineGradient) : localGradient;
    for (nuqTransformBase *t : {&transform, &step, &gradient}) t->SetDimension(3);
    if (!isAffine) {
      ASSERT_TRUE(local.SetNumberOfLocalAffines(c.locals));
      ASSERT_TRUE(localStep.SetNumberOfLocalAffines(c.locals));
      ASSERT_TRUE(localGradient.SetNumberOfLocalAffines(c.locals));
    }
    Fill(transform, step);
    ASSERT_TRUE(gradient.SetAllParameters(9.0f));
    const std::vector<float> base = RecordingCost::Parameters(transform);
    ASSERT_EQ(base.size(), isAffine ? 22u : 22u * (c.locals + 1));

    RecordingCost cost(&transform);
    ASSERT_TRUE(isAffine ? affineGradient.ComputeGradient(&cost, &step, false)
                         : localGradient.ComputeLocalGradient(&cost, &step));

    std::vector<std::vector<float>> expectedEvaluations;
    for (size_t k = 0; k < base.size(); ++k) {
      const float h = step.GetParameterValue(int(k));
      float expected = 0;
      if (h > 0) {
        std::vector<float> plus = base, minus = base;
        plus[k] = base[k] + h;
        minus[k] = base[k] - h;
        expectedEvaluations.push_back(plus);
        expectedEvaluations.push_back(minus);
        expected = static_cast<float>(ValueOf(plus)) - static_cast<float>(ValueOf(minus));
      }
      EXPECT_EQ(gradient.GetParameterValue(int(k)), expected) << k;
    }
    EXPECT_EQ(cost.evaluations, expectedEvaluations);
    EXPECT_EQ(RecordingCost::Parameters(transform), base);
  }
}

}  // namespace
