// Transforms of other toolkits read by content or by -tfmt/-flirt: the first
// byte picks the way (an elastix parameter file found by its content, its
// chain naming itself or a second file written from the same bytes; an
// MRtrix3/NiftyReg 4x4 text; a FLIRT matrix between two tiny images), the
// rest is the file. A transform that reads is written back to text.
#include <memory>
#include <string>

#include "nuqFuzzSupport.h"
#include "app/nuqPeerTransformLoader.h"
#include "transform/nuqTransformBase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  nuqfuzz::Setup();
  if (size == 0) return 0;
  static bool imagesWritten = nuqfuzz::WriteTinyNifti("a.nii") && nuqfuzz::WriteTinyNifti("b.nii");
  if (!imagesWritten) return 0;
  const int way = data[0] % 4;
  const std::string name = "in.txt";
  if (!nuqfuzz::WriteBytes(name, data + 1, size - 1)) return 0;
  // The same bytes as a second file, so that chains between two files (and
  // loops through them) are reached.
  if (way == 1 && !nuqfuzz::WriteBytes("TransformParameters.0.txt", data + 1, size - 1)) return 0;
  nuqPeerTransformFormat format;
  if (way == 2) format.strConvention = "niftyreg";
  if (way == 3) {
    format.bFlirt = true;
    format.strFlirtSource = "a.nii";
    format.strFlirtReference = "b.nii";
  }
  std::unique_ptr<nuqTransformBase> transform;
  if (ReadPeerTransform(transform, name, format) == nuqPeerLoad::kRead && transform != nullptr)
    (void)transform->GetTransformText();
  return 0;
}
