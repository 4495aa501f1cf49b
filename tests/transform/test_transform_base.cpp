// Transform interface: line rules of transform text, the common header,
// the parameter algebra, the difference Jacobian and the gradient vectors,
// chaining transforms and the base file operations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "common/nuqConsole.h"
#include "nuqTestSupport.h"
#include "field/nuqTransformFields.h"
#include "transform/nuqTransformBase.h"
#include "transform/nuqTransformFFD.h"
#include "transform/nuqTransformMatrix.h"
#include "transform/nuqTransformMultipleAffines.h"

namespace {

// A per-axis scaling x_i -> s_i x_i + b (parameters s_0..s_3), enough to
// exercise every base-class operation through the parameter vector.
class ScalingTransform : public nuqGradientBase {
 public:
  // Each of the four scales starts at s, and the single shift b is added on every axis; the shift
  // is not a parameter, so the base-class algebra never changes it.
  explicit ScalingTransform(float s = 1, float b = 0) : m_fShift(b) {
    for (float &f : m_fScale) f = s;
  }
  // Unlike a homogeneous transform, this also scales and shifts the fourth component. For example,
  // s = 2 and b = 5 take (1, -2, 3, 0) to (7, 1, 11, 5).
  void TransformWorldToWorld(const float *in, float *out) const override {
    for (int i = 0; i < 4; ++i) out[i] = m_fScale[i] * in[i] + m_fShift;
  }
  // Only the scales are reset. A non-zero shift survives, so the result is the identity only when
  // b is 0.
  bool SetIdentity() override {
    for (float &f : m_fScale) f = 1;
    return true;
  }
  int GetNumberOfParameters() const override { return 4; }
  // An index outside 0..3 reads as 0 instead of failing.
  float GetParameterValue(int i) const override { return (i >= 0 && i < 4) ? m_fScale[i] : 0; }
  // Refusing an index outside 0..3 is what lets the base algebra report a failed store.
  bool SetParameterValue(int i, float v) override {
    if (i < 0 || i >= 4) return false;
    m_fScale[i] = v;
    return true;
  }
  // A null target gets a new ScalingTransform. The base CloneTo then copies the base members, and
  // the scales and shift are copied last. A non-null target is cast without a check, so it must
  // already be a ScalingTransform.
  nuqTransformBase *CloneTo(nuqTransformBase *&pTarget) const override {
    if (pTarget == nullptr) pTarget = new ScalingTransform();
    nuqGradientBase::CloneTo(pTarget);
    auto *p = static_cast<ScalingTransform *>(pTarget);
    for (int i = 0; i < 4; ++i) p->m_fScale[i] = m_fScale[i];
    p->m_fShift = m_fShift;
    return pTarget;
  }
  // Public so the tests can set and read parameters directly, bypassing SetParameterValue.
  float m_fScale[4];
  float m_fShift;
};

// Builds a transform with zero shift and the four given scales as its parameter vector.
ScalingTransform Params(float a, float b, float c, float d) {
  ScalingTransform t;
  t.m_fScale[0] = a;
  t.m_fScale[1] = b;
  t.m_fScale[2] = c;
  t.m_fScale[3] = d;
  return t;
}

// Only the first four parameters are compared, which is the whole vector of ScalingTransform. The
// message names the failing index.
void ExpectParams(const nuqTransformBase &t, std::vector<float> expected) {
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(t.GetParameterValue(i), expected[i]) << "parameter " << i;
}

// As the cases show, a line is cut at the first '#', or failing that at the first '%', or failing
// that at the first '?'. The remainder is then trimmed of blanks, including tab, CR and VT. Lines
// left empty are skipped, and the reader fails only when no line with content is left. For
// example, "5 % a # b" is cut at the hash, giving "5 % a".
TEST(TransformLineRules, CommentsTrimmingAndEmptyLines) {
  struct Case {
    const char *name;
    const char *text;
    const char *expected;  // nullptr: no line can be read
  } cases[] = {
      {"plain value", "12\n", "12"},
      {"tag line skipped", "#dimension#\n3\n", "3"},
      {"comment after value", "3 # the dimension\n", "3"},
      {"percent without hash", "5 % note\n", "5"},
      {"hash wins over an earlier percent", "5 % a # b\n", "5 % a"},
      {"question mark without hash or percent", "7 ? why\n", "7"},
      {"percent wins over question mark", "7 ? a % b\n", "7 ? a"},
      {"blanks trimmed", " \t 4 5\t\r\v\n", "4 5"},
      {"blank and comment-only lines skipped", "\n   \n% only\n? only\n\t#x\n9\n", "9"},
      {"last line without line break", "#a\n8", "8"},
      {"only comments", "#a\n%b\n\n", nullptr},
      {"empty stream", "", nullptr},
  };
  for (const Case &c : cases) {
    // Names the failing case in the assertion output, since every case runs through the same two
    // checks.
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    std::string line;
    const bool ok = ReadTransformLine(in, line);
    if (c.expected == nullptr) {
      EXPECT_FALSE(ok);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(line, c.expected);
    }
  }
}

// Up to 1023 characters of a line are read. A longer line is refused outright rather than cut,
// because cutting could change the number it holds.
TEST(TransformLineRules, LongLinesAreRefusedUnlessOnlyTheirCommentIsCut) {
  std::string line;
  // "1" followed by 1023 zeros would read as 1e1022 when cut: refused.
  std::istringstream value("1" + std::string(1023, '0') + "\n3\n");
  EXPECT_FALSE(ReadTransformLine(value, line));
  // Also when the over-long line is the last one, without a line break.
  std::istringstream tail(std::string(1023, '7') + "\n" + "4 " + std::string(3000, 'x'));
  // The first line is exactly 1023 characters and is accepted. The final line "4 " plus 3000 'x'
  // has no comment marker and no line break, so the second read must fail.
  ASSERT_TRUE(ReadTransformLine(tail, line));
  EXPECT_EQ(line, std::string(1023, '7'));  // exactly 1023 characters still read
  EXPECT_FALSE(ReadTransformLine(tail, line));
  // A "#" within the first 1023 characters: only comment text is dropped.
  std::istringstream comment("5 #" + std::string(3000, 'c') + "\n6\n");
  ASSERT_TRUE(ReadTransformLine(comment, line));
  EXPECT_EQ(line, "5");
  ASSERT_TRUE(ReadTransformLine(comment, line));
  EXPECT_EQ(line, "6");
}

// Numbers are read in the manner of strtod, so "nan" and "inf" are accepted. Text after the
// requested count is ignored, and fewer values than requested fails. Integers allow leading blanks
// and trailing text, but a value beyond the int range, such as 99999999999, is refused.
TEST(TransformLineRules, NumbersParsedAsStrtodAndRefusedWhenMissing) {
  float v[3] = {0, 0, 0};
  EXPECT_TRUE(ParseTransformNumbers("1.5\t-2e1\t3 extra", v, 3));
  EXPECT_FLOAT_EQ(v[0], 1.5f);
  EXPECT_FLOAT_EQ(v[1], -20.0f);
  EXPECT_FLOAT_EQ(v[2], 3.0f);
  ASSERT_TRUE(ParseTransformNumbers("nan\t-inf\tinf", v, 3));
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_TRUE(std::isinf(v[1]) && v[1] < 0);
  EXPECT_TRUE(std::isinf(v[2]) && v[2] > 0);
  EXPECT_FALSE(ParseTransformNumbers("abc", v, 1));
  EXPECT_FALSE(ParseTransformNumbers("1 2", v, 3));
  EXPECT_FALSE(ParseTransformNumbers("", v, 1));
  int i = 0;
  EXPECT_TRUE(ParseTransformIntegers("  -12x", &i, 1));
  EXPECT_EQ(i, -12);
  EXPECT_FALSE(ParseTransformIntegers("x12", &i, 1));
  EXPECT_FALSE(ParseTransformIntegers("99999999999", &i, 1));
}

// The header is a "#dimension#" value followed by a "#one to one#" value, with comment and
// blank-line rules applied on the way. The base ReadFromStream is called by qualified name, so the
// base reader itself is tested.
TEST(TransformHeader, ReadsDimensionAndOneToOneAndWritesThemBack) {
  struct Case {
    const char *name;
    const char *text;
    int dimension;
    bool oneToOne;
  } cases[] = {
      {"written form", "#dimension#\n3\n#one to one#\n0\n", 3, false},
      {"any non-zero is true", "#dimension#\n2\n#one to one#\n7\n", 2, true},
      {"blank lines and comments anywhere", "\n% made by hand\n#dimension#\n  4 # four\n\n?\n1 % yes\n", 4, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScalingTransform t;
    std::istringstream in(c.text);
    ASSERT_TRUE(t.nuqTransformBase::ReadFromStream(in));
    EXPECT_EQ(t.GetDimension(), c.dimension);
    EXPECT_EQ(t.IsOneToOne(), c.oneToOne);
    char expected[128];
    // The written form normalises the flag to 1 or 0, so a read value of 7 comes back as 1.
    std::snprintf(expected, sizeof(expected), "#dimension#\n%i\n#one to one#\n%i\n", c.dimension, c.oneToOne ? 1 : 0);
    EXPECT_EQ(t.nuqTransformBase::GetTransformText(), expected);
  }
}

// The cases refuse a missing one-to-one line, non-numeric values, and the dimensions 0, 5 and -1.
TEST(TransformHeader, RefusesMissingMalformedAndOutOfRangeValues) {
  for (const char *text : {"#dimension#\n3\n", "#dimension#\nthree\n#one to one#\n1\n", "#dimension#\n3\n#one to one#\nyes\n",
                           "#dimension#\n0\n#one to one#\n1\n", "#dimension#\n5\n#one to one#\n1\n",
                           "#dimension#\n-1\n#one to one#\n1\n"}) {
    SCOPED_TRACE(text);
    ScalingTransform t;
    std::istringstream in(text);
    EXPECT_FALSE(t.nuqTransformBase::ReadFromStream(in));
  }
}

// Open failures append the system error text. A stream that ends early gets the "truncated"
// wording instead.
TEST(TransformBaseFile, ReadFromFileMessagesAndSaveToFileNaming) {
  nuqtest::TempDir dir;
  ScalingTransform t;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.nuqTransformBase::ReadFromFile(dir.File("missing.TFM")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: fail in opening transformation file " + dir.File("missing.TFM") +
                "! (No such file or directory)\n");

  nuqtest::WriteWholeFile(dir.File("bad.TFM"), "#dimension#\n3\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.nuqTransformBase::ReadFromFile(dir.File("bad.TFM")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: failed in reading file stream of " + dir.File("bad.TFM") +
                " (truncated: the file ends before all its values were read)\n");
  // A failed read leaves the stored file name empty. Only a successful read, as at the end of this
  // test, records it.
  EXPECT_EQ(t.GetTransformFileName(), "");

  t.SetDimension(2);
  t.SetOneToOne(false);
  // SaveToFile appends ".TFM" unless the name already ends in ".TFM". The check is case-sensitive,
  // so "lower.tfm" becomes "lower.tfm.TFM".
  ASSERT_TRUE(t.SaveToFile(dir.File("plain")));
  EXPECT_EQ(nuqtest::ReadWholeFile(dir.File("plain.TFM")), "#dimension#\n2\n#one to one#\n0\n");
  ASSERT_TRUE(t.SaveToFile(dir.File("kept.TFM")));
  EXPECT_TRUE(nuqtest::FileExists(dir.File("kept.TFM")));
  EXPECT_FALSE(nuqtest::FileExists(dir.File("kept.TFM.TFM")));
  ASSERT_TRUE(t.SaveToFile(dir.File("lower.tfm")));
  EXPECT_TRUE(nuqtest::FileExists(dir.File("lower.tfm.TFM")));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.SaveToFile(dir.File("no/such/dir/x.TFM")));
  // This message has no line break and ends with a space, so the comparison is exact.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: save to file name " + dir.File("no/such/dir/x.TFM") + " fail! ");

  ScalingTransform back;
  ASSERT_TRUE(back.nuqTransformBase::ReadFromFile(dir.File("plain.TFM")));
  EXPECT_EQ(back.GetDimension(), 2);
  EXPECT_FALSE(back.IsOneToOne());
  EXPECT_EQ(back.GetTransformFileName(), dir.File("plain.TFM"));
}

// Each operation here is defined through GetParameterValue and SetParameterValue, so the expected
// vectors are plain element-wise arithmetic. For example, SetToSum of (1,2,3,4) and (0.5,-1,2,0)
// gives (1.5,1,5,4), and Add(a) then gives (2.5,3,8,8).
TEST(TransformParameterAlgebra, OperationsWorkThroughTheParameterVector) {
  ScalingTransform a = Params(1, 2, 3, 4), b = Params(0.5f, -1, 2, 0);
  ScalingTransform t;
  ASSERT_TRUE(t.SetToSum(&a, &b));
  ExpectParams(t, {1.5f, 1, 5, 4});
  ASSERT_TRUE(t.Add(&a));
  ExpectParams(t, {2.5f, 3, 8, 8});
  ASSERT_TRUE(t.SetToDifference(&a, &b));
  ExpectParams(t, {0.5f, 3, 1, 4});
  ASSERT_TRUE(t.Subtract(&a));
  ExpectParams(t, {-0.5f, 1, -2, 0});
  ASSERT_TRUE(t.SetToScaled(&a, 2));
  ExpectParams(t, {2, 4, 6, 8});
  ASSERT_TRUE(t.Scale(0.5f));
  ExpectParams(t, {1, 2, 3, 4});
  // SetToProduct is element-wise: (1·0.5, 2·-1, 3·2, 4·0) = (0.5, -2, 6, 0). Multiply(a) then
  // gives (0.5, -4, 18, 0).
  ASSERT_TRUE(t.SetToProduct(&a, &b));
  ExpectParams(t, {0.5f, -2, 6, 0});
  ASSERT_TRUE(t.Multiply(&a));
  ExpectParams(t, {0.5f, -4, 18, 0});
  // AddScaled(b, -2) gives (0.5,-4,18,0) - 2·(0.5,-1,2,0) = (-0.5,-2,14,0), so the largest
  // magnitude is 14.
  ASSERT_TRUE(t.AddScaled(&b, -2));
  ExpectParams(t, {-0.5f, -2, 14, 0});
  // The magnitude of (1,2,3,4) is sqrt(1+4+9+16) = sqrt(30).
  EXPECT_FLOAT_EQ(a.GetMagnitude(), std::sqrt(30.0f));
  EXPECT_FLOAT_EQ(a.DotProduct(&b), 0.5f - 2 + 6);
  EXPECT_FLOAT_EQ(t.GetMaxAbsParameter(), 14);
  ASSERT_TRUE(t.SetAllParameters(0));
  EXPECT_EQ(t.GetMaxAbsParameter(), 0);
  // With every parameter at zero, Normalise returns 0.
  EXPECT_EQ(t.Normalise(false), 0);  // nothing to scale
  ScalingTransform n = Params(3, 0, 4, 0);
  // (3,0,4,0) has magnitude 5. Normalise(true) returns that magnitude and divides by it, giving
  // (0.6,0,0.8,0).
  EXPECT_FLOAT_EQ(n.Normalise(true), 5);
  ExpectParams(n, {0.6f, 0, 0.8f, 0});
  // A failed store makes the operation fail.
  EXPECT_FALSE(t.SetToSum(&a, nullptr));
}

// 1e-21 is not counted as positive, so the positive count is 1 (only 2). The not-below count
// includes the bound itself: -1 admits all four parameters, and 0 admits 0, 1e-21 and 2.
TEST(TransformParameterAlgebra, CountsIgnoreZerosAndNegatives) {
  ScalingTransform t = Params(0, -1, 1e-21f, 2);
  EXPECT_EQ(t.CountPositiveParameters(), 1);
  EXPECT_EQ(t.CountParametersNotBelow(-1), 4);
  EXPECT_EQ(t.CountParametersNotBelow(0), 3);
}

// The Jacobian is a row-major 4x4 matrix taken by central differences over the first
// GetDimension() axes. With dimension 3, the fourth row and column stay identity even though the
// transform also scales the fourth component by 2.
TEST(TransformJacobian, CentralDifferencesAndGradientVectors) {
  ScalingTransform identity(1), scaling(2, 5);
  identity.SetDimension(3);
  scaling.SetDimension(3);
  const float p[4] = {1, -2, 3, 0};
  float j[16];
  ASSERT_TRUE(identity.GetJacobianMatrixWorld(p, j));
  // In a 4x4 row-major array, i % 5 == 0 picks the diagonal entries 0, 5, 10 and 15.
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(j[i], i % 5 == 0 ? 1 : 0) << i;
  ASSERT_TRUE(scaling.GetJacobianMatrixWorld(p, j));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(j[r * 4 + c], r == c ? (r < 3 ? 2.0f : 1.0f) : 0.0f) << r << "," << c;
  }

