// -png end to end: the picture files of the field, -jac and inverse runs,
// read back by a standard-library PNG reader (tests/cli/png_pixels.py), their
// size and the colours at voxels of known value; the warnings when no
// picture is drawn and the failure when it cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/nuqActionPicture.h"
#include "app/nuqOptionScan.h"
#include "app/nuqRun.h"
#include "image/nuqImageIO.h"
#include "image/nuqPicture.h"
#include "nuqCliFixtures.h"
#include "nuqTestSupport.h"

#include <nifti1_io.h>
#include <png.h>

namespace {

using nuqclitest::SaveVolume;
using nuqtest::FileExists;
using nuqtest::RunTool;
using nuqtest::TempDir;

// 10 x 10 x 8 voxels of 1 mm, index 0 at world 0, all 1000 (grey 0).
void SaveReference(const std::string &name) {
  SaveVolume<short>(name, {10, 10, 8}, [](int, int, int) { return short(1000); });
}

void SaveTranslation(const std::string &name, float x, float y, float z) {
  std::ostringstream t;
  t << "#dimension#\n3\n#one to one#\n1\n#rotation center#\n0\t0\t0\t\n#rotation angle#\n0\t0\t0\t"
       "\n#scaling#\n1\t1\t1\t\n#translation#\n"
    << x << "\t" << y << "\t" << z << "\t\n";
  nuqtest::WriteWholeFile(name, t.str());
}

struct Decoded {
  int status = -1;
  std::string text;  // "size W H\nX Y R G B\n..."
};

// png_pixels.py on a file, asking for the given pixels.
Decoded DecodePng(const std::string &fileName, const std::vector<std::pair<int, int>> &pixels) {
  std::string command = "/usr/bin/python3 " + std::string(NUQ_SOURCE_DIR) +
                        "/tests/cli/png_pixels.py '" + fileName + "'";
  for (const auto &p : pixels) command += " " + std::to_string(p.first) + " " + std::to_string(p.second);
  Decoded d;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return d;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) d.text += buffer;
  const int raw = pclose(pipe);
  d.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
  return d;
}

// The layout the tool must have used for a reference file.
nuqPictureLayout LayoutOf(const std::string &referenceName, nuqImageDataT<short> &reference) {
  nuqtest::QuietSuccess quiet;
  nuqPictureLayout layout;
  std::string reason;
  EXPECT_TRUE(ReadImageFile(&reference, referenceName));
  EXPECT_TRUE(MakePictureLayout(*reference.GetInfo(), layout, reason)) << reason;
  return layout;
}

std::pair<int, int> PixelOfVoxel(const nuqPicturePanel &panel, const nuqImageDataT<short> &image,
                                 int x, int y, int z) {
  float p[4] = {float(x), float(y), float(z), 0};
  image.GetInfo()->GridToWorld(p);
  int column = -1, row = -1;
  EXPECT_TRUE(panel.WorldToPixel(p, column, row));
  return {column, row};
}

std::string Line(std::pair<int, int> pixel, nuqRgb c) {
  return std::to_string(pixel.first) + " " + std::to_string(pixel.second) + " " +
         std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + "\n";
}

std::string Size(const nuqPictureLayout &layout) {
  return "size " + std::to_string(layout.width) + " " + std::to_string(layout.height) + "\n";
}

