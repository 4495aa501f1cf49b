/*
 * Reads Analyze 7.5 header and image pairs into volumes of short, float or char. ReadAnalyzeImage
 * opens the header through zlib and finds the byte order from the size field. It builds an image
 * info from the sizes, the spacings and the type code. It then either returns with the header
 * alone, or reads the whole image file into a byte buffer, swaps it to host order, converts it
 * into the volume's type and flips its rows. ReverseRowsY runs last, on the converted voxels.
 */
#include "image/nuqAnalyzeIO.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <new>
#include <vector>

#include "common/nuqConsole.h"
#include "common/nuqFileReason.h"
#include "common/nuqMemoryLimit.h"
#include "image/nuqByteOrder.h"
#include "image/nuqImageIO.h"
#include "image/nuqRawImageFile.h"

namespace {

using namespace nuqbytes;
using nuqfile::CheckedVoxelCount;
using nuqfile::EndsWith;
using nuqfile::FileSize;
using nuqfile::ReadUpTo;

// Analyze stores its rows from the bottom up.
template <class T>
void ReverseRowsY(nuqImageDataT<T> *volume) {
  // Swaps row y with row n[1]-1-y in every z slice of every frame; with an odd row count the
  // middle row stays, e.g. 5 rows swap 0 with 4 and 1 with 3.
  const int *n = volume->GetSizeArray();
  T *data = volume->GetImageData();
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z) {
      // Offsets are widened to size_t before they are multiplied, so large volumes do not overflow
      // int.
      T *slice = data + (static_cast<size_t>(t) * n[2] + z) * n[0] * n[1];
      for (int y = 0; y < n[1] / 2; ++y)
        std::swap_ranges(slice + static_cast<size_t>(y) * n[0], slice + static_cast<size_t>(y + 1) * n[0],
                         slice + static_cast<size_t>(n[1] - 1 - y) * n[0]);
    }
}

}  // namespace

