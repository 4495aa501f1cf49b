// Vector images: one file holding every component of a displacement field,
// as the other registration toolkits exchange them.
//
// In memory a vector image is one float volume per component, each on the
// file's spatial grid (dimension 2 or 3) with its placement in our RAS world,
// exactly like the per-axis images of a field. The values are handed over as
// the file stores them (converted to float with the file's scaling): which
// world convention they follow (ITK's LPS, MRtrix3's RAS) is the caller's
// business.
//
// Files:
// - NIfTI-1 (".nii", ".nii.gz"), components in the fifth dimension
//   (nx, ny, nz, 1, k), as ITK, ANTs, SimpleITK and elastix write them;
// - NIfTI-1, components in the fourth dimension (nx, ny, nz, k), as MRtrix3
//   writes them;
// - MetaImage (".mha" with the voxels inline, ".mhd" with a separate data
//   file), raw or zlib-compressed, ElementNumberOfChannels k.
#pragma once

#include <string>

#include "image/nuqImageData.h"

// Where the components stand in a NIfTI file.
enum class nuqVectorLayout {
  kFifthDimension,   // (nx, ny, nz, 1, k), intent vector
  kFourthDimension,  // (nx, ny, nz, k), no intent
};

// The largest number of components a vector image may hold here.
constexpr int kMaxVectorComponents = 3;

// Reads fileName into volumes[0 .. components-1]. A NIfTI file is taken in
// the fifth-dimension layout, or in the fourth-dimension layout when
// fourthDimension is true (a 5-D file is always read by its fifth dimension);
// a MetaImage (by its extension ".mha" or ".mhd") by its channels.
// Refused with an "error: " line naming the file: a component count other
// than 2 or 3, a header that says the vectors are positions instead of
// displacements, a truncated file, a missing or short data file.
[[nodiscard]] bool ReadVectorImage(const std::string &fileName, bool fourthDimension,
                                   nuqImageDataT<float> volumes[kMaxVectorComponents],
                                   int &components);

// MetaImage reading (nuqMetaImageIO.cpp): the same contract for ".mha" and
// ".mhd" files. Its placement (ITK's LPS Offset and TransformMatrix) is
// turned into our RAS grid-to-world; the vector values stay as stored.
[[nodiscard]] bool ReadMetaImageVectors(const std::string &fileName,
                                        nuqImageDataT<float> volumes[kMaxVectorComponents],
                                        int &components);

// Writes volumes[0 .. components-1] (one spatial grid; a 4-D volume gives its
// first time frame) as one float32 NIfTI-1 vector image, each value of
// component c multiplied by scale[c] (e.g. -1 to turn RAS into LPS).
// kFifthDimension: dims (nx, ny, nz, 1, k), intent NIFTI_INTENT_VECTOR;
// kFourthDimension: dims (nx, ny, nz, k), no intent. Both carry the grid's
// placement as qform and sform (code 1). ".nii.gz" names are compressed on
// all cores (or become ".nii" under ImageOutputName, nuqImageIO.h). Written under a temporary name and renamed into place; false
// after an "error: " line naming the file, with nothing left behind.
[[nodiscard]] bool SaveVectorImage(const nuqImageDataT<float> *const volumes[], int components,
                                   const float *scale, nuqVectorLayout layout,
                                   const std::string &fileName);
