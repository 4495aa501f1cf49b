// NIfTI-1 single files: the header checks, the data type dispatch and the
// voxel read of ReadImageFile, as short and as float volumes.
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
  return 0;
}
