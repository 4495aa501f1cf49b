// ITK transform files: the first byte picks the extension (tfm, mat or txt),
// the rest is the file, text or MATLAB-4 bytes.
#include "nuqFuzzTransformFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  nuqfuzz::Setup();
  if (size == 0) return 0;
  static const char *const kExtensions[] = {"tfm", "mat", "txt"};
  nuqfuzz::LoadTransformFile(kExtensions[data[0] % 3], data + 1, size - 1);
  return 0;
}
