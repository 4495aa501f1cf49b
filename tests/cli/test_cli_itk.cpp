// ITK transform files through -t and -matrix: the refusals, the binary .mat
// against its text form, the written .tfm read back, and every kind against
// the peer tool that reads it: MRtrix3's transformconvert (the 4x4),
// plastimatch's xf-convert and transformix (the displacement field, the
// latter on the same transform written as an elastix parameter file). The
// inputs of the peer tests come from bench/compare_make.py and
// tests/cli/itk_make.py; a test is skipped when its peer is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nuqCliFixtures.h"
#include "nuqTestSupport.h"
#include "transform/nuqItkTransformIO.h"
#include "transform/nuqTransformAffine.h"

namespace {

using nuqtest::ReadWholeFile;
using nuqtest::RunTool;
using nuqtest::TempDir;
using nuqclitest::CheckFields;
using nuqclitest::MissingPeer;
using nuqclitest::OnPath;
using nuqclitest::Shell;
using nuqtest::WriteWholeFile;

const char kMagic[] = "#Insight Transform File V1.0\n";
const std::vector<double> kAffine = {1.1, 0.1, 0, -0.05, 0.95, 0.2, 0.02, 0, 1.05, 3, -2, 1.5};

std::string Tfm(const std::string &kind, const std::string &parameters, const std::string &fixed) {
  return "Transform: " + kind + "\nParameters: " + parameters + "\nFixedParameters: " + fixed + "\n";
}

std::string ErrorLines(const std::string &err) {
  std::string lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 7, "error: ") == 0) lines += line + "\n";
  return lines;
}

std::string Loader(const std::string &name) {
  return "error: reading transform file:" + name + "\nerror: read transforamtion file " + name + "\n";
}

// Largest difference between two sets of component images.
double FieldDifference(const std::string &a, const std::string &b, double &largest) {
  double worst = 0.0;
  largest = 0.0;
  for (const char *axis : {"_x", "_y", "_z"}) {
    const std::vector<float> u = nuqclitest::ReadFloatVoxels(a + axis + ".nii.gz");
    const std::vector<float> v = nuqclitest::ReadFloatVoxels(b + axis + ".nii.gz");
    if (u.empty() || u.size() != v.size()) return HUGE_VAL;
    for (std::size_t i = 0; i < u.size(); ++i) {
      worst = std::fmax(worst, std::fabs(double(u[i]) - v[i]));
      largest = std::fmax(largest, std::fabs(double(u[i])));
    }
  }
  return worst;
}

class ItkFiles : public testing::Test {
 protected:
  void SetUp() override {
    nuqclitest::WriteShortNifti(dir.File("ref.nii"), {12, 10, 8}, 1, 1.5f);
    std::ostringstream p;
    p.precision(17);
    for (std::size_t i = 0; i < kAffine.size(); ++i) p << (i ? " " : "") << kAffine[i];
    WriteWholeFile(dir.File("a.tfm"), kMagic + Tfm("AffineTransform_double_3_3", p.str(), "10 -5 2"));
    WriteWholeFile(dir.File("a.mat"), nuqtest::MatlabVector("AffineTransform_double_3_3", kAffine) +
                                          nuqtest::MatlabVector("fixed", {10, -5, 2}));
    WriteWholeFile(dir.File("v.tfm"), kMagic + Tfm("VersorRigid3DTransform_double_3_3", "0.1 -0.05 0.2 1 2 -3",
                                                   "4 -6 8"));
  }
  TempDir dir;
};

