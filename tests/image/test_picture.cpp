// Quick-look pictures: layout, colours at known voxels, the deformed grid,
// folding voxels, orientation, and the PNG bytes read back through libpng.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "image/nuqImageData.h"
#include "image/nuqPicture.h"
#include "image/nuqPngWrite.h"
#include "nuqTestSupport.h"

namespace {

// A grid of 2 or 3 sizes with the given spacing, index 0 at world offset,
// the quaternion (b, c, d) and qfac.
struct Grid {
  std::vector<int> size;
  float spacing[3];
  float offset[3];
  float quaternion[3] = {0, 0, 0};
  float qfac = 1;
};

template <class T>
void MakeVolume(nuqImageDataT<T> &volume, const Grid &grid,
                const std::function<T(int, int, int)> &value) {
  nuqImageInfo orientation;
  orientation.m_fQuaternB = grid.quaternion[0];
  orientation.m_fQuaternC = grid.quaternion[1];
  orientation.m_fQuaternD = grid.quaternion[2];
  orientation.m_fQuaternQf = grid.qfac;
  for (int k = 0; k < 3; ++k) orientation.m_fQuaternOffset[k] = grid.offset[k];
  orientation.UpdateOrientation(-2);
  const int dim = int(grid.size.size());
  const int size[4] = {grid.size[0], grid.size[1], dim > 2 ? grid.size[2] : 1, 1};
  const float spacing[4] = {grid.spacing[0], grid.spacing[1], grid.spacing[2], 1};
  ASSERT_TRUE(volume.NewImage(dim, size, spacing, &orientation));
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x) volume.SetPixelByGreyscale(x, y, z, 0, value(x, y, z));
}

void VoxelToWorld(const nuqImageDataT<short> &image, int x, int y, int z, float *world) {
  float p[4] = {float(x), float(y), float(z), 0};
  image.GetInfo()->GridToWorld(p);
  for (int k = 0; k < 3; ++k) world[k] = p[k];
}

const nuqPicturePanel &Panel(const nuqPictureLayout &layout, const std::string &name) {
  for (const nuqPicturePanel &panel : layout.panels)
    if (panel.name == name) return panel;
  ADD_FAILURE() << "no panel " << name;
  return layout.panels.front();
}

// The pixel of a voxel centre in a panel.
nuqRgb PixelOfVoxel(const nuqRgbImage &picture, const nuqPicturePanel &panel,
                    const nuqImageDataT<short> &reference, int x, int y, int z) {
  float world[3];
  VoxelToWorld(reference, x, y, z, world);
  int column = 0, row = 0;
  EXPECT_TRUE(panel.WorldToPixel(world, column, row)) << x << " " << y << " " << z;
  return picture.Get(column, row);
}