// A uniform shift of 3 mm along z: every voxel has the largest |d| (entry
// 255); the inverse shifts back by 3 mm, the same magnitude.
TEST(CliPicture, FieldAndInversePicturesShowTheMagnitudeColour) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *picture;
  };
  const Case cases[] = {
      {"field", {"ref.nii.gz", "-o", "f", "-n", "1", "-t", "up.AFF", "-png"}, "f_field.png"},
      {"inverse", {"ref.nii.gz", "-o", "i", "-n", "1", "-t", "up.AFF", "-inv", "-png"}, "i_inv.png"},
      {"fixed-point inverse of a chain",
       {"ref.nii.gz", "-o", "p", "-n", "2", "-t", "up.AFF", "-t", "zero.AFF", "-invfp", "-png"},
       "p_inv.png"},
  };
  TempDir dir;
  SaveReference(dir.File("ref.nii.gz"));
  SaveTranslation(dir.File("up.AFF"), 0, 0, 3);
  SaveTranslation(dir.File("zero.AFF"), 0, 0, 0);
  nuqImageDataT<short> reference;
  const nuqPictureLayout layout = LayoutOf(dir.File("ref.nii.gz"), reference);
  ASSERT_EQ(layout.panels.size(), 3u);
  const auto pixel = PixelOfVoxel(layout.panels[0], reference, 2, 2, 4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = RunTool(c.args, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string saved = "success: saved " + std::string(c.picture) + " \n";
    ASSERT_GE(r.out.size(), saved.size());
    EXPECT_EQ(r.out.substr(r.out.size() - saved.size()), saved);
    const Decoded d = DecodePng(dir.File(c.picture), {pixel});
    ASSERT_EQ(d.status, 0) << d.text;
    EXPECT_EQ(d.text, Size(layout) + Line(pixel, BlendOverlay(0, GetViridisColourMap()[255])));
  }
}

// x + dx folds where dx = -1.6 (x - 5) (x > 5): det J = -0.6 there, 1 at
// small x. The folding voxel is green, the other the middle of the table.
TEST(CliPicture, JacobianPictureMarksFoldingVoxels) {
  TempDir dir;
  SaveReference(dir.File("ref.nii.gz"));
  SaveVolume<float>(dir.File("dx.nii.gz"), {10, 10, 8},
                    [](int x, int, int) { return x > 5 ? -1.6f * float(x - 5) : 0.0f; });
  SaveVolume<float>(dir.File("d0.nii.gz"), {10, 10, 8}, [](int, int, int) { return 0.0f; });
  // The prefix names the map's file: the picture leaves its extension out.
  const auto r = RunTool({"ref.nii.gz", "-o", "j.nii.gz", "-n", "1", "-d", "dx.nii.gz",
                          "d0.nii.gz", "d0.nii.gz", "-jac", "-png"},
                         dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("success: saved j_jac.png \n"), std::string::npos) << r.out;
  const std::vector<float> det = nuqclitest::ReadFloatVoxels(dir.File("j.nii.gz"));
  ASSERT_EQ(det.size(), 800u);
  ASSERT_NEAR(det[(4 * 10 + 5) * 10 + 2], 1.0f, 1e-5f);  // the voxels looked at below
  ASSERT_NEAR(det[(4 * 10 + 5) * 10 + 8], -0.6f, 1e-5f);
  nuqImageDataT<short> reference;
  const nuqPictureLayout layout = LayoutOf(dir.File("ref.nii.gz"), reference);
  const auto flat = PixelOfVoxel(layout.panels[0], reference, 2, 5, 4);
  const auto folded = PixelOfVoxel(layout.panels[0], reference, 8, 5, 4);
  const Decoded d = DecodePng(dir.File("j_jac.png"), {flat, folded});
  ASSERT_EQ(d.status, 0) << d.text;
  EXPECT_EQ(d.text, Size(layout) + Line(flat, BlendOverlay(0, GetDivergingColourMap()[128])) +
                        Line(folded, kFoldingColour));
}

