// MetaImage vector images: the header text, the checks of sizes, channels,
// placement and data position, and the raw and zlib voxel reads of
// ReadMetaImageVectors. A seed whose ElementDataFile names "in.mha" itself
// reaches the separate-data-file path with the same bytes.
#include "nuqFuzzSupport.h"
#include "image/nuqImageData.h"
#include "image/nuqVectorImageIO.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  nuqfuzz::Setup();
  if (!nuqfuzz::WriteBytes("in.mha", data, size)) return 0;
  nuqImageDataT<float> volumes[kMaxVectorComponents];
  int components = 0;
  (void)ReadMetaImageVectors("in.mha", volumes, components);
  return 0;
}
