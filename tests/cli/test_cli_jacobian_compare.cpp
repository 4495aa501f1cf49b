// -jac, -diff and -ic end to end: exact reports, masks, the quiet forms,
// the saved images, and the chain rule checked against independent
// central differences of a field.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <cstdio>

#include "common/nuqConsole.h"
#include "image/nuqImageIO.h"
#include "nuqCliFixtures.h"
#include "nuqTestSupport.h"

#include <nifti1_io.h>

namespace {

using nuqclitest::ReadFloatVoxels;
using nuqclitest::SaveVolume;
using nuqclitest::Tail;

using nuqtest::FileExists;
using nuqtest::RunTool;
using nuqtest::TempDir;

// x -> s (x - c) + c + t on every axis.
void SaveAffine(const std::string &name, float scale, const float t[3], const float c[3]) {
  std::ostringstream s;
  // The sections go out in a fixed order: dimension, one-to-one flag, rotation centre, zero
  // rotation angles, one scale on all three axes, then translation. Because the scale is uniform,
  // the Jacobian determinant is scale cubed, so scale 2 gives 8 at every voxel.
  s << "#dimension#\n3\n#one to one#\n1\n#rotation center#\n"
    << c[0] << "\t" << c[1] << "\t" << c[2] << "\n#rotation angle#\n0\t0\t0\n#scaling#\n"
    << scale << "\t" << scale << "\t" << scale << "\n#translation#\n"
    << t[0] << "\t" << t[1] << "\t" << t[2] << "\n";
  nuqtest::WriteWholeFile(name, s.str());
}

// Serves as both translation and rotation centre, so the identity and doubling affines keep the
// origin fixed.
const float kZero[3] = {0, 0, 0};

// A 4x3x2 reference plus identity, doubling and unit-shift affines.
struct Fixture {
  // Owns the working folder; Run starts the tool there, so every relative file name below resolves
  // inside it.
  TempDir dir;
  Fixture() {
    // 4 x 3 x 2 grid of 24 voxels, with x varying fastest in the saved order.
    SaveVolume<short>(dir.File("ref.nii.gz"), {4, 3, 2}, [](int x, int, int) { return short(x); });
    SaveAffine(dir.File("id.AFF"), 1, kZero, kZero);
    SaveAffine(dir.File("double.AFF"), 2, kZero, kZero);
    const float shift[3] = {1, 0, 0};
    SaveAffine(dir.File("shift.AFF"), 1, shift, kZero);
  }
  // Every command here starts with the reference, so Run puts its name first and the cases list
  // only the options.
  nuqtest::ToolResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "ref.nii.gz");
    return RunTool(args, dir.Path());
  }
};

// The report, then the writer's line when a map is saved.
std::string JacobianReport(const std::string &numbers, const std::string &atrophy,
                           const std::string &saved = "") {
  // The expected text must match exactly, including the space before the first newline and the
  // tab-space after the atrophy label; the save line is appended only when a map name is given.
  return "success: will computing jacobian values \n\t Mask jacobian (mean, std, max, min)\t" +
         numbers + "\n\t Mask volume atrophy (1-Vref/Vtest) \t " + atrophy + "\n" +
         (saved.empty() ? "" : "success: Save image " + saved + "\n");
}

// Identity gives determinant 1 everywhere and atrophy 0; doubling gives 8 everywhere, so std is 0,
// max equals min, and atrophy is 1 - 8 = -7.
TEST(CliJacobian, ReportsOfConstantDeterminants) {
  Fixture f;
  struct Case {
    const char *transform, *numbers, *atrophy;
  } cases[] = {{"id.AFF", "1\t0\t1\t1", "0"}, {"double.AFF", "8\t0\t8\t8", "-7"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.transform);
    // "-o jac" names the saved map jac.nii.gz and "-n 1" announces one "-t" transform.
    const auto r = f.Run({"-o", "jac", "-n", "1", "-t", c.transform, "-jac"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Tail(r.out, "success: will"), JacobianReport(c.numbers, c.atrophy, "jac.nii.gz"));
    const std::vector<float> map = ReadFloatVoxels(f.dir.File("jac.nii.gz"));
    ASSERT_EQ(map.size(), 24u);
    // The first character of the expected numbers picks the constant the whole map must hold: 1
    // for identity, 8 for doubling.
    for (float h : map) EXPECT_FLOAT_EQ(h, c.numbers[0] == '1' ? 1.0f : 8.0f);
  }
}

// With -v 0 and no -o, standard output holds only the banner.
TEST(CliJacobian, QuietRunWritesOnlyTheInfoFile) {
  Fixture f;
  const auto r = f.Run({"-v", "0", "-n", "1", "-t", "double.AFF", "-jac"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, nuqtest::Banner());
  EXPECT_EQ(r.err, "");
  // The info file is named after the reference and holds the atrophy as a percentage: -7 becomes
  // -700.00%.
  EXPECT_EQ(nuqtest::ReadWholeFile(f.dir.File("ref.nii.gz_info.txt")), "Atrophy Rate: -700.00%");
  // An empty prefix saves no map: the folder holds the inputs and the info file only.
  std::set<std::string> files;
  // Collecting every file name proves the run wrote the info file and nothing else.
  for (const auto &e : std::filesystem::directory_iterator(f.dir.Path()))
    files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"ref.nii.gz", "id.AFF", "double.AFF", "shift.AFF",
                                          "ref.nii.gz_info.txt"}));
}

