// -facet takes physical coordinates of the reference (index times spacing);
// the corners the local-affine transform keeps, and -savenewAFFS writes, are
// world points of the reference: here physical / spacing, then grid to world.
#include <gtest/gtest.h>

#include <string>

#include "nuqCliFixtures.h"
#include "nuqTestSupport.h"

namespace {

TEST(CliAuditFacet, PhysicalCornersBecomeWorldPointsOfTheReference) {
  nuqtest::TempDir dir;
  // 2 mm voxels, index 0 at world (-2, -3, -1).
  nuqclitest::WriteShortNifti(dir.File("ref.nii.gz"), {8, 8, 8}, 1, 2.0f);
  nuqclitest::WriteShortNifti(dir.File("r.nii.gz"), {8, 8, 8}, 1, 2.0f);
  nuqtest::WriteWholeFile(dir.File("a.AFF"),
                          "#dimension#\n3\n#one to one#\n1\n#rotation center#\n0\t0\t0\n#rotation angle#\n0\t0\t0\n"
                          "#scaling#\n1\t1\t1\n#translation#\n1\t0\t0\n");
  const auto r = nuqtest::RunTool({"ref.nii.gz", "-locaff", "1", "a.AFF", "-loc", "1", "r.nii.gz", "-facet", "2", "4",
                                   "6", "10", "12", "14", "-savenewAFFS", "-n", "1", "-o", "new"},
                                  dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("success: save new format AFFS with file names of local regions\n"), std::string::npos)
      << r.out;
  // Physical (2, 4, 6) is voxel (1, 2, 3), world (0, 1, 5); physical
  // (10, 12, 14) is voxel (5, 6, 7), world (8, 9, 13).
  const std::string text = nuqtest::ReadWholeFile(dir.File("new.AFFS"));
  EXPECT_NE(text.find("# Corner coordinates x y z t, from#\n 0.000000\n 1.000000\n 5.000000\n 0.000000\n"
                      "# Corner coordinates x y z t, to#\n 8.000000\n 9.000000\n 13.000000\n 0.000000 \n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("r.nii.gz\n"), std::string::npos) << text;
}

}  // namespace
