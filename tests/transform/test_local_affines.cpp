// Multiple and local affine transforms: local management and count limits,
// the parameter index rule, the AFFS text round trip, and the blend with its
// region, facet and grid-box rules, the analytic Jacobian and the reports.
//
// Region images are slabs along x on a 20 x 10 x 10 grid of 1 mm voxels
// placed at world = grid, so the distance to a slab x <= a is max(0, x - a)
// and to a slab x >= b is max(0, b - x), which lets the tests state the
// expected blend independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/nuqConsole.h"
#include "image/nuqImageData.h"
#include "image/nuqMatrix.h"
#include "field/nuqLocalAffineFields.h"
#include "field/nuqMetricBase.h"
#include "nuqTestSupport.h"
#include "field/nuqTransformFields.h"
#include "transform/nuqTransformLocalAffines.h"
#include "transform/nuqTransformMatrix.h"

namespace {

using nuqtest::TempDir;

// Tests nuqTransformMultipleAffines, a global affine with up to 256 local affines of 22 parameters
// each, laid out global first and then local i at 22 (i + 1). They also test
// nuqTransformLocalAffines, which blends its locals by inverse distance to region images and then
// applies the global affine. Region images are attached with SetRegionImages, and
// PreComputeDistance2WeightAndSetModel must run before any mapping; the death test shows that
// mapping without it ends the process. The fixture's Build and Prepare follow that order. The
// tests cover the AFFS text, the facet and grid-box distances, Jacobians, reports, field
// compositions and the local gradient. Verbosity sets g_nVerbose for one scope and restores the
// old value on exit.
struct Verbosity {
  int saved = g_nVerbose;
  explicit Verbosity(int v) { g_nVerbose = v; }
  ~Verbosity() { g_nVerbose = saved; }
};

// One volume of 20 x 10 x 10 voxels; the fourth entry is the time axis.
const int kSize[4] = {20, 10, 10, 1};
const float kSpacing[4] = {1, 1, 1, 1};

// Label 1 where lo <= x <= hi.
void MakeSlab(nuqImageDataT<short> &image, int lo, int hi) {
  nuqImageInfo placement;
  // An ASSERT in a void helper returns only from the helper, so the calling test goes on with an
  // unfilled image.
  ASSERT_TRUE(image.NewImage(3, kSize, kSpacing, &placement));
  for (int z = 0; z < kSize[2]; ++z)
    for (int y = 0; y < kSize[1]; ++y)
      for (int x = lo; x <= hi; ++x) image.SetPixelByGreyscale(x, y, z, 0, 1);
}

void SetTranslation(nuqTransformAffine *affine, float tx, float ty, float tz) {
  const float t[3] = {tx, ty, tz};
  // False for an all-zero local (no matrix can be built); its parameters
  // are set all the same, and they are what such a test reads.
  static_cast<void>(affine->SetTranslation(t));
}

int CountOf(const std::string &text, const std::string &what) {
  int n = 0;
  // The search resumes one character after each match, so overlapping matches are counted as well.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A 3-D local-affine transform with one local per slab.
class LocalAffinesFixture : public ::testing::Test {
 protected:
  // At most four slabs fit, since regions has four images. SetRegionImages is given the whole
  // array, and its first slabs.size() entries are filled here.
  void Build(const std::vector<std::pair<int, int>> &slabs) {
    transform.SetDimension(3);
    ASSERT_TRUE(transform.SetNumberOfLocalAffines(static_cast<int>(slabs.size())));
    for (size_t i = 0; i < slabs.size(); ++i) MakeSlab(regions[i], slabs[i].first, slabs[i].second);
    transform.SetRegionImages(regions);
  }
  // Must be called after the locals and region images are set and before mapping. Its messages are
  // hidden by verbosity 0.
  void Prepare() {
    Verbosity quiet(0);
    ASSERT_TRUE(transform.PreComputeDistance2WeightAndSetModel());
  }
  nuqTransformAffine *Local(int i) { return transform.GetLocal(i); }

  nuqImageDataT<short> regions[4];
  nuqTransformLocalAffines transform;
};

TEST(MultipleAffines, CountSettersRefuseOutOfRangeCountsAndKeepTheOldOne) {
  struct Case {
    const char *name;
    int count;
    bool matrices;
    const char *message;
  };
  // Negative counts and counts above 256 give the same message.
  const Case cases[] = {
      {"affines 257", 257, false, "error: the number of local affines is more than the maxmum\n"},
      {"affines -1", -1, false, "error: the number of local affines is more than the maxmum\n"},
      {"matrices 257", 257, true, "error: the number of local matrix is more than the maxmum\n"},
      {"matrices -3", -3, true, "error: the number of local matrix is more than the maxmum\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    nuqTransformMultipleAffines multiple;
    multiple.SetDimension(3);
    ASSERT_TRUE(multiple.SetNumberOfLocalAffines(2));
    testing::internal::CaptureStderr();
    const bool ok = c.matrices ? multiple.SetNumberOfLocalMatrices(c.count)
                               : multiple.SetNumberOfLocalAffines(c.count);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_FALSE(ok);
    // A refused count leaves the former two locals in place.
    EXPECT_EQ(multiple.GetNumberOfLocalAffines(), 2);
  }
  nuqTransformMultipleAffines multiple;
  EXPECT_TRUE(multiple.SetNumberOfLocalAffines(256));
  // 256 locals are accepted: 257 affines of 22 parameters, counting the global.
  EXPECT_EQ(multiple.GetNumberOfParameters(), 22 * 257);
}

TEST(MultipleAffines, LoweringTheCountKeepsTheFormerLocalsForLater) {
  nuqTransformMultipleAffines multiple;
  multiple.SetDimension(3);
  ASSERT_TRUE(multiple.SetNumberOfLocalAffines(3));
  SetTranslation(multiple.GetLocal(1), 1, 2, 3);
  SetTranslation(multiple.GetLocal(2), -4, 5, -6);
  nuqTransformAffine *second = multiple.GetLocal(2);
  // Lowering the count to 1 leaves 44 parameters, the global and local 0. Locals 1 and 2 are kept,
  // so raising the count brings back the same objects with their translations.
  ASSERT_TRUE(multiple.SetNumberOfLocalAffines(1));
  EXPECT_EQ(multiple.GetNumberOfParameters(), 44);
  ASSERT_TRUE(multiple.SetNumberOfLocalAffines(3));
  EXPECT_EQ(multiple.GetLocal(2), second);
  float t1[4] = {0}, t2[4] = {0};
  multiple.GetLocal(1)->GetTranslation(t1);
  multiple.GetLocal(2)->GetTranslation(t2);
  EXPECT_FLOAT_EQ(t1[0], 1);
  EXPECT_FLOAT_EQ(t1[2], 3);
  EXPECT_FLOAT_EQ(t2[0], -4);
  EXPECT_FLOAT_EQ(t2[2], -6);
  // Matrix locals replace only locals that are not of the affine family.
  ASSERT_TRUE(multiple.SetNumberOfLocalMatrices(3));
  EXPECT_EQ(multiple.GetLocal(2), second);
}

TEST(MultipleAffines, ParameterIndexRuleAddressesGlobalThenLocals) {
  nuqTransformMultipleAffines multiple;
  multiple.SetDimension(3);
  ASSERT_TRUE(multiple.SetNumberOfLocalAffines(3));
  // Indices 0 to 21 are the global, 22 to 43 local 0, 44 to 65 local 1 and 66 to 87 local 2, so
  // index 45 is parameter 1 of local 1.
  EXPECT_EQ(multiple.GetNumberOfParameters(), 88);
  EXPECT_TRUE(multiple.SetParameterValue(45, 7.5f));
  EXPECT_FLOAT_EQ(multiple.GetLocal(1)->GetParameterValue(1), 7.5f);
  EXPECT_FLOAT_EQ(multiple.GetParameterValue(45), 7.5f);
  EXPECT_TRUE(multiple.SetParameterValue(2, -3.0f));
  float t[4] = {0};
  multiple.GetTranslation(t);
  EXPECT_FLOAT_EQ(t[2], -3.0f);
  // Setting a global parameter leaves the locals' parameters untouched.
  EXPECT_FLOAT_EQ(multiple.GetLocal(0)->GetParameterValue(2), 0.0f);
  EXPECT_FALSE(multiple.SetParameterValue(88, 1.0f));
  EXPECT_FALSE(multiple.SetParameterValue(-1, 1.0f));
  // An index out of range is refused on set and reads as 0 on get.
  EXPECT_FLOAT_EQ(multiple.GetParameterValue(88), 0.0f);
}

TEST(MultipleAffines, MagnitudeCountsTheLocalsOnly) {
  nuqTransformMultipleAffines multiple;
  multiple.SetDimension(3);
  ASSERT_TRUE(multiple.SetNumberOfLocalAffines(2));
  // With every local parameter zero, only the translations set below contribute.
  for (int i = 0; i < 2; ++i) multiple.GetLocal(i)->SetAllParameters(0);
  SetTranslation(&multiple, 5, 0, 0);
  // The global translation (5, 0, 0) does not count. Local 1's translation (0, 3, 4) then gives
  // sqrt(9 + 16) = 5.
  EXPECT_FLOAT_EQ(multiple.GetMagnitude(), 0.0f);
  SetTranslation(multiple.GetLocal(1), 0, 3, 4);
  EXPECT_FLOAT_EQ(multiple.GetMagnitude(), 5.0f);
}

TEST(MultipleAffines, ArithmeticAppliesToGlobalAndEveryLocal) {
  nuqTransformMultipleAffines a, sum;
  a.SetDimension(3);
  sum.SetDimension(3);
  ASSERT_TRUE(a.SetNumberOfLocalAffines(2));
  ASSERT_TRUE(sum.SetNumberOfLocalAffines(2));
  SetTranslation(&a, 1, 0, 0);
  SetTranslation(a.GetLocal(1), 0, 2, 0);
  // Each parameter of the sum is a + a. Global tx 1 becomes 2, local 1's ty 2 at index 45 becomes
  // 4, and its unit scale at index 52 becomes 2.
  ASSERT_TRUE(sum.SetToSum(&a, &a));
  EXPECT_FLOAT_EQ(sum.GetParameterValue(0), 2.0f);
  EXPECT_FLOAT_EQ(sum.GetParameterValue(44 + 1), 4.0f);
  EXPECT_FLOAT_EQ(sum.GetParameterValue(44 + 8), 2.0f);  // scales 1 + 1
  nuqTransformBase *clone = nullptr;
  sum.CloneTo(clone);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetTransformType(), "AFFS");
  auto *copy = dynamic_cast<nuqTransformMultipleAffines *>(clone);
  ASSERT_NE(copy, nullptr);
  // The clone holds its own local objects, not pointers to the source's.
  EXPECT_NE(copy->GetLocal(1), sum.GetLocal(1));
  EXPECT_FLOAT_EQ(copy->GetParameterValue(45), 4.0f);
  delete clone;
}

TEST(MultipleAffines, CopyLocalTransformsFromClonesEachEntry) {
  nuqTransformMultipleAffines multiple;
  multiple.SetDimension(3);
  ASSERT_TRUE(multiple.SetNumberOfLocalAffines(3));
  nuqTransformMatrix matrix;
  matrix.SetDimension(3);
  SetTranslation(&matrix, 0, 0, 4);
  nuqTransformAffine affine;
  affine.SetDimension(3);
  SetTranslation(&affine, 1, 0, 0);
  nuqTransformBase *sources[3] = {&matrix, &affine, nullptr};
  // The null third source makes the call return false, yet the first two entries are still copied.
  EXPECT_FALSE(multiple.CopyLocalTransformsFrom(sources));
  // Local 0 takes the matrix type of its source.
  EXPECT_NE(dynamic_cast<nuqTransformMatrix *>(multiple.GetLocal(0)), nullptr);
  // Local 1 is a copy with the source's translation, not the source object.
  EXPECT_NE(multiple.GetLocal(1), &affine);
  EXPECT_FLOAT_EQ(multiple.GetLocal(1)->GetParameterValue(0), 1);
  // A missing source leaves an identity local, never a hole.
  ASSERT_NE(multiple.GetLocal(2), nullptr);
  float p[4] = {1, 2, 3, 0}, q[4] = {0, 0, 0, 0};
  multiple.GetLocal(2)->TransformWorldToWorld(p, q);
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(q[k], p[k]);
}

// Global translation (1, 2, 3), local 0 rotated and scaled, local 1
// translated and skewed.
void FillTwoLocals(nuqTransformLocalAffines &t) {
  t.SetDimension(3);
  ASSERT_TRUE(t.SetNumberOfLocalAffines(2));
  SetTranslation(&t, 1, 2, 3);
  const float rotation[3] = {5, -10, 15}, scaling[3] = {1.1f, 0.9f, 1.2f};
  EXPECT_TRUE(t.GetLocal(0)->SetRotation(rotation));
  EXPECT_TRUE(t.GetLocal(0)->SetScaling(scaling));
  const float centre[3] = {10, 5, 5};
  EXPECT_TRUE(t.GetLocal(0)->SetRotationCentre(centre));
  SetTranslation(t.GetLocal(1), -2, 0.5f, 4);
  const float skew[2] = {3, -2};
  EXPECT_TRUE(t.GetLocal(1)->SetSkewXY(skew));
}

void ExpectSameParameters(nuqTransformMultipleAffines &a, nuqTransformMultipleAffines &b) {
  ASSERT_EQ(a.GetNumberOfParameters(), b.GetNumberOfParameters());
  for (int k = 0; k < a.GetNumberOfParameters(); ++k)
    EXPECT_NEAR(a.GetParameterValue(k), b.GetParameterValue(k), 1e-5) << "parameter " << k;
}

TEST(AffsFile, RoundTripWithFacetAndNames) {
  TempDir dir;
  Verbosity quiet(0);
  nuqTransformLocalAffines written;
  FillTwoLocals(written);
  const float from[4] = {-5, -6, -7, 0}, to[4] = {25, 26, 27, 0};
  written.SetFacet(from, to, 3);
  ASSERT_TRUE(written.SetRegionFileName("regions/r0.nii.gz", 0));
  ASSERT_TRUE(written.SetRegionFileName("r1.nii.gz", 1));
  ASSERT_TRUE(written.SaveToFile(dir.File("w.AFFS")));
  const std::string text = nuqtest::ReadWholeFile(dir.File("w.AFFS"));
  // Three dimension blocks: the global and the two locals.
  EXPECT_EQ(CountOf(text, "#dimension#"), 3);
  EXPECT_NE(text.find("# No. of Local Affine Transformations #\n 2 \n# 0th region #\n"),
            std::string::npos);
  EXPECT_NE(text.find("# Corner coordinates x y z t, from#\n -5.000000\n -6.000000\n"),
            std::string::npos);
  EXPECT_NE(text.find("# No. of Local Region File Names #\n 2 \n# 0th region file name #\n"
                      "regions/r0.nii.gz\n# 1th region file name #\nr1.nii.gz\n"),
            std::string::npos);

  nuqTransformLocalAffines read;
  ASSERT_TRUE(read.ReadFromFile(dir.File("w.AFFS")));
  EXPECT_EQ(read.GetNumberOfLocalAffines(), 2);
  ExpectSameParameters(written, read);
  EXPECT_TRUE(read.HasFacet());
  EXPECT_TRUE(read.HasRegionFileNames());
  EXPECT_EQ(read.GetRegionFileNames()[0], "regions/r0.nii.gz");
  EXPECT_EQ(read.GetRegionFileNames()[1], "r1.nii.gz");
  float f[4], g[4];
  EXPECT_TRUE(read.GetFacet(f, g));
  EXPECT_FLOAT_EQ(f[2], -7);
  EXPECT_FLOAT_EQ(g[1], 26);
  // Written again, the text is the same.
  EXPECT_EQ(read.GetTransformText(), text);
}

TEST(AffsFile, CornersAndNamesAreOptional) {
  TempDir dir;
  Verbosity quiet(0);
  nuqTransformLocalAffines written;
  FillTwoLocals(written);
  // The multiple-affine text has neither corners nor names.
  nuqTransformMultipleAffines &asMultiple = written;
  // The qualified call writes the base class text, which has no corner or name sections.
  nuqtest::WriteWholeFile(dir.File("old.AFFS"), asMultiple.nuqTransformMultipleAffines::GetTransformText());
  nuqTransformLocalAffines old;
  ASSERT_TRUE(old.ReadFromFile(dir.File("old.AFFS")));
  ExpectSameParameters(written, old);
  EXPECT_FALSE(old.HasFacet());
  EXPECT_FALSE(old.HasRegionFileNames());
  float f[4], g[4];
  EXPECT_FALSE(old.GetFacet(f, g));

  // Corners but no names: no name section is written back.
  ASSERT_TRUE(written.SaveToFile(dir.File("corners.AFFS")));
  nuqTransformLocalAffines corners;
  ASSERT_TRUE(corners.ReadFromFile(dir.File("corners.AFFS")));
  EXPECT_TRUE(corners.HasFacet());
  EXPECT_FALSE(corners.HasRegionFileNames());
  EXPECT_EQ(corners.GetTransformText().find("Region File Names"), std::string::npos);
  ExpectSameParameters(written, corners);
}

TEST(AffsFile, LocalsKeepTheMatricesOfTheirOwnSections) {
  TempDir dir;
  Verbosity quiet(0);
  nuqTransformLocalAffines written;
  FillTwoLocals(written);
  std::string text = written.GetTransformText();
  // Replace the first row of local 1's matrix (the third "#matrix#").
  size_t p = 0;
  // The first "#matrix#" is the global's and the second is local 0's. Each step moves p past the 9
  // characters of "#matrix#\n", so p ends at the start of local 1's first row.
  for (int k = 0; k < 3; ++k) p = text.find("#matrix#\n", p) + 9;
  const size_t end = text.find('\n', p);
  text.replace(p, end - p, "2.000000\t0.000000\t0.000000\t7.000000\t");
  nuqtest::WriteWholeFile(dir.File("m.AFFS"), text);
  nuqTransformLocalAffines read;
  ASSERT_TRUE(read.ReadFromFile(dir.File("m.AFFS")));
  // The read keeps the matrix from the file: m[0] is 2 and the translation m[3] is 7.
  const float *m = read.GetLocal(1)->GetMatrixPointer();
  EXPECT_FLOAT_EQ(m[0], 2.0f);
  EXPECT_FLOAT_EQ(m[3], 7.0f);
  const float *inverse = read.GetLocal(1)->GetInverseMatrixPointer();
  // The inverse is worked out from that matrix: 1 / 2 = 0.5.
  EXPECT_NEAR(inverse[0], 0.5f, 1e-6);
}

TEST(AffsFile, CountsOutsideTheArrayFailTheRead) {
  TempDir dir;
  Verbosity quiet(0);
  nuqTransformLocalAffines written;
  FillTwoLocals(written);
  const std::string text = written.GetTransformText();
  const std::string countLine = "# No. of Local Affine Transformations #\n 2 \n";
  const size_t p = text.find(countLine);
  ASSERT_NE(p, std::string::npos);
  // Counts above 256 and below 0 are refused with the count-setter's message.
  for (const char *count : {"300", "-1", "257"}) {
    SCOPED_TRACE(count);
    std::string bad = text;
    bad.replace(p, countLine.size(),
                std::string("# No. of Local Affine Transformations #\n ") + count + " \n");
    nuqtest::WriteWholeFile(dir.File("bad.AFFS"), bad);
    nuqTransformLocalAffines read;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read.ReadFromFile(dir.File("bad.AFFS")));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: the number of local affines is more than the maxmum\n"),
              std::string::npos);
    // A refused read leaves no locals, not the count from the file.
    EXPECT_EQ(read.GetNumberOfLocalAffines(), 0);
  }
  // A file cut inside the second local fails as well.
  nuqtest::WriteWholeFile(dir.File("cut.AFFS"), text.substr(0, text.find("# 1th region #") + 40));
  nuqTransformLocalAffines cut;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cut.ReadFromFile(dir.File("cut.AFFS")));
  testing::internal::GetCapturedStderr();
}

