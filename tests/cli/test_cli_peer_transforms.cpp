// Transforms of other toolkits read by -t (elastix parameter files, FLIRT
// matrices, MRtrix3 matrices) and the 4x4 text written by -matrix, checked
// against the toolkits that own the formats, and the refusals of bad files.
// Inputs come from tests/cli/peer_transforms_make.py (12x10x8 oblique
// reference); fields are compared by tests/cli/compare_fields.py. A peer
// test is skipped when its peer or python with nibabel is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

void MakeInputs(const TempDir &dir) {
  const auto r = Shell(dir, nuqtest::PythonWithNibabel() + " " + NUQ_SOURCE_DIR +
                                "/tests/cli/peer_transforms_make.py");
  ASSERT_EQ(r.status, 0) << r.out;
}

const std::string kQuiet = " -quiet -force ";

}  // namespace

// Every elastix kind read, two-step Compose chains (Euler then affine, Euler
// then B-spline), an Add of two linear transforms and a B-spline give transformix's deformation field (LPS) on
// the reference grid. Debian's transformix has no SimilarityTransform: ours
// is compared with transformix's AffineTransform of the same map, whose
// matrix the fixture builds from the versor's axis and angle.
TEST(CliPeerTransforms, ElastixParameterFilesGiveTransformixFields) {
  const std::string missing = MissingPeer({"transformix"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  struct Case {
    const char *ours, *transformix;
  };
  const Case cases[] = {{"translation", "translation"}, {"euler", "euler"},   {"eulerzyx", "eulerzyx"},
                        {"similarity", "similarity_affine"}, {"affine", "affine"}, {"chain", "chain"},
                        {"add", "add"},                   {"bspline", "bspline"},   {"bchain", "bchain"}};
  std::string checks;
  for (const Case &c : cases) {
    const std::string out = std::string("tx_") + c.ours;
    const auto tx = Shell(dir, "mkdir -p " + out + " && transformix -def all -tp " + c.transformix +
                                   "_tp.txt -out " + out);
    ASSERT_EQ(tx.status, 0) << tx.out;
    const auto r = RunTool({"ref.nii", "-o", c.ours, "-n", "1", "-t", std::string(c.ours) + "_tp.txt"}, dir.Path());
    ASSERT_EQ(r.status, 0) << c.ours << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.ours;
    checks += std::string(checks.empty() ? "" : " -- ") + "field " + c.ours + " " + out +
              "/deformationField.nii.gz itk";
  }
  CheckFields(dir, checks);
}

// What elastix itself writes: a rigid then B-spline registration leaves
// TransformParameters.1.txt naming out/TransformParameters.0.txt (the path
// as elastix was given it). Read from the run's folder, its field is
// transformix's.
TEST(CliPeerTransforms, ElastixRegistrationOutputGivesTransformixField) {
  const std::string missing = MissingPeer({"elastix", "transformix"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  const auto el = Shell(dir, "mkdir -p out tx && elastix -f fixed.nii -m moving.nii -p elastix_euler.txt -p "
                             "elastix_bspline.txt -out out && transformix -def all -tp out/TransformParameters.1.txt "
                             "-out tx");
  ASSERT_EQ(el.status, 0) << el.out;
  const auto r = RunTool({"fixed.nii", "-o", "ours", "-n", "1", "-t", "out/TransformParameters.1.txt"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("success: read elastix parameter file out/TransformParameters.1.txt (2 transforms in its "
                       "chain)\n"),
            std::string::npos)
      << r.out;
  CheckFields(dir, "field ours tx/deformationField.nii.gz itk");
}

// FLIRT's matrix between src and ref becomes the world matrix that MRtrix3's
// transformconvert flirt_import makes of it: -matrix -tfmt mrtrix writes the
// same 4x4, and the fields of both readings agree. srcflip has a
// left-handed qform, where FSL does not reverse the first voxel index.
TEST(CliPeerTransforms, FlirtMatrixIsMrtrixFlirtImport) {
  const std::string missing = MissingPeer({"transformconvert"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  std::string checks;
  for (const std::string src : {"src", "srcflip"}) {
    const auto mr = Shell(dir, "transformconvert" + kQuiet + "flirt.mat " + src + ".nii ref.nii flirt_import mr_" +
                                   src + ".txt");
    ASSERT_EQ(mr.status, 0) << mr.out;
    auto r = RunTool({"ref.nii", "-o", "fsl_" + src, "-n", "1", "-flirt", src + ".nii", "ref.nii", "-t", "flirt.mat"},
                     dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("success: read FLIRT matrix flirt.mat from " + src + ".nii onto ref.nii\n"),
              std::string::npos)
        << r.out;
    r = RunTool({"ref.nii", "-o", "mr_" + src, "-n", "1", "-tfmt", "mrtrix", "-t", "mr_" + src + ".txt"}, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunTool({"ref.nii", "-o", "ours_" + src + ".txt", "-n", "1", "-flirt", src + ".nii", "ref.nii", "-t",
                 "flirt.mat", "-matrix", "-tfmt", "mrtrix"},
                dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    checks += std::string(checks.empty() ? "" : " -- ") + "matrix mr_" + src + ".txt ours_" + src +
              ".txt -- same fsl_" + src + " mr_" + src;
  }
  CheckFields(dir, checks);
}

// An MRtrix3 matrix maps reference points to moving points in scanner
// space, like ours: mrtransform -linear resamples warpinit's positions at
// T(p), and transformcompose of the matrix with that identity warp gives the
// deformation p -> T(p).
TEST(CliPeerTransforms, MrtrixMatrixMapsAsMrtransformResamples) {
  const std::string missing = MissingPeer({"warpinit", "mrtransform", "transformcompose"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  const auto mr = Shell(dir, "warpinit" + kQuiet + "ref.nii id.nii && mrtransform" + kQuiet +
                                 "id.nii -linear mrtrix.txt -template ref.nii -interp linear resampled.nii && "
                                 "transformcompose" + kQuiet + "mrtrix.txt id.nii -template ref.nii composed.nii");
  ASSERT_EQ(mr.status, 0) << mr.out;
  const auto r = RunTool({"ref.nii", "-o", "ours", "-n", "1", "-tfmt", "mrtrix", "-t", "mrtrix.txt"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("success: read mrtrix matrix mrtrix.txt\n"), std::string::npos) << r.out;
  CheckFields(dir, "resampled ours resampled.nii -- deformation ours composed.nii");
}

// -matrix -tfmt mrtrix|niftyreg into a .txt file writes the product of the
// chain; read back with the same -tfmt it gives the chain's field within
// 1e-5 mm. An elastix chain enters the product like any affine.
TEST(CliPeerTransforms, MatrixTextReadsBackToTheSameField) {
  if (nuqtest::PythonWithNibabel().empty()) GTEST_SKIP() << "nibabel and numpy are not available";
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  auto r = RunTool({"ref.nii", "-o", "chain", "-n", "2", "-t", "chain_tp.txt", "-tfmt", "mrtrix", "-t", "mrtrix.txt"},
                   dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string checks;
  for (const std::string convention : {"mrtrix", "niftyreg"}) {
    const std::string name = "product_" + convention + ".txt";
    r = RunTool({"ref.nii", "-o", name, "-n", "2", "-t", "chain_tp.txt", "-tfmt", "mrtrix", "-t",
                 "mrtrix.txt", "-matrix", "-tfmt", convention},
                dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = nuqtest::ReadWholeFile(dir.File(name));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_NE(text.find("\n0 0 0 1\n"), std::string::npos) << text;
    r = RunTool({"ref.nii", "-o", "back_" + convention, "-n", "1", "-tfmt", convention, "-t", name},
                dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    checks += std::string(checks.empty() ? "" : " -- ") + "same chain back_" + convention + " 1e-5";
  }
  CheckFields(dir, checks);
}

namespace {

class CliPeerTransformErrors : public ::testing::Test {
 protected:
  void SetUp() override { nuqclitest::WriteShortNifti(dir.File("ref.nii"), {6, 5, 4}); }
  void Write(const std::string &name, const std::string &text) { nuqtest::WriteWholeFile(dir.File(name), text); }
  TempDir dir;
};

std::string Elastix(const std::string &kind, const std::string &params, const std::string &extra = "") {
  return "(Transform \"" + kind + "\")\n(TransformParameters " + params + ")\n" + extra;
}

}  // namespace

// Each bad file ends the run with status -6 (250), the reader's line naming
// the file and the loader's two lines, and no output.
TEST_F(CliPeerTransformErrors, BadFilesAreRefusedByName) {
  const std::string euler = "0 0 0 1 2 3";
  Write("ring_a.txt", Elastix("EulerTransform", euler, "(InitialTransformParametersFileName \"ring_b.txt\")\n"));
  Write("ring_b.txt", Elastix("EulerTransform", euler, "(InitialTransformParametersFileName \"ring_a.txt\")\n"));
  Write("bspline2.txt", Elastix("BSplineTransform", "0 0 0",
                                "(BSplineTransformSplineOrder 2)(GridSize 1 1 1)(GridIndex 0 0 0)"
                                "(GridSpacing 1 1 1)(GridOrigin 0 0 0)\n"));
  Write("bspline_add.txt", Elastix("BSplineTransform", "0 0 0",
                                   "(GridSize 1 1 1)(GridIndex 0 0 0)(GridSpacing 1 1 1)(GridOrigin 0 0 0)\n"
                                   "(InitialTransformParametersFileName \"translation.txt\")\n"
                                   "(HowToCombineTransforms \"Add\")\n"));
  Write("translation.txt", Elastix("TranslationTransform", "1 2 3"));
  Write("mat_row.txt", "1 0 0 0\n0 1 0\n0 0 1 0\n");
  Write("mat_last.txt", "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 1 1\n");
  Write("singular.mat", "1 0 0 0\n0 1 0 0\n2 0 0 0\n");
  struct Case {
    const char *file, *text;  // text empty: the file is written above or missing
    std::vector<std::string> before;  // options before -t
    std::string error;  // the reader's lines
  };
  const std::string reads = " is not read (TranslationTransform, EulerTransform, SimilarityTransform, "
                            "AffineTransform and BSplineTransform are read)\n";
  const Case cases[] = {
      {"kind.txt", "(Transform \"SplineKernelTransform\")\n(TransformParameters 1)\n", {},
       "error: elastix parameter file kind.txt: transform kind SplineKernelTransform" + reads},
      {"count.txt", "(Transform \"EulerTransform\")\n(TransformParameters 1 2 3 4 5)\n", {},
       "error: elastix parameter file count.txt: TransformParameters holds 5 values, a 3-D EulerTransform has 6\n"},
      {"number.txt", "(Transform \"AffineTransform\")\n(TransformParameters 1 0 0 0 1 0 0 0 1 x 0 0)\n", {},
       "error: elastix parameter file number.txt: (TransformParameters) value 'x' is not a finite number\n"},
      {"open.txt", "(Transform \"TranslationTransform\")\n(TransformParameters 1 2 3\n", {},
       "error: elastix parameter file open.txt: entry (TransformParameters ... is not closed before the end of "
       "the file\n"},
      {"dim2.txt", "(Transform \"EulerTransform\")\n(FixedImageDimension 2)\n(TransformParameters 1 2 3)\n", {},
       "error: elastix parameter file dim2.txt: (FixedImageDimension 2): only 3-D elastix transforms are read\n"},
      {"bspline2.txt", "", {},
       "error: elastix parameter file bspline2.txt: BSplineTransformSplineOrder 2 is not read (only cubic "
       "B-splines, order 3)\n"},
      {"bspline_add.txt", "", {},
       "error: elastix parameter file bspline_add.txt: HowToCombineTransforms \"Add\" with a BSplineTransform is "
       "not read (only \"Compose\" is, or \"Add\" of linear transforms)\n"},
      {"combine.txt",
       "(Transform \"TranslationTransform\")\n(TransformParameters 1 2 3)\n"
       "(InitialTransformParametersFileName \"translation.txt\")\n(HowToCombineTransforms \"Multiply\")\n",
       {},
       "error: elastix parameter file combine.txt: HowToCombineTransforms \"Multiply\" is not read (Compose and "
       "Add are)\n"},
      {"lost.txt",
       "(Transform \"TranslationTransform\")\n(TransformParameters 1 2 3)\n"
       "(InitialTransformParametersFileName \"gone_tp.txt\")\n",
       {},
       "error: elastix parameter file lost.txt: its initial transform file gone_tp.txt is not found (No such file "
       "or directory)\n"},
      {"ring_a.txt", "", {},
       "error: elastix parameter file ring_a.txt: the chain of initial transforms comes back to this file (a "
       "loop)\n"},
      {"flat.txt", "(Transform \"AffineTransform\")\n(TransformParameters 1 0 0 0 1 0 0 0 0 0 0 0)\n", {},
       "error: the matrix of flat.txt cannot be inverted (its 3x3 block is singular)\n"},
      {"huge.txt", "(Transform \"AffineTransform\")\n(TransformParameters 1 0 0 0 1 0 0 0 1 1e39 0 0)\n", {},
       "error: the matrix of huge.txt holds a value beyond single precision\n"},
      {"mat_row.txt", "", {"-tfmt", "mrtrix"},
       "error: matrix file mat_row.txt: line 2 holds 3 numbers, a row of a 4x4 matrix has 4\n"},
      {"mat_last.txt", "", {"-tfmt", "niftyreg"},
       "error: matrix file mat_last.txt: the fourth row is not 0 0 0 1 (not an affine matrix)\n"},
      {"ref.nii", "", {"-tfmt", "niftyreg"},
       "error: -tfmt niftyreg names a 4x4 matrix convention, ref.nii is an image\n"},
      {"singular.mat", "", {"-flirt", "ref.nii", "ref.nii"},
       "error: FLIRT matrix singular.mat: the FLIRT matrix cannot be inverted (its 3x3 block is singular)\n"},
  };
  for (const Case &c : cases) {
    if (*c.text) Write(c.file, c.text);
    std::vector<std::string> args = {"ref.nii", "-o", "out", "-n", "1"};
    args.insert(args.end(), c.before.begin(), c.before.end());
    args.insert(args.end(), {"-t", c.file});
    const auto r = RunTool(args, dir.Path());
    EXPECT_EQ(r.status, 250) << c.file;
    EXPECT_EQ(r.err, c.error + "error: reading transform file:" + c.file + "\nerror: read transforamtion file " +
                         c.file + "\n")
        << c.file;
    EXPECT_FALSE(nuqtest::FileExists(dir.File("out_x.nii.gz"))) << c.file;
  }
}

// -flirt images that cannot be read are named after the image reader's own
// lines; -flirt without two names and -tfmt with an unknown value stop the
// scan.
TEST_F(CliPeerTransformErrors, FlirtAndFormatOptionsNameWhatIsWrong) {
  Write("a.mat", "1 0 0 0\n0 1 0 0\n0 0 1 0\n");
  auto r = RunTool({"ref.nii", "-o", "out", "-n", "1", "-flirt", "none.nii", "ref.nii", "-t", "a.mat"}, dir.Path());
  EXPECT_EQ(r.status, 250);
  EXPECT_NE(r.err.find("error: -flirt image none.nii of the FLIRT matrix a.mat cannot be read\n"
                       "error: reading transform file:a.mat\n"),
            std::string::npos)
      << r.err;
  r = RunTool({"ref.nii", "-o", "out", "-n", "1", "-t", "a.mat", "-flirt", "ref.nii"}, dir.Path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "error: -flirt needs two image names (the FLIRT -in and -ref images)\n");
  r = RunTool({"ref.nii", "-o", "out", "-n", "1", "-tfmt", "fsl", "-t", "a.mat"}, dir.Path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "error: -tfmt takes itk, mrtrix or niftyreg, not fsl\n");
  // A -flirt that no -t follows is dropped with a warning; the run goes on.
  r = RunTool({"ref.nii", "-o", "out", "-n", "1", "-t", "a.mat", "-flirt", "ref.nii", "ref.nii"}, dir.Path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: -flirt ref.nii ref.nii is not followed by -t; ignored\n");
}

// An initial transform not found as written is looked for beside the file
// that names it: run from the parent folder, sub/chain.txt finds
// sub/first.txt and gives the field of the same chain run inside sub/. A
// file found in neither place is named with both.
TEST_F(CliPeerTransformErrors, InitialTransformIsFoundBesideItsFile) {
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  Write("sub/first.txt", Elastix("EulerTransform", "0.1 0 0.2 1 2 3", "(CenterOfRotationPoint 1 -2 3)\n"));
  Write("sub/chain.txt", Elastix("TranslationTransform", "0.5 -1 2",
                                 "(InitialTransformParametersFileName \"first.txt\")\n"
                                 "(HowToCombineTransforms \"Compose\")\n"));
  nuqclitest::WriteShortNifti(dir.File("sub/ref.nii"), {6, 5, 4});
  Write("sub/lost.txt", Elastix("TranslationTransform", "0.5 -1 2",
                                "(InitialTransformParametersFileName \"gone.txt\")\n"));
  auto r = RunTool({"ref.nii", "-o", "lost", "-n", "1", "-t", "sub/lost.txt"}, dir.Path());
  EXPECT_EQ(r.status, 250);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "error: elastix parameter file sub/lost.txt: its initial transform file gone.txt is not found (No such "
            "file or directory), nor as sub/gone.txt (No such file or directory)\n");
  r = RunTool({"ref.nii", "-o", "outer", "-n", "1", "-t", "sub/chain.txt"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("success: read elastix parameter file sub/chain.txt (2 transforms in its chain)\n"),
            std::string::npos)
      << r.out;
  r = RunTool({"ref.nii", "-o", "inner", "-n", "1", "-t", "chain.txt"}, dir.File("sub"));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *axis : {"x", "y", "z"})
    EXPECT_EQ(nuqtest::ReadWholeFile(dir.File(std::string("outer_") + axis + ".nii.gz")),
              nuqtest::ReadWholeFile(dir.File(std::string("sub/inner_") + axis + ".nii.gz")))
        << axis;
}

// The matrix of a peer file is used as it stands (MRtrix3, NiftyReg) or in
// our RAS world (elastix: x and y negated) and shown at -v 2 like that of
// every affine file.
TEST_F(CliPeerTransformErrors, MatrixReadIsShownAtVerbosityTwo) {
  Write("m.txt", "# MRtrix\n0 -1 0 5\n1 0 0 0\n0 0 1 -2.5\n0 0 0 1\n");
  Write("tp.txt", Elastix("TranslationTransform", "1 2 3"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-tfmt", "mrtrix", "-t", "m.txt"},
       "debug: 4x4 matrix of m.txt:\ndebug: 0\t-1\t0\t5\ndebug: 1\t0\t0\t0\ndebug: 0\t0\t1\t-2.5\n"
       "debug: 0\t0\t0\t1\n"},
      {{"-t", "tp.txt"},
       "debug: 4x4 matrix of tp.txt:\ndebug: 1\t0\t0\t-1\ndebug: 0\t1\t0\t-2\ndebug: 0\t0\t1\t3\n"
       "debug: 0\t0\t0\t1\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"ref.nii", "-v", "2", "-o", "out", "-n", "1"};
    args.insert(args.end(), c.first.begin(), c.first.end());
    const auto r = RunTool(args, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.second), std::string::npos) << r.out;
  }
}
