// Small fixtures for the command-line tests, written with nifticlib directly
// so that they do not depend on the toolkit's own image writer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image/nuqImageIO.h"
#include "nuqTestSupport.h"

namespace nuqclitest {

// Writes an int16 NIfTI-1 image of the given sizes (2 to 4 entries), the
// same spacing on the first three axes, an axis-aligned qform with index 0
// at world (-2, -3, -1), voxels set to `value`. Returns the file name.
std::string WriteShortNifti(const std::string &fileName, const std::vector<int> &sizes,
                            short value = 1, float spacing = 1.0f);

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

}  // namespace nuqclitest