// Builds one mask that selects half the voxels and one that selects none.
TEST(CliJacobian, MasksSelectVoxelsAndAnEmptyMaskGivesNotANumber) {
  Fixture f;
  // The mask lets through x >= 2 only: 12 voxels of determinant 8.
  SaveVolume<short>(f.dir.File("half.nii.gz"), {4, 3, 2}, [](int x, int, int) { return short(x >= 2); });
  // All-zero mask, so no voxel enters the statistics.
  SaveVolume<short>(f.dir.File("none.nii.gz"), {4, 3, 2}, [](int, int, int) { return short(0); });
  // Statistics over the 12 selected voxels are still 8 with std 0, so the report matches the
  // unmasked one.
  auto r = f.Run({"-o", "jac", "-n", "1", "-t", "double.AFF", "-jac", "-mask", "half.nii.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Tail(r.out, "success: will"), JacobianReport("8\t0\t8\t8", "-7", "jac.nii.gz"));
  const std::vector<float> map = ReadFloatVoxels(f.dir.File("jac.nii.gz"));
  ASSERT_EQ(map.size(), 24u);
  // With x fastest, i % 4 is the x index; voxels outside the mask hold 0 in the saved map, not
  // their determinant.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(map[i], i % 4 >= 2 ? 8.0f : 0.0f) << i;

  // No -o here, so the expected report ends without a save line.
  r = f.Run({"-n", "1", "-t", "double.AFF", "-jac", "-mask", "none.nii.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the text from the report's first line onward is compared, which skips the banner and
  // earlier progress lines.
  const std::string report = Tail(r.out, "success: will");
  // No voxel counted: mean, std and atrophy are not-a-number, the extremes
  // keep their start values.
  EXPECT_EQ(report, JacobianReport("-nan\t-nan\t-1e+20\t1e+20", "-nan")) << report;
}

// Field with displacement (0.05 x^2, 0.02 x y, 0.03 z^2) in mm.
float FieldX(int x, int, int) { return 0.05f * x * x; }
// Along x this component's central difference is 0.02 y, along y it is 0.02 x, and along z it is
// 0.
float FieldY(int x, int y, int) { return 0.02f * x * y; }
float FieldZ(int, int, int z) { return 0.03f * z * z; }

// det(I + central differences of the grid samples) at an interior voxel:
// a unit-step difference of the linearly interpolated field equals that.
double ExpectedFieldDeterminant(int x, int y, int z) {
  // Halves the difference of the samples one voxel before and after along the chosen axis; row
  // axis of e is that axis's unit step. For FieldX at x = 1 this is 0.5 * (0.05 * 4 - 0) = 0.1.
  auto d = [](float (*f)(int, int, int), int x, int y, int z, int axis) {
    const int e[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    return 0.5 * (f(x + e[axis][0], y + e[axis][1], z + e[axis][2]) -
                  f(x - e[axis][0], y - e[axis][1], z - e[axis][2]));
  };
  // Row r of the matrix is built from displacement component r, so j[r][c] is the derivative of
  // component r along axis c.
  float (*fs[3])(int, int, int) = {FieldX, FieldY, FieldZ};
  double j[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) j[r][c] = (r == c) + d(fs[r], x, y, z, c);
  // Cofactor expansion along the first row. At (1,1,1) only the diagonal contributes: 1.1 * 1.02 *
  // 1.06 = 1.18932.
  return j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) -
         j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
         j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
}

TEST(CliJacobian, FieldAndChainAgreeWithIndependentDifferences) {
  TempDir dir;
  const int n = 8;
  // The reference content is irrelevant to -jac; only its 8 x 8 x 8 grid is used.
  SaveVolume<short>(dir.File("ref.nii.gz"), {n, n, n}, [](int, int, int) { return short(1); });
  SaveVolume<float>(dir.File("f_x.nii.gz"), {n, n, n}, FieldX);
  SaveVolume<float>(dir.File("f_y.nii.gz"), {n, n, n}, FieldY);
  SaveVolume<float>(dir.File("f_z.nii.gz"), {n, n, n}, FieldZ);
  // The field file names one displacement image per axis, in x, y, z order.
  nuqtest::WriteWholeFile(dir.File("f.FLD"),
                          "#dimension#\n3\n#one to one#\n1\n#transformation fields in dimension x#\n"
                          "f_x.nii.gz\n#transformation fields in dimension y#\nf_y.nii.gz\n"
                          "#transformation fields in dimension z#\nf_z.nii.gz\n");
  const float shift[3] = {1, 0, 0};
  SaveAffine(dir.File("shift.AFF"), 1, shift, kZero);
  SaveAffine(dir.File("double.AFF"), 2, kZero, kZero);

  // A single field transform with map prefix "field".
  auto r = RunTool({"ref.nii.gz", "-o", "field", "-n", "1", "-t", "f.FLD", "-jac"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<float> field = ReadFloatVoxels(dir.File("field.nii.gz"));
  ASSERT_EQ(field.size(), size_t(n * n * n));
  int compared = 0;
  // Only interior voxels 1..n-2 are compared, because the central difference needs a neighbour on
  // both sides; that is 6 per axis.
  for (int z = 1; z < n - 1; ++z)
    for (int y = 1; y < n - 1; ++y)
      for (int x = 1; x < n - 1; ++x, ++compared)
        EXPECT_NEAR(field[x + n * (y + n * z)], ExpectedFieldDeterminant(x, y, z), 1e-3)
            << x << " " << y << " " << z;
  // 6 x 6 x 6 = 216 guards against the loops silently comparing nothing.
  EXPECT_EQ(compared, 216);

  // Shift first: the field's determinant is taken one voxel further along x.
  // Scale first: the product carries the affine's factor 8.
  r = RunTool({"ref.nii.gz", "-o", "chain", "-n", "2", "-t", "shift.AFF", "-t", "f.FLD", "-jac"},
              dir.Path());
  // Both chains use "-n 2" to match their two "-t" options.
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<float> chain = ReadFloatVoxels(dir.File("chain.nii.gz"));
  r = RunTool({"ref.nii.gz", "-o", "scaled", "-n", "2", "-t", "f.FLD", "-t", "double.AFF", "-jac"},
              dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<float> scaled = ReadFloatVoxels(dir.File("scaled.nii.gz"));
  // Sizes are checked before the index loop so that field[i + 1] and the chain maps cannot be read
  // out of range.
  ASSERT_EQ(chain.size(), field.size());
  ASSERT_EQ(scaled.size(), field.size());
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x + 1 < n; ++x) {
        const int i = x + n * (y + n * z);
        // A 1 mm shift along x is one voxel on this 1 mm grid, so the chained map is the field map
        // moved by one index.
        EXPECT_NEAR(chain[i], field[i + 1], 1e-5) << i;
        // A later uniform scaling of 2 multiplies every determinant by 2^3 = 8; the looser
        // tolerance allows for the larger values.
        EXPECT_NEAR(scaled[i], 8 * field[i], 1e-4) << i;
      }
}

// The header ends with four tabs, a space, a newline and a tab that precedes the numbers line; the
// numbers use width-10 fields.
const char *const kDiffHeader =
    "RealError warping_index(mm)\tavg(mm)\tstd(mm)\tmax(mm)\tmin(mm)\tVoxelsMask\t\t\t\t \n\t";
// The -ic header has the same layout as -diff, with the first label replaced.
const char *const kIcHeader = "ic rms(mm)\tavg(mm)\tstd(mm)\tmax(mm)\tmin(mm)\tVoxelsMask\t\t\t\t \n\t";

TEST(CliCompare, DifferenceReports) {
  Fixture f;
  // The mask covers x = 0..1 of the reference, 0 at x = 0: reference voxels
  // x = 2, 3 read the mask's edge voxel x = 1, so 18 of 24 voxels count.
  SaveVolume<short>(f.dir.File("small.nii.gz"), {2, 3, 2}, [](int x, int, int) { return short(x); });
  struct Case {
    std::vector<std::string> args;
    std::string report;
  } cases[] = {
      {{"-n", "2", "-t", "double.AFF", "-t", "double.AFF", "-diff"},
       std::string(kDiffHeader) +
           "  0.000000\t  0.000000\t  0.000000\t  0.000000\t  0.000000\t        24\n"},
      {{"-n", "2", "-t", "shift.AFF", "-t", "id.AFF", "-diff", "-mask", "small.nii.gz"},
       std::string(kDiffHeader) +
           "  1.000000\t  1.000000\t  0.000000\t  1.000000\t  1.000000\t        18\n"},
      {{"-v", "0", "-n", "2", "-t", "shift.AFF", "-t", "id.AFF", "-diff"},
       "  1.000000\t  1.000000\t  0.000000\t  1.000000\t  1.000000\t        24\n"},
  };
  // Each case checks only that the output ends with the expected text, since earlier progress
  // lines vary.
  for (const Case &c : cases) {
    // Labels the failure with the last argument: "-diff" or the mask name.
    SCOPED_TRACE(c.args.back());
    const auto r = f.Run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Guards the subtraction in substr, which would wrap around if the output were shorter than
    // the report.
    ASSERT_GE(r.out.size(), c.report.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.report.size()), c.report);
  }
  // Quiet: nothing but the banner and the numbers.
  const auto quiet = f.Run(cases[2].args);
  EXPECT_EQ(quiet.out, nuqtest::Banner() + cases[2].report);
}

// Both one and three transforms are refused with status 255; the message goes to standard output
// and standard error stays empty.
TEST(CliCompare, DifferenceNeedsExactlyTwoTransforms) {
  Fixture f;
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-n", "1", "-t", "id.AFF", "-diff"},
        std::vector<std::string>{"-n", "3", "-t", "id.AFF", "-t", "id.AFF", "-t", "id.AFF", "-diff"}}) {
    const auto r = f.Run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Tail(r.out, "error:"),
              "error: to compute the transform difference, once needs two transforms\n");
  }
}

TEST(CliCompare, InverseConsistencyOfAnAffineAndItsInverse) {
  Fixture f;
  // x -> 2 (x - c) + c + t and its inverse y -> 0.5 (y - c) + c - t / 2.
  const float c[3] = {1.5f, 1, 0.5f}, t[3] = {0.5f, -1, 2}, back[3] = {-0.25f, 0.5f, -1};
  SaveAffine(f.dir.File("a.AFF"), 2, t, c);
  SaveAffine(f.dir.File("ainv.AFF"), 0.5f, back, c);
  // -mag adds the magnitude image to the three per-axis error images under prefix "out".
  const auto r = f.Run({"-o", "out", "-n", "2", "-t", "a.AFF", "-t", "ainv.AFF", "-ic", "-mag"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string report = Tail(r.out, "ic rms");
  // Checks the header prefix before parsing, so that the numbers stream starts right after the
  // header.
  ASSERT_EQ(report.compare(0, std::string(kIcHeader).size(), kIcHeader), 0) << report;
  std::istringstream numbers(report.substr(std::string(kIcHeader).size()));
  double rms, avg, sd, mx, mn;
  int count;
  // Reads rms, avg, std, max, min and the voxel count in the order of the header columns.
  ASSERT_TRUE(numbers >> rms >> avg >> sd >> mx >> mn >> count) << report;
  EXPECT_LT(mx, 1e-5);
  EXPECT_LT(rms, 1e-5);
  EXPECT_EQ(count, 24);
  for (const char *name : {"out_ic_x.nii.gz", "out_ic_y.nii.gz", "out_ic_z.nii.gz", "out_ic_mag.nii.gz"}) {
    const std::vector<float> v = ReadFloatVoxels(f.dir.File(name));
    ASSERT_EQ(v.size(), 24u) << name;
    // Every voxel of every saved error image must be near zero, not only the summary figures.
    for (float e : v) EXPECT_LT(e, 1e-5f) << name;
  }

  // A chain that is not the identity: a unit shift, |e| = 1 everywhere.
  const auto shifted = f.Run({"-n", "1", "-t", "shift.AFF", "-ic"});
  EXPECT_EQ(Tail(shifted.out, "ic rms"),
            std::string(kIcHeader) + "  1.000000\t  1.000000\t  0.000000\t  1.000000\t  1.000000\t        24\n");
}

TEST(CliCompare, TwoDimensionalReferenceSavesTwoAxesAndTheMagnitude) {
  TempDir dir;
  // Through nifticlib: the toolkit's writer stores at least three axes.
  int dims[8] = {2, 4, 3, 1, 1, 1, 1, 1};
  nifti_image *nim = nifti_make_new_nim(dims, DT_INT16, 1);
  ASSERT_NE(nim, nullptr);
  // A zero return means the name was accepted; the write below relies on it.
  ASSERT_EQ(nifti_set_filenames(nim, dir.File("ref.nii.gz").c_str(), 0, 1), 0);
  nifti_image_write(nim);
  nifti_image_free(nim);
  // A 2D affine translating by (3, -4), whose difference from the identity has magnitude sqrt(9 +
  // 16) = 5.
  nuqtest::WriteWholeFile(dir.File("s.AFF"),
                          "#dimension#\n2\n#one to one#\n1\n#rotation center#\n0\t0\n#rotation angle#\n"
                          "0\n#scaling#\n1\t1\n#translation#\n3\t-4\n");
  nuqtest::WriteWholeFile(dir.File("i.AFF"),
                          "#dimension#\n2\n#one to one#\n1\n#rotation center#\n0\t0\n#rotation angle#\n"
                          "0\n#scaling#\n1\t1\n#translation#\n0\t0\n");
  // -mag also saves the magnitude image under prefix "d".
  const auto r = RunTool({"ref.nii.gz", "-o", "d", "-n", "2", "-t", "s.AFF", "-t", "i.AFF", "-diff", "-mag"},
                         dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Tail(r.out, "RealError"),
            std::string(kDiffHeader) + "  5.000000\t  5.000000\t  0.000000\t  5.000000\t  5.000000\t        12\n");
  const std::vector<float> x = ReadFloatVoxels(dir.File("d_realerror_x.nii.gz"));
  const std::vector<float> y = ReadFloatVoxels(dir.File("d_realerror_y.nii.gz"));
  const std::vector<float> m = ReadFloatVoxels(dir.File("d_realerror_mag.nii.gz"));
  ASSERT_EQ(x.size(), 12u);
  ASSERT_EQ(y.size(), 12u);
  ASSERT_EQ(m.size(), 12u);
  // Voxel 5 stands for any voxel, since the error is the same everywhere.
  EXPECT_FLOAT_EQ(x[5], 3);
  EXPECT_FLOAT_EQ(y[5], 4);  // absolute values
  EXPECT_FLOAT_EQ(m[5], 5);
  // With two axes, no z component image is written.
  EXPECT_FALSE(FileExists(dir.File("d_realerror_z.nii.gz")));
}

}  // namespace

// -jac of chains that hold a free-form deformation: its analytic Jacobian is
// taken at the point the earlier transforms map to, and a later affine
// multiplies it by its own determinant.
namespace {

using nuqclitest::FfdText;
using nuqclitest::ReadFloatVoxels;

using nuqtest::RunTool;

// Builds a 3D affine text with zero centre and no rotation from the given scaling and translation
// lines.
std::string Affine(const char *scaling, const char *translation) {
  return std::string("#dimension#\n3\n#one to one#\n1\n#rotation center#\n0\t0\t0\n#rotation angle#\n0\t0\t0\n") +
         "#scaling#\n" + scaling + "\n#translation#\n" + translation + "\n";
}

TEST(CliJacobian, DeformationTakenAtTheMappedPointAndScaledByALaterAffine) {
  nuqtest::TempDir dir;
  const int n[3] = {12, 10, 8};
  // 12 x 10 x 8 grid; the map sizes below must equal its voxel count.
  nuqclitest::WriteShortNifti(dir.File("ref.nii"), {n[0], n[1], n[2]});
  // The deformation text comes from the shared fixtures.
  nuqtest::WriteWholeFile(dir.File("w.FFD"), FfdText());
  nuqtest::WriteWholeFile(dir.File("shift.AFF"), Affine("1\t1\t1", "1\t0\t0"));
  nuqtest::WriteWholeFile(dir.File("double.AFF"), Affine("2\t2\t2", "0\t0\t0"));

  struct Run {
    const char *prefix;
    std::vector<std::string> transforms;
  } runs[] = {{"alone", {"w.FFD"}}, {"shifted", {"shift.AFF", "w.FFD"}}, {"scaled", {"w.FFD", "double.AFF"}}};
  std::vector<float> maps[3];
  for (int k = 0; k < 3; ++k) {
    // The "-n" value is taken from the list of transforms, so it always matches the number of "-t"
    // options added below.
    std::vector<std::string> args = {"ref.nii", "-o", runs[k].prefix, "-n", std::to_string(runs[k].transforms.size())};
    for (const std::string &t : runs[k].transforms) {
      args.push_back("-t");
      args.push_back(t);
    }
    args.push_back("-jac");
    const auto r = RunTool(args, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Each run's map is saved under its own prefix with .nii.gz appended.
    maps[k] = ReadFloatVoxels(dir.File(std::string(runs[k].prefix) + ".nii.gz"));
    ASSERT_EQ(maps[k].size(), size_t(n[0] * n[1] * n[2])) << runs[k].prefix;
  }
  float spread = 0;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        const int i = x + n[0] * (y + n[1] * z);
        // Tracks the largest departure from 1 in the lone deformation's map, so the comparisons
        // below cannot pass on an identity-like map.
        spread = std::fmax(spread, std::fabs(maps[0][i] - 1));
        // One millimetre along x is one voxel of the reference.
        if (x + 1 < n[0]) {
          EXPECT_NEAR(maps[1][i], maps[0][i + 1], 1e-5) << x << "," << y << "," << z;
        }
        // A later doubling affine multiplies the deformation's determinant by its own determinant,
        // 8.
        EXPECT_NEAR(maps[2][i], 8 * maps[0][i], 1e-4) << x << "," << y << "," << z;
      }
  EXPECT_GT(spread, 0.1f) << "the deformation should change volumes";
}

}  // namespace

// Report figures that constant fixtures cannot tell apart: the sample std
// and rms of -diff and -ic against their population and mean forms, the
// population std of -jac inside a mask, a -jac mask smaller than the
// reference (voxels outside its grid are skipped, not clamped), and a
// one-voxel grid where the sample std has no finite value.
namespace {

using nuqclitest::ReadFloatVoxels;
using nuqclitest::SaveVolume;
using nuqclitest::Tail;

using nuqtest::RunTool;
using nuqtest::TempDir;

// Writes three component images named stem_x, stem_y and stem_z, and a field file that lists them
// by those relative names.
void SaveField(const TempDir &dir, const std::string &stem, std::vector<int> size,
               const std::function<float(int, int, int)> &fx, const std::function<float(int, int, int)> &fy,
               const std::function<float(int, int, int)> &fz) {
  SaveVolume<float>(dir.File(stem + "_x.nii.gz"), size, fx);
  SaveVolume<float>(dir.File(stem + "_y.nii.gz"), size, fy);
  SaveVolume<float>(dir.File(stem + "_z.nii.gz"), size, fz);
  nuqtest::WriteWholeFile(dir.File(stem + ".FLD"),
                          "#dimension#\n3\n#one to one#\n1\n#transformation fields in dimension x#\n" + stem +
                              "_x.nii.gz\n#transformation fields in dimension y#\n" + stem +
                              "_y.nii.gz\n#transformation fields in dimension z#\n" + stem + "_z.nii.gz\n");
}

const char *const kIdentity =
    "#dimension#\n3\n#one to one#\n1\n#rotation center#\n0\t0\t0\n#rotation angle#\n0\t0\t0\n#scaling#\n"
    "1\t1\t1\n#translation#\n0\t0\t0\n";
const char *const kDouble =
    "#dimension#\n3\n#one to one#\n1\n#rotation center#\n0\t0\t0\n#rotation angle#\n0\t0\t0\n#scaling#\n"
    "2\t2\t2\n#translation#\n0\t0\t0\n";

// The six-number line, computed here from the list of magnitudes.
std::string SixNumbers(const std::vector<double> &m) {
  // mx starts at 0 and mn at 9999, which suits non-negative magnitudes below 9999.
  double sum = 0, squares = 0, mx = 0, mn = 9999;
  for (double v : m) {
    sum += v;
    squares += v * v;
    mx = std::max(mx, v);
    mn = std::min(mn, v);
  }
  const double n = double(m.size()), avg = sum / n;
  // Turns the population variance, the mean square minus the squared mean, into the sample
  // variance via n / (n - 1). For 0, 5, 10, 15 six times each: 87.5 - 56.25 = 31.25, times 24/23,
  // square root 5.710402. With n = 1 this divides by zero.
  const double sd = std::sqrt((squares / n - avg * avg) * n / (n - 1));
  char line[160];
  // Uses the tool's layout: rms, avg, sample std, max, min, then the count, each with width 10 and
  // the floats with six decimals.
  std::snprintf(line, sizeof line, "%10f\t%10f\t%10f\t%10f\t%10f\t%10i\n", std::sqrt(squares / n), avg, sd, mx, mn,
                int(m.size()));
  return line;
}

TEST(CliCompare, DifferenceAndConsistencyUseRmsAndTheSampleStd) {
  TempDir dir;
  SaveVolume<short>(dir.File("ref.nii.gz"), {4, 3, 2}, [](int, int, int) { return short(1); });
  // Displacement (3x, 4x, 0): magnitude 5x, so 0, 5, 10, 15 six times each.
  // rms 9.354143 and avg 7.5 differ; the sample std 5.710402 differs from
  // the population one 5.590170.
  SaveField(dir, "f", {4, 3, 2}, [](int x, int, int) { return 3.0f * x; },
            [](int x, int, int) { return 4.0f * x; }, [](int, int, int) { return 0.0f; });
  nuqtest::WriteWholeFile(dir.File("id.AFF"), kIdentity);
  std::vector<double> magnitudes;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) magnitudes.push_back(5.0 * x);
  const std::string numbers = SixNumbers(magnitudes);
  // Checks the helper against the hand-worked figures before comparing it with the tool.
  ASSERT_EQ(numbers, "  9.354143\t  7.500000\t  5.710402\t 15.000000\t  0.000000\t        24\n");

  struct Case {
    std::vector<std::string> args;
    std::string header;
  } cases[] = {
      {{"ref.nii.gz", "-n", "2", "-t", "f.FLD", "-t", "id.AFF", "-diff"},
       "RealError warping_index(mm)\tavg(mm)\tstd(mm)\tmax(mm)\tmin(mm)\tVoxelsMask\t\t\t\t \n\t"},
      // Order of the pair does not matter for the magnitude.
      {{"ref.nii.gz", "-n", "2", "-t", "id.AFF", "-t", "f.FLD", "-diff"},
       "RealError warping_index(mm)\tavg(mm)\tstd(mm)\tmax(mm)\tmin(mm)\tVoxelsMask\t\t\t\t \n\t"},
      {{"ref.nii.gz", "-n", "1", "-t", "f.FLD", "-ic"},
       "ic rms(mm)\tavg(mm)\tstd(mm)\tmax(mm)\tmin(mm)\tVoxelsMask\t\t\t\t \n\t"},
      {{"ref.nii.gz", "-n", "2", "-t", "f.FLD", "-t", "id.AFF", "-ic"},
       "ic rms(mm)\tavg(mm)\tstd(mm)\tmax(mm)\tmin(mm)\tVoxelsMask\t\t\t\t \n\t"},
  };
  for (const Case &c : cases) {
    // args[4] is the first transform, which together with the mode tells the cases apart.
    SCOPED_TRACE(c.args[4] + " " + c.args.back());
    const auto r = RunTool(c.args, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The first eight characters of the header find the start of the report in the output.
    EXPECT_EQ(Tail(r.out, c.header.substr(0, 8)), c.header + numbers);
  }
}

TEST(CliJacobian, JacobianStatisticsInsideAMaskUseThePopulationStd) {
  TempDir dir;
  SaveVolume<short>(dir.File("ref.nii.gz"), {4, 3, 2}, [](int, int, int) { return short(1); });
  // u_x = 0.1 x^2: the one-unit central difference of the linear field at
  // x = 1 and 2 gives determinants 1.2 and 1.4 (six voxels each).
  SaveField(dir, "f", {4, 3, 2}, [](int x, int, int) { return 0.1f * x * x; },
            [](int, int, int) { return 0.0f; }, [](int, int, int) { return 0.0f; });
  // The mask keeps x = 1 and x = 2, where both neighbours exist for the central difference.
  SaveVolume<short>(dir.File("mid.nii.gz"), {4, 3, 2}, [](int x, int, int) { return short(x == 1 || x == 2); });
  const auto r = RunTool({"ref.nii.gz", "-o", "jac", "-n", "1", "-t", "f.FLD", "-jac", "-mask", "mid.nii.gz"},
                         dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Tail starts at the statistics label, and the substr skips it so the stream begins with the
  // mean.
  const std::string report = Tail(r.out, "\t Mask jacobian (mean, std, max, min)\t");
  std::istringstream in(report.substr(std::string("\t Mask jacobian (mean, std, max, min)\t").size()));
  double mean = 0, sd = 0, mx = 0, mn = 0, atrophy = 0;
  ASSERT_TRUE(in >> mean >> sd >> mx >> mn) << report;
  ASSERT_NE(report.find("\t Mask volume atrophy (1-Vref/Vtest) \t "), std::string::npos) << report;
  const std::string atrophyLabel = "(1-Vref/Vtest) \t ";
  // The atrophy value is parsed from just after its own label, whose layout is tab then space.
  std::istringstream tail(Tail(report, atrophyLabel).substr(atrophyLabel.size()));
  ASSERT_TRUE(tail >> atrophy) << report;
  // Mean of six 1.2 and six 1.4 is 1.3; the atrophy 1 - 1.3 = -0.3 follows from it.
  EXPECT_NEAR(mean, 1.3, 1e-4);
  EXPECT_NEAR(sd, 0.1, 1e-4);  // the sample form would give 0.104447
  EXPECT_NEAR(mx, 1.4, 1e-4);
  EXPECT_NEAR(mn, 1.2, 1e-4);
  EXPECT_NEAR(atrophy, -0.3, 1e-4);
  const std::vector<float> map = ReadFloatVoxels(dir.File("jac.nii.gz"));
  ASSERT_EQ(map.size(), 24u);
  for (int i = 0; i < 24; ++i) {
    const int x = i % 4;
    // Voxels outside the mask are 0 in the saved map.
    EXPECT_NEAR(map[i], x == 1 ? 1.2f : x == 2 ? 1.4f : 0.0f, 1e-4) << i;
  }
}

TEST(CliJacobian, JacobianSkipsVoxelsOutsideASmallerMaskGrid) {
  TempDir dir;
  SaveVolume<short>(dir.File("ref.nii.gz"), {4, 3, 2}, [](int, int, int) { return short(1); });
  nuqtest::WriteWholeFile(dir.File("double.AFF"), kDouble);
  // The mask grid covers x = 0..1 only, all ones. Unlike -diff, which reads
  // the nearest edge voxel, -jac skips the voxels outside the mask grid.
  SaveVolume<short>(dir.File("small.nii.gz"), {2, 3, 2}, [](int, int, int) { return short(1); });
  const auto r = RunTool({"ref.nii.gz", "-o", "jac", "-n", "1", "-t", "double.AFF", "-jac", "-mask", "small.nii.gz"},
                         dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the 12 voxels with x < 2 count, all with determinant 8.
  EXPECT_NE(r.out.find("\t Mask jacobian (mean, std, max, min)\t8\t0\t8\t8\n"), std::string::npos) << r.out;
  const std::vector<float> map = ReadFloatVoxels(dir.File("jac.nii.gz"));
  ASSERT_EQ(map.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(map[i], i % 4 < 2 ? 8.0f : 0.0f) << i;

  // With the same mask, -diff still counts all 24 voxels, because the all-ones edge voxel is read
  // for x = 2 and 3.
  const auto diff = RunTool({"ref.nii.gz", "-n", "2", "-t", "double.AFF", "-t", "double.AFF", "-diff", "-mask",
                             "small.nii.gz"},
                            dir.Path());
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_NE(diff.out.find("  0.000000\t  0.000000\t  0.000000\t  0.000000\t  0.000000\t        24\n"),
            std::string::npos)
      << diff.out;
}

TEST(CliCompare, OneVoxelGridPrintsANonFiniteStdAndSucceeds) {
  TempDir dir;
  // A one-voxel grid makes n = 1, so the sample std divides by zero.
  SaveVolume<short>(dir.File("ref.nii.gz"), {1, 1, 1}, [](int, int, int) { return short(1); });
  nuqtest::WriteWholeFile(dir.File("id.AFF"), kIdentity);
  nuqtest::WriteWholeFile(dir.File("double.AFF"), kDouble);
  const auto r = RunTool({"ref.nii.gz", "-v", "0", "-n", "2", "-t", "id.AFF", "-t", "double.AFF", "-diff"},
                         dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  // With -v 0 the output after the banner is only the numbers line.
  const std::string line = r.out.substr(nuqtest::Banner().size());
  std::istringstream in(line);
  // Reading the values as strings keeps non-finite text such as nan or inf intact for strtod.
  std::string rms, avg, sd, mx, mn;
  int n = 0;
  ASSERT_TRUE(in >> rms >> avg >> sd >> mx >> mn >> n) << line;
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(std::isfinite(std::strtod(sd.c_str(), nullptr))) << line;
  // With one value the rms equals the average and the maximum equals the minimum, so their printed
  // forms match.
  EXPECT_EQ(rms, avg) << line;
  EXPECT_EQ(mx, mn) << line;
}

}  // namespace
