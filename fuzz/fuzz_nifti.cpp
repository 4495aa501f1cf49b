// NIfTI-1 single files: the header checks, the data type dispatch and the
// voxel read of ReadImageFile, as short and as float volumes; plain, and
// compressed (one gzip member, inflated whole) or not gzip at all under a
// .nii.gz name (read through zlib).
#include <zlib.h>

#include "nuqFuzzSupport.h"
#include "image/nuqImageData.h"
#include "image/nuqImageIO.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  nuqfuzz::Setup();
  if (!nuqfuzz::WriteBytes("in.nii", data, size)) return 0;
  nuqImageDataT<short> shortVolume;
  (void)ReadImageFile(&shortVolume, "in.nii");
  nuqImageDataT<float> floatVolume;
  (void)ReadImageFile(&floatVolume, "in.nii");

  if (nuqfuzz::WriteBytes("raw.nii.gz", data, size)) {
    nuqImageDataT<float> volume;
    (void)ReadImageFile(&volume, "raw.nii.gz");
  }
  gzFile gz = gzopen("packed.nii.gz", "wb1");
  if (gz == nullptr) return 0;
  const bool written = size == 0 || gzwrite(gz, data, static_cast<unsigned>(size)) == static_cast<int>(size);
  if (gzclose(gz) == Z_OK && written) {
    nuqImageDataT<short> volume;
    (void)ReadImageFile(&volume, "packed.nii.gz");
  }
  return 0;
}