std::string Text(nuqRgb c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// Voxel centres halfway between the 5 mm grid lines: 5 mm voxels whose
// index 0 sits at world 2.5.
const Grid kFiveMillimetres = {{9, 8, 7}, {5, 5, 5}, {2.5f, 2.5f, 2.5f}};

TEST(PictureLayout, PanelsFollowTheDimensionAndKeepTheAspectRatio) {
  struct Case {
    const char *name;
    Grid grid;
    size_t panels;
  };
  const Case cases[] = {
      {"3-D, anisotropic", {{40, 30, 20}, {1, 2, 3}, {0, 0, 0}}, 3},
      {"3-D, oblique and left-handed", {{30, 20, 16}, {1.5f, 1, 2.5f}, {4, -7, 9}, {0.1f, -0.2f, 0.15f}, -1}, 3},
      {"2-D", {{50, 20}, {0.8f, 2, 1}, {0, 0, 0}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    nuqImageDataT<short> reference;
    MakeVolume<short>(reference, c.grid, [](int, int, int) { return short(0); });
    nuqPictureLayout layout;
    std::string reason;
    ASSERT_TRUE(MakePictureLayout(*reference.GetInfo(), layout, reason)) << reason;
    ASSERT_EQ(layout.panels.size(), c.panels);
    for (const nuqPicturePanel &panel : layout.panels) {
      EXPECT_GE(panel.left, 0);
      EXPECT_LE(panel.left + panel.width, layout.width);
      EXPECT_LE(panel.top + panel.height, layout.barTop);
    }
  }
  // Axis-aligned 40 x 60 x 60 mm: square pixels, so the axial plane is
  // 1.5 times as high as wide, and the longest side gets 192 pixels.
  nuqImageDataT<short> reference;
  MakeVolume<short>(reference, cases[0].grid, [](int, int, int) { return short(0); });
  nuqPictureLayout layout;
  std::string reason;
  ASSERT_TRUE(MakePictureLayout(*reference.GetInfo(), layout, reason));
  EXPECT_FLOAT_EQ(layout.pixelSize, 60.0f / 192.0f);
  EXPECT_EQ(Panel(layout, "axial").width, 128);
  EXPECT_EQ(Panel(layout, "axial").height, 192);
  EXPECT_EQ(Panel(layout, "coronal").width, 128);
  EXPECT_EQ(Panel(layout, "sagittal").width, 192);
  EXPECT_EQ(Panel(layout, "sagittal").height, 192);
  EXPECT_EQ(layout.width, 8 + 128 + 8 + 128 + 8 + 192 + 8);
}

TEST(PictureLayout, RefusesAOneDimensionalReference) {
  nuqImageInfo info;
  info.m_iDimension = 1;
  info.m_iSize[0] = 10;
  nuqPictureLayout layout;
  std::string reason;
  EXPECT_FALSE(MakePictureLayout(info, layout, reason));
  EXPECT_NE(reason.find("1-D"), std::string::npos) << reason;
}

// Bright markers at the subject's right, front and top must land on the
// right of the axial and coronal planes, the top of the axial and coronal
// planes and the left of the sagittal plane, whichever way the voxels are
// stored.
TEST(PictureOrientation, MarkersLandOnTheirSidesForAnyStorageOrder) {
  const Grid grids[] = {
      {{21, 21, 21}, {2, 2, 2}, {-20, -20, -20}},
      // x stored from right to left (qfac and a half turn about z).
      {{21, 21, 21}, {2, 2, 2}, {20, 20, -20}, {0, 0, 1}, 1},
      {{21, 21, 21}, {2, 2, 2}, {-20, -20, 20}, {0, 0, 0}, -1},
  };
  for (const Grid &grid : grids) {
    nuqImageDataT<short> reference;
    MakeVolume<short>(reference, grid, [](int, int, int) { return short(0); });
    // The voxels at world (14, 0, 0), (0, 14, 0) and (0, 0, 14).
    const float targets[3][3] = {{14, 0, 0}, {0, 14, 0}, {0, 0, 14}};
    for (int z = 0; z < 21; ++z)
      for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 21; ++x) {
          float w[3];
          VoxelToWorld(reference, x, y, z, w);
          for (const float *t : targets) {
            const float dx = w[0] - t[0], dy = w[1] - t[1], dz = w[2] - t[2];
            if (dx * dx + dy * dy + dz * dz < 1) reference.SetPixelByGreyscale(x, y, z, 0, 1000);
          }
        }
    // No voxel shown: the grey reference alone.
    nuqImageDataT<float> determinant;
    ASSERT_TRUE(determinant.NewImage(reference.GetInfo()));
    const std::vector<unsigned char> none(21 * 21 * 21, 0);
    nuqRgbImage picture;
    std::string reason;
    ASSERT_TRUE(RenderJacobianPicture(reference, determinant, &none, "", picture, reason));
    nuqPictureLayout layout;
    ASSERT_TRUE(MakePictureLayout(*reference.GetInfo(), layout, reason));
    // Mean column and row of the white-ish pixels of a panel, relative to
    // its middle.
    auto bright = [&](const std::string &name, float &column, float &row) {
      const nuqPicturePanel &panel = Panel(layout, name);
      double sx = 0, sy = 0, n = 0;
      for (int y = panel.top; y < panel.top + panel.height; ++y)
        for (int x = panel.left; x < panel.left + panel.width; ++x) {
          const nuqRgb c = picture.Get(x, y);
          if (c[0] < 150 || c[1] < 150 || c[2] < 150) continue;
          // Labels are white too: skip the strips along the edges.
          if (x < panel.left + 14 || x >= panel.left + panel.width - 14 || y < panel.top + 14 ||
              y >= panel.top + panel.height - 14)
            continue;
          sx += x, sy += y, n += 1;
        }
      ASSERT_GT(n, 0) << name;
      column = float(sx / n) - (panel.left + 0.5f * panel.width);
      row = float(sy / n) - (panel.top + 0.5f * panel.height);
    };
    float column, row;
    bright("axial", column, row);  // the right marker (x) and the front one (y) are in it
    EXPECT_GT(column, 0);          // to the right
    EXPECT_LT(row, 0);             // up
    bright("coronal", column, row);  // right and top markers
    EXPECT_GT(column, 0);
    EXPECT_LT(row, 0);
    bright("sagittal", column, row);  // front and top markers
    EXPECT_LT(column, 0);             // anterior on the left
    EXPECT_LT(row, 0);
    EXPECT_EQ(std::string(Panel(layout, "axial").letters, 4), "LRAP");
    EXPECT_EQ(std::string(Panel(layout, "sagittal").letters, 4), "APSI");
  }
}

// |d| = x index mm along z only: nothing moves within the axial plane, the
// colour of a voxel is its table entry (grey 0 under it, the reference is
// 0 everywhere).
TEST(DisplacementPicture, VoxelColourIsTheTableEntryOfItsMagnitude) {
  nuqImageDataT<short> reference;
  MakeVolume<short>(reference, kFiveMillimetres, [](int, int, int) { return short(0); });
  nuqImageDataT<float> components[3], magnitude;
  MakeVolume<float>(components[0], kFiveMillimetres, [](int, int, int) { return 0.0f; });
  MakeVolume<float>(components[1], kFiveMillimetres, [](int, int, int) { return 0.0f; });
  MakeVolume<float>(components[2], kFiveMillimetres, [](int x, int, int) { return float(x); });
  MakeVolume<float>(magnitude, kFiveMillimetres, [](int x, int, int) { return float(x); });
  nuqRgbImage picture;
  std::string reason;
  ASSERT_TRUE(RenderDisplacementPicture(reference, components, magnitude, "t", picture, reason));
  nuqPictureLayout layout;
  ASSERT_TRUE(MakePictureLayout(*reference.GetInfo(), layout, reason));
  ASSERT_EQ(picture.width, layout.width);
  ASSERT_EQ(picture.height, layout.height);
  const nuqRgb *viridis = GetViridisColourMap();
  // max 8: x = 2 -> entry 63.75 -> 64, 4 -> 127.5 -> 128, 8 -> 255.
  const struct {
    int x, entry;
  } voxels[] = {{0, 0}, {2, 64}, {4, 128}, {6, 191}, {8, 255}};
  for (const auto &v : voxels) {
    SCOPED_TRACE(v.x);
    const nuqRgb expected = BlendOverlay(0, viridis[v.entry]);
    EXPECT_EQ(Text(PixelOfVoxel(picture, Panel(layout, "axial"), reference, v.x, 3, 3)),
              Text(expected));
  }
  EXPECT_EQ(Text(BlendOverlay(0, {255, 255, 255})), "159,159,159");  // 5/8 over 3/8
  EXPECT_EQ(Text(BlendOverlay(255, {0, 0, 0})), "96,96,96");
  EXPECT_EQ(Text(viridis[0]), "68,1,84");
  EXPECT_EQ(Text(viridis[255]), "253,231,37");
}

// In the coronal plane the horizontal grid line at world z = 20 mm is moved
// up by the displacement of its column (x index mm), so it passes through
// z = 20 + x and no longer through z = 20.
TEST(DisplacementPicture, GridLinesArePushedByTheDisplacement) {
  nuqImageDataT<short> reference;
  MakeVolume<short>(reference, kFiveMillimetres, [](int, int, int) { return short(0); });
  nuqImageDataT<float> components[3], magnitude;
  MakeVolume<float>(components[0], kFiveMillimetres, [](int, int, int) { return 0.0f; });
  MakeVolume<float>(components[1], kFiveMillimetres, [](int, int, int) { return 0.0f; });
  MakeVolume<float>(components[2], kFiveMillimetres, [](int x, int, int) { return float(x); });
  MakeVolume<float>(magnitude, kFiveMillimetres, [](int x, int, int) { return float(x); });
  nuqRgbImage picture;
  std::string reason;
  ASSERT_TRUE(RenderDisplacementPicture(reference, components, magnitude, "", picture, reason));
  nuqPictureLayout layout;
  ASSERT_TRUE(MakePictureLayout(*reference.GetInfo(), layout, reason));
  const nuqPicturePanel &coronal = Panel(layout, "coronal");
  const nuqRgb *viridis = GetViridisColourMap();
  // The column's own colour, and that colour 2/5 of the way to white.
  auto onLine = [&](int x, float z) {
    float world[3];
    VoxelToWorld(reference, x, 3, 0, world);
    world[2] = z;
    int column, row;
    EXPECT_TRUE(coronal.WorldToPixel(world, column, row));
    const nuqRgb base = BlendOverlay(0, viridis[SequentialEntry(float(x), 8)]);
    nuqRgb line;
    for (size_t c = 0; c < 3; ++c) line[c] = (unsigned char)((3 * base[c] + 2 * 255 + 2) / 5);
    int hits = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      const nuqRgb got = picture.Get(column, row + dy);
      if (got == line) ++hits;
      else EXPECT_EQ(Text(got), Text(base)) << "x " << x << " z " << z << " dy " << dy;
    }
    return hits > 0;
  };
  for (int x : {1, 3, 6}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(onLine(x, 20.0f + float(x)));
    EXPECT_FALSE(onLine(x, 20.0f));
  }
}

// det J: 1 sits between the blue and red halves, 2 and 0.5 at the ends of
// a range of one octave, a folding voxel is opaque green, a voxel left out
// by the mask shows the reference grey alone.
TEST(JacobianPicture, ColoursFoldingAndMaskedVoxels) {
  nuqImageDataT<short> reference;
  // 1000 on rows y = 3..5 (the 99th percentile: grey 255), 0 elsewhere;
  // whole rows, so that a pixel a little off a voxel centre has the same grey.
  MakeVolume<short>(reference, kFiveMillimetres,
                    [](int, int y, int) { return short(y >= 3 && y <= 5 ? 1000 : 0); });
  nuqImageDataT<float> determinant;
  const float values[9] = {1, 2, 0.5f, -0.3f, 0, 1.25f, 1, 1, 1};
  MakeVolume<float>(determinant, kFiveMillimetres, [&](int x, int, int) { return values[x]; });
  std::vector<unsigned char> shown(9 * 8 * 7, 1);
  for (int z = 0; z < 7; ++z)
    for (int y = 0; y < 8; ++y) shown[size_t((z * 8 + y) * 9 + 7)] = 0;  // x = 7 masked out
  nuqRgbImage picture;
  std::string reason;
  ASSERT_TRUE(RenderJacobianPicture(reference, determinant, &shown, "", picture, reason));
  nuqPictureLayout layout;
  ASSERT_TRUE(MakePictureLayout(*reference.GetInfo(), layout, reason));
  const nuqPicturePanel &axial = Panel(layout, "axial");
  const nuqRgb *diverging = GetDivergingColourMap();
  const struct {
    int x, y;
    nuqRgb expected;
  } voxels[] = {
      {0, 1, BlendOverlay(0, diverging[128])},
      {1, 4, BlendOverlay(255, diverging[255])},
      {2, 1, BlendOverlay(0, diverging[0])},
      {3, 1, kFoldingColour},
      {4, 4, kFoldingColour},
      {5, 4, BlendOverlay(255, diverging[DivergingEntry(1.25f, 1)])},
      {7, 4, nuqRgb{255, 255, 255}},
      {7, 1, nuqRgb{0, 0, 0}},
  };
  for (const auto &v : voxels) {
    SCOPED_TRACE(std::to_string(v.x) + " " + std::to_string(v.y));
    EXPECT_EQ(Text(PixelOfVoxel(picture, axial, reference, v.x, v.y, 3)), Text(v.expected));
  }
  EXPECT_EQ(DivergingEntry(1.25f, 1), 169);  // (log2 1.25 + 1) / 2 * 255 = 168.55
  // The blue half is blue, the red half red, white in the middle.
  EXPECT_GT(diverging[0][2], diverging[0][0]);
  EXPECT_GT(diverging[255][0], diverging[255][2]);
  EXPECT_GT(diverging[128][0], 240);
  EXPECT_GT(diverging[128][2], 240);
}

TEST(JacobianPicture, RangeWidensToTheLargestVolumeChangeShown) {
  nuqImageDataT<short> reference;
  MakeVolume<short>(reference, kFiveMillimetres, [](int, int, int) { return short(0); });
  nuqImageDataT<float> determinant;
  // 4 = 2^2 sets the range to two octaves: 2 is then at 3/4 of the bar.
  MakeVolume<float>(determinant, kFiveMillimetres,
                    [](int x, int, int) { return x == 8 ? 4.0f : 2.0f; });
  nuqRgbImage picture;
  std::string reason;
  ASSERT_TRUE(RenderJacobianPicture(reference, determinant, nullptr, "", picture, reason));
  nuqPictureLayout layout;
  ASSERT_TRUE(MakePictureLayout(*reference.GetInfo(), layout, reason));
  EXPECT_EQ(Text(PixelOfVoxel(picture, Panel(layout, "axial"), reference, 2, 4, 3)),
            Text(BlendOverlay(0, GetDivergingColourMap()[191])));
}

// Hostile values draw without tripping anything (the sanitizer build runs
// this): huge and not-a-number displacements, a grid placed far away. A voxel
// without a finite value shows the reference alone.
TEST(DisplacementPicture, HugeAndNotANumberValuesAndFarGrids) {
  const Grid near = kFiveMillimetres;
  Grid far = kFiveMillimetres;
  for (float &o : far.offset) o = 3e6f;  // beyond the grid's limit, still resolvable in float
  for (const Grid &grid : {near, far}) {
    nuqImageDataT<short> reference;
    MakeVolume<short>(reference, grid, [](int, int, int) { return short(0); });
    nuqImageDataT<float> components[3], magnitude;
    auto value = [](int x, int, int) {
      return x == 1 ? 1e30f : x == 3 ? std::numeric_limits<float>::quiet_NaN() : float(x);
    };
    for (nuqImageDataT<float> &c : components) MakeVolume<float>(c, grid, value);
    MakeVolume<float>(magnitude, grid, value);
    nuqRgbImage picture;
    std::string reason;
    ASSERT_TRUE(RenderDisplacementPicture(reference, components, magnitude, "", picture, reason))
        << reason;
    if (&grid != &near) continue;
    nuqPictureLayout layout;
    ASSERT_TRUE(MakePictureLayout(*reference.GetInfo(), layout, reason));
    EXPECT_EQ(Text(PixelOfVoxel(picture, Panel(layout, "axial"), reference, 3, 2, 3)), "0,0,0");
  }
}

TEST(PicturePanels, TwoDimensionalReferenceGivesItsOwnPlane) {
  const Grid grid = {{12, 9}, {2, 3, 1}, {0, 0, 4}};
  nuqImageDataT<short> reference;
  MakeVolume<short>(reference, grid, [](int, int, int) { return short(0); });
  nuqImageDataT<float> components[2], magnitude;
  MakeVolume<float>(components[0], grid, [](int, int, int) { return 1.0f; });
  MakeVolume<float>(components[1], grid, [](int, int, int) { return 0.0f; });
  MakeVolume<float>(magnitude, grid, [](int x, int, int) { return float(x); });
  nuqRgbImage picture;
  std::string reason;
  ASSERT_TRUE(RenderDisplacementPicture(reference, components, magnitude, "", picture, reason));
  nuqPictureLayout layout;
  ASSERT_TRUE(MakePictureLayout(*reference.GetInfo(), layout, reason));
  ASSERT_EQ(layout.panels.size(), 1u);
  const nuqPicturePanel &plane = layout.panels[0];
  EXPECT_EQ(plane.name, "axial");
  // 24 x 27 mm in square pixels.
  EXPECT_EQ(plane.height, 192);
  EXPECT_NEAR(double(plane.width) / plane.height, 24.0 / 27.0, 0.01);
  // Row 1: the middle rows carry the orientation letters at the edges.
  EXPECT_EQ(Text(PixelOfVoxel(picture, plane, reference, 11, 1, 0)),
            Text(BlendOverlay(0, GetViridisColourMap()[255])));
}

TEST(PictureText, CharactersOutsideAsciiDrawAsQuestionMarks) {
  nuqRgbImage a, b, blank;
  a.Create(20, 10, {0, 0, 0});
  b.Create(20, 10, {0, 0, 0});
  blank.Create(20, 10, {0, 0, 0});
  DrawPictureText(a, 1, 1, "\x01\xE9", {255, 255, 255});
  DrawPictureText(b, 1, 1, "??", {255, 255, 255});
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_NE(a.pixels, blank.pixels);
  EXPECT_EQ(PictureTextWidth("ab"), 11);
  EXPECT_EQ(PictureTextWidth("ab", 2), 22);
}

// libpng reads back what was written, pixel for pixel.
std::vector<unsigned char> ReadPngPixels(const std::string &fileName, int &width, int &height) {
  std::vector<unsigned char> pixels;
  FILE *file = std::fopen(fileName.c_str(), "rb");
  if (!file) return pixels;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_stdio(&image, file)) {
    image.format = PNG_FORMAT_RGB;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) pixels.clear();
    width = int(image.width);
    height = int(image.height);
  }
  png_image_free(&image);
  std::fclose(file);
  return pixels;
}

TEST(PngWrite, RoundTripsThroughLibpngAndFailsOnAMissingFolder) {
  nuqtest::TempDir dir;
  nuqRgbImage picture;
  picture.Create(37, 11, {1, 2, 3});
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 37; ++x)
      picture.Set(x, y, {(unsigned char)(x * 7), (unsigned char)(y * 23), (unsigned char)(x ^ y)});
  ASSERT_TRUE(WritePngFile(picture, dir.File("p.png")));
  int width = 0, height = 0;
  EXPECT_EQ(ReadPngPixels(dir.File("p.png"), width, height), picture.pixels);
  EXPECT_EQ(width, 37);
  EXPECT_EQ(height, 11);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(WritePngFile(picture, dir.File("missing/p.png")));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: cannot write the picture " + dir.File("missing/p.png")),
            std::string::npos)
      << err;

  nuqRgbImage empty;
  std::string bytes, reason;
  EXPECT_FALSE(EncodePng(empty, bytes, reason));
}

}  // namespace
