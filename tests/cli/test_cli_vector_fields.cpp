// Vector displacement-field images through the built tool: -t reads them in
// each layout and convention, -vec writes them for every saved field, and
// what either refuses. (The checks against the peer toolkits themselves are
// in test_cli_peers.cpp.)
#include <gtest/gtest.h>

#include <nifti1_io.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nuqCliFixtures.h"
#include "nuqTestSupport.h"

namespace {

using nuqclitest::ReadFloatVoxels;
using nuqclitest::VectorNifti;
using nuqclitest::WriteVectorNifti;
using nuqtest::FileExists;
using nuqtest::ReadWholeFile;
using nuqtest::RunTool;
using nuqtest::TempDir;

// Reference 5 x 4 x 3 of 1 mm; the fields below share its grid.
const int kN[3] = {5, 4, 3};
// 5 x 4 x 3 = 60 voxels in each component.
const int kVoxels = kN[0] * kN[1] * kN[2];

// Component c at voxel (x, y, z): integers, so every stored type holds them.
float FieldValue(int c, int x, int y, int z) { return float((c + 1) + x - 2 * y + z * (c + 1)); }

// Component-major with x fastest inside each component: three components give 180 values, each
// block of 60 in z, y, x order.
std::vector<float> FieldValues(int components) {
  std::vector<float> values;
  for (int c = 0; c < components; ++c)
    for (int z = 0; z < kN[2]; ++z)
      for (int y = 0; y < kN[1]; ++y)
        for (int x = 0; x < kN[0]; ++x) values.push_back(FieldValue(c, x, y, z));
  return values;
}

// The -1 defaults mark a header that could not be read, and so fail the comparisons with the
// expected codes.
struct NiftiHeader {
  int dim[8] = {0};
  int intent = -1, datatype = -1, qformCode = -1, sformCode = -1;
  float qto[3][4] = {{0}}, sto[3][4] = {{0}};
};

// With its second argument 0, nifti_image_read loads the header without the voxel data.
NiftiHeader ReadHeader(const std::string &name) {
  NiftiHeader h;
  // nifti_image_free is the deleter, so the image is freed on every return path.
  std::unique_ptr<nifti_image, void (*)(nifti_image *)> nim(nifti_image_read(name.c_str(), 0),
                                                             nifti_image_free);
  // An unreadable file gives the default header, not an error.
  if (!nim) return h;
  for (int i = 0; i < 8; ++i) h.dim[i] = nim->dim[i];
  h.intent = nim->intent_code;
  h.datatype = nim->datatype;
  h.qformCode = nim->qform_code;
  h.sformCode = nim->sform_code;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) {
      h.qto[r][k] = nim->qto_xyz.m[r][k];
      h.sto[r][k] = nim->sto_xyz.m[r][k];
    }
  return h;
}

float LargestDifference(const std::vector<float> &a, const std::vector<float> &b) {
  // INFINITY makes any EXPECT_LT or EXPECT_EQ on the result fail when the sizes differ or nothing
  // was read.
  if (a.size() != b.size() || a.empty()) return INFINITY;
  float largest = 0;
  for (size_t i = 0; i < a.size(); ++i) largest = std::fmax(largest, std::fabs(a[i] - b[i]));
  return largest;
}