  const float zero[4] = {0, 0, 0, 0};
  float out[4] = {9, 9, 9, 9};
  // A zero gradient maps to exactly zero, overwriting the 9s placed in out beforehand.
  scaling.PushForwardGradientVector(zero, out, p);
  for (float f : out) EXPECT_EQ(f, 0);
  // Uniform scaling by s pushes v forward to v / s.
  const float v[4] = {3, -4, 12, 0};
  // With scale 2: 3/2 = 1.5, -4/2 = -2, 12/2 = 6. The fourth component is outside dimension 3 and
  // stays 0.
  scaling.PushForwardGradientVector(v, out, p);
  EXPECT_NEAR(out[0], 1.5f, 1e-5f);
  EXPECT_NEAR(out[1], -2.0f, 1e-5f);
  EXPECT_NEAR(out[2], 6.0f, 1e-5f);
  EXPECT_EQ(out[3], 0);
  // Pull-back is the transposed Jacobian: anisotropic scaling shows it.
  ScalingTransform aniso = Params(2, 3, 4, 1);
  aniso.SetDimension(3);
  // diag(2,3,4) applied to (3,-4,12) gives (6,-12,48). Different scales per axis are needed to
  // tell this result apart from the push-forward one.
  aniso.PullBackGradientVector(v, out, p);
  EXPECT_NEAR(out[0], 6, 1e-4f);
  EXPECT_NEAR(out[1], -12, 1e-4f);
  EXPECT_NEAR(out[2], 48, 1e-4f);
}

