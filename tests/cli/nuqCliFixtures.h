// Small fixtures for the command-line tests, written with nifticlib directly
// so that they do not depend on the toolkit's own image writer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image/nuqImageIO.h"
#include "transform/nuqTransformFFD.h"
#include "nuqTestSupport.h"

namespace nuqclitest {

// Writes an int16 NIfTI-1 image of the given sizes (2 to 4 entries), the
// same spacing on the first three axes, an axis-aligned qform with index 0
// at world (-2, -3, -1), voxels set to `value`. Returns the file name.
std::string WriteShortNifti(const std::string &fileName, const std::vector<int> &sizes,
                            short value = 1, float spacing = 1.0f);

// A vector image as another toolkit writes it: float32 (or datatype), dims
// as given (up to 7 entries), placed on WriteShortNifti's grid (same
// spacing, index 0 at world (-2, -3, -1)), voxel i of the file = values[i]
// (x fastest, components last), the intent code and name given.
struct VectorNifti {
  std::vector<int> dims;
  std::vector<float> values;
  int intent = 0;
  std::string intentName;
  int datatype = 16;  // NIFTI_TYPE_FLOAT32
  float spacing = 1.0f;
};
std::string WriteVectorNifti(const std::string &fileName, const VectorNifti &image);

// AFF text of a rotation (5, -3, 7) degrees with scaling and translation,
// every section present.
inline constexpr char kRotation[] =
    "#dimension#\n3\n#one to one#\n1\n#rotation center#\n0 0 0\n#rotation angle#\n5 -3 7\n"
    "#scaling#\n1.1 0.9 1\n#translation#\n1 2 3\n#skew in x-y and y-x plane#\n0\n0\n"
    "#skew in y-z and z-y plane#\n0\n0\n#skew in z-x and x-z plane#\n0\n0\n";

// Names of the files in folder that are temporary outputs (".nuqtmp").
std::vector<std::string> TemporaryFilesIn(const std::string &folder);

// A 3-D control grid: nodes and spacing (mm) per axis, placed by the
// quaternion (b, c, d) and the world point of node 0.
struct FfdGrid {
  int size[3];
  float spacing[3];
  float quaternion[3];
  float offset[3];
};

// Sets ffd up on grid with offsets uniform in [-amplitude, amplitude] mm,
// drawn from the linear congruential sequence continued from seed.
bool MakeRandomFfd(nuqTransformFFD &ffd, const FfdGrid &grid, float amplitude, unsigned &seed);

// Saves a volume through the toolkit's writer on an axis-aligned grid with
// index 0 at world 0: 2 or 3 sizes, spacing per axis, voxel (x, y, z) = f(x, y, z).
template <class T>
void SaveVolume(const std::string &fileName, const std::vector<int> &size,
                const std::function<T(int, int, int)> &f,
                const std::vector<float> &spacing = {1, 1, 1}) {
  nuqtest::QuietSuccess quiet;
  nuqImageInfo orientation;
  const int dim = int(size.size());
  int full[4] = {size[0], size[1], dim > 2 ? size[2] : 1, 1};
  float fullSpacing[4] = {spacing[0], spacing[1], dim > 2 ? spacing[2] : 1, 1};
  nuqImageDataT<T> volume;
  ASSERT_TRUE(volume.NewImage(dim, full, fullSpacing, &orientation)) << fileName;
  for (int z = 0; z < full[2]; ++z)
    for (int y = 0; y < full[1]; ++y)
      for (int x = 0; x < full[0]; ++x) volume.SetPixelByGreyscale(x, y, z, 0, f(x, y, z));
  ASSERT_TRUE(SaveImageFile(&volume, fileName)) << fileName;
}

// FFD file text: a 4 x 4 x 3 control grid of 4 mm whose node 0 lies at
// world (-2, -3, -1), index 0 of WriteShortNifti's reference; the offsets
// are smooth functions of the node scaled by the amplitudes (mm) per axis.
std::string FfdText(double amplitudeX = 1.5, double amplitudeY = 1.0, double amplitudeZ = 0.8);

// The five numbers after "warping_index mean std max min =" of a field run,
// "(none)" when the line is missing.
std::string StatisticsLine(const std::string &out);

// The text of out from the first `from` on, or a "(missing: ...)" note.
std::string Tail(const std::string &out, const std::string &from);

// Voxels of an image file read as floats (quietly); empty when unreadable.
std::vector<float> ReadFloatVoxels(const std::string &fileName);

// The echo line of a run: tool path and every argument, each with a blank.
std::string Echo(const std::vector<std::string> &args);

// Peer tools (other toolkits' programs run by the checks).
// Full path of an executable found on PATH, or empty.
std::string OnPath(const std::string &name);
// Why a peer check cannot run (a peer or python with nibabel is missing), or empty.
std::string MissingPeer(const std::vector<std::string> &peers);
// Runs a shell command in dir; its output (after the command itself) lands
// in result.out, the status in result.status.
nuqtest::ToolResult Shell(const nuqtest::TempDir &dir, const std::string &command);
// Runs the checks of tests/cli/compare_fields.py (separated by "--") in dir;
// their figures are printed on failure.
void CheckFields(const nuqtest::TempDir &dir, const std::string &arguments);

}  // namespace nuqclitest
