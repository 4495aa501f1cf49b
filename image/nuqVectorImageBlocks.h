// Inside of SaveVectorImage (nuqVectorImageWrite.cpp), open to the tests.
//
// For ".nii.gz" the voxel bytes of a vector image (component 0, then 1, ...)
// are cut into blocks of a fixed size, each compressed on its own thread as
// one complete gzip member behind a member holding the 352 header bytes;
// gzip readers take concatenated members as one stream. The cut does not
// depend on the thread count, so neither do the bytes of the file. A ".nii"
// gets the same bytes uncompressed. The writing is the image writers' own
// (nuqGzipMembers.h).
#pragma once

#include <cstddef>
#include <string>

#include "image/nuqGzipMembers.h"
#include "image/nuqVectorImageIO.h"

// The block size SaveVectorImage uses, that of every image writer.
constexpr std::size_t kVectorImageBlockBytes = kGzipBlockBytes;

// SaveVectorImage with blocks of blockBytes bytes (a multiple of 4 from 4
// to 1 GiB; other values are refused with an "error: " line). A null scale
// keeps the values.
[[nodiscard]] bool SaveVectorImageInBlocks(const nuqImageDataT<float> *const volumes[], int components,
                                           const float *scale, nuqVectorLayout layout,
                                           const std::string &fileName, std::size_t blockBytes);
