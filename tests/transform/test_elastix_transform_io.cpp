// elastix parameter files on maps whose result is known by hand: the LPS to
// RAS sign change, the centre of rotation, ITK's two Euler orders, the
// versor of a similarity, and the order of Compose and Add chains. (The
// suite also checks every kind against transformix itself, in
// tests/cli/test_cli_peer_transforms.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nuqTestSupport.h"
#include "transform/nuqElastixTransformIO.h"

namespace {

// The chain applied to a RAS point, first step first.
std::vector<double> Apply(const std::vector<nuqElastixStep> &steps, std::vector<double> p) {
  for (const nuqElastixStep &s : steps) {
    std::vector<double> q(3);
    for (int r = 0; r < 3; ++r)
      q[r] = s.adMatrix[4 * r] * p[0] + s.adMatrix[4 * r + 1] * p[1] + s.adMatrix[4 * r + 2] * p[2] +
             s.adMatrix[4 * r + 3];
    p = q;
  }
  return p;
}

}  // namespace

TEST(ElastixTransformFile, KnownMapsInOurRasWorld) {
  nuqtest::QuietSuccess quiet;
  nuqtest::TempDir dir;
  const std::string halfPi = "1.5707963267948966";
  nuqtest::WriteWholeFile(dir.File("shift.txt"), "(Transform \"TranslationTransform\")\n(TransformParameters 5 0 0)\n");
  struct Case {
    const char *title;
    std::vector<double> in, out;  // RAS
  };
  const std::string rz = "(Transform \"EulerTransform\")\n(TransformParameters 0 0 " + halfPi + " 0 0 0)\n";
  const std::string rxry = "(Transform \"EulerTransform\")\n(TransformParameters " + halfPi + " " + halfPi + " 0 0 0 0)\n";
  const std::string chain = rz + "(InitialTransformParametersFileName \"" + dir.File("shift.txt") + "\")\n";
  const std::vector<std::pair<std::string, Case>> cases = {
      // LPS (1, 2, 3) is RAS (-1, -2, 3).
      {"(Transform \"TranslationTransform\")\n(TransformParameters 1 2 3)\n", {"translation", {0, 0, 0}, {-1, -2, 3}}},
      // About LPS (10, 0, 0): LPS 0 -> (10, -10, 0).
      {rz + "(CenterOfRotationPoint 10 0 0)\n", {"euler about a centre", {0, 0, 0}, {-10, 10, 0}}},
      // R = Rz Rx Ry takes LPS x to LPS y; R = Rz Ry Rx takes it to LPS -z.
      {rxry + "(ComputeZYX \"false\")\n", {"euler ZXY", {-1, 0, 0}, {0, -1, 0}}},
      {rxry + "(ComputeZYX \"true\")\n", {"euler ZYX", {-1, 0, 0}, {0, 0, -1}}},
      // Versor of 90 degrees about z, scale 2: LPS x -> 2 LPS y.
      {"(Transform \"SimilarityTransform\")\n(TransformParameters 0 0 0.70710678118654757 0 0 0 2)\n",
       {"similarity", {-1, 0, 0}, {0, -2, 0}}},
      {"(Transform \"AffineTransform\")\n(TransformParameters 2 0 0 0 1 0 0 0 1 1 0 0)\n"
       "(CenterOfRotationPoint 1 0 0)\n",
       {"affine about a centre", {-3, 0, 0}, {-6, 0, 0}}},
      // The shift first, then the rotation: LPS 0 -> (5, 0, 0) -> (0, 5, 0).
      {chain, {"compose", {0, 0, 0}, {0, -5, 0}}},
      // R x + shift: LPS (1, 0, 0) -> (5, 1, 0).
      {chain + "(HowToCombineTransforms \"Add\")\n", {"add", {-1, 0, 0}, {-5, -1, 0}}},
  };
  for (const auto &entry : cases) {
    const Case &c = entry.second;
    nuqtest::WriteWholeFile(dir.File("tp.txt"), entry.first);
    EXPECT_TRUE(LooksLikeElastixParameterFile(dir.File("tp.txt"))) << c.title;
    std::vector<nuqElastixStep> steps;
    ASSERT_TRUE(ReadElastixTransformChain(dir.File("tp.txt"), steps)) << c.title;
    const std::vector<double> got = Apply(steps, c.in);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.out[k], 1e-9) << c.title << " axis " << k;
  }
}

// Only a "(Transform" entry followed by a blank marks a parameter file; a
// key that merely starts with it, or text elsewhere, does not.
TEST(ElastixTransformFile, FoundByItsTransformEntry) {
  nuqtest::TempDir dir;
  const std::pair<const char *, bool> cases[] = {
      {"// elastix\n(Transform \"AffineTransform\")\n", true},
      {"(TransformParameters 1 2 3)\n", false},
      {"#dimension#\n3\n#one to one#\n1\n", false},
      {"", false},
  };
  for (const auto &c : cases) {
    nuqtest::WriteWholeFile(dir.File("f.txt"), c.first);
    EXPECT_EQ(LooksLikeElastixParameterFile(dir.File("f.txt")), c.second) << c.first;
  }
  EXPECT_FALSE(LooksLikeElastixParameterFile(dir.File("missing.txt")));
  EXPECT_FALSE(LooksLikeElastixParameterFile(dir.Path()));
}
