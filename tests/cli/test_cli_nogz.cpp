// -nogz: every image a run would write as ".nii.gz" is written as an
// uncompressed ".nii" holding the same bytes, the FLD text names those files
// and reads back through them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nuqCliFixtures.h"
#include "nuqTestSupport.h"

namespace {

using nuqclitest::StatisticsLine;
using nuqtest::FileExists;
using nuqtest::Inflated;
using nuqtest::ReadWholeFile;
using nuqtest::RunTool;
using nuqtest::TempDir;

}  // namespace

TEST(CliNoGzip, WritesUncompressedImagesThatTheFldNamesAndReadsBack) {
  TempDir dir;
  nuqclitest::WriteShortNifti(dir.File("ref.nii"), {24, 20, 16});
  nuqtest::WriteWholeFile(dir.File("a.AFF"), nuqclitest::kRotation);
  const auto packed = RunTool({"ref.nii", "-o", "gz", "-n", "1", "-t", "a.AFF", "-mag", "-vec", "itk"}, dir.Path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  // -nogz anywhere among the options.
  const auto plain =
      RunTool({"ref.nii", "-nogz", "-o", "f", "-n", "1", "-t", "a.AFF", "-mag", "-vec", "itk"}, dir.Path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  for (const std::string tail : {"_x", "_y", "_z", "_mag", "_itk"}) {
    SCOPED_TRACE(tail);
    EXPECT_FALSE(FileExists(dir.File("f" + tail + ".nii.gz")));
    const std::string bytes = ReadWholeFile(dir.File("f" + tail + ".nii"));
    ASSERT_GT(bytes.size(), 352u);
    EXPECT_TRUE(bytes == Inflated(dir.File("gz" + tail + ".nii.gz"))) << "not the bytes the .nii.gz holds";
  }
  EXPECT_NE(plain.out.find("success: saved f_x.nii \n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("success: saved f_itk.nii \n"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find(".nii.gz"), std::string::npos) << plain.out;
  EXPECT_EQ(ReadWholeFile(dir.File("f.FLD")),
            "#dimension#\n3\n#one to one#\n1\n\n#transformation fields in dimension x#\nf_x.nii\n\n"
            "#transformation fields in dimension y#\nf_y.nii\n\n#transformation fields in dimension z#\nf_z.nii\n");

  // The field of the FLD equals that of the compressed one; its inverse and
  // Jacobian map come out as .nii too.
  const auto fromPlain = RunTool({"ref.nii", "-o", "inv", "-n", "1", "-t", "f.FLD", "-invfp", "-nogz"}, dir.Path());
  ASSERT_EQ(fromPlain.status, 0) << fromPlain.err;
  const auto fromPacked = RunTool({"ref.nii", "-n", "1", "-t", "gz.FLD"}, dir.Path());
  const auto fieldOfPlain = RunTool({"ref.nii", "-n", "1", "-t", "f.FLD"}, dir.Path());
  EXPECT_EQ(StatisticsLine(fieldOfPlain.out), StatisticsLine(fromPacked.out));
  EXPECT_NE(StatisticsLine(fieldOfPlain.out), "(none)");
  for (const char *name : {"inv_x.nii", "inv_y.nii", "inv_z.nii"}) EXPECT_TRUE(FileExists(dir.File(name))) << name;
  EXPECT_NE(ReadWholeFile(dir.File("inv.FLD")).find("\ninv_z.nii\n"), std::string::npos);
  const auto jacobian = RunTool({"ref.nii", "-o", "j", "-n", "1", "-t", "a.AFF", "-jac", "-nogz"}, dir.Path());
  ASSERT_EQ(jacobian.status, 0) << jacobian.err;
  EXPECT_TRUE(FileExists(dir.File("j.nii")));
  EXPECT_FALSE(FileExists(dir.File("j.nii.gz")));
}