TEST_F(LocalAffinesFixture, PointInsideARegionIsMappedByItsLocalAndTheLowerIndexWins) {
  // Slabs 0 and 1 overlap at x 2 to 3; slab 2 is far from both.
  Build({{0, 3}, {2, 5}, {16, 19}});
  SetTranslation(Local(0), 1, 0, 0);
  SetTranslation(Local(1), 0, 2, 0);
  SetTranslation(Local(2), 0, 0, 3);
  SetTranslation(&transform, 0, 0, 10);
  Prepare();
  struct Case {
    const char *name;
    float p[3];
    float expected[3];
  };
  // A point in both slab 0 and slab 1, such as x = 2.5, takes only local 0's translation (1, 0,
  // 0). A point in one slab takes that slab's local alone, and the global z shift of 10 comes
  // after the blend.
  const Case cases[] = {
      {"region 0 only", {1, 5, 5}, {2, 5, 5}},
      {"regions 0 and 1", {2.5f, 4, 6}, {3.5f, 4, 6}},
      {"region 1 only", {4.6f, 5, 5}, {4.6f, 7, 5}},
      {"region 2", {17, 3.5f, 2}, {17, 3.5f, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    float p[4] = {c.p[0], c.p[1], c.p[2], 0}, q[4];
    transform.LocalTransformWorldToWorld(p, q);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(q[k], c.expected[k]);
    // The global affine is applied after the blend.
    transform.TransformWorldToWorld(p, q);
    EXPECT_FLOAT_EQ(q[2], c.expected[2] + 10);
  }
}

TEST_F(LocalAffinesFixture, FarPointsFollowTheSingleLocalAndFacetFacesStayFixed) {
  Build({{0, 3}});
  const float rotation[3] = {0, 0, 20};
  EXPECT_TRUE(Local(0)->SetRotation(rotation));
  SetTranslation(Local(0), 2, -1, 0.5f);
  Prepare();
  // With a single region the blend weight is all on local 0, so points at any distance from the
  // slab map exactly as that local does. The tolerance grows with the size of the result.
  for (float p0 : {10.0f, 18.0f, 400.0f, -250.0f}) {
    SCOPED_TRACE(p0);
    float p[4] = {p0, 30, -40, 0}, q[4], expected[4] = {0, 0, 0, 0};
    Local(0)->TransformWorldToWorld(p, expected);
    transform.LocalTransformWorldToWorld(p, q);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(q[k], expected[k], 1e-3f * (1 + std::fabs(expected[k])));
  }
  // With a facet, points on its faces (outside the region) map to themselves.
  const float from[4] = {8, -1, -1, 0}, to[4] = {30, 12, 12, 0};
  transform.SetFacet(from, to, 3);
  // One point on each of the faces x = 8, y = 12, x = 30 and z = -1. All of them lie outside the
  // slab.
  const float faces[][3] = {{8, 5, 5}, {12, 12, 4}, {30, 2, 2}, {15, 3, -1}};
  for (const auto &face : faces) {
    float p[4] = {face[0], face[1], face[2], 0}, q[4];
    transform.LocalTransformWorldToWorld(p, q);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(q[k], p[k], 1e-4f);
  }
  // Just inside the facet the local's influence is back.
  float p[4] = {14, 5, 5, 0}, q[4];
  transform.LocalTransformWorldToWorld(p, q);
  // At (14, 5, 5) the 20 degree rotation with its translation moves the point by more than 0.1.
  EXPECT_GT(std::fabs(q[0] - p[0]) + std::fabs(q[1] - p[1]), 0.1f);
}

TEST_F(LocalAffinesFixture, OutsideTheRegionGridTheDistanceToTheBoxIsAdded) {
  Build({{0, 3}, {16, 19}});
  SetTranslation(Local(0), 4, 0, 0);
  SetTranslation(Local(1), 0, 6, 0);
  Prepare();
  struct Case {
    const char *name;
    float p[3];
    float gridX;  // x of the nearest grid-box point
    float box;    // distance from p to the grid box
  };
  // The region grid box is [0, 19] x [0, 9] x [0, 9]. For (12, 13, 12) the nearest box point is
  // (12, 9, 9), at distance sqrt(4^2 + 3^2) = 5. For (25, 4, 4) it is x = 19, at distance 6, which
  // gives d0 = 16 + 6 = 22 and d1 = 0 + 6 = 6.
  const Case cases[] = {
      {"inside", {10, 5, 5}, 10, 0},
      {"below y", {10, -5, 5}, 10, 5},
      {"beyond z and y", {12, 13, 12}, 12, 5},
      {"beyond x", {25, 4, 4}, 19, 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Distance to each slab from the nearest grid-box point, plus the distance from p to the box.
    const float d0 = std::max(0.0f, c.gridX - 3) + c.box;
    const float d1 = std::max(0.0f, 16 - c.gridX) + c.box;
    float p[4] = {c.p[0], c.p[1], c.p[2], 0}, q[4];
    transform.LocalTransformWorldToWorld(p, q);
    // d1 is zero only inside slab 1 and the grid, where local 1 alone applies.
    if (d1 <= 0) {
      EXPECT_NEAR(q[1] - p[1], 6, 1e-4);
      continue;
    }
    const float w0 = 1 / d0, w1 = 1 / d1;
    EXPECT_NEAR(q[0] - p[0], 4 * w0 / (w0 + w1), 1e-4);
    EXPECT_NEAR(q[1] - p[1], 6 * w1 / (w0 + w1), 1e-4);
    // No local moves z, so z must be unchanged.
    EXPECT_NEAR(q[2], p[2], 1e-4);
  }
}

TEST_F(LocalAffinesFixture, FacetAndNearestRegionPointMappings) {
  Build({{0, 3}, {16, 19}});
  const float scaling[3] = {2, 1, 1};
  // Scaling by 2 in x about the origin moves a point by (x, 0, 0). At region 0's nearest point (3,
  // 4, 5) the displacement is 3.
  EXPECT_TRUE(Local(0)->SetScaling(scaling));  // displacement (x, 0, 0) about the origin
  SetTranslation(Local(1), 0, -2, 0);
  const float from[4] = {-1, -1, -1, 0}, to[4] = {30, 9, 30, 0};
  transform.SetFacet(from, to, 3);
  Prepare();
  // Nearest region points: (3, y, z) for region 0 and (16, y, z) for region 1.
  float p[4] = {7, 4, 5, 0}, q[4];
  transform.LocalTransformWorldToWorldByNearestRegionPoint(p, q);
  // The facet is near enough for the identity weight to count.
  float w0 = 0;
  // Each axis adds half the inverse distance to each of the two facet faces. For p = (7, 4, 5)
  // that is 0.5/8 + 0.5/23, then 0.5/5 + 0.5/5, then 0.5/6 + 0.5/25.
  for (int a = 0; a < 3; ++a) w0 += 0.5f / std::fabs(p[a] - from[a]) + 0.5f / std::fabs(to[a] - p[a]);
  // The identity weight adds to the denominator with no displacement. The slabs are 4 and 9 away
  // along x.
  const float d0 = 4, d1 = 9, w = 1 / d0 + 1 / d1 + w0;
  EXPECT_NEAR(q[0] - p[0], (3 / d0) / w, 1e-4);
  EXPECT_NEAR(q[1] - p[1], (-2 / d1) / w, 1e-4);
  EXPECT_NEAR(q[2], p[2], 1e-5);

  struct Case {
    const char *name;
    float p[3];
    float inner[3];  // the point whose blend displacement applies; none: identity
    bool identity;
  };
  // Beyond the facet the mapping is the identity. Inside the facet but beyond the grid, a point
  // takes the blend displacement of the grid point nearest to it, here z clamped from 12 to 9.
  const Case cases[] = {
      {"inside", {8, 4, 4}, {8, 4, 4}, false},
      {"beyond the facet in y", {8, 9.5f, 4}, {0, 0, 0}, true},
      {"inside the facet, beyond the grid in z", {8, 4, 12}, {8, 4, 9}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    float x[4] = {c.p[0], c.p[1], c.p[2], 0}, y[4];
    transform.LocalTransformWorldToWorldInsideFacet(x, y);
    float expected[3] = {c.p[0], c.p[1], c.p[2]};
    if (!c.identity) {
      float inner[4] = {c.inner[0], c.inner[1], c.inner[2], 0}, mapped[4];
      transform.LocalTransformWorldToWorld(inner, mapped);
      for (int k = 0; k < 3; ++k) expected[k] += mapped[k] - inner[k];
      // Makes sure the expected displacement is not trivially zero.
      ASSERT_GT(std::fabs(mapped[0] - inner[0]), 0.1f);
    }
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(y[k], expected[k], 1e-4);
  }
  float f[4], g[4];
  EXPECT_TRUE(transform.GetFacet(f, g));
  EXPECT_FLOAT_EQ(g[1], 9);
}

TEST_F(LocalAffinesFixture, AnalyticJacobianAgreesWithDifferencesInsideTheFacet) {
  Build({{0, 3}, {16, 19}});
  const float rotation[3] = {4, -6, 12}, scaling[3] = {1.3f, 0.8f, 1.1f}, centre[3] = {2, 5, 5};
  EXPECT_TRUE(Local(0)->SetRotation(rotation));
  EXPECT_TRUE(Local(0)->SetRotationCentre(centre));
  SetTranslation(Local(1), 1, -2, 3);
  EXPECT_TRUE(Local(1)->SetScaling(scaling));
  const float from[4] = {-1, -1, -1, 0}, to[4] = {40, 15, 15, 0};
  transform.SetFacet(from, to, 3);
  Prepare();
  const float points[][3] = {{8.3f, 4.6f, 5.2f}, {11.7f, 3.4f, 6.1f}, {6.5f, 5.5f, 3.5f}};
  for (const auto &point : points) {
    float p[4] = {point[0], point[1], point[2], 0};
    // The analytic Jacobian is compared only inside the facet.
    ASSERT_TRUE(transform.IsInsideFacet(p));
    float analytic[16], differences[16], local0[16];
    ASSERT_TRUE(transform.GetLocalJacobianMatrixWorld(p, analytic));
    ASSERT_TRUE(transform.GetLocalJacobianMatrixByDifferences(p, differences));
    Local(0)->GetJacobianMatrixWorld(p, local0);
    float distanceFromLocal = 0;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(analytic[4 * r + c], differences[4 * r + c], 0.01) << r << "," << c;
        distanceFromLocal += std::fabs(analytic[4 * r + c] - local0[4 * r + c]);
      }
    // The homogeneous corner of the 4x4 matrix is 1.
    EXPECT_FLOAT_EQ(analytic[15], 1.0f);
    // The blend is no single local's matrix.
    EXPECT_GT(distanceFromLocal, 0.05f);
  }
  // GetJacobianMatrixWorld is that of the whole mapping, global affine
  // after the blend: row r of the blend's Jacobian scaled by the global
  // scale factor of axis r.
  const float globalScaling[3] = {2, 0.5f, 3};
  // Global scaling by (2, 0.5, 3) scales row r of the blend's Jacobian by entry r.
  EXPECT_TRUE(transform.SetScaling(globalScaling));
  float p[4] = {8.3f, 4.6f, 5.2f, 0}, local[16], whole[16], differences[16];
  transform.GetLocalJacobianMatrixWorld(p, local);
  ASSERT_TRUE(transform.GetJacobianMatrixWorld(p, whole));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(whole[4 * r + c], globalScaling[r] * local[4 * r + c], 1e-5) << r << "," << c;
  // The base class version works the Jacobian out by differences over the whole mapping; 0.03
  // allows for their error.
  transform.nuqTransformBase::GetJacobianMatrixWorld(p, differences);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(whole[k], differences[k], 0.03) << k;
}

TEST_F(LocalAffinesFixture, SamplingReportWithFractionOneVisitsEveryPoint) {
  Build({{0, 3}, {16, 19}});
  const float scaling[3] = {1.5f, 1, 1};
  EXPECT_TRUE(Local(0)->SetScaling(scaling));
  Prepare();
  const float from[4] = {2, 2, 2, 0}, to[4] = {17, 7, 7, 0}, step[4] = {1.5f, 2.5f, 2.5f, 1};
  float expectedMin = 1e20f, expectedMax = -1e20f;
  // Steps in the same float order the report uses, so both visit the same points.
  for (float z = from[2]; z <= to[2]; z += step[2])
    for (float y = from[1]; y <= to[1]; y += step[1])
      for (float x = from[0]; x <= to[0]; x += step[0]) {
        float p[4] = {x, y, z, 0}, j[16];
        transform.GetLocalJacobianMatrixWorld(p, j);
        const float det = Determinant3x3(j, 4);
        expectedMin = std::min(expectedMin, det);
        expectedMax = std::max(expectedMax, det);
      }
  // Makes sure the minimum and maximum differ, so mixing them up would fail.
  ASSERT_LT(expectedMin + 0.1f, expectedMax);
  // Verbosity 1 lets the success line through to the captured output.
  Verbosity shown(1);
  float maximum = 0, minimum = 0;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(transform.ReportLocalJacobianBySampling(maximum, minimum, from, to, step, 1.0f));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FLOAT_EQ(minimum, expectedMin);
  EXPECT_FLOAT_EQ(maximum, expectedMax);
  std::ostringstream line;
  line << "success: \t max local jacobian value " << maximum << " min value " << minimum
       << " in 1 of sampling\n";
  EXPECT_EQ(out, line.str());
  // The grid report over the region image's own grid sees the same extremes
  // at the same points (world = grid here).
  testing::internal::CaptureStdout();
  // The grid report returns its minimum determinant, which matches the one found by sampling.
  const float gridMin = transform.ReportLocalJacobianOnGrid(&regions[0], from, to, step, nullptr, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_FLOAT_EQ(gridMin, expectedMin);
  // Steps that are not positive visit the first point of each axis only.
  const float noStep[4] = {0, -1, 0, 0};
  float single[16];
  float first[4] = {from[0], from[1], from[2], 0};
  transform.GetLocalJacobianMatrixWorld(first, single);
  testing::internal::CaptureStdout();
  // A step of 0 or -1 visits only the first point of the axis, so minimum and maximum both equal
  // the determinant at from.
  EXPECT_TRUE(transform.ReportLocalJacobianBySampling(maximum, minimum, from, to, noStep, 1.0f));
  testing::internal::GetCapturedStdout();
  EXPECT_FLOAT_EQ(minimum, Determinant3x3(single, 4));
  EXPECT_FLOAT_EQ(maximum, minimum);
}

TEST_F(LocalAffinesFixture, CloneMapsLikeTheSourceAfterTheSourceIsGone) {
  Build({{0, 3}, {16, 19}});
  SetTranslation(Local(0), 1, 2, 0);
  SetTranslation(Local(1), 0, -2, 1);
  Prepare();
  nuqTransformBase *clone = nullptr;
  transform.CloneTo(clone);
  ASSERT_NE(clone, nullptr);
  // The last point lies outside the region grid.
  const float points[][3] = {{1, 1, 1}, {9.5f, 4, 4}, {30, -3, 4}};
  std::vector<float> expected;
  for (const auto &point : points) {
    float p[4] = {point[0], point[1], point[2], 0}, q[4];
    transform.TransformWorldToWorld(p, q);
    expected.insert(expected.end(), q, q + 3);
  }
  // Region images change after cloning: the clone keeps its distance maps.
  regions[0].ReleaseImage();
  for (size_t i = 0; i < 3; ++i) {
    float p[4] = {points[i][0], points[i][1], points[i][2], 0}, q[4];
    clone->TransformWorldToWorld(p, q);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(q[k], expected[3 * i + k]);
  }
  delete clone;
}

TEST_F(LocalAffinesFixture, PreparationRefusesMissingOrMismatchedRegionImages) {
  Verbosity quiet(0);
  transform.SetDimension(3);
  ASSERT_TRUE(transform.SetNumberOfLocalAffines(2));
  testing::internal::CaptureStderr();
  // With two locals and no region images the preparation fails, and its message starts with
  // "error: ".
  EXPECT_FALSE(transform.PreComputeDistance2WeightAndSetModel());
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);

  MakeSlab(regions[0], 0, 3);
  nuqImageInfo placement;
  const int otherSize[4] = {20, 10, 9, 1};
  // Region 1 has 9 slices in z against 10 in region 0.
  ASSERT_TRUE(regions[1].NewImage(3, otherSize, kSpacing, &placement));
  transform.SetRegionImages(regions);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(transform.PreComputeDistance2WeightAndSetModel());
  const std::string err = testing::internal::GetCapturedStderr();
  // The error names the index of the mismatched image.
  EXPECT_NE(err.find("error: region image 1"), std::string::npos);
  EXPECT_NE(err.find("different geometry"), std::string::npos);
}

TEST_F(LocalAffinesFixture, FieldCompositionsOfRootsRebuildTheLocalsInsideTheRegions) {
  Build({{0, 3}, {16, 19}});
  SetTranslation(Local(0), 2, 0, 0);
  SetTranslation(Local(1), 0, -2, 0);
  Prepare();
  Verbosity quiet(0);
  struct Case {
    const char *name;
    std::function<std::unique_ptr<nuqTransformFields>()> compose;
    float p[3];
    float displacement[3];
  };
  // With n = 1, the square of the square root, or of the inverse square root, gives back local 0's
  // (2, 0, 0) in slab 0 and the inverse of local 1's (0, -2, 0) in slab 1. The inverse with n = 0
  // gives local 0's inverse, (-2, 0, 0).
  const Case cases[] = {
      {"square of square root", [&] { return ComposeSquaredField(transform, &regions[0], 1, false); },
       {1, 5, 5}, {2, 0, 0}},
      {"square of inverse square root",
       [&] { return ComposeSquaredField(transform, &regions[0], 1, true); }, {18, 4, 4}, {0, 2, 0}},
      {"composed square roots", [&] { return ComposeSquareRootField(transform, &regions[0], 1); },
       {1, 5, 5}, {2, 0, 0}},
      {"composed square roots, region 1",
       [&] { return ComposeSquareRootField(transform, &regions[0], 1); }, {18, 5, 5}, {0, -2, 0}},
      {"inverse with n = 0", [&] { return ComposeInverseSquareRootField(transform, &regions[0], 0); },
       {3, 5, 5}, {-2, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<nuqTransformFields> field = c.compose();
    ASSERT_NE(field, nullptr);
    float p[4] = {c.p[0], c.p[1], c.p[2], 0}, q[4] = {0, 0, 0, 0};
    field->TransformWorldToWorld(p, q);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(q[k] - p[k], c.displacement[k], 1e-4);
  }
  // The locals are as they were.
  float t[4] = {0};
  Local(0)->GetTranslation(t);
  EXPECT_FLOAT_EQ(t[0], 2);
  // n = 0 for the square root and squared compositions, and n = -1 for the inverse, return null.
  EXPECT_EQ(ComposeSquareRootField(transform, &regions[0], 0), nullptr);
  EXPECT_EQ(ComposeSquaredField(transform, &regions[0], 0, false), nullptr);
  EXPECT_EQ(ComposeInverseSquareRootField(transform, &regions[0], -1), nullptr);
}

// The squared field changes the locals while it samples; afterwards the
// transform holds copies taken before, never the changed objects.
TEST_F(LocalAffinesFixture, SquaredFieldLeavesCopiesOfTheLocalsAsTheyWere) {
  Build({{0, 3}, {16, 19}});
  SetTranslation(Local(0), 2, 0, 0);
  SetTranslation(Local(1), 0, -2, 0);
  Prepare();
  Verbosity quiet(0);
  // Only the addresses are kept, to check that the locals are swapped for copies.
  const nuqTransformAffine *before[2] = {Local(0), Local(1)};
  ASSERT_NE(ComposeSquaredField(transform, &regions[0], 2, true), nullptr);
  const float expected[2][3] = {{2, 0, 0}, {0, -2, 0}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(Local(i), nullptr);
    EXPECT_NE(Local(i), before[i]);
    float t[4] = {0};
    Local(i)->GetTranslation(t);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(t[k], expected[i][k]);
  }
  EXPECT_EQ(transform.GetLocal(-1), nullptr);
  // Indices below 0 or from kMaxLocalAffines up give null, not an element.
  EXPECT_EQ(transform.GetLocal(nuqTransformMultipleAffines::kMaxLocalAffines), nullptr);
}

// Value = sum_k (k + 1) p_k over the metric transform's parameters, so the
// undivided central difference of parameter k is 2 h (k + 1). Each
// evaluation records the test mask it saw.
class LinearMetric : public nuqMetricBase {
 public:
  std::string GetMetricName() const override { return "_Linear_"; }
  // Always returns 1 and records the test mask of each call.
  int GetValue(double &value) override {
    value = 0;
    nuqTransformBase *t = GetTransform();
    for (int k = 0; k < t->GetNumberOfParameters(); ++k) value += (k + 1.0) * t->GetParameterValue(k);
    masks.push_back(GetTestMaskImage());
    return 1;
  }
  using nuqMetricBase::GetValue;
  std::vector<nuqImageDataT<short> *> masks;
};

TEST_F(LocalAffinesFixture, LocalGradientDifferencesEachLocalInsideItsRegion) {
  Build({{0, 3}, {16, 19}});
  SetTranslation(Local(1), 1, 2, 3);
  nuqTransformLocalAffines step, gradient;
  step.SetDimension(3);
  gradient.SetDimension(3);
  ASSERT_TRUE(step.SetNumberOfLocalAffines(2));
  ASSERT_TRUE(gradient.SetNumberOfLocalAffines(2));
  gradient.SetRegionImages(regions);
  EXPECT_TRUE(step.SetAllParameters(0));
  // Global parameters 0 and 5, parameter 1 of local 0 (index 23), and parameters 2 and 17 of local
  // 1 (indices 46 and 61).
  const int stepped[] = {0, 5, 22 + 1, 44 + 2, 44 + 17};
  for (int k : stepped) ASSERT_TRUE(step.SetParameterValue(k, 0.25f));
  LinearMetric metric;
  metric.SetTransform(&transform);
  std::vector<float> before;
  // 66 parameters: the global and two locals.
  for (int k = 0; k < 66; ++k) before.push_back(transform.GetParameterValue(k));

  testing::internal::CaptureStderr();
  // Without a step object the gradient is refused with a message.
  EXPECT_FALSE(gradient.ComputeLocalGradient(&metric, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: local affine gradient should be given the local affine object as "
            "differential step\n");

  ASSERT_TRUE(gradient.ComputeLocalGradient(&metric, &step));
  for (int k = 0; k < 66; ++k) {
    const bool isStepped = std::find(std::begin(stepped), std::end(stepped), k) != std::end(stepped);
    // With h = 0.25 the undivided central difference is 2 h (k + 1) = 0.5 (k + 1). Parameters that
    // are not stepped get 0.
    EXPECT_NEAR(gradient.GetParameterValue(k), isStepped ? 0.5f * (k + 1) : 0.0f, 1e-3) << k;
    // The metric's transform gets back every parameter it had before.
    EXPECT_FLOAT_EQ(transform.GetParameterValue(k), before[k]) << k;
  }
  // Two evaluations per stepped parameter: global ones unmasked, local i's
  // with region i as the test mask; the mask is taken back afterwards.
  ASSERT_EQ(metric.masks.size(), 10u);
  // Two evaluations for each of the 5 stepped parameters, in index order: 4 for the two global
  // ones, 2 for local 0 and 4 for local 1.
  const nuqImageDataT<short> *expectedMasks[] = {nullptr, nullptr, nullptr, nullptr,
                                                 &regions[0], &regions[0], &regions[1],
                                                 &regions[1], &regions[1], &regions[1]};
  for (size_t e = 0; e < 10; ++e) EXPECT_EQ(metric.masks[e], expectedMasks[e]) << e;
  // The test mask is cleared once the gradient is done.
  EXPECT_EQ(metric.GetTestMaskImage(), nullptr);
}

TEST(LocalAffines, TwoDimensionalRegionsBlendInThePlane) {
  Verbosity quiet(0);
  nuqImageDataT<short> regions[2];
  // A 20 x 10 plane with a single slice.
  const int size[4] = {20, 10, 1, 1};
  nuqImageInfo placement;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(regions[i].NewImage(2, size, kSpacing, &placement));
    for (int y = 0; y < size[1]; ++y)
      for (int x = (i == 0 ? 0 : 16); x <= (i == 0 ? 3 : 19); ++x)
        regions[i].SetPixelByGreyscale(x, y, 0, 0, 1);
  }
  nuqTransformLocalAffines t;
  t.SetDimension(2);
  ASSERT_TRUE(t.SetNumberOfLocalAffines(2));
  SetTranslation(t.GetLocal(0), 2, 0, 0);
  SetTranslation(t.GetLocal(1), 0, -3, 0);
  t.SetRegionImages(regions);
  EXPECT_EQ(t.GetDimension(), 2);
  ASSERT_TRUE(t.PreComputeDistance2WeightAndSetModel());
  float inside[4] = {2, 4, 0, 0}, q[4];
  t.TransformWorldToWorld(inside, q);
  // (2, 4) lies in region 0 and moves by local 0's 2 in x only.
  EXPECT_FLOAT_EQ(q[0], 4);
  EXPECT_FLOAT_EQ(q[1], 4);
  float between[4] = {7, 6, 0, 0};
  t.TransformWorldToWorld(between, q);
  // (7, 6) is 4 from region 0, which ends at x 3, and 9 from region 1, which starts at x 16.
  const float w0 = 1.0f / 4, w1 = 1.0f / 9;
  EXPECT_NEAR(q[0] - 7, 2 * w0 / (w0 + w1), 1e-4);
  EXPECT_NEAR(q[1] - 6, -3 * w1 / (w0 + w1), 1e-4);
  EXPECT_NEAR(q[2], 0, 1e-6);
  float j[16], d[16];
  ASSERT_TRUE(t.GetJacobianMatrixWorld(between, j));
  t.GetLocalJacobianMatrixByDifferences(between, d);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(j[4 * r + c], d[4 * r + c], 0.01) << r << "," << c;
}

void MapWithoutDistanceMaps() {
  nuqTransformLocalAffines t;
  t.SetDimension(3);
  EXPECT_TRUE(t.SetNumberOfLocalAffines(1));
  float p[4] = {1, 2, 3, 0}, q[4];
  // Mapping with no distance maps is expected to end the process.
  t.TransformWorldToWorld(p, q);
}

TEST(LocalAffinesDeathTest, MappingBeforeTheDistanceMapsEndsTheProcess) {
  // Exit code 1 is required; the message is not checked.
  EXPECT_EXIT(MapWithoutDistanceMaps(), ::testing::ExitedWithCode(1), "");
}

TEST(LocalAffines, WithoutLocalsTheBlendIsTheIdentity) {
  nuqTransformLocalAffines t;
  t.SetDimension(3);
  float p[4] = {1, 2, 3, 4}, q[4] = {0, 0, 0, 0}, j[16];
  t.LocalTransformWorldToWorld(p, q);
  // With no locals all four components pass through unchanged, the fourth included.
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(q[k], p[k]);
  // The global affine alone: its matrix.
  const float scaling[3] = {2, 1, 1};
  EXPECT_TRUE(t.SetScaling(scaling));
  EXPECT_TRUE(t.GetJacobianMatrixWorld(p, j));
  // With no locals the Jacobian is the global matrix, whose x scale is 2.
  EXPECT_FLOAT_EQ(j[0], 2);
  // Both centre modes fail on a transform with no locals.
  EXPECT_FALSE(t.AlignCentres("center"));
  EXPECT_FALSE(t.AlignCentres("gcenter"));
}

}  // namespace