TEST_F(ItkFiles, EveryRefusalNamesTheFileAndWhy) {
  const std::string b18 = "2 2 2 0 0 0 1 1 1 1 0 0 0 1 0 0 0 1";
  std::string zeros;
  for (int i = 0; i < 24; ++i) zeros += " 0";
  WriteWholeFile(dir.File("kind.tfm"), kMagic + Tfm("BSplineDeformableTransform_double_3_3", "0", "0"));
  WriteWholeFile(dir.File("order.tfm"), kMagic + Tfm("BSplineTransform_double_3_2", zeros, b18));
  WriteWholeFile(dir.File("flat.tfm"),
                 kMagic + Tfm("BSplineTransform_double_3_3", zeros, "2 2 2 0 0 0 1 1 1 1 0 0 1 0 0 0 0 1"));
  WriteWholeFile(dir.File("count.tfm"), kMagic + Tfm("Euler3DTransform_double_3_3", "0 0 0 1 2", "0 0 0"));
  WriteWholeFile(dir.File("nan.tfm"), kMagic + Tfm("TranslationTransform_double_3_3", "1 nan 3", ""));
  WriteWholeFile(dir.File("plain.tfm"), "1 0 0 0\n0 1 0 0\n0 0 1 0\n");
  WriteWholeFile(dir.File("short.mat"), nuqtest::MatlabVector("AffineTransform_double_3_3", {1, 0, 0, 0, 1, 0, 0, 0, 1}) +
                                            nuqtest::MatlabVector("fixed", {0, 0, 0}));
  WriteWholeFile(dir.File("nofixed.mat"), nuqtest::MatlabVector("AffineTransform_float_3_3", kAffine, true));
  WriteWholeFile(dir.File("huge.mat"), nuqtest::MatlabVector("AffineTransform_double_3_3", kAffine, false, true,
                                                             0x40000000u));
  struct Case {
    const char *file;
    std::string why;
  };
  const std::string itk = "error: ITK transform file ";
  const Case cases[] = {
      {"kind.tfm", "kind.tfm: unknown transform kind BSplineDeformableTransform_double_3_3 (the kinds read are "
                   "AffineTransform, MatrixOffsetTransformBase, Euler3DTransform, VersorRigid3DTransform, "
                   "Similarity3DTransform, TranslationTransform, ScaleTransform, BSplineTransform)"},
      {"order.tfm", "order.tfm: BSplineTransform_double_3_2 has B-spline order 2 (only order 3 is read)"},
      {"flat.tfm", "flat.tfm: its B-spline does not map onto an FFD: a singular B-spline grid direction"},
      {"count.tfm", "count.tfm: Euler3DTransform_double_3_3 has 5 Parameters (6 expected)"},
      {"nan.tfm", "nan.tfm: a non-finite number in the parameters of TranslationTransform_double_3_3"},
      {"plain.tfm", "plain.tfm: the first line is not \"#Insight Transform File V1.0\""},
      {"nothere.tfm", "nothere.tfm cannot be opened (No such file or directory)"},
      {"short.mat", "short.mat: AffineTransform_double_3_3 has 9 Parameters (12 expected)"},
      {"nofixed.mat", "nofixed.mat: no variable 'fixed' after AffineTransform_float_3_3"},
      {"huge.mat", "huge.mat: variable AffineTransform_double_3_3 of 1073741824x1 values is longer than the file"},
  };
  for (const Case &c : cases) {
    const auto r = RunTool({"ref.nii", "-o", "out", "-n", "1", "-t", c.file}, dir.Path());
    EXPECT_EQ(r.status, 250) << c.file;
    EXPECT_EQ(ErrorLines(r.err), itk + c.why + "\n" + Loader(c.file)) << c.file;
    EXPECT_FALSE(nuqtest::FileExists(dir.File("out_x.nii.gz"))) << c.file;
  }
}

