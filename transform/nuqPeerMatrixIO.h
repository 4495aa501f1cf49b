// 4x4 matrices as other toolkits keep them in text files.
//
// - MRtrix3 (transformconvert, mrtransform -linear) and NiftyReg (reg_aladin
//   -aff): a world-to-world matrix in NIfTI scanner space (RAS) that maps a
//   point of the reference (template) image to the matching point of the
//   moving (floating) image. That is our own direction, so the matrix is
//   used as it stands.
// - FSL FLIRT: a matrix between the "scaled voxel" coordinates of two images
//   (voxel index times voxel size, with the first index reversed when the
//   image's voxel-to-world matrix has a positive determinant) that maps the
//   source (-in) image's coordinates to the reference (-ref) image's.
#pragma once

#include <string>

class nuqImageInfo;

// Three or four rows of four numbers (blanks or commas between them; "#"
// starts a comment; empty lines skipped). A fourth row must be 0 0 0 1.
// On failure prints "error: " + a line naming the file and returns false.
[[nodiscard]] bool ReadTextMatrix4x4(const std::string &strFileName, double adMatrix[16]);

// Our world matrix (reference world point to source world point) of a FLIRT
// matrix estimated from the image source onto the image reference. False
// with the reason when the FLIRT matrix cannot be inverted.
[[nodiscard]] bool MakeWorldMatrixFromFlirt(const double adFlirt[16], const nuqImageInfo &source,
                                            const nuqImageInfo &reference, double adWorld[16],
                                            std::string &strWhyNot);

// Whether the upper 3x3 block can be inverted (relative to its size).
bool IsInvertibleMatrix4x4(const double adMatrix[16]);

// Four rows of four numbers separated by blanks, each number with enough
// digits to give back the same float.
std::string FormatTextMatrix4x4(const float afMatrix[16]);
