// -inverr images of a field inverse: the per-axis images hold the signed
// error TI(T(p)) - p (unlike the absolute values of -ic), and the magnitude
// image is their length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "nuqCliFixtures.h"
#include "common/nuqConsole.h"
#include "image/nuqImageIO.h"
#include "nuqTestSupport.h"

namespace {

using nuqclitest::FfdText;
using nuqclitest::ReadFloatVoxels;

// A deformation of a few millimetres, large enough that the border of the
// grid is not inverted exactly.
TEST(CliAuditInverseError, AxisImagesAreSignedAndTheMagnitudeIsTheirLength) {
  nuqtest::TempDir dir;
  nuqclitest::WriteShortNifti(dir.File("ref.nii"), {12, 10, 8});
  nuqtest::WriteWholeFile(dir.File("w.FFD"), FfdText(2.5, 2.0, 1.5));
  for (const char *mode : {"-inv", "-invsdi"}) {
    SCOPED_TRACE(mode);
    const auto r = nuqtest::RunTool({"ref.nii", "-o", "out", "-n", "1", "-t", "w.FFD", mode, "-inverr"}, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<float> e[3];
    for (int k = 0; k < 3; ++k) {
      e[k] = ReadFloatVoxels(dir.File(std::string("outic_") + "xyz"[k] + ".nii.gz"));
      ASSERT_EQ(e[k].size(), 960u);
    }
    const std::vector<float> mag = ReadFloatVoxels(dir.File("outic_mag.nii.gz"));
    ASSERT_EQ(mag.size(), 960u);
    int negative = 0, positive = 0;
    for (size_t i = 0; i < mag.size(); ++i) {
      for (int k = 0; k < 3; ++k) {
        negative += e[k][i] < -1e-3f;
        positive += e[k][i] > 1e-3f;
      }
      const float length = std::sqrt(e[0][i] * e[0][i] + e[1][i] * e[1][i] + e[2][i] * e[2][i]);
      ASSERT_NEAR(mag[i], length, 1e-5f + 1e-5f * length) << i;
    }
    EXPECT_GT(negative, 0);
    EXPECT_GT(positive, 0);
  }
}

}  // namespace