// The binary .mat is the text .tfm; our own four-row .mat keeps its meaning.
TEST_F(ItkFiles, BinaryMatReadsAsItsTextFormAndOurMatStaysText) {
  WriteWholeFile(dir.File("ours.mat"), "1 0 0 2\n0 1 0 0\n0 0 1 0\n");
  for (const char *name : {"a.tfm", "a.mat", "ours.mat"}) {
    const auto r = RunTool({"ref.nii", "-o", std::string("f_") + name, "-n", "1", "-t", name}, dir.Path());
    ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
  }
  const auto r = RunTool({"ref.nii", "-o", "quiet", "-n", "1", "-t", "a.mat", "-v", "1"}, dir.Path());
  EXPECT_NE(r.out.find("success: read ITK transform file a.mat (AffineTransform_double_3_3) as a matrix transform\n"),
            std::string::npos)
      << r.out;
  // At -v 2 the RAS matrix: S M S of the LPS affine about its centre.
  const auto debug = RunTool({"ref.nii", "-o", "debug", "-n", "1", "-t", "a.tfm", "-v", "2"}, dir.Path());
  EXPECT_NE(debug.out.find("debug: 4x4 matrix of a.tfm:\ndebug: 1.1\t0.1\t0\t-2.5\n"
                           "debug: -0.05\t0.95\t-0.2\t2.15\ndebug: -0.02\t0\t1.05\t1.2\n"
                           "debug: 0\t0\t0\t1\n"),
            std::string::npos)
      << debug.out;
  double largest = 0;
  EXPECT_EQ(FieldDifference(dir.File("f_a.tfm"), dir.File("f_a.mat"), largest), 0.0);
  EXPECT_GT(largest, 1.0);
  const std::vector<float> x = nuqclitest::ReadFloatVoxels(dir.File("f_ours.mat_x.nii.gz"));
  ASSERT_FALSE(x.empty());
  EXPECT_FLOAT_EQ(x[0], 2.0f);
}

