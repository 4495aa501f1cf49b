// Analyze 7.5 pairs (".hdr"/".img", or ".hdr.gz"/".img.gz" read through
// zlib) of either byte order: a 348-byte header, then the voxels in a file of
// their own, rows stored from the bottom up. Voxels are converted into the
// volume's type like the other readers do (nuqImageIO.h); the file's type
// code is kept as the volume's data type.
#pragma once

#include <string>

#include "image/nuqImageData.h"

// 0 when header and data were read, 1 when only the header was wanted and
// read, -1 on failure. The header name is fileName without its extension
// plus ".hdr", the data name the same plus ".img" (".hdr.gz" and ".img.gz"
// for a name ending in one of those). The header size field, 348 in one of
// the two byte orders, tells the byte order of the pair.
template <class T>
[[nodiscard]] int ReadAnalyzeImage(const std::string &fileName, nuqImageDataT<T> *volume,
                                   bool readData);
