// Inside of SaveVectorImage (nuqVectorImageWrite.cpp), open to the tests.
//
// For ".nii.gz" the voxel bytes of a vector image (component 0, then 1, ...)
// are cut into blocks of a fixed size, each compressed on its own thread as
// one complete gzip member behind a member holding the 352 header bytes;
// gzip readers take concatenated members as one stream. The cut does not
// depend on the thread count, so neither do the bytes of the file. A ".nii"
// is written straight, whatever the block size.
#pragma once

#include <cstddef>
#include <string>

#include "image/nuqVectorImageIO.h"

// The block size SaveVectorImage uses: large enough that a member's own
// header and trailer (18 bytes) cost nothing, small enough that every core
// gets blocks of a 2-D field and the blocks held at once stay small.
constexpr std::size_t kVectorImageBlockBytes = std::size_t(4) << 20;

// SaveVectorImage with blocks of blockBytes bytes (a multiple of 4 from 4
// to 1 GiB; other values are refused with an "error: " line). A null scale
// keeps the values.
[[nodiscard]] bool SaveVectorImageInBlocks(const nuqImageDataT<float> *const volumes[], int components,
                                           const float *scale, nuqVectorLayout layout,
                                           const std::string &fileName, std::size_t blockBytes);
