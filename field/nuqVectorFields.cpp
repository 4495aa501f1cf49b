/*
 * Reads and writes displacement fields as single vector images in the itk or mrtrix convention.
 * Reading loads the components through ReadVectorImage, sets non-finite values to zero, applies
 * the convention's factor to each component and hands the volumes to the field. Saving checks each
 * requested format against the reference dimension, then writes it through SaveVectorImage with
 * the same factors. ConventionScale serves both directions because every factor is plus or minus
 * one.
 */
#include "field/nuqVectorFields.h"

#include <cmath>
#include <iostream>

#include "common/nuqConsole.h"
#include "image/nuqImageIO.h"
#include "image/nuqVectorImageIO.h"

namespace {

// Per-component factors from our RAS vectors to the format's frame (and
// back: each is its own inverse).
void ConventionScale(nuqVectorConvention convention, float *scale) {
  // z keeps its sign in both conventions, and mrtrix gets all ones because its vectors are already
  // RAS.
  const bool lps = convention == nuqVectorConvention::kItk;
  scale[0] = lps ? -1.0f : 1.0f;
  scale[1] = lps ? -1.0f : 1.0f;
  scale[2] = 1.0f;
}

}  // namespace

bool ParseVectorConvention(const std::string &text, nuqVectorConvention &convention) {
  if (text == "itk") {
    convention = nuqVectorConvention::kItk;
    return true;
  }
  if (text == "mrtrix") {
    convention = nuqVectorConvention::kMrtrix;
    return true;
  }
  return false;
}

const char *VectorConventionName(nuqVectorConvention convention) {
  // Any value other than kItk is named mrtrix, the only other enumerator.
  return convention == nuqVectorConvention::kItk ? "itk" : "mrtrix";
}

bool ReadVectorField(nuqTransformFields &field, const std::string &fileName,
                     nuqVectorConvention convention, bool fourthDimension) {
  nuqImageDataT<float> volumes[kMaxVectorComponents];
  int count = 0;
  if (!ReadVectorImage(fileName, fourthDimension, volumes, count)) return false;
  float scale[3];
  ConventionScale(convention, scale);
  // Tools write NaN where a field has no value (MRtrix3's inverses at the
  // border); a NaN would spread through every interpolation that touches it.
  long long missing = 0;
  for (int c = 0; c < count; ++c) {
    float *data = volumes[c].GetImageData();
    const int n = volumes[c].GetNumberOfPixels();
    for (int i = 0; i < n; ++i) {
      // A non-finite value is set to zero and counted, and no factor is applied to it.
      if (!std::isfinite(data[i])) {
        data[i] = 0;
        ++missing;
      } else {
        // Each finite value takes the factor of its component index, so with itk an x displacement
        // of 2.5 mm is stored as -2.5.
        data[i] *= scale[c];
      }
    }
  }
  // One summary warning covers the whole file, not one line per voxel.
  if (missing > 0)
    std::cerr << "warning: vector image " << fileName << " has " << missing
              << " values that are not finite numbers; they are taken as 0 displacement\n";
  // AdoptTransformFields decides whether the volumes form a field; when it refuses, the caller
  // gets false after this error line.
  if (!field.AdoptTransformFields(volumes, count, fileName)) {
    std::cerr << "error: vector image " << fileName << " does not make a displacement field\n";
    return false;
  }
  return true;
}

std::string CheckVectorFormats(unsigned formats, int referenceDimension) {
  // Only mrtrix is limited by dimension; the itk bit passes for a 2-D reference.
  if ((formats & kVectorMrtrix) && referenceDimension < 3)
    return "-vec mrtrix writes 3-D fields only, the reference image is " +
           std::to_string(referenceDimension) + "-D (use -vec itk for a 2-D field)";
  return std::string();
}

bool SaveVectorFields(const nuqImageDataT<float> *components, int dim, const std::string &prefix,
                      unsigned formats) {
  // With no format requested or an empty prefix there is nothing to write, and that counts as
  // success.
  if (formats == 0 || prefix.empty()) return true;
  // Dimensions below 3 give two components and a null third volume; 3 and above, a 4-D reference
  // included, give three.
  const int count = dim < 3 ? 2 : 3;
  const nuqImageDataT<float> *volumes[3] = {&components[0], &components[1],
                                            count > 2 ? &components[2] : nullptr};
  struct Format {
    unsigned bit;
    nuqVectorConvention convention;
    nuqVectorLayout layout;
    const char *suffix;
  };
  const Format kFormats[] = {
      {kVectorItk, nuqVectorConvention::kItk, nuqVectorLayout::kFifthDimension, "_itk.nii.gz"},
      {kVectorMrtrix, nuqVectorConvention::kMrtrix, nuqVectorLayout::kFourthDimension,
       "_mrtrix.nii.gz"},
  };
  bool written = true;
  // Each format is tried on its own. A refusal or a failed save clears written, but the loop goes
  // on, so one call can save the itk file and still return false for mrtrix.
  for (const Format &format : kFormats) {
    if (!(formats & format.bit)) continue;
    const std::string name = ImageOutputName(prefix + format.suffix);
    const std::string refusal = CheckVectorFormats(format.bit, dim);
    if (!refusal.empty()) {
      std::cerr << "error: " << name << " not saved: " << refusal << "\n";
      written = false;
      continue;
    }
    float scale[3];
    ConventionScale(format.convention, scale);
    if (!SaveVectorImage(volumes, count, scale, format.layout, name)) {
      written = false;
      continue;
    }
    if (IsSuccessShown()) std::cout << "success: saved " << name << " \n";
  }
  return written;
}