// Entries are applied in array order and null entries are skipped. A count of 0 or a null array
// fails.
TEST(TransformChain, JointTransformAppliesFirstTransformFirst) {
  ScalingTransform shift(1, 3), scale(2, 0);
  nuqTransformBase *chain[3] = {&shift, nullptr, &scale};
  const float in[4] = {1, 2, 3, 7};
  float out[4] = {0, 0, 0, 7};
  ASSERT_TRUE(JointTransformWorldToWorld(chain, 3, 3, in, out));
  // The same ordering applies per axis: (2+3)·2 = 10 and (3+3)·2 = 12.
  EXPECT_FLOAT_EQ(out[0], 8);   // (1 + 3) * 2, not 1 * 2 + 3
  EXPECT_FLOAT_EQ(out[1], 10);
  EXPECT_FLOAT_EQ(out[2], 12);
  EXPECT_FALSE(JointTransformWorldToWorld(chain, 0, 3, in, out));
  EXPECT_FALSE(JointTransformWorldToWorld(nullptr, 2, 3, in, out));
}

// Through the base CloneTo, a clone carries the dimension, the one-to-one flag and the gradient
// scale. "TFM" is the type this class reports.
TEST(TransformBase, CloneToCopiesBaseMembersAndGradientScale) {
  ScalingTransform t(3);
  t.SetDimension(2);
  t.SetOneToOne(false);
  t.SetGradientScale(0.25f);
  nuqTransformBase *pClone = nullptr;
  ASSERT_NE(t.CloneTo(pClone), nullptr);
  EXPECT_EQ(pClone->GetDimension(), 2);
  EXPECT_FALSE(pClone->IsOneToOne());
  EXPECT_EQ(static_cast<ScalingTransform *>(pClone)->GetGradientScale(), 0.25f);
  EXPECT_TRUE(pClone->IsSameType(&t));
  EXPECT_EQ(pClone->GetTransformType(), "TFM");
  delete pClone;
  nuqTransformBase *pNull = nullptr;
  // The base CloneTo given a null target returns nullptr, having no class to create.
  EXPECT_EQ(t.nuqTransformBase::CloneTo(pNull), nullptr);
}

}  // namespace

