// The fixed-point inverse (-invfp) through the tool, and the consistency
// line that every inverse prints after its run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nuqCliFixtures.h"
#include "nuqTestSupport.h"
#include "transform/nuqTransformAffine.h"
#include "transform/nuqTransformFFD.h"

namespace {

using nuqclitest::FfdText;
using nuqclitest::ReadFloatVoxels;
using nuqtest::FileExists;
using nuqtest::QuietSuccess;

// The reference of the fixture: 12 x 10 x 8 voxels of 1 mm, index 0 at
// world (-2, -3, -1).
constexpr int kN[3] = {12, 10, 8};
constexpr int kVoxels = kN[0] * kN[1] * kN[2];
constexpr float kOrigin[3] = {-2, -3, -1};

void VoxelWorld(int v, float *p) {
  const int index[3] = {v % kN[0], v / kN[0] % kN[1], v / kN[0] / kN[1]};
  for (int a = 0; a < 3; ++a) p[a] = kOrigin[a] + float(index[a]);
  p[3] = 0;
}

bool InsideGrid(const float *q) {
  for (int a = 0; a < 3; ++a)
    if (!(q[a] >= kOrigin[a] && q[a] <= kOrigin[a] + float(kN[a] - 1))) return false;
  return true;
}

std::string AffText(const std::string &rotation, const std::string &scaling,
                    const std::string &translation) {
  return "#dimension#\n3\n#one to one#\n1\n#rotation center#\n1 -2 0.5\n#rotation angle#\n" +
         rotation + "\n#scaling#\n" + scaling + "\n#translation#\n" + translation + "\n";
}

// FFD text whose offsets are T(node) - node of `affine` on an 8 x 8 x 7 grid
// of 4 mm from world (-10, -11, -9): cubic B-splines reproduce that affine
// map wherever all the nodes of a point's support exist, which covers the
// reference and some millimetres around it.
std::string AffineAsFfdText(const nuqTransformAffine &affine) {
  std::string text =
      "#dimension#\n3\n#one to one#\n1\n#control grid size#\n8\n8\n7\n"
      "#control grid spacing#\n4\n4\n4\n#offsets of the control points#\n";
  char buffer[128];
  for (int z = 0; z < 7; ++z)
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const float p[4] = {-10.0f + 4 * x, -11.0f + 4 * y, -9.0f + 4 * z, 0};
        float q[4] = {p[0], p[1], p[2], 0};
        affine.TransformWorldToWorld(p, q);
        std::snprintf(buffer, sizeof buffer, "%f %f %f ", q[0] - p[0], q[1] - p[1], q[2] - p[2]);
        text += buffer;
      }
      text += "\n";
    }
  return text + "#quaternion qf,qb,qc,qd,qx,qy,qz#\n1 0 0 0 -10 -11 -9\n";
}

// "success: inverse consistency mean p99 max = m p x unconverged n".
struct Consistency {
  bool found = false;
  double mean = -1, p99 = -1, max = -1;
  long long unconverged = -1;
};

Consistency ParseConsistency(const std::string &out) {
  Consistency c;
  const std::string key = "success: inverse consistency mean p99 max = ";
  const size_t at = out.find(key);
  if (at == std::string::npos || out.find(key, at + 1) != std::string::npos) return c;
  c.found = std::sscanf(out.c_str() + at + key.size(), "%lf %lf %lf unconverged %lld", &c.mean,
                        &c.p99, &c.max, &c.unconverged) == 4;
  return c;
}

// avg and max of an -ic report.
bool ParseIc(const std::string &out, double &avg, double &max) {
  const size_t at = out.find("VoxelsMask");
  if (at == std::string::npos) return false;
  double rms, deviation, min;
  int n;
  return std::sscanf(out.c_str() + out.find('\n', at), "%lf %lf %lf %lf %lf %d", &rms, &avg,
                     &deviation, &max, &min, &n) == 6 &&
         n == kVoxels;
}

// The displacement components prefix_x/_y/_z, each kVoxels long.
bool ReadField(const std::string &prefix, std::vector<float> (&field)[3]) {
  for (int c = 0; c < 3; ++c) {
    field[c] = ReadFloatVoxels(prefix + "_" + "xyz"[c] + ".nii.gz");
    if (field[c].size() != size_t(kVoxels)) return false;
  }
  return true;
}

