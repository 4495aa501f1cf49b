// GIPL images through ReadImageFile, as short and as float volumes.
#include "nuqFuzzSupport.h"
#include "image/nuqImageData.h"
#include "image/nuqImageIO.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  nuqfuzz::Setup();
  if (!nuqfuzz::WriteBytes("in.gipl", data, size)) return 0;
  nuqImageDataT<short> shortVolume;
  (void)ReadImageFile(&shortVolume, "in.gipl");
  nuqImageDataT<float> floatVolume;
  (void)ReadImageFile(&floatVolume, "in.gipl");
  return 0;
}