// The algebra written once in the base keeps each class's operand rules: an
// affine takes any affine-family operand, an FFD only one on its own grid, a
// field any transform, and the multiple affines report success as a whole.
TEST(TransformParameterAlgebra, EachClassAcceptsItsOwnOperands) {
  // The expected table below says affine and matrix accept affine, matrix and multiple operands.
  // An FFD accepts only another FFD with the same control-point count. Field and multiple accept
  // every kind, and only multiple accepts a null operand.
  auto affine = [] {
    auto t = std::make_unique<nuqTransformAffine>();
    t->SetDimension(3);
    return std::unique_ptr<nuqTransformBase>(std::move(t));
  };
  auto matrix = [] {
    auto t = std::make_unique<nuqTransformMatrix>();
    // Row-major, with translation in index 3: a scale of 2 on x and a shift of 1 along x.
    const float m[16] = {2, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_TRUE(t->SetFromMatrix(m, nullptr, 1e-7f));
    return std::unique_ptr<nuqTransformBase>(std::move(t));
  };
  // Returns a factory, so every pair in the loop gets a fresh FFD built with n as the first, third
  // and fifth arguments. That is how ffd3 and ffd4 differ.
  auto ffd = [](int n) {
    return [n] {
      auto t = std::make_unique<nuqTransformFFD>();
      t->SetDimension(3);
      EXPECT_TRUE(t->MallocForControlPoints(n, 2, n, 2, n, 2, 1, 1));
      return std::unique_ptr<nuqTransformBase>(std::move(t));
    };
  };
  auto field = [] {
    auto t = std::make_unique<nuqTransformFields>();
    const int size[4] = {2, 2, 2, 1};
    const float spacing[4] = {1, 1, 1, 1};
    nuqImageInfo info;
    info.SetDimension(3);
    t->NewTransformFields(3, size, spacing, &info);
    return std::unique_ptr<nuqTransformBase>(std::move(t));
  };
  auto multiple = [] {
    auto t = std::make_unique<nuqTransformMultipleAffines>();
    t->SetDimension(3);
    EXPECT_TRUE(t->SetNumberOfLocalAffines(1));
    return std::unique_ptr<nuqTransformBase>(std::move(t));
  };
  using Make = std::function<std::unique_ptr<nuqTransformBase>()>;
  // Each kind holds a factory rather than an object, so no operation can alter the operands of a
  // later pair.
  const struct Kind {
    const char *name;
    Make make;
  } kinds[] = {{"affine", affine}, {"matrix", matrix}, {"ffd3", ffd(3)},
               {"ffd4", ffd(4)},   {"field", field},   {"multiple", multiple}};
  // accepted[i][j]: whether kinds[i].Add(kinds[j]) succeeds.
  const bool accepted[6][6] = {
      {true, true, false, false, false, true},  {true, true, false, false, false, true},
      {false, false, true, false, false, false}, {false, false, false, true, false, false},
      {true, true, true, true, true, true},      {true, true, true, true, true, true}};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // Both operands are built fresh for every pair, so a previous Add cannot affect the next
      // result.
      std::unique_ptr<nuqTransformBase> t = kinds[i].make(), o = kinds[j].make();
      EXPECT_EQ(t->Add(o.get()), accepted[i][j]) << kinds[i].name << " + " << kinds[j].name;
      // SetToProduct with the same operand twice must follow the same acceptance table as Add.
      EXPECT_EQ(t->SetToProduct(o.get(), o.get()), accepted[i][j])
          << kinds[i].name << " = " << kinds[j].name << " * " << kinds[j].name;
    }
    // A null operand is accepted only by the multiple-affines kind.
    EXPECT_EQ(kinds[i].make()->Add(nullptr), std::string(kinds[i].name) == "multiple") << kinds[i].name;
  }
}