// |T(p + v(p)) - p| at every voxel, in float as the tool takes it.
std::vector<float> Errors(const nuqTransformBase &forward, const std::vector<float> (&v)[3]) {
  std::vector<float> e(kVoxels);
  for (int i = 0; i < kVoxels; ++i) {
    float p[4];
    VoxelWorld(i, p);
    const float q[4] = {p[0] + v[0][i], p[1] + v[1][i], p[2] + v[2][i], 0};
    float t[4] = {q[0], q[1], q[2], 0};
    forward.TransformWorldToWorld(q, t);
    const float dx = t[0] - p[0], dy = t[1] - p[1], dz = t[2] - p[2];
    e[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  return e;
}

class CliInvfp : public testing::Test {
 protected:
  void SetUp() override {
    nuqclitest::WriteShortNifti(m_dir.File("ref.nii"), {kN[0], kN[1], kN[2]});
    nuqtest::WriteWholeFile(m_dir.File("a.AFF"),
                            AffText("4 -3 6", "1.05 0.95 1.02", "2.5 -1.5 3"));
    nuqtest::WriteWholeFile(m_dir.File("x1.AFF"), AffText("0 0 0", "1 1 1", "1 0 0"));
    nuqtest::WriteWholeFile(m_dir.File("y2.AFF"), AffText("0 0 0", "1 1 1", "0 2 0"));
    nuqtest::WriteWholeFile(m_dir.File("zero.AFF"), AffText("0 0 0", "1 1 1", "0 0 0"));
    nuqtest::WriteWholeFile(m_dir.File("far.AFF"), AffText("0 0 0", "1 1 1", "60 0 0"));
    // Displacements of a few millimetres on a 4 mm control grid.
    nuqtest::WriteWholeFile(m_dir.File("w.FFD"), FfdText(2.5, 2.0, 1.5));
  }
  nuqtest::ToolResult Run(const std::vector<std::string> &args) {
    return nuqtest::RunTool(args, m_dir.Path());
  }
  std::string File(const std::string &name) { return m_dir.File(name); }
  nuqtest::TempDir m_dir;
};

TEST_F(CliInvfp, TranslationIsInvertedExactlyAndSavedLikeTheOtherInverses) {
  // Two shifts: their joint field, a constant (1, 2, 0) mm.
  const auto r = Run({"ref.nii", "-o", "out", "-n", "2", "-t", "x1.AFF", "-t", "y2.AFF",
                      "-invfp", "-inverr"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t progress = r.out.find(
      "success: fixed-point inverse converged at 960 of 960 voxels within 20 steps\n");
  const size_t runTime = r.out.find("success: run time for computing the inverse ");
  const size_t line = r.out.find("success: inverse consistency mean p99 max = 0 0 0 unconverged 0\n");
  const size_t saved = r.out.find("out_x.nii.gz");
  ASSERT_NE(progress, std::string::npos) << r.out;
  ASSERT_NE(line, std::string::npos) << r.out;
  EXPECT_LT(progress, runTime);
  EXPECT_LT(runTime, line);
  EXPECT_LT(line, saved);
  EXPECT_EQ(r.out.find("FillInFindInverse"), std::string::npos);
  const std::string fld = nuqtest::ReadWholeFile(File("out.FLD"));
  EXPECT_NE(fld.find("\n#transformation fields in dimension z#\nout_z.nii.gz\n"),
            std::string::npos);
  std::vector<float> v[3];
  ASSERT_TRUE(ReadField(File("out"), v));
  for (int i = 0; i < kVoxels; ++i) {
    ASSERT_EQ(v[0][i], -1.0f) << i;
    ASSERT_EQ(v[1][i], -2.0f) << i;
    ASSERT_EQ(v[2][i], 0.0f) << i;
  }
  const std::vector<float> mag = ReadFloatVoxels(File("outic_mag.nii.gz"));
  ASSERT_EQ(mag.size(), size_t(kVoxels));
  EXPECT_EQ(*std::max_element(mag.begin(), mag.end()), 0.0f);
}

TEST_F(CliInvfp, AffineGivenAsFieldOrFfdMatchesTheMatrixInverse) {
  {
    QuietSuccess quiet;
    nuqTransformAffine affine;
    ASSERT_TRUE(affine.ReadFromFile(File("a.AFF")));
    nuqtest::WriteWholeFile(File("a.FFD"), AffineAsFfdText(affine));
  }
  // The exact inverse: -inv keeps the matrix; its field on the grid.
  ASSERT_EQ(Run({"ref.nii", "-o", "m", "-n", "1", "-t", "a.AFF", "-inv"}).status, 0);
  ASSERT_EQ(Run({"ref.nii", "-o", "exact", "-n", "1", "-t", "m.AFF"}).status, 0);
  std::vector<float> exact[3];
  ASSERT_TRUE(ReadField(File("exact"), exact));
  struct Case {
    const char *name;
    std::vector<std::string> transforms;
  } cases[] = {
      {"joint field of the affine", {"-n", "2", "-t", "a.AFF", "-t", "zero.AFF"}},
      {"FFD of the affine", {"-n", "1", "-t", "a.FFD"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = {"ref.nii", "-o", "fp"};
    args.insert(args.end(), k.transforms.begin(), k.transforms.end());
    args.push_back("-invfp");
    const auto r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<float> v[3];
    ASSERT_TRUE(ReadField(File("fp"), v));
    // Only where the preimage lies in the grid does the field form of the
    // affine (clamped at the border) agree with the affine itself.
    int compared = 0;
    for (int i = 0; i < kVoxels; ++i) {
      float p[4];
      VoxelWorld(i, p);
      const float q[4] = {p[0] + exact[0][i], p[1] + exact[1][i], p[2] + exact[2][i], 0};
      if (!InsideGrid(q)) continue;
      ++compared;
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(v[c][i], exact[c][i], 1e-3) << i << " " << c;
    }
    EXPECT_GT(compared, kVoxels / 4);
  }
}

TEST_F(CliInvfp, SmoothFfdIsConsistentWhereThePreimageLiesInTheGrid) {
  const auto r = Run({"ref.nii", "-o", "out", "-n", "1", "-t", "w.FFD", "-invfp"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Consistency line = ParseConsistency(r.out);
  ASSERT_TRUE(line.found) << r.out;
  std::vector<float> v[3];
  ASSERT_TRUE(ReadField(File("out"), v));
  QuietSuccess quiet;
  nuqTransformFFD ffd;
  ASSERT_TRUE(ffd.ReadFromFile(File("w.FFD")));
  const std::vector<float> e = Errors(ffd, v);
  int inside = 0;
  long long above = 0;
  float largestDisplacement = 0;
  for (int i = 0; i < kVoxels; ++i) {
    above += e[i] >= 1e-4f;
    float p[4];
    VoxelWorld(i, p);
    const float q[4] = {p[0] + v[0][i], p[1] + v[1][i], p[2] + v[2][i], 0};
    largestDisplacement = std::fmax(largestDisplacement, std::fabs(v[0][i]));
    if (!InsideGrid(q)) continue;
    ++inside;
    ASSERT_LT(e[i], 1e-3f) << i;
  }
  EXPECT_GT(largestDisplacement, 1.0f) << "the deformation is not as large as intended";
  EXPECT_GT(inside, kVoxels / 2);
  // The count is that of the voxels above the tolerance in the saved field.
  EXPECT_EQ(line.unconverged, above);

  // No step at all keeps the starting guess -u(p): the negated forward field.
  const auto zero = Run({"ref.nii", "-o", "start", "-n", "1", "-t", "w.FFD", "-invfp", "0"});
  ASSERT_EQ(zero.status, 0) << zero.err;
  EXPECT_NE(zero.out.find("voxels within 0 steps\n"), std::string::npos) << zero.out;
  ASSERT_EQ(Run({"ref.nii", "-o", "u", "-n", "1", "-t", "w.FFD"}).status, 0);
  std::vector<float> start[3], u[3];
  ASSERT_TRUE(ReadField(File("start"), start));
  ASSERT_TRUE(ReadField(File("u"), u));
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kVoxels; ++i) ASSERT_NEAR(start[c][i], -u[c][i], 1e-5) << i;
  EXPECT_GT(ParseConsistency(zero.out).unconverged, line.unconverged);
}

TEST_F(CliInvfp, FoldingDeformationIsCountedNotRefused) {
  // Offsets of up to 6 mm on a 4 mm control grid: the Jacobian determinant
  // goes below 0 in places.
  nuqtest::WriteWholeFile(File("fold.FFD"), FfdText(6, 4.8, 3.6));
  const auto r = Run({"ref.nii", "-o", "out", "-n", "1", "-t", "fold.FFD", "-invfp", "-inverr"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Consistency line = ParseConsistency(r.out);
  ASSERT_TRUE(line.found) << r.out;
  EXPECT_GT(line.unconverged, 0);
  EXPECT_LT(line.unconverged, kVoxels);
  EXPECT_GE(line.max, 1e-4);
  EXPECT_NE(r.out.find("converged at " + std::to_string(kVoxels - line.unconverged) + " of 960 "),
            std::string::npos)
      << r.out;
  for (const char *name : {"out.FLD", "out_x.nii.gz", "out_z.nii.gz", "outic_mag.nii.gz"})
    EXPECT_TRUE(FileExists(File(name))) << name;
  // Each voxel keeps its best iterate: never worse than after fewer steps.
  std::vector<float> v[3], w[3];
  ASSERT_TRUE(ReadField(File("out"), v));
  ASSERT_EQ(Run({"ref.nii", "-o", "few", "-n", "1", "-t", "fold.FFD", "-invfp", "3"}).status, 0);
  ASSERT_TRUE(ReadField(File("few"), w));
  QuietSuccess quiet;
  nuqTransformFFD ffd;
  ASSERT_TRUE(ffd.ReadFromFile(File("fold.FFD")));
  const std::vector<float> many = Errors(ffd, v), few = Errors(ffd, w);
  for (int i = 0; i < kVoxels; ++i) ASSERT_LE(many[i], few[i]) << i;
}

// The printed figures against an independent -ic run of the saved inverse
// followed by the forward transform (|T(TI(p)) - p|), and the p99 against
// its definition: index ceil(0.99 n) - 1 of the sorted errors.
TEST_F(CliInvfp, ConsistencyLineOfEveryInverseAgreesWithIc) {
  struct Case {
    const char *mode;
    const char *forward;
    const char *saved;  // the inverse file -ic reads
    double tolerance;   // mm: -ic prints six decimals; an AFF file fewer digits
  } cases[] = {
      {"-inv", "w.FFD", "out.FLD", 2e-6},
      {"-invsdi", "w.FFD", "out.FLD", 2e-6},
      {"-invfp", "w.FFD", "out.FLD", 2e-6},
      {"-invfp", "a.AFF", "out.AFF", 1e-5},  // the matrix, as -inv
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.mode) + " " + k.forward);
    const auto r = Run({"ref.nii", "-o", "out", "-n", "1", "-t", k.forward, k.mode});
    ASSERT_EQ(r.status, 0) << r.err;
    const Consistency line = ParseConsistency(r.out);
    ASSERT_TRUE(line.found) << r.out;
    const auto ic = Run({"ref.nii", "-n", "2", "-t", k.saved, "-t", k.forward, "-ic"});
    ASSERT_EQ(ic.status, 0) << ic.err;
    double avg = -1, max = -1;
    ASSERT_TRUE(ParseIc(ic.out, avg, max)) << ic.out;
    EXPECT_NEAR(line.mean, avg, k.tolerance + 1e-5 * avg);
    EXPECT_NEAR(line.max, max, k.tolerance + 1e-5 * max);
    EXPECT_LE(line.p99, line.max);
    EXPECT_GE(line.unconverged, 0);
    if (std::string(k.saved) != "out.FLD") continue;
    std::vector<float> v[3];
    ASSERT_TRUE(ReadField(File("out"), v));
    QuietSuccess quiet;
    nuqTransformFFD ffd;
    ASSERT_TRUE(ffd.ReadFromFile(File(k.forward)));
    std::vector<float> e = Errors(ffd, v);
    std::sort(e.begin(), e.end());
    // ceil(0.99 * 960) - 1 = 950.
    EXPECT_NEAR(line.p99, e[950], 1e-5 * e[950]);
    EXPECT_NEAR(line.max, e.back(), 1e-5 * e.back());
    if (std::string(k.mode) != "-invfp") {
      EXPECT_EQ(line.unconverged, 0);
    }
  }
}

// A shift that carries the whole grid outside itself: -inv and -invsdi find
// no sample for any voxel and say so; -invfp reaches the preimage through
// the field's clamped border.
TEST_F(CliInvfp, VoxelsWithoutAnEstimateAreCounted) {
  struct Case {
    const char *mode;
    const char *line;
  } cases[] = {
      {"-inv", "mean p99 max = 60 60 60 unconverged 960\n"},
      {"-invsdi", "mean p99 max = 60 60 60 unconverged 960\n"},
      {"-invfp", "mean p99 max = 0 0 0 unconverged 0\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.mode);
    const auto r = Run({"ref.nii", "-o", "out", "-n", "2", "-t", "far.AFF", "-t", "zero.AFF",
                        k.mode});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("success: inverse consistency ") + k.line),
              std::string::npos)
        << r.out;
  }
}

TEST_F(CliInvfp, QuietRunsPrintNoConsistencyLine) {
  for (const char *mode : {"-inv", "-invfp"}) {
    SCOPED_TRACE(mode);
    const auto r = Run({"ref.nii", "-v", "0", "-o", "out", "-n", "1", "-t", "w.FFD", mode});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("inverse consistency"), std::string::npos) << r.out;
    EXPECT_TRUE(FileExists(File("out.FLD")));
  }
}

TEST_F(CliInvfp, RefusalsEndWithAnErrorAndSaveNothing) {
  nuqclitest::WriteShortNifti(File("flat.nii"), {12, 10});
  const std::vector<std::string> cases[] = {
      {"ref.nii", "-o", "out", "-n", "1", "-t", "w.FFD", "-invfp", "-1"},
      {"ref.nii", "-o", "out", "-n", "1", "-t", "w.FFD", "-invfp", "10001"},
      {"flat.nii", "-o", "out", "-n", "1", "-t", "w.FFD", "-invfp"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(nuqclitest::Echo(args));
    const auto r = Run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(File("out.FLD")));
    EXPECT_FALSE(FileExists(File("out_x.nii.gz")));
  }
}

}  // namespace