template <class T>
int ReadAnalyzeImage(const std::string &fileName, nuqImageDataT<T> *volume, bool readData) {
  if (volume == nullptr) return -1;
  // A compressed pair is named by ".hdr.gz" or ".img.gz"; zlib reads both
  // kinds of file.
  const bool packed = EndsWith(fileName, ".hdr.gz") || EndsWith(fileName, ".img.gz");
  // Packed names lose their seven-character suffix, e.g. "a.img.gz" gives base "a", header
  // "a.hdr.gz" and image "a.img.gz". Other names lose their extension, so "a.img" still finds
  // "a.hdr".
  const std::string base =
      packed ? fileName.substr(0, fileName.size() - 7) : GetNameWithoutExtension(fileName);
  const std::string headerName = base + (packed ? ".hdr.gz" : ".hdr");
  // gzopen is tried only when DescribeUnreadableFile returns an empty reason; otherwise header
  // stays null and the error path runs.
  gzFile header = DescribeUnreadableFile(headerName).empty() ? gzopen(headerName.c_str(), "rb") : nullptr;
  if (header == nullptr) {
    std::cerr << "error: couldn't open " << headerName << " for read " << UnreadableFileSuffix(headerName)
              << "\n";
    return -1;
  }
  unsigned char h[348];
  const long long gotHeader = ReadUpTo(header, h, sizeof(h));
  gzclose(header);
  // A short read, an empty file included, is rejected before any field is decoded, so every offset
  // used below lies inside h.
  if (gotHeader < static_cast<long long>(sizeof(h))) {
    std::cerr << "error: Analyze header " << headerName << " is shorter than 348 bytes (truncated: "
              << gotHeader << " bytes)\n";
    return -1;
  }
  // The header size field reads 348 in the byte order of the writer.
  const uint32_t big = static_cast<uint32_t>(DecodeUnsigned(h, 4, true));
  const uint32_t little = static_cast<uint32_t>(DecodeUnsigned(h, 4, false));
  if (big != 348 && little != 348) {
    // The error shows the host-order reading first and the swapped one second, both as signed
    // values.
    const uint32_t raw = HostIsLittleEndian() ? little : big;
    const uint32_t swapped = HostIsLittleEndian() ? big : little;
    std::cerr << "error: magic number didn't match ANALYZE image (" << static_cast<int32_t>(raw)
              << ", " << static_cast<int32_t>(swapped) << ")\n";
    return -1;
  }
  const bool bigEndian = big == 348;
  auto at16 = [&](int offset) {
    const unsigned char *p = h + offset;
    return static_cast<int16_t>(static_cast<uint16_t>(DecodeUnsigned(p, 2, bigEndian)));
  };
  auto atFloat = [&](int offset) {
    return DecodeFloat(h + offset, bigEndian);
  };
  int size[4];
  float spacing[4];
  for (int d = 0; d < 4; ++d) {
    // The four 16-bit sizes from offset 42 become at least 1. The four spacings from offset 80
    // that are zero, negative, NaN or infinite become 1.0, so a degenerate header still gives a
    // usable grid.
    size[d] = std::max<int>(1, at16(42 + 2 * d));
    const float sp = atFloat(80 + 4 * d);
    spacing[d] = (sp > 0.0f && std::isfinite(sp)) ? sp : 1.0f;
  }
  // GiplCodeFromNifti maps the stored type code, and 0 means no mapping exists.
  const int code = GiplCodeFromNifti(at16(70));
  if (code == 0) {
    std::cerr << "error: unknown image type from Analyze header \n";
    return -1;
  }
  volume->SetDataType(static_cast<short>(code));

  nuqImageInfo info;
  info.m_strFileName = fileName;
  info.m_strFileFormat = "hdr";
  info.m_usDataType = static_cast<unsigned short>(code);
  info.m_iByteOfDataType = GiplCodeByteWidth(code);
  for (int d = 0; d < 4; ++d) {
    info.m_fSpacing[d] = spacing[d];
    info.m_iSize[d] = size[d];
  }
  // No placement is read from the header, so orientation takes rule 1, the rule the GIPL reader
  // uses for headers without directions.
  info.UpdateOrientation(1);
  info.m_iDimension = size[3] > 1 ? 4 : 3;
  volume->AlignGridTo(&info, 0);

  if (!readData) {
    // The header travels in the volume's info; no voxels go with it.
    volume->ReleaseImage();
    volume->SetImageInfo(&info);
    return 1;
  }
  const int width = GiplCodeByteWidth(code);
  if (width == 0) {
    std::cerr << "error: open image:" << fileName << " failed because un-recognized data type !\n";
    return -1;
  }
  // The voxel count is checked for overflow over all four sizes before it is multiplied by the
  // byte width.
  const long long count = CheckedVoxelCount(size, 4);
  if (count < 0) {
    std::cerr << "error: Analyze header " << headerName << " has sizes that overflow the voxel count\n";
    return -1;
  }
  const std::string imageName = base + (packed ? ".img.gz" : ".img");
  gzFile image = DescribeUnreadableFile(imageName).empty() ? gzopen(imageName.c_str(), "rb") : nullptr;
  if (image == nullptr) {
    std::cerr << "error: couldn't open " << imageName << " for read " << UnreadableFileSuffix(imageName)
              << "\n";
    return -1;
  }
  const long long need = count * width;
  // A compressed file has no known unpacked size, so only uncompressed data is compared with its
  // length up front; packed data is checked by the read count below.
  const long long have = packed ? -1 : FileSize(imageName);
  if (have >= 0 && have < need) {
    gzclose(image);
    std::cerr << "error: image " << imageName << " is shorter than its header says (truncated: " << have
              << " bytes, " << need << " needed)\n";
    return -1;
  }
  // CheckAllocation refuses a size beyond the memory limit before the buffer is resized; a
  // bad_alloc that still occurs is caught and reported.
  if (!CheckAllocation(static_cast<std::uint64_t>(need), "image " + imageName)) {
    gzclose(image);
    return -1;
  }
  std::vector<unsigned char> raw;
  try {
    raw.resize(static_cast<size_t>(need));
  } catch (const std::bad_alloc &) {
    gzclose(image);
    std::cerr << "error: cannot allocate " << count << " voxels for image " << imageName << "\n";
    return -1;
  }
  const long long got = ReadUpTo(image, raw.data(), raw.size());
  gzclose(image);
  // Anything other than exactly need bytes fails, so a short or damaged stream never fills the
  // volume in part.
  if (got != need) {
    std::cerr << "error: image " << imageName << " is shorter than its header says (truncated: " << got
              << " bytes, " << need << " needed)\n";
    return -1;
  }
  // The data is swapped when the file's order differs from the host's: a big-endian file on a
  // little-endian host, or a little-endian file on a big-endian one.
  if (bigEndian == HostIsLittleEndian()) SwapBlock(raw.data(), count, width);
  if (!volume->NewImage(&info)) {
    std::cerr << "error: Open Image:" << imageName << " failed\n";
    return -1;
  }
  volume->SetImageInfo(&info);
  // The code has a byte width, so it converts.
  (void)ConvertStoredToVoxels(raw.data(), code, static_cast<size_t>(count), info.m_fSlope,
                        info.m_fIntercept, volume->GetImageData());
  // Rows are flipped after conversion, on voxels of T, so row lengths count voxels, not file
  // bytes.
  ReverseRowsY(volume);
  return 0;
}

// Explicit instantiations for the three voxel types; other types do not link.
template int ReadAnalyzeImage<short>(const std::string &, nuqImageDataT<short> *, bool);
template int ReadAnalyzeImage<float>(const std::string &, nuqImageDataT<float> *, bool);
template int ReadAnalyzeImage<char>(const std::string &, nuqImageDataT<char> *, bool);