TEST(CliPicture, TwoDimensionalReferenceGivesOnePlane) {
  TempDir dir;
  int dims[8] = {2, 12, 7, 1, 1, 1, 1, 1};
  nifti_image *nim = nifti_make_new_nim(dims, DT_INT16, 1);
  ASSERT_NE(nim, nullptr);
  ASSERT_EQ(nifti_set_filenames(nim, dir.File("flat.nii.gz").c_str(), 0, 1), 0);
  nifti_image_write(nim);
  nifti_image_free(nim);
  SaveTranslation(dir.File("a.AFF"), 1, 0, 0);
  const auto r =
      RunTool({"flat.nii.gz", "-o", "f", "-n", "1", "-t", "a.AFF", "-png"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  nuqImageDataT<short> reference;
  const nuqPictureLayout layout = LayoutOf(dir.File("flat.nii.gz"), reference);
  ASSERT_EQ(layout.panels.size(), 1u);
  // 12 x 7 mm: the plane is wider than high, and the picture no wider than
  // one plane and the colour bar need.
  EXPECT_GT(layout.panels[0].width, layout.panels[0].height);
  const Decoded d = DecodePng(dir.File("f_field.png"), {});
  ASSERT_EQ(d.status, 0) << d.text;
  EXPECT_EQ(d.text, Size(layout));
}

// Runs that draw nothing say so and write no picture; the run itself goes on.
TEST(CliPicture, WarnsWhenNoPictureIsDrawn) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *warning;
  };
  const Case cases[] = {
      {"difference", {"ref.nii.gz", "-o", "d", "-n", "2", "-t", "a.AFF", "-t", "a.AFF", "-diff", "-png"},
       "warning: -png draws the field, -jac and inverse results only; this run writes no picture\n"},
      {"no prefix", {"ref.nii.gz", "-n", "1", "-t", "a.AFF", "-png"},
       "warning: -png without -o writes no picture\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SaveReference(dir.File("ref.nii.gz"));
    SaveTranslation(dir.File("a.AFF"), 1, 0, 0);
    const auto r = RunTool(c.args, dir.Path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning);
    EXPECT_FALSE(FileExists(dir.File("d_field.png")));
    EXPECT_FALSE(FileExists(dir.File("_field.png")));
  }
}

// A folder in the way of the picture: the images are written, the picture
// is refused with a line naming it, and the status says an output failed.
TEST(CliPicture, UnwritablePictureFailsTheRun) {
  TempDir dir;
  SaveReference(dir.File("ref.nii.gz"));
  SaveTranslation(dir.File("a.AFF"), 1, 0, 0);
  ASSERT_EQ(mkdir(dir.File("f_field.png").c_str(), 0755), 0);
  const auto r = RunTool({"ref.nii.gz", "-o", "f", "-n", "1", "-t", "a.AFF", "-png"}, dir.Path());
  EXPECT_EQ(r.status, 246);  // -10
  EXPECT_EQ(r.err.rfind("error: cannot replace f_field.png", 0), 0u) << r.err;
  EXPECT_TRUE(FileExists(dir.File("f.FLD")));
  EXPECT_EQ(r.out.find("saved f_field.png"), std::string::npos);
  EXPECT_TRUE(nuqclitest::TemporaryFilesIn(dir.Path()).empty());
}

// Which picture the option scan's settings ask for: the action that runs
// decides, in the same order as the actions themselves.
TEST(CliPicture, TheActionThatRunsNamesThePicture) {
  struct Case {
    std::vector<std::string> options;
    std::string name;
  };
  const Case cases[] = {
      {{"-o", "out/f", "-png"}, "out/f_field.png"},
      {{"-o", "f", "-png", "-sum", "-mag"}, "f_field.png"},
      {{"-o", "j", "-jac", "-png"}, "j_jac.png"},
      {{"-o", "out.v2/j.nii", "-jac", "-png"}, "out.v2/j_jac.png"},
      {{"-o", "j.GIPL", "-jac", "-png"}, "j_jac.png"},
      {{"-o", "i.nii", "-inv", "-png"}, "i.nii_inv.png"},
      {{"-o", "i", "-invsdi", "2", "-png"}, "i_inv.png"},
      {{"-o", "i", "-png", "-invfp"}, "i_inv.png"},
      {{"-o", "i", "-inv", "-jac", "-png"}, "i_jac.png"},
      {{"-o", "d", "-diff", "-jac", "-png"}, ""},
      {{"-o", "m", "-matrix", "-png"}, ""},
      {{"-o", "c", "-ic", "-png"}, ""},
      {{"-o", "r", "-sqrt", "1", "-png"}, ""},
      {{"-png"}, ""},
      {{"-o", "f"}, ""},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"tool", "ref.nii"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(nuqclitest::Echo(args));
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    nuqRun run;
    nuqtest::QuietSuccess quiet;
    ASSERT_EQ(ScanOptions(int(args.size()), argv.data(), run), 0);
    EXPECT_EQ(PictureFileName(run.settings), c.name);
  }
}

// nibabel (not our reader) writes the reference in LAS and RAS voxel order
// with a bright block on the subject's right and one in front: in the axial
// plane the first lies right of the middle, the second above it, either way.
TEST(CliPicture, NibabelOrientationsLandOnTheStatedSides) {
  const std::string python = nuqtest::PythonWithNibabel();
  if (python.empty()) GTEST_SKIP() << "python3 with nibabel and numpy is not installed";
  for (const char *order : {"LAS", "RAS", "LPS"}) {
    SCOPED_TRACE(order);
    TempDir dir;
    const std::string script =
        "import nibabel as nib, numpy as np\n"
        "sign = {'L': -1, 'R': 1, 'P': -1, 'A': 1, 'I': -1, 'S': 1}\n"
        "a = np.diag([2.0 * sign[c] for c in '" + std::string(order) + "'] + [1.0])\n"
        "a[:3, 3] = -a[:3, :3] @ [10, 10, 10]\n"
        "v = np.zeros((21, 21, 21), np.int16)\n"
        "inv = np.linalg.inv(a)\n"
        "for w in ([14, 0, 0], [0, 14, 0]):\n"
        "    i, j, k = np.rint(inv[:3, :3] @ w + inv[:3, 3]).astype(int)\n"
        "    v[i-1:i+2, j-1:j+2, k-1:k+2] = 1000\n"
        "img = nib.Nifti1Image(v, a)\n"
        "img.set_qform(a, 1)\n"
        "nib.save(img, 'ref.nii.gz')\n";
    nuqtest::WriteWholeFile(dir.File("make.py"), script);
    ASSERT_EQ(std::system(("cd '" + dir.Path() + "' && " + python + " make.py").c_str()), 0);
    SaveTranslation(dir.File("zero.AFF"), 0, 0, 0);
    const auto r =
        RunTool({"ref.nii.gz", "-o", "f", "-n", "1", "-t", "zero.AFF", "-png"}, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    nuqImageDataT<short> reference;
    const nuqPictureLayout layout = LayoutOf(dir.File("ref.nii.gz"), reference);
    const nuqPicturePanel &axial = layout.panels[0];
    ASSERT_EQ(axial.name, "axial");

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, dir.File("f_field.png").c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    // Bright pixels away from the edge letters, split by which block they
    // belong to: the right block lies on the middle row, the front block on
    // the middle column.
    double rightColumn = 0, frontRow = 0, nRight = 0, nFront = 0;
    const int midX = axial.left + axial.width / 2, midY = axial.top + axial.height / 2;
    for (int y = axial.top + 14; y < axial.top + axial.height - 14; ++y)
      for (int x = axial.left + 14; x < axial.left + axial.width - 14; ++x) {
        const unsigned char *p = &rgb[(size_t(y) * image.width + size_t(x)) * 3];
        if (p[0] < 100) continue;  // the overlay of |d| = 0 over grey 255 is (122, 96, 148)
        if (std::abs(y - midY) < std::abs(x - midX)) {
          rightColumn += x - midX;
          nRight += 1;
        } else {
          frontRow += y - midY;
          nFront += 1;
        }
      }
    ASSERT_GT(nRight, 0);
    ASSERT_GT(nFront, 0);
    EXPECT_GT(rightColumn / nRight, 10);  // right of the middle
    EXPECT_LT(frontRow / nFront, -10);    // above the middle
  }
}

}  // namespace
