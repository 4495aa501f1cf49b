// The -sqrt action through the built tool: roots of the identity and of
// translations, its messages, the refused counts and what is saved.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nuqCliFixtures.h"
#include "common/nuqConsole.h"
#include "image/nuqImageIO.h"
#include "nuqTestSupport.h"
#include "field/nuqTransformFields.h"
#include "transform/nuqTransformFFD.h"

namespace {

using nuqtest::RunTool;
using nuqtest::TempDir;

// Builds the text of a 3-D affine file with no rotation, unit scaling and zero skew, so only the
// translation given as text moves points; Translation("3 -2 1.5") shifts each point by 3, -2 and
// 1.5.
std::string Translation(const char *t) {
  return std::string(
             "#dimension#\n3\n#one to one#\n1\n#rotation center#\n0 0 0\n#rotation angle#\n0 0 0\n"
             "#scaling#\n1 1 1\n#translation#\n") +
         t + "\n#skew#\n0\n0\n0\n0\n0\n0\n";
}

using nuqtest::QuietSuccess;

// Largest |voxel - value| of a saved component; -1 when it cannot be read.
float Deviation(const std::string &name, float value) {
  QuietSuccess quiet;
  nuqImageDataT<float> volume;
  // The -1 makes a missing or unreadable component fail any comparison against 0. Because largest
  // starts at 0, a volume with no voxels also gives 0.
  if (!ReadImageFile(&volume, name)) return -1;
  float largest = 0;
  for (int i = 0; i < volume.GetNumberOfPixels(); ++i)
    largest = std::fmax(largest, std::fabs(volume.GetImageData()[i] - value));
  return largest;
}

int Count(const std::string &text, const std::string &part) {
  int n = 0;
  // Each search restarts one character after the last hit, so overlapping matches all count: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The three components come first, in x, y, z order, so the tests index them with the same k as
// the expected translation t[k]. out.FLD is the field file that lists them.
const char *const kSaved[4] = {"out_x.nii.gz", "out_y.nii.gz", "out_z.nii.gz", "out.FLD"};

class CliSqrt : public testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from a 12 x 10 x 8 reference and the translation (3, -2, 1.5) in t.AFF.
    // The FFD test overwrites the reference with its own grid.
    nuqclitest::WriteShortNifti(dir.File("ref.nii.gz"), {12, 10, 8});
    nuqtest::WriteWholeFile(dir.File("t.AFF"), Translation("3 -2 1.5"));
  }
  void ExpectNothingSaved() {
    // Streaming the name reports which of the four files was wrongly written.
    for (const char *name : kSaved) EXPECT_FALSE(nuqtest::FileExists(dir.File(name))) << name;
  }
  TempDir dir;
};

