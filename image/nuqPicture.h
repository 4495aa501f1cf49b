// Quick-look pictures of a result on its reference image: the three
// orthogonal mid-planes (axial, coronal, sagittal) of the reference in grey,
// resampled in its world (RAS) orientation, with the result overlaid in
// colour, a colour bar, a title and the display convention.
//
// Conventions of every picture:
// - neurological view: the subject's right is on the picture's right; the
//   axial plane has anterior up, the coronal and sagittal planes superior up,
//   the sagittal plane anterior on the left. Letters at the panel edges name
//   the directions.
// - square pixels of pixelSize mm (so the aspect ratio follows the spacing);
//   the planes pass through the centre of the reference's bounding box.
// - grey: the reference, trilinear, windowed from its 1st to its 99th
//   percentile. Overlay: the result's value of the nearest voxel, drawn at
//   5/8 opacity over the grey: (3 * grey + 5 * colour + 4) / 8 per channel.
// - displacement: |d| in mm through a 256-entry viridis table from 0 (entry
//   0) to the largest |d| (entry 255), with the reference's grid lines every
//   5 mm (more when the pixels are too coarse for that) moved by the in-plane
//   part of the displacement and drawn 2/5 of the way to white.
// - Jacobian determinant: a 256-entry blue-white-red table over log2(det J),
//   symmetric about det J = 1 (entries 127/128), from 2^-r to 2^r where r is
//   the largest |log2 det J| shown (kept between log2 1.1 and 2); voxels with
//   det J <= 0 are drawn opaque in the folding colour.
// A 2-D reference gives one plane (its own), oriented the same way.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "image/nuqImageData.h"

using nuqRgb = std::array<unsigned char, 3>;

// 8-bit RGB raster, rows from the top, three bytes per pixel.
struct nuqRgbImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;

  void Create(int w, int h, nuqRgb fill);
  nuqRgb Get(int x, int y) const;
  void Set(int x, int y, nuqRgb colour);
};

// The two 256-entry colour tables.
const nuqRgb *GetViridisColourMap();
const nuqRgb *GetDivergingColourMap();
// Determinants at or below 0.
constexpr nuqRgb kFoldingColour = {0, 255, 0};

// Table entries: value / maximum on the sequential table (0 for maximum <= 0),
// log2(det) / range on the diverging one, rounded to the nearest entry and
// clamped to 0..255.
int SequentialEntry(float value, float maximum);
int DivergingEntry(float determinant, float logRange);
// The overlay drawn over a grey pixel (5/8 opacity).
nuqRgb BlendOverlay(unsigned char grey, nuqRgb colour);

// One plane of a picture.
struct nuqPicturePanel {
  std::string name;  // "axial", "coronal", "sagittal"; "plane" for a 2-D reference
  int left = 0, top = 0, width = 0, height = 0;  // pixel rectangle in the picture
  float centre[3] = {0, 0, 0};  // world point at the middle of the rectangle
  float right[3] = {1, 0, 0};   // world direction of increasing column
  float up[3] = {0, 1, 0};      // world direction of decreasing row
  float pixelSize = 1;          // mm per pixel
  char letters[4] = {'L', 'R', 'A', 'P'};  // at the left, right, top, bottom edges

  // World point of picture pixel (column, row) (its centre).
  void PixelToWorld(int column, int row, float *world) const;
  // Picture pixel holding a world point, projected onto the plane; false
  // outside the rectangle.
  bool WorldToPixel(const float *world, int &column, int &row) const;
};

// Where everything goes; the same reference grid always gives the same layout.
struct nuqPictureLayout {
  int width = 0, height = 0;
  float pixelSize = 1;     // mm per pixel
  float gridSpacing = 5;   // mm between the deformed grid lines
  int titleTop = 0;
  int barLeft = 0, barTop = 0;  // the colour bar: 256 x kBarHeight pixels
  int legendTop = 0;            // the convention line
  std::vector<nuqPicturePanel> panels;
};
constexpr int kPictureBarHeight = 10;

// False with a reason for a reference of another dimension than 2 to 4 (a
// 4-D reference is drawn from its first volume).
bool MakePictureLayout(const nuqImageInfo &reference, nuqPictureLayout &layout,
                       std::string &reason);

// Displacement picture: components[0 .. min(dim, 3) - 1] and magnitude on
// the reference grid (mm). The title gets " |d| min .. max .. mm" appended.
bool RenderDisplacementPicture(const nuqImageDataT<short> &reference,
                               const nuqImageDataT<float> *components,
                               const nuqImageDataT<float> &magnitude, const std::string &title,
                               nuqRgbImage &picture, std::string &reason);

// Jacobian picture: det J on the reference grid. shown, when given, has one
// entry per voxel; voxels with 0 get no overlay and are left out of the
// range. The title gets " det J min .. max .." appended.
bool RenderJacobianPicture(const nuqImageDataT<short> &reference,
                           const nuqImageDataT<float> &determinant,
                           const std::vector<unsigned char> *shown, const std::string &title,
                           nuqRgbImage &picture, std::string &reason);

// Text in the embedded 5x7 font (6 x 8 pixel cells times scale); characters
// outside printable ASCII are drawn as '?'. Pixels outside the raster are
// skipped.
void DrawPictureText(nuqRgbImage &picture, int left, int top, const std::string &text,
                     nuqRgb colour, int scale = 1);
int PictureTextWidth(const std::string &text, int scale = 1);
