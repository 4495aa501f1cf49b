// Writing a displacement field as one vector image against three per-axis
// images (bench/vector.sh runs it).
//
// Usage: bench_vector_write MODE [NX NY NZ]   (256 256 180 by default)
//   field   builds the field only (what every mode does before writing)
//   vector  writes field.nii.gz (5-D, components scaled {-1, -1, 1})
//   axes    writes field_x.nii.gz, field_y.nii.gz, field_z.nii.gz together,
//           as the tool saves its per-axis images
// Prints "write SECONDS" (wall time of the writing alone) on success.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/nuqConsole.h"
#include "common/nuqParallel.h"
#include "image/nuqImageData.h"
#include "image/nuqImageIO.h"
#include "image/nuqVectorImageIO.h"

namespace {

// A smooth field of a few millimetres, like that of a free-form
// deformation: every float has a full mantissa, as real fields do.
bool MakeField(nuqImageDataT<float> volumes[3], const int size[4]) {
  const float spacing[4] = {1, 1, 1, 1};
  for (int c = 0; c < 3; ++c) {
    if (!volumes[c].NewImage(3, size, spacing, nullptr)) return false;
    float *data = volumes[c].GetImageData();
    const long long slice = static_cast<long long>(size[0]) * size[1];
    ParallelFor(size[2], [&](long long z) {
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x)
          data[z * slice + static_cast<long long>(y) * size[0] + x] =
              3.0f * std::sin(x / 17.0f + c) * std::cos(y / 23.0f - c) * std::sin(z / 11.0f + 2.0f * c);
    });
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: %s field|vector|axes [NX NY NZ]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  int size[4] = {256, 256, 180, 1};
  if (argc == 5)
    for (int d = 0; d < 3; ++d) size[d] = std::atoi(argv[2 + d]);
  g_nVerbose = 0;
  nuqImageDataT<float> volumes[3];
  if (!MakeField(volumes, size)) return 1;

  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  if (mode == "vector") {
    const nuqImageDataT<float> *const list[3] = {&volumes[0], &volumes[1], &volumes[2]};
    const float scale[3] = {-1, -1, 1};
    ok = SaveVectorImage(list, 3, scale, nuqVectorLayout::kFifthDimension, "field.nii.gz");
  } else if (mode == "axes") {
    nuqImageSaveBatch<float> batch;
    const char *names[3] = {"field_x.nii.gz", "field_y.nii.gz", "field_z.nii.gz"};
    int index[3];
    for (int c = 0; c < 3; ++c) index[c] = batch.Add(&volumes[c], names[c]);
    batch.Write();
    for (int c = 0; c < 3; ++c) ok = batch.Finish(index[c]) && ok;
  } else if (mode != "field") {
    std::fprintf(stderr, "error: unknown mode %s\n", mode.c_str());
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) return 1;
  std::printf("write %.3f\n", seconds);
  return 0;
}
