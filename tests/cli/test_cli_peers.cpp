// Vector displacement fields against the peer tools themselves: what
// transformix (ITK's convention) and MRtrix3 write is what -vec writes, and
// what they write is read by -t. The inputs come from bench/compare_make.py
// on a small anisotropic, oblique grid; the images are compared by
// tests/cli/compare_fields.py. Each test is skipped when a peer is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "nuqCliFixtures.h"
#include "nuqTestSupport.h"

namespace {

using nuqtest::RunTool;
using nuqtest::TempDir;
using nuqclitest::CheckFields;
using nuqclitest::MissingPeer;
using nuqclitest::OnPath;
using nuqclitest::Shell;

// Runs a shell command in dir; its output lands in result.out, the status
// in result.status.
// The reference (24x20x16, spacing 1.5, 2 and 2.5 mm, a turned qform), the
// B-spline bspline.FFD and the same B-spline for elastix, bspline_tp.txt.
void MakeInputs(const TempDir &dir) {
  const auto r = Shell(dir, nuqtest::PythonWithNibabel() + " " + NUQ_SOURCE_DIR +
                                "/bench/compare_make.py . 24 20 16 1.5 2 2.5");
  ASSERT_EQ(r.status, 0) << r.out;
}

// transformix's deformationField (ResultImageFormat fmt) in folder out.
void Transformix(const TempDir &dir, const std::string &fmt, const std::string &out) {
  const auto r = Shell(dir, "sed 's/(ResultImageFormat \"nii.gz\")/(ResultImageFormat \"" + fmt +
                                "\")/' bspline_tp.txt >tp_" + fmt + ".txt && mkdir -p " + out +
                                " && transformix -def all -tp tp_" + fmt + ".txt -out " + out);
  ASSERT_EQ(r.status, 0) << r.out;
}

}  // namespace

// -vec itk of a B-spline is transformix's deformation field of the same
// B-spline: 5-D with the components in the fifth dimension, intent vector,
// LPS values, the reference's grid.
TEST(CliPeers, ItkVectorFileIsTransformixDeformationField) {
  const std::string missing = MissingPeer({"transformix"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  ASSERT_NO_FATAL_FAILURE(Transformix(dir, "nii.gz", "tx"));
  const auto r = RunTool({"ref.nii", "-o", "ours", "-n", "1", "-t", "bspline.FFD", "-vec", "itk"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  CheckFields(dir, "vector ours_itk.nii.gz tx/deformationField.nii.gz");
}

// MRtrix3 reads -vec mrtrix as it reads our three components stacked by its
// own mrcat: the same header, and warpconvert makes of both the deformation
// position + our displacement. warpinvert inverts it, and -tfmt mrtrix -t
// reads what MRtrix3 writes back with MRtrix3's values. warpinvert leaves NaN
// where it finds no inverse (at the border): -t takes them as 0, as mrcalc
// makes them.
TEST(CliPeers, MrtrixReadsOurMrtrixFieldAndWeReadItsInverse) {
  const std::string missing = MissingPeer({"mrcat", "warpconvert", "warpinvert", "mrcalc"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  auto r = RunTool({"ref.nii", "-o", "ours", "-n", "1", "-t", "bspline.FFD", "-vec", "mrtrix"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string q = " -quiet -force ";
  r = Shell(dir, "mrcat" + q + "-axis 3 ours_x.nii.gz ours_y.nii.gz ours_z.nii.gz cat.nii.gz && "
                 "warpconvert" + q + "ours_mrtrix.nii.gz displacement2deformation def_ours.nii.gz && "
                 "warpconvert" + q + "cat.nii.gz displacement2deformation def_cat.nii.gz && "
                 "warpinvert" + q + "-displacement ours_mrtrix.nii.gz inv_nan.nii.gz && "
                 "mrcalc" + q + "inv_nan.nii.gz -finite inv_nan.nii.gz 0 -if inv.nii.gz");
  ASSERT_EQ(r.status, 0) << r.out;

  r = RunTool({"ref.nii", "-o", "back", "-n", "1", "-tfmt", "mrtrix", "-t", "inv.nii.gz"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunTool({"ref.nii", "-o", "backnan", "-n", "1", "-tfmt", "mrtrix", "-t", "inv_nan.nii.gz"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: vector image inv_nan.nii.gz has "), std::string::npos) << r.err;
  CheckFields(dir,
        "vector ours_mrtrix.nii.gz cat.nii.gz -- deformation ours def_ours.nii.gz -- "
        "deformation ours def_cat.nii.gz -- field back inv.nii.gz ras -- same back backnan");
}

// transformix's deformation field saved as .nii.gz, .mhd (with its .raw) and
// .mha: -t reads the three as one field, transformix's LPS values turned
// into our RAS world on the reference's grid.
TEST(CliPeers, TransformixMetaImageFieldsReadLikeItsNifti) {
  const std::string missing = MissingPeer({"transformix"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  struct Format {
    const char *fmt, *folder;  // transformix's folder, and our output prefix
  };
  for (const Format f : {Format{"nii.gz", "tx_nii"}, Format{"mhd", "tx_mhd"}, Format{"mha", "tx_mha"}}) {
    ASSERT_NO_FATAL_FAILURE(Transformix(dir, f.fmt, f.folder));
    const auto r = RunTool({"ref.nii", "-o", f.folder, "-n", "1", "-t",
                            std::string(f.folder) + "/deformationField." + f.fmt},
                           dir.Path());
    ASSERT_EQ(r.status, 0) << f.fmt << "\n" << r.err;
  }
  CheckFields(dir, "field tx_nii tx_nii/deformationField.nii.gz itk -- same tx_nii tx_mhd -- same tx_nii tx_mha");
}
