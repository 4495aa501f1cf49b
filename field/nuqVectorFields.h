// Displacement fields as one vector image, in the conventions of the other
// toolkits.
//
// Our fields hold RAS world displacements in millimetres (the NIfTI scanner
// frame). The formats differ only in the frame of the vectors and where the
// components stand in the file:
// - itk: ITK's LPS physical frame, x and y negated; 5-D NIfTI
//   (nx, ny, nz, 1, k) with intent vector, or a MetaImage. ANTs, ITK,
//   SimpleITK and elastix's transformix read and write it.
// - mrtrix: RAS millimetres; 4-D NIfTI (nx, ny, nz, 3). MRtrix3's
//   displacement fields (warpconvert, warpinvert -displacement, mrtransform).
#pragma once

#include <string>

#include "field/nuqTransformFields.h"
#include "image/nuqImageData.h"

enum class nuqVectorConvention { kItk, kMrtrix };

// Bit set of the formats a run writes (-vec may be repeated).
enum nuqVectorFormatBits : unsigned {
  kVectorItk = 1u << 0,
  kVectorMrtrix = 1u << 1,
};

// "itk" or "mrtrix" (as typed on the command line); false for anything else.
[[nodiscard]] bool ParseVectorConvention(const std::string &text, nuqVectorConvention &convention);
const char *VectorConventionName(nuqVectorConvention convention);

// Reads a vector image into field (dimension 2 or 3, from the file's grid).
// fourthDimension: a 4-D NIfTI holds the components in its fourth dimension
// (else only 5-D files, intent-tagged files and MetaImages are vector images).
// Prints "error: " lines naming the file on failure.
[[nodiscard]] bool ReadVectorField(nuqTransformFields &field, const std::string &fileName,
                                   nuqVectorConvention convention, bool fourthDimension);

// Saves the displacement components (RAS, one volume per axis of a
// dim-dimensional reference; a 4-D reference gives its spatial field once)
// as prefix + "_itk.nii.gz" and/or prefix + "_mrtrix.nii.gz", printing
// "success: saved NAME" for each. False after an "error: " line.
[[nodiscard]] bool SaveVectorFields(const nuqImageDataT<float> *components, int dim,
                                    const std::string &prefix, unsigned formats);

// Empty when the formats can be written for a reference of this dimension,
// else the reason (mrtrix fields are 3-D only).
std::string CheckVectorFormats(unsigned formats, int referenceDimension);