TEST_F(CliSqrt, RootOfTheIdentityFieldStopsAtOnceOnEveryLevelAndIsZero) {
  {
    // A zero displacement field on the reference grid, saved as id.FLD.
    QuietSuccess quiet;
    nuqImageDataT<short> reference;
    ASSERT_TRUE(ReadImageFile(&reference, dir.File("ref.nii.gz")));
    nuqTransformFields identity;
    nuqImageInfo *grid = reference.GetInfo();
    identity.NewTransformFields(3, grid->m_iSize, grid->m_fSpacing, grid);
    ASSERT_TRUE(identity.SaveToFile(dir.File("id.FLD")));
  }
  // Verbosity 2 is needed for the per-step optimisation lines counted below.
  const auto r = RunTool({"ref.nii.gz", "-o", "out", "-n", "1", "-t", "id.FLD", "-sqrt", "1", "-v", "2"},
                         dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Four levels each print their first step and a zero-gradient stop. The next check, that no
  // second step appears, confirms each level stops at once.
  EXPECT_EQ(Count(r.out, "\nsuccess: Optimisation Step:\t1\t of 100\n"), 4) << r.out;
  EXPECT_EQ(Count(r.out, "\nsuccess: Reach zero gradient for stop 0\n"), 4) << r.out;
  EXPECT_EQ(Count(r.out, "Optimisation Step:\t2"), 0) << r.out;
  for (int c = 0; c < 3; ++c) EXPECT_EQ(Deviation(dir.File(kSaved[c]), 0.0f), 0.0f) << kSaved[c];
  // The field file must match byte for byte, blank separator lines included, and it names the
  // components relative to the run folder.
  EXPECT_EQ(nuqtest::ReadWholeFile(dir.File("out.FLD")),
            "#dimension#\n3\n#one to one#\n1\n\n#transformation fields in dimension x#\nout_x.nii.gz\n"
            "\n#transformation fields in dimension y#\nout_y.nii.gz\n"
            "\n#transformation fields in dimension z#\nout_z.nii.gz\n");
}

TEST_F(CliSqrt, RootsOfATranslationAreItsHalfAndQuarter) {
  struct Case {
    const char *n;
    float factor;
  } cases[] = {{"1", 0.5f}, {"2", 0.25f}};
  const float t[3] = {3, -2, 1.5f};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    const auto r = RunTool({"ref.nii.gz", "-o", "out", "-n", "1", "-t", "t.AFF", "-sqrt", c.n}, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(Deviation(dir.File(kSaved[k]), t[k] * c.factor), 0.0f, 1e-5f) << kSaved[k];
    EXPECT_TRUE(nuqtest::FileExists(dir.File("out.FLD")));
  }
}

TEST_F(CliSqrt, MessagesOfOneRootAtTheDefaultVerbosity) {
  const auto r = RunTool({"ref.nii.gz", "-o", "out", "-n", "1", "-t", "t.AFF", "-sqrt", "1"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string read = "success: read transformation file t.AFF\n";
  const size_t at = r.out.find(read);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Durations are whole seconds of the wall clock: any count is accepted.
  const std::string tail =
      std::regex_replace(r.out.substr(at + read.size()), std::regex("Used [0-9]+ seconds"), "Used N seconds");
  std::string expected;
  // Each level pairs a sampling with a step length one tenth of it: 4 with 0.4, down to 1 with
  // 0.1.
  const char *levels[4][2] = {{"4", "0.4"}, {"2", "0.2"}, {"1.5", "0.15"}, {"1", "0.1"}};
  for (int l = 0; l < 4; ++l)
    expected += "\nsuccess: Optimization " + std::to_string(l + 1) + " of 4, with sampling " + levels[l][0] +
                " times, step length " + levels[l][1] + "\n\nsuccess: Used N seconds (" +
                std::to_string(l + 1) + " of 4)\n";
  expected += "success: compute square root transformation (1/2)^1 of (1/2)^1\n";
  // Only the prefix is compared, because save messages with their own wording follow the
  // square-root line.
  EXPECT_EQ(tail.substr(0, expected.size()), expected);
  EXPECT_NE(tail.find("out_x.nii.gz"), std::string::npos);  // the save follows
}

TEST_F(CliSqrt, ZeroRootsSaveNothingAndSucceed) {
  const auto r = RunTool({"ref.nii.gz", "-o", "out", "-n", "1", "-t", "t.AFF", "-sqrt", "0"}, dir.Path());
  // A zero count is not an error. The run exits 0 with no optimisation, no square-root message and
  // no files.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("Optimization"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("square root"), std::string::npos) << r.out;
  ExpectNothingSaved();
}

TEST_F(CliSqrt, TwoTransformsAreRefused) {
  nuqtest::WriteWholeFile(dir.File("u.AFF"), Translation("1 1 1"));
  const auto r = RunTool({"ref.nii.gz", "-o", "out", "-n", "2", "-t", "t.AFF", "-t", "u.AFF", "-sqrt", "1"},
                         dir.Path());
  // Exit status 1 with a single error line. The check that no "Optimization" line appears shows
  // the refusal comes before any work.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: only compute square root for first transformation\n");
  EXPECT_EQ(r.out.find("Optimization"), std::string::npos) << r.out;
  ExpectNothingSaved();
}

// rms, mean, std, max and min (mm) of a -diff report; empty when missing.
std::vector<double> DiffFigures(const std::string &out) {
  const std::string head = "RealError warping_index(mm)";
  const size_t at = out.find(head);
  // A missing heading, missing line end or fewer than five parsable numbers all give an empty
  // vector, which the caller's size check of 5 turns into a failure.
  if (at == std::string::npos) return {};
  const size_t line = out.find('\n', at);
  if (line == std::string::npos) return {};
  std::istringstream numbers(out.substr(line + 1));
  std::vector<double> figures(5);
  for (double &f : figures)
    if (!(numbers >> f)) return {};
  return figures;
}

// The case of bench/sqrt.sh on a smaller grid (24 x 24 x 16 voxels of 2 mm):
// a 10 mm FFD with offsets of up to 3 mm. |S(S(p)) - T(p)| of the root,
// measured by the tool (S o S as a field, then -diff against T), must beat
// the starting estimate T/2 in its largest error and be at least ten times
// smaller on average.
TEST_F(CliSqrt, RootOfAnFfdBeatsHalfItsDisplacement) {
  // The 24 x 24 x 16 grid of 2 mm replaces the one SetUp wrote; the t.AFF file from SetUp is not
  // used here.
  nuqclitest::WriteShortNifti(dir.File("ref.nii.gz"), {24, 24, 16}, 1, 2.0f);
  {
    QuietSuccess quiet;
    nuqTransformFFD ffd;
    const nuqclitest::FfdGrid grid = {{6, 6, 4}, {10, 10, 10}, {0, 0, 0}, {-2, -3, -1}};
    unsigned seed = 12345;
    ASSERT_TRUE(nuqclitest::MakeRandomFfd(ffd, grid, 3.0f, seed));
    ASSERT_TRUE(ffd.SaveToFile(dir.File("t.FFD")));
    nuqImageDataT<short> reference;
    ASSERT_TRUE(ReadImageFile(&reference, dir.File("ref.nii.gz")));
    // T/2 is sampled on the reference grid as a displacement field and saved as the baseline
    // estimate half.FLD.
    nuqTransformFields half;
    ASSERT_TRUE(half.SetTransformFieldsFromTransform(&ffd, reference.GetInfo()));
    ASSERT_TRUE(half.Scale(0.5f));
    ASSERT_TRUE(half.SaveToFile(dir.File("half.FLD")));
  }
  // The tool's root S is saved as s.FLD, next to half.FLD.
  const auto root = RunTool({"ref.nii.gz", "-o", "s", "-n", "1", "-t", "t.FFD", "-sqrt", "1"}, dir.Path());
  ASSERT_EQ(root.status, 0) << root.err;
  std::vector<double> error[2];
  const char *fields[2] = {"half", "s"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(fields[i]);
    const std::string twice = std::string(fields[i]) + "2";
    const std::string field = std::string(fields[i]) + ".FLD";
    // Passing the same field twice with -n 2 composes it with itself, giving half2.FLD or s2.FLD.
    const auto composed =
        RunTool({"ref.nii.gz", "-o", twice, "-n", "2", "-t", field, "-t", field}, dir.Path());
    ASSERT_EQ(composed.status, 0) << composed.err;
    // The composed field is compared with T itself. In DiffFigures order, index 1 is the mean
    // error and index 3 the largest.
    const auto diff =
        RunTool({"ref.nii.gz", "-n", "2", "-t", twice + ".FLD", "-t", "t.FFD", "-diff"}, dir.Path());
    ASSERT_EQ(diff.status, 0) << diff.err;
    error[i] = DiffFigures(diff.out);
    ASSERT_EQ(error[i].size(), 5u) << diff.out;
  }
  std::cout << "|S(S(p)) - T(p)| mean " << error[1][1] << " max " << error[1][3]
            << " mm; of T/2: mean " << error[0][1] << " max " << error[0][3] << " mm\n";
  // Without this lower bound, a baseline that already matched T would make the comparisons below
  // meaningless.
  EXPECT_GT(error[0][3], 0.05);  // T/2 is clearly off
  EXPECT_LT(error[1][3], error[0][3]);
  // The root's mean error must be at most a tenth of the baseline's; for example, a baseline mean
  // of 0.2 mm allows at most 0.02 mm.
  EXPECT_LE(10 * error[1][1], error[0][1]);
}

}  // namespace