// Clone gives a deep copy of the transform's own class.
TEST(TransformBase, CloneCopiesTheClassAndIsIndependent) {
  // Each source is given a non-identity state, so that Scale(3) on the copy visibly changes its
  // text. If the copy shared storage with the source, the two texts would still match after the
  // scale.
  nuqTransformMatrix matrix;
  const float m[16] = {1, 0, 0, 5, 0, 2, 0, 0, 0, 0, 1, -1, 0, 0, 0, 1};
  ASSERT_TRUE(matrix.SetFromMatrix(m, nullptr, 1e-7f));
  nuqTransformFFD ffd;
  ffd.SetDimension(3);
  ASSERT_TRUE(ffd.MallocForControlPoints(3, 2, 3, 2, 3, 2, 1, 1));
  // A non-zero value gives Scale(3) something to change in the FFD's text.
  ffd.SetParameterValue(40, 0.5f);
  nuqTransformMultipleAffines multiple;
  multiple.SetDimension(3);
  ASSERT_TRUE(multiple.SetNumberOfLocalMatrices(2));
  // Only local 1 is set, so the copy must also carry the per-local state of a two-local object.
  ASSERT_TRUE(multiple.GetLocal(1)->SetFromMatrix(m, nullptr, 1e-7f));
  nuqTransformBase *sources[] = {&matrix, &ffd, &multiple};
  for (nuqTransformBase *source : sources) {
    std::unique_ptr<nuqTransformBase> copy = source->Clone();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(typeid(*copy), typeid(*source));
    EXPECT_EQ(copy->GetTransformText(), source->GetTransformText());
    ASSERT_TRUE(copy->Scale(3));
    EXPECT_NE(copy->GetTransformText(), source->GetTransformText()) << "the copy shares storage";
  }
}
