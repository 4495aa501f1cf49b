#include "image/nuqVectorImageIO.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <memory>

#include "common/nuqConsole.h"
#include "common/nuqUninitializedArray.h"
#include "image/nuqImageIO.h"

namespace {

bool IsMetaImageName(const std::string &fileName) {
  std::string ext = GetExtension(fileName);
  ToLowerCase(ext);
  return ext == "mha" || ext == "mhd";
}

// Why the header says the vectors are positions rather than displacements,
// or empty. NIfTI has no code for a deformation field; a point-set intent or
// an intent name that says so is taken at its word.
std::string DescribePositions(const nuqImageHeaderProbe &probe) {
  if (probe.intentCode == NIFTI_INTENT_POINTSET) return "NIfTI intent code 1008, point set";
  std::string name = probe.intentName;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.find("deformation") != std::string::npos || name.find("def_field") != std::string::npos)
    return std::string("intent name \"") + probe.intentName + "\"";
  return std::string();
}

// The component count of a NIfTI header in the given layout, or 0 after an
// error line.
int CountNiftiComponents(const std::string &name, const nuqImageHeaderProbe &probe,
                         bool fourthDimension) {
  const short *dim = probe.dim;
  if (dim[0] == 5) {
    if (dim[4] != 1) {
      std::cerr << "error: vector image " << name << " has " << dim[4]
                << " time points; a displacement field has one\n";
      return 0;
    }
    if (dim[5] < 2 || dim[5] > kMaxVectorComponents) {
      std::cerr << "error: vector image " << name << " has " << dim[5]
                << " components in its fifth dimension; a displacement field has 2 or 3\n";
      return 0;
    }
    return dim[5];
  }
  // A 4-D file holds its components in the fourth dimension when told so, or
  // when its intent already says it is a vector image.
  if (dim[0] == 4 && (fourthDimension || !DescribeDisplacementField(probe).empty())) {
    if (dim[4] < 2 || dim[4] > kMaxVectorComponents) {
      std::cerr << "error: vector image " << name << " has " << dim[4]
                << " volumes; a displacement field has 2 or 3 components\n";
      return 0;
    }
    return dim[4];
  }
  std::cerr << "error: " << name << " is a " << dim[0]
            << "-D image without vector components; a displacement field is a 5-D NIfTI "
               "(nx, ny, nz, 1, 3)"
            << (fourthDimension ? " or a 4-D NIfTI (nx, ny, nz, 3)" : "") << "\n";
  return 0;
}

}  // namespace

bool ReadVectorImage(const std::string &fileName, bool fourthDimension,
                     nuqImageDataT<float> volumes[kMaxVectorComponents], int &components) {
  components = 0;
  for (int c = 0; c < kMaxVectorComponents; ++c) volumes[c].ReleaseImage();
  if (IsMetaImageName(fileName)) return ReadMetaImageVectors(fileName, volumes, components);

  std::string ext = GetExtension(fileName);
  ToLowerCase(ext);
  if (ext != "nii" && ext != "nii.gz") {
    std::cerr << "error: vector image " << fileName
              << " has an extension that is not read (the vector image extensions read are "
                 "nii, nii.gz, mha, mhd)\n";
    return false;
  }
  const std::string name = ResolveNiftiFileName(fileName);
  const nuqImageHeaderProbe probe = ProbeImageHeader(name);
  int found = 0;
  // Anything but a whole NIfTI-1 header is reported by the image reader below.
  if (probe.kind == nuqImageHeaderProbe::kNifti1) {
    const std::string positions = DescribePositions(probe);
    if (!positions.empty()) {
      std::cerr << "error: " << fileName << " holds positions (" << positions
                << "), not displacements; convert it to a displacement field\n";
      return false;
    }
    found = CountNiftiComponents(fileName, probe, fourthDimension);
    if (found == 0) return false;
  }

  nuqImageDataT<float> whole;
  if (!ReadImageFile(&whole, fileName)) return false;
  if (probe.kind != nuqImageHeaderProbe::kNifti1) {
    std::cerr << "error: " << fileName << " is not a NIfTI-1 vector image\n";
    return false;
  }
  const int *size = whole.GetSizeArray();
  if (size[3] != found) {
    std::cerr << "error: vector image " << fileName << " holds " << size[3] << " volumes, "
              << found << " expected\n";
    return false;
  }
  // Two components make a 2-D field, which has a single slice.
  if (found == 2 && size[2] != 1) {
    std::cerr << "error: vector image " << fileName << " has 2 components on a grid of "
              << size[2] << " slices; a 3-D displacement field has 3\n";
    return false;
  }
  nuqImageInfo grid;
  whole.GetImageInfo(&grid);
  grid.m_iDimension = found == 2 ? 2 : 3;
  grid.m_iSize[3] = 1;
  grid.m_usDataType = 64;
  grid.m_iByteOfDataType = 4;
  grid.m_fSlope = 1;
  grid.m_fIntercept = 0;
  const size_t count = static_cast<size_t>(size[0]) * size[1] * size[2];
  const float *data = whole.GetImageData();
  for (int c = 0; c < found; ++c) {
    std::unique_ptr<float[]> part = NewUninitializedArray<float>(count);
    if (!part) {
      std::cerr << "error: cannot allocate " << count << " voxels for vector image " << fileName
                << "\n";
      return false;
    }
    std::memcpy(part.get(), data + c * count, count * sizeof(float));
    if (!volumes[c].SetImageData(std::move(part), &grid)) return false;
    volumes[c].SetImageInfo(&grid);
  }
  components = found;
  return true;
}