// -matrix to a .tfm name: ITK's affine of the product in LPS, which reads
// back to the same field; a translation shows the signs exactly.
TEST_F(ItkFiles, MatrixWritesAnItkAffineThatReadsBack) {
  WriteWholeFile(dir.File("t.tfm"), kMagic + Tfm("TranslationTransform_double_3_3", "1.5 -2 3", ""));
  auto r = RunTool({"ref.nii", "-o", "t_out.tfm", "-n", "1", "-t", "t.tfm", "-matrix"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(dir.File("t_out.tfm")),
            std::string(kMagic) + "#Transform 0\n" +
                Tfm("AffineTransform_double_3_3", "1 0 0 0 1 0 0 0 1 1.5 -2 3", "0 0 0"));

  r = RunTool({"ref.nii", "-o", "prod.tfm", "-n", "2", "-t", "a.tfm", "-t", "v.tfm", "-matrix"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("success: concatenate 2 affines and save as one matrix"), std::string::npos);
  r = RunTool({"ref.nii", "-o", "two", "-n", "2", "-t", "a.tfm", "-t", "v.tfm"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunTool({"ref.nii", "-o", "back", "-n", "1", "-t", "prod.tfm"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  double largest = 0;
  EXPECT_LT(FieldDifference(dir.File("two"), dir.File("back"), largest), 1e-5);
  EXPECT_GT(largest, 1.0);
}

// ---- against the peers ----

// The oblique reference of the peer tests (24x20x16; 1.5, 2 and 2.5 mm) with
// its elastix files, and the ITK files of tests/cli/itk_make.py.
void MakeInputs(const TempDir &dir) {
  const std::string py = nuqtest::PythonWithNibabel() + " " + NUQ_SOURCE_DIR;
  const auto r = Shell(dir, py + "/bench/compare_make.py . 24 20 16 1.5 2 2.5 && " + py +
                                "/tests/cli/itk_make.py .");
  ASSERT_EQ(r.status, 0) << r.out;
}

// Our fields of ITK files against the peers' LPS vector images, in one
// run of compare_fields.py.
void CheckFields(const TempDir &dir, const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::string checks;
  for (const auto &pair : pairs) {
    const std::string prefix = "ours_" + pair.first.substr(0, pair.first.find('.'));
    const auto t = RunTool({"ref.nii", "-o", prefix, "-n", "1", "-t", pair.first}, dir.Path());
    ASSERT_EQ(t.status, 0) << pair.first << "\n" << t.err;
    checks += (checks.empty() ? "" : " -- ") + std::string("field ") + prefix + " " + pair.second + " itk";
  }
  const auto r = Shell(dir, nuqtest::PythonWithNibabel() + " " + NUQ_SOURCE_DIR +
                                "/tests/cli/compare_fields.py " + checks);
  EXPECT_EQ(r.status, 0) << r.out;
}

// MRtrix3 imports the ITK affine kinds it knows (AffineTransform and
// MatrixOffsetTransformBase; not the binary .mat, nor the other kinds) as
// the RAS 4x4 that -t reads, and the .tfm that -matrix writes as the matrix
// it was made from.
TEST(CliItkPeers, MrtrixImportsTheMatrixWeRead) {
  const std::string missing = MissingPeer({"transformconvert"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  // What -matrix writes imports to the matrix it was made from.
  const auto w = RunTool({"ref.nii", "-o", "written.tfm", "-n", "1", "-t", "affine.tfm", "-matrix"}, dir.Path());
  ASSERT_EQ(w.status, 0) << w.err;
  struct Pair {
    std::string theirs, ours;  // the file MRtrix3 imports, the file we read
  };
  for (const Pair &pair : {Pair{"affine", "affine"}, Pair{"offset", "offset"}, Pair{"written", "affine"}}) {
    const std::string &name = pair.theirs;
    const auto r = Shell(dir, "transformconvert -quiet -force " + name + ".tfm itk_import " + name + "_mrtrix.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream text(ReadWholeFile(dir.File(name + "_mrtrix.txt")));
    std::vector<double> theirs;
    for (std::string line; std::getline(text, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream row(line);
      for (double v; row >> v;) theirs.push_back(v);
    }
    ASSERT_EQ(theirs.size(), 16u) << ReadWholeFile(dir.File(name + "_mrtrix.txt"));
    nuqtest::QuietSuccess quiet;
    auto ours = ReadItkTransformFile(dir.File(pair.ours + ".tfm"));
    auto *affine = dynamic_cast<nuqTransformAffine *>(ours.get());
    ASSERT_NE(affine, nullptr);
    const float *m = static_cast<const nuqTransformAffine *>(affine)->GetMatrixPointer();
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(m[i], theirs[i], 1e-6 * std::fmax(1.0, std::fabs(theirs[i]))) << name << " entry " << i;
  }
}

// plastimatch turns the kinds it converts (affine in double and float,
// versor rigid, translation) into the vector field -t computes. It refuses
// Euler, similarity, scale and B-spline files for a vector field and reads
// no composite or binary .mat.
TEST(CliItkPeers, PlastimatchVectorFieldsAreOurFields) {
  const std::string missing = MissingPeer({"plastimatch"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string name : {"affine", "affine_float", "versor", "translation"}) {
    const auto r = Shell(dir, "plastimatch xf-convert --input " + name + ".tfm --output vf_" + name +
                                  ".nii.gz --output-type vf --fixed ref.nii");
    ASSERT_EQ(r.status, 0) << r.out;
    pairs.emplace_back(name + ".tfm", "vf_" + name + ".nii.gz");
  }
  CheckFields(dir, pairs);
}

// transformix's field of the same transforms as elastix parameter files:
// Euler angles in both of ITK's orders, the B-spline, and the composite
// (B-spline listed before the affine, so the affine acts first) against
// elastix's chain with the affine as initial transform.
TEST(CliItkPeers, TransformixFieldsOfTheSameTransformsAreOurFields) {
  const std::string missing = MissingPeer({"transformix"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeInputs(dir));
  struct Pair {
    const char *tfm, *tp;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Pair p : {Pair{"euler.tfm", "euler_tp.txt"}, Pair{"euler_zyx.tfm", "euler_zyx_tp.txt"},
                       Pair{"bspline.tfm", "bspline_tp.txt"}, Pair{"composite.tfm", "chain_tp.txt"}}) {
    const std::string out = std::string("tx_") + p.tp;
    const auto r = Shell(dir, "mkdir -p " + out + " && transformix -def all -tp " + p.tp + " -out " + out);
    ASSERT_EQ(r.status, 0) << r.out;
    pairs.emplace_back(p.tfm, out + "/deformationField.nii.gz");
  }
  CheckFields(dir, pairs);
}

}  // namespace