// The per-axis images of a run, component after component.
std::vector<float> AxisImages(const TempDir &dir, const std::string &prefix, int components) {
  // Component 0 maps to _x, 1 to _y, 2 to _z; components above 3 would read past the axes array.
  std::vector<float> all;
  const char axes[3] = {'x', 'y', 'z'};
  for (int c = 0; c < components; ++c) {
    // The per-axis images are always read from their .nii.gz names.
    const std::vector<float> part = ReadFloatVoxels(dir.File(prefix + "_" + axes[c] + ".nii.gz"));
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

std::vector<float> Scaled(std::vector<float> values, const std::vector<float> &scale) {
  // The values are split into one equal block per scale entry; 180 values with kLps give three
  // blocks of 60.
  const size_t block = values.size() / scale.size();
  // Block i / block is multiplied by its factor, so with kLps the x and y components are negated
  // and z is kept.
  for (size_t i = 0; i < values.size(); ++i) values[i] *= scale[i / block];
  return values;
}

// Factors that turn RAS components into ITK's LPS ones and back: x and y negated.
const std::vector<float> kLps = {-1, -1, 1};
const std::vector<float> kRas = {1, 1, 1};

class CliVectorFields : public testing::Test {
 protected:
  void SetUp() override {
    nuqclitest::WriteShortNifti(dir.File("ref.nii"), {kN[0], kN[1], kN[2]});
    // Default FFD text from the fixtures, used by the tests that need a field to save.
    nuqtest::WriteWholeFile(dir.File("t.FFD"), nuqclitest::FfdText());
  }
  TempDir dir;
};

// Each layout and stored type gives the RAS field: ITK's LPS vectors have x
// and y negated, MRtrix3's are taken as they are.
TEST_F(CliVectorFields, EachLayoutAndConventionReadsToTheRasField) {
  // One vector-image layout, written and then read back with -t.
  struct Case {
    const char *title;
    const char *file;
    std::vector<int> dims;
    int intent;
    int datatype;
    // Used for -tfmt, which names the convention of the file read by the following -t.
    std::vector<std::string> before;  // options before -t
    // What the tool is expected to apply to the stored values to reach the RAS field.
    std::vector<float> scale;
    // Start of the convention text in the tool's success line; the closing ") vectors)" is added
    // at the check.
    const char *convention;
  };
  // five is ITK's layout, with 1 in the fourth dimension and the 3 components in the fifth; four
  // stores the components as three volumes.
  const std::vector<int> five = {kN[0], kN[1], kN[2], 1, 3}, four = {kN[0], kN[1], kN[2], 3};
  const Case cases[] = {
      {"5-D as ITK writes it", "a.nii.gz", five, 0, NIFTI_TYPE_FLOAT32, {}, kLps, "itk convention (LPS"},
      {"5-D vector intent, float64", "b.nii", five, NIFTI_INTENT_VECTOR, NIFTI_TYPE_FLOAT64, {}, kLps,
       "itk convention (LPS"},
      {"5-D int16", "c.nii", five, 0, NIFTI_TYPE_INT16, {}, kLps, "itk convention (LPS"},
      {"4-D with the displacement intent", "d.nii", four, NIFTI_INTENT_DISPVECT, NIFTI_TYPE_FLOAT32, {},
       kLps, "itk convention (LPS"},
      {"4-D named mrtrix", "e.nii.gz", four, 0, NIFTI_TYPE_FLOAT32, {"-tfmt", "mrtrix"}, kRas,
       "mrtrix convention (RAS"},
      {"4-D named itk", "f.nii", four, 0, NIFTI_TYPE_FLOAT32, {"-tfmt", "itk"}, kLps, "itk convention (LPS"},
      {"5-D named mrtrix", "g.nii", five, 0, NIFTI_TYPE_FLOAT32, {"-tfmt", "mrtrix"}, kRas,
       "mrtrix convention (RAS"},
  };
  // Each case overwrites the per-axis images, so the check always reads this case's output.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    VectorNifti image;
    image.dims = c.dims;
    image.values = FieldValues(3);
    image.intent = c.intent;
    image.datatype = c.datatype;
    WriteVectorNifti(dir.File(c.file), image);
    std::vector<std::string> args = {"ref.nii", "-o", "out", "-n", "1"};
    args.insert(args.end(), c.before.begin(), c.before.end());
    args.insert(args.end(), {"-t", c.file});
    const nuqtest::ToolResult r = RunTool(args, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    // A correct read prints nothing to standard error, not even a warning.
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string("success: read displacement field ") + c.file + " in the " +
                         c.convention + " vectors)\nsuccess: read transformation file " + c.file + "\n"),
              std::string::npos)
        << r.out;
    // 1e-5 allows for resampling on the shared grid; the int16 case still compares exactly because
    // the values are integers.
    EXPECT_LT(LargestDifference(AxisImages(dir, "out", 3), Scaled(FieldValues(3), c.scale)), 1e-5f);
  }
}

// -vec writes the field the per-axis images hold, in both layouts, with the
// reference's placement as qform and sform; read back with -t, each gives
// that field again. The per-axis images and the FLD stay as without -vec.
TEST_F(CliVectorFields, ItkAndMrtrixFilesHoldTheFieldAndReadBack) {
  // The same run without -vec, used to show that -vec leaves the other outputs alone.
  const nuqtest::ToolResult plain = RunTool({"ref.nii", "-o", "plain", "-n", "1", "-t", "t.FFD"}, dir.Path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const nuqtest::ToolResult r = RunTool(
      {"ref.nii", "-o", "out", "-n", "1", "-t", "t.FFD", "-vec", "itk", "-vec", "mrtrix"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The vector images are saved after the last per-axis image, ITK before MRtrix3, in the order of
  // the -vec options.
  EXPECT_NE(r.out.find("success: saved out_z.nii.gz \nsuccess: saved out_itk.nii.gz \n"
                       "success: saved out_mrtrix.nii.gz \n"),
            std::string::npos)
      << r.out;
  const char *const same[] = {"_x.nii.gz", "_y.nii.gz", "_z.nii.gz"};
  for (const char *suffix : same)
    EXPECT_EQ(ReadWholeFile(dir.File(std::string("out") + suffix)),
              ReadWholeFile(dir.File(std::string("plain") + suffix)))
        << suffix;

  const std::vector<float> field = AxisImages(dir, "out", 3);
  // Three components of 60 voxels each.
  ASSERT_EQ(field.size(), size_t(3 * kVoxels));
  struct Written {
    const char *file;
    std::vector<int> dims;
    int intent;
    std::vector<float> scale;
    std::vector<std::string> readBack;
  };
  // dims[0] is the number of dimensions: ITK writes 5-D with components in dim 5, MRtrix3 4-D with
  // them in dim 4 and dim 5 equal to 1.
  const Written files[] = {
      {"out_itk.nii.gz", {5, kN[0], kN[1], kN[2], 1, 3}, NIFTI_INTENT_VECTOR, kLps, {}},
      {"out_mrtrix.nii.gz", {4, kN[0], kN[1], kN[2], 3, 1}, 0, kRas, {"-tfmt", "mrtrix"}},
  };
  // Its qform is what both written transforms are compared with.
  const NiftiHeader reference = ReadHeader(dir.File("ref.nii"));
  for (const Written &w : files) {
    SCOPED_TRACE(w.file);
    const NiftiHeader h = ReadHeader(dir.File(w.file));
    for (size_t i = 0; i < w.dims.size(); ++i) EXPECT_EQ(h.dim[i], w.dims[i]) << "dim " << i;
    EXPECT_EQ(h.intent, w.intent);
    EXPECT_EQ(h.datatype, NIFTI_TYPE_FLOAT32);
    // Both a qform and an sform must be set in the written file.
    EXPECT_GT(h.qformCode, 0);
    EXPECT_GT(h.sformCode, 0);
    for (int row = 0; row < 3; ++row)
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(h.qto[row][k], reference.qto[row][k], 1e-5) << row << "," << k;
        // The written sform is compared with the reference's qform.
        EXPECT_NEAR(h.sto[row][k], reference.qto[row][k], 1e-5) << row << "," << k;
      }
    // Exact equality: the vector image is float32 and only its signs differ from the per-axis
    // images.
    EXPECT_EQ(LargestDifference(ReadFloatVoxels(dir.File(w.file)), Scaled(field, w.scale)), 0.0f);

    std::vector<std::string> args = {"ref.nii", "-o", "back", "-n", "1"};
    args.insert(args.end(), w.readBack.begin(), w.readBack.end());
    // The ITK file is read back without -tfmt; the MRtrix3 one needs -tfmt mrtrix, or its 4-D
    // layout is not taken as MRtrix3's.
    args.insert(args.end(), {"-t", w.file});
    const nuqtest::ToolResult back = RunTool(args, dir.Path());
    ASSERT_EQ(back.status, 0) << back.err;
    // Read back under its convention, each file must give the RAS field held in the per-axis
    // images.
    EXPECT_LT(LargestDifference(AxisImages(dir, "back", 3), field), 1e-5f);
  }
}

// Every action that saves a displacement field writes its vector image under
// the same name stem; the comparison images keep |e| per axis while the
// vector image holds the signed error.
TEST_F(CliVectorFields, EveryActionThatSavesAFieldWritesItsVectorImage) {
  // A second, different FFD so -diff and -ic have a nonzero error to save.
  nuqtest::WriteWholeFile(dir.File("t2.FFD"), nuqclitest::FfdText(-0.7, 0.4, 1.1));
  struct Case {
    const char *title;
    std::vector<std::string> action;
    const char *stem;  // prefix of the per-axis images and the vector image
    // With true, the per-axis images hold the magnitude and the vector image the signed value, so
    // only |v| can be compared.
    bool absolute;     // the per-axis images hold |e_k|
  };
  // The stem is the one each action saves its field under, for example outic for the inverse error
  // images and out_realerror for -diff.
  const Case cases[] = {
      {"inverse", {"-n", "1", "-t", "t.FFD", "-inv"}, "out", false},
      {"scattered-data inverse", {"-n", "1", "-t", "t.FFD", "-invsdi"}, "out", false},
      {"inverse error images", {"-n", "1", "-t", "t.FFD", "-inv", "-inverr"}, "outic", false},
      {"fixed-point inverse", {"-n", "1", "-t", "t.FFD", "-invfp"}, "out", false},
      {"fixed-point inverse error images", {"-n", "1", "-t", "t.FFD", "-invfp", "-inverr"}, "outic", false},
      {"square root", {"-n", "1", "-t", "t.FFD", "-sqrt", "1"}, "out", false},
      {"difference", {"-n", "2", "-t", "t.FFD", "-t", "t2.FFD", "-diff", "-mag"}, "out_realerror", true},
      {"inverse consistency", {"-n", "2", "-t", "t.FFD", "-t", "t2.FFD", "-ic", "-mag"}, "out_ic", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> args = {"ref.nii", "-o", "out"};
    args.insert(args.end(), c.action.begin(), c.action.end());
    // The run without -vec gives the per-axis images to compare with.
    const nuqtest::ToolResult plain = RunTool(args, dir.Path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<float> before = AxisImages(dir, c.stem, 3);
    // The same run with -vec itk added, in the same directory, overwriting the earlier outputs.
    args.insert(args.end(), {"-vec", "itk"});
    const nuqtest::ToolResult r = RunTool(args, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("success: saved ") + c.stem + "_itk.nii.gz \n"), std::string::npos)
        << r.out;
    const std::vector<float> axes = AxisImages(dir, c.stem, 3);
    // Adding -vec must not change a single per-axis voxel.
    EXPECT_EQ(LargestDifference(axes, before), 0.0f) << "the per-axis images changed";
    // Multiplying by kLps turns the stored LPS components back to RAS for the comparison.
    std::vector<float> vectors = Scaled(ReadFloatVoxels(dir.File(std::string(c.stem) + "_itk.nii.gz")), kLps);
    ASSERT_EQ(vectors.size(), axes.size());
    if (c.absolute)
      for (float &v : vectors) v = std::fabs(v);
    EXPECT_EQ(LargestDifference(vectors, axes), 0.0f);
  }
}

// A 2-D reference gives a 2-component ITK file; a 4-D one its spatial field once.
TEST_F(CliVectorFields, TwoAndFourDimensionalReferences) {
  // An affine that is enough to give a nonzero field on any grid.
  nuqtest::WriteWholeFile(dir.File("t.AFF"), nuqclitest::kRotation);
  nuqclitest::WriteShortNifti(dir.File("flat.nii"), {6, 5});
  // A 4 x 3 x 2 grid with two time frames.
  nuqclitest::WriteShortNifti(dir.File("time.nii"), {4, 3, 2, 2});
  struct Case {
    const char *stem;  // of the reference and the outputs
    std::vector<int> dims;
    int components;
  };
  // The 2-D reference gives dims 6 x 5 x 1 x 1 with 2 components; the 4-D one keeps its 4 x 3 x 2
  // grid, a single time frame and 3 components.
  const Case cases[] = {{"flat", {5, 6, 5, 1, 1, 2}, 2}, {"time", {5, 4, 3, 2, 1, 3}, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string stem = c.stem;
    // The reference's stem is also the output stem, so each case's outputs are kept apart.
    const nuqtest::ToolResult r =
        RunTool({stem + ".nii", "-o", stem, "-n", "1", "-t", "t.AFF", "-vec", "itk"}, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    const NiftiHeader h = ReadHeader(dir.File(stem + "_itk.nii.gz"));
    for (size_t i = 0; i < c.dims.size(); ++i) EXPECT_EQ(h.dim[i], c.dims[i]) << "dim " << i;
    // The first time frame of each per-axis image, x and y negated.
    std::vector<float> expected;
    const char axes[3] = {'x', 'y', 'z'};
    for (int k = 0; k < c.components; ++k) {
      const std::vector<float> axis = ReadFloatVoxels(dir.File(stem + "_" + axes[k] + ".nii.gz"));
      // Voxels in one frame: nx * ny * nz, 30 for flat and 24 for time.
      const size_t frame = size_t(c.dims[1]) * c.dims[2] * c.dims[3];
      ASSERT_GE(axis.size(), frame);
      // Only the first frame of each per-axis image goes into the vector image, with x and y
      // negated for LPS.
      for (size_t i = 0; i < frame; ++i) expected.push_back(k < 2 ? -axis[i] : axis[i]);
    }
    EXPECT_EQ(LargestDifference(ReadFloatVoxels(dir.File(stem + "_itk.nii.gz")), expected), 0.0f);
  }
  // The 2-D file reads back as the 2-D field.
  const nuqtest::ToolResult back = RunTool({"flat.nii", "-o", "back", "-n", "1", "-t", "flat_itk.nii.gz"}, dir.Path());
  ASSERT_EQ(back.status, 0) << back.err;
  for (const char *axis : {"_x.nii.gz", "_y.nii.gz"})
    EXPECT_LT(LargestDifference(ReadFloatVoxels(dir.File(std::string("back") + axis)),
                                ReadFloatVoxels(dir.File(std::string("flat") + axis))),
              1e-5f)
        << axis;
}

// Values that are not numbers (MRtrix3 writes NaN where its inverse has no
// value) are taken as no displacement, with a warning, so that they do not
// spread through the interpolation.
TEST_F(CliVectorFields, NonFiniteValuesAreTakenAsZeroWithAWarning) {
  VectorNifti image;
  image.dims = {kN[0], kN[1], kN[2], 3};
  image.values = FieldValues(3);
  // Index 0 is voxel (0, 0, 0) of the x component.
  image.values[0] = NAN;
  // 2 * 60 + 7 is voxel 7 of the z component: x = 2, y = 1, z = 0.
  image.values[2 * kVoxels + 7] = INFINITY;
  WriteVectorNifti(dir.File("holes.nii"), image);
  const nuqtest::ToolResult r =
      RunTool({"ref.nii", "-o", "out", "-n", "1", "-tfmt", "mrtrix", "-t", "holes.nii"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning counts both values, NaN and infinity, in one line.
  EXPECT_EQ(r.err,
            "warning: vector image holes.nii has 2 values that are not finite numbers; they are taken "
            "as 0 displacement\n");
  std::vector<float> expected = FieldValues(3);
  expected[0] = 0;
  expected[2 * kVoxels + 7] = 0;
  // Exact equality: every other value is an integer that the float field holds unchanged.
  EXPECT_EQ(LargestDifference(AxisImages(dir, "out", 3), expected), 0.0f);
  // A NaN left in the field would appear in the statistics line.
  EXPECT_EQ(nuqclitest::StatisticsLine(r.out).find("nan"), std::string::npos) << r.out;
}

// A vector image that cannot be saved fails the run (-10) but leaves the
// per-axis images and their FLD, which do not depend on it.
TEST_F(CliVectorFields, AFailedVectorImageKeepsTheFldAndFailsTheRun) {
  // A directory at the vector image's name makes its save fail.
  ASSERT_EQ(mkdir(dir.File("out_itk.nii.gz").c_str(), 0755), 0);
  const nuqtest::ToolResult r =
      RunTool({"ref.nii", "-o", "out", "-n", "1", "-t", "t.FFD", "-vec", "itk"}, dir.Path());
  // 246 is the low byte of the exit code -10.
  EXPECT_EQ(r.status, 246);
  // The failure message must name the file that could not be saved.
  EXPECT_NE(r.err.find("out_itk.nii.gz"), std::string::npos) << r.err;
  // These outputs are written before the vector image, and the failure must not remove them.
  for (const char *name : {"out_x.nii.gz", "out_y.nii.gz", "out_z.nii.gz", "out.FLD"})
    EXPECT_TRUE(FileExists(dir.File(name))) << name;
  // A failed save must leave no temporary files in the directory.
  EXPECT_TRUE(nuqclitest::TemporaryFilesIn(dir.Path()).empty());
}

// What is refused, with its message and status, and nothing written.
TEST_F(CliVectorFields, RefusalsNameTheFileAndWriteNothing) {
  nuqclitest::WriteShortNifti(dir.File("flat.nii"), {6, 5});
  // Fills every voxel of every component with 0.5; the values do not matter here, only each file's
  // header.
  auto write = [&](const char *name, std::vector<int> dims, int components, int intent = 0,
                   const char *intentName = "") {
    VectorNifti image;
    image.dims = dims;
    image.values.assign(size_t(kVoxels) * components, 0.5f);
    image.intent = intent;
    image.intentName = intentName;
    WriteVectorNifti(dir.File(name), image);
  };
  // Four components in the fifth dimension: more than any displacement field has.
  write("four.nii", {kN[0], kN[1], kN[2], 1, 4}, 4);
  // Two components on a grid of 3 slices, which needs 3.
  write("two.nii", {kN[0], kN[1], kN[2], 1, 2}, 2);
  // The point-set intent marks positions, which are refused by intent code.
  write("points.nii", {kN[0], kN[1], kN[2], 1, 3}, 3, NIFTI_INTENT_POINTSET);
  // The vector intent is allowed, but the intent name "deformation" marks positions.
  write("deform.nii", {kN[0], kN[1], kN[2], 1, 3}, 3, NIFTI_INTENT_VECTOR, "deformation");
  // Two volumes on a 3-D grid, refused like two.nii even when named mrtrix.
  write("vols.nii", {kN[0], kN[1], kN[2], 2}, 2);
  const std::string whole = ReadWholeFile(dir.File("points.nii"));
  write("cut.nii", {kN[0], kN[1], kN[2], 1, 3}, 3);
  // Keeps 452 bytes; the expected 1072 equals 352 + 3 components x 60 voxels x 4 bytes.
  nuqtest::WriteWholeFile(dir.File("cut.nii"), ReadWholeFile(dir.File("cut.nii")).substr(0, 352 + 100));
  // Prefix of the loader's first closing line; the file name follows.
  const std::string notRead = "error: reading transform file:";
  struct Case {
    const char *title;
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // Option errors exit with 255 and unreadable vector images with 250, after the loader's two
  // closing lines.
  const Case cases[] = {
      {"-vec with an unknown format", {"ref.nii", "-o", "out", "-n", "1", "-t", "t.FFD", "-vec", "vtk"},
       "error: -vec takes itk or mrtrix, not vtk\n", 255},
      {"-vec without a format", {"ref.nii", "-o", "out", "-n", "1", "-t", "t.FFD", "-vec"},
       "error: -vec needs a format (itk or mrtrix)\n", 255},
      {"-tfmt with an unknown format", {"ref.nii", "-o", "out", "-n", "1", "-tfmt", "fsl", "-t", "t.FFD"},
       "error: -tfmt takes itk, mrtrix or niftyreg, not fsl\n", 255},
      {"mrtrix of a 2-D reference", {"flat.nii", "-o", "out", "-n", "1", "-t", "t.FFD", "-vec", "mrtrix"},
       "error: -vec mrtrix writes 3-D fields only, the reference image is 2-D (use -vec itk for a 2-D "
       "field)\n",
       255},
      {"four components", {"ref.nii", "-o", "out", "-n", "1", "-t", "four.nii"},
       "error: vector image four.nii has 4 components in its fifth dimension; a displacement field has 2 "
       "or 3\n" + notRead + "four.nii\nerror: read transforamtion file four.nii\n",
       250},
      {"two components on a 3-D grid", {"ref.nii", "-o", "out", "-n", "1", "-t", "two.nii"},
       "error: vector image two.nii has 2 components on a grid of 3 slices; a 3-D displacement field "
       "has 3\n" + notRead + "two.nii\nerror: read transforamtion file two.nii\n",
       250},
      {"positions by intent", {"ref.nii", "-o", "out", "-n", "1", "-t", "points.nii"},
       "error: points.nii holds positions (NIfTI intent code 1008, point set), not displacements; "
       "convert it to a displacement field\n" + notRead + "points.nii\nerror: read transforamtion file "
       "points.nii\n",
       250},
      {"positions by intent name", {"ref.nii", "-o", "out", "-n", "1", "-t", "deform.nii"},
       "error: deform.nii holds positions (intent name \"deformation\"), not displacements; convert it "
       "to a displacement field\n" + notRead + "deform.nii\nerror: read transforamtion file deform.nii\n",
       250},
      {"4-D of two volumes named mrtrix", {"ref.nii", "-o", "out", "-n", "1", "-tfmt", "mrtrix", "-t", "vols.nii"},
       "error: vector image vols.nii has 2 components on a grid of 3 slices; a 3-D displacement field "
       "has 3\n" + notRead + "vols.nii\nerror: read transforamtion file vols.nii\n",
       250},
      {"truncated", {"ref.nii", "-o", "out", "-n", "1", "-t", "cut.nii"},
       "error: image cut.nii is shorter than its header says (truncated: 452 bytes, 1072 needed)\n" +
           notRead + "cut.nii\nerror: read transforamtion file cut.nii\n",
       250},
  };
  const char *const outputs[] = {"out_x.nii.gz", "out.FLD", "out_itk.nii.gz", "out_mrtrix.nii.gz"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    // Outputs are removed first, so a file left by an earlier run cannot hide one written by this
    // case.
    for (const char *name : outputs) std::remove(dir.File(name).c_str());
    const nuqtest::ToolResult r = RunTool(c.args, dir.Path());
    // All of standard error is compared, so any extra line fails the case.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    for (const char *name : outputs)
      EXPECT_FALSE(FileExists(dir.File(name))) << name;
    EXPECT_TRUE(nuqclitest::TemporaryFilesIn(dir.Path()).empty());
  }
  // A -tfmt that no -t follows is only a warning.
  const nuqtest::ToolResult r =
      RunTool({"ref.nii", "-n", "1", "-t", "t.FFD", "-tfmt", "mrtrix"}, dir.Path());
  EXPECT_EQ(r.err, "warning: -tfmt mrtrix is not followed by -t; ignored\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
