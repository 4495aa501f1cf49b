/*
 * Reads and writes GIPL images, and passes Analyze names on to the Analyze reader. OpenGiplHeader
 * opens the file, reads the fixed header and finds its byte order from the magic number.
 * FillInfoFromGiplHeader turns the header into an image info and picks one of three placement
 * rules from the stored matrix. ReadGiplImage checks the type, the voxel count and the file
 * length, then reads the voxels in blocks. WriteGiplImage builds a big-endian header and streams
 * the voxels the same way into an output that is committed only after a complete write.
 */
#include "image/nuqGiplIO.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "common/nuqConsole.h"
#include "common/nuqFileReason.h"
#include "image/nuqAnalyzeIO.h"
#include "image/nuqByteOrder.h"
#include "image/nuqImageIO.h"
#include "image/nuqMatrix.h"
#include "common/nuqSafeOutput.h"

namespace {

using namespace nuqbytes;

// Either value is accepted as the magic number; the writer always stores the first.
const std::uint32_t kGiplMagic = 719555000u;        // 2A E3 89 B8
const std::uint32_t kGiplMagicOther = 4026526128u;  // EF FF E9 B0
const int kGiplHeaderBytes = 256;
// Voxels converted per block: the staging buffer is allocated once per file.
const std::int64_t kVoxelsPerBlock = 1 << 16;

// ---- voxel blocks ---------------------------------------------------------

// Reads count voxels of GIPL type `code` stored in the given byte order into
// out, converted into T. False when the stream ends early.
template <class T>
bool ReadVoxelsOfCode(std::istream &in, T *out, std::int64_t count, int code, bool bigEndian) {
  const int width = GiplCodeByteWidth(code);
  const bool swap = bigEndian != HostIsBigEndian();
  // The buffer holds min(count, 65536) voxels, e.g. 100000 float voxels are read as blocks of
  // 65536 and 34464 through a 262144-byte buffer.
  const std::int64_t block = std::min(count, kVoxelsPerBlock);
  std::vector<unsigned char> bytes(static_cast<size_t>(block) * width);
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = std::min(block, count - done);
    const std::streamsize want = static_cast<std::streamsize>(n * width);
    in.read(reinterpret_cast<char *>(bytes.data()), want);
    // A gcount below the request means the file ended inside this block.
    if (in.gcount() != want) return false;
    if (swap) SwapBlock(bytes.data(), n, width);
    // Conversion uses slope 1 and intercept 0, so stored values enter the volume unscaled.
    if (!ConvertStoredToVoxels(bytes.data(), code, static_cast<size_t>(n), 1.0f, 0.0f, out + done))
      return false;
    done += n;
  }
  return true;
}

// Writes count voxels of T as big-endian values of GIPL type `code` after the
// slope and intercept rule of the volume's header.
template <class T>
bool WriteVoxelsOfCode(std::ostream &out, const T *in, std::int64_t count, int code, float slope,
                       float intercept) {
  const int width = GiplCodeByteWidth(code);
  // GIPL voxels are written big-endian, so a little-endian host swaps each block after conversion
  // and before writing.
  const bool swap = !HostIsBigEndian();
  const std::int64_t block = std::min(count, kVoxelsPerBlock);
  std::vector<unsigned char> bytes(static_cast<size_t>(block) * width);
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = std::min(block, count - done);
    if (!ConvertVoxelsToStored(in + done, static_cast<size_t>(n), slope, intercept, code, bytes.data()))
      return false;
    if (swap) SwapBlock(bytes.data(), n, width);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(n * width));
    // The stream state is checked after each block, so a failed write stops the loop before more
    // blocks are converted.
    if (!out) return false;
    done += n;
  }
  return true;
}

// ---- files ----------------------------------------------------------------

// Size in bytes of an open stream, or -1.
std::int64_t StreamSize(std::istream &in) {
  // Seeks to the end for the size and back to the start; clear() drops any fail state the seek
  // left, so the header read that follows can proceed.
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.clear();
  in.seekg(0, std::ios::beg);
  return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

// Voxel count of four sizes, or -1 when it does not fit the volume's int.
std::int64_t VoxelCount(const int *size) {
  // Checking after each factor keeps the product inside int64, since each header size is at most
  // 65535, e.g. 65535 x 65535 already exceeds INT_MAX after the second axis.
  std::int64_t count = 1;
  for (int d = 0; d < 4; ++d) {
    count *= size[d];
    if (count > INT_MAX) return -1;
  }
  return count;
}

// True when `data` holds at least count voxels of `width` bytes after `offset`.
bool HoldsVoxels(std::int64_t fileBytes, std::int64_t offset, std::int64_t count, int width) {
  // The remaining bytes are divided by the width instead of multiplying count by it, so nothing
  // overflows; a fileBytes of -1 or any size shorter than the offset fails the first test.
  return fileBytes >= offset && (fileBytes - offset) / width >= count;
}

std::string TypeLine(int code, bool headerReader) {
  // The header reader's GIPL_DOUBLE line ends with a space before the newline and the writer's
  // does not; other codes take GiplTypeName.
  if (code == GIPL_DOUBLE)
    return headerReader ? "success: image data type GIPL_DOUBLE (long double 64bits) \n"
                        : "success: image data type GIPL_DOUBLE (long double 64bits)\n";
  return "success: image data type " + GiplTypeName(code) + "\n";
}

bool IsAnalyzeName(const std::string &fileName) {
  // Exactly the extensions hdr and img, as GetExtension reports them, go to the Analyze reader;
  // every other name is read as GIPL.
  const std::string ext = GetExtension(fileName);
  return ext == "hdr" || ext == "img";
}

// A GIPL header opened and checked: its 256 bytes and their byte order.
struct GiplHeader {
  unsigned char bytes[kGiplHeaderBytes];
  // Big-endian is the writer's order; OpenGiplHeader sets the value that matched the magic number.
  bool bigEndian = true;
  // Stays -1 when the size is unknown, and HoldsVoxels then rejects any voxel count.
  std::int64_t fileBytes = -1;

  std::uint16_t U16(int offset) const {
    return static_cast<std::uint16_t>(DecodeUnsigned(bytes + offset, 2, bigEndian));
  }
  std::uint32_t U32(int offset) const {
    return static_cast<std::uint32_t>(DecodeUnsigned(bytes + offset, 4, bigEndian));
  }
  float F32(int offset) const { return DecodeFloat(bytes + offset, bigEndian); }
  double F64(int offset) const { return DecodeDouble(bytes + offset, bigEndian); }
};

// Opens fileName, reads its header and settles the byte order by the magic
// number. `open` stays at the end of the header.
bool OpenGiplHeader(const std::string &fileName, std::ifstream &open, GiplHeader &header) {
  // A nonempty reason or a failed stream ends the open, with the reason appended to the error
  // line.
  const std::string reason = OpenForReading(open, fileName);
  if (!reason.empty() || !open) {
    std::cerr << "error: open file " << fileName << " failed!" << reason << "\n";
    return false;
  }
  // The size is measured first; StreamSize rewinds, so the header bytes are read from offset 0.
  header.fileBytes = StreamSize(open);
  open.read(reinterpret_cast<char *>(header.bytes), kGiplHeaderBytes);
  if (open.gcount() != kGiplHeaderBytes) {
    std::cerr << "error: Open Image:" << fileName
              << " Failed because the file is shorter than its 256-byte header! (truncated: "
              << open.gcount() << " bytes)\n";
    return false;
  }
  // The four magic bytes taken little-endian: a match means a little-endian
  // writer, a match after swapping a big-endian one.
  const std::uint32_t asRead = static_cast<std::uint32_t>(DecodeUnsigned(header.bytes + 252, 4, false));
  if (asRead == kGiplMagic || asRead == kGiplMagicOther) {
    header.bigEndian = false;
    return true;
  }
  const std::uint32_t swapped = static_cast<std::uint32_t>(DecodeUnsigned(header.bytes + 252, 4, true));
  if (swapped == kGiplMagic || swapped == kGiplMagicOther) {
    header.bigEndian = true;
    return true;
  }
  // A magic number that matches in neither order is shown as read little-endian.
  std::cerr << "error: Open Image:" << fileName << " Failed due to wrong header -- magic " << asRead
            << "\n";
  return false;
}

// Sizes, spacings, origin, type and placement of a checked header into info.
template <class T>
void FillInfoFromGiplHeader(const GiplHeader &header, const std::string &fileName, nuqImageInfo *info) {
  int size[4];
  float spacing[4];
  float origin[4];
  for (int d = 0; d < 4; ++d) {
    // Sizes of 0 become 1 and spacings that are not positive become 1.0; origins are read as
    // 8-byte doubles from offset 204 and narrowed to float.
    size[d] = std::max<int>(1, header.U16(2 * d));
    const float s = header.F32(10 + 4 * d);
    spacing[d] = s > 0.0f ? s : 1.0f;
    origin[d] = static_cast<float>(header.F64(204 + 8 * d));
  }
  float m[12];
  // Twelve floats from offset 106 form the direction or matrix block, and which of them are zero
  // decides the rule.
  for (int i = 0; i < 12; ++i) m[i] = header.F32(106 + 4 * i);

  // x, y and z are always taken: a single slice keeps its thickness and its
  // world position. Time only when there is more than one frame.
  const int copied = size[3] > 1 ? 4 : 3;
  // For a 3-D image the time spacing and origin in info stay as they were; sizes are copied for
  // all four axes.
  for (int d = 0; d < 4; ++d) {
    info->m_iSize[d] = size[d];
    if (d < copied) {
      info->m_fSpacing[d] = spacing[d];
      info->m_fOrigin[d] = origin[d];
    }
  }
  info->m_strFileName = fileName;
  info->m_strFileFormat = "gipl";
  info->m_usDataType = header.U16(8);
  // The recorded byte width is that of T, not of the file's code, because voxels are converted on
  // read.
  info->m_iByteOfDataType = static_cast<int>(sizeof(T));
  info->m_iDimension = size[3] > 1 ? 4 : 3;

  // With the first six values all zero, no placement is stored and rule 1 applies. With only
  // m[8..10] zero, there are two direction columns and a derived third, and rule 2 applies.
  // Otherwise the twelve values are the top three rows of the image-to-world matrix, and rule 3
  // applies.
  const bool noDirections = m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0 && m[4] == 0 && m[5] == 0;
  const bool twoDirections = m[8] == 0 && m[9] == 0 && m[10] == 0;
  if (noDirections) {
    info->UpdateOrientation(1);
  } else if (twoDirections) {
    // Cross product of column x (m[0..2]) and column y (m[4..6]), e.g. x = (1,0,0) and y = (0,1,0)
    // give z = (0,0,1).
    const float z[3] = {m[1] * m[6] - m[2] * m[5], m[2] * m[4] - m[0] * m[6], m[0] * m[5] - m[1] * m[4]};
    for (int r = 0; r < 3; ++r) {
      info->m_fRotationMatrix[r][0] = m[r];
      info->m_fRotationMatrix[r][1] = m[4 + r];
      info->m_fRotationMatrix[r][2] = z[r];
    }
    info->UpdateOrientation(2);
  } else {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) info->m_fImageToWorld[r][c] = m[4 * r + c];
    // The header stores only three rows, so the bottom row is set to 0 0 0 1.
    info->m_fImageToWorld[3][0] = info->m_fImageToWorld[3][1] = info->m_fImageToWorld[3][2] = 0.0f;
    info->m_fImageToWorld[3][3] = 1.0f;
    info->UpdateOrientation(3);
  }
}

// Rule 2 describes a placement exactly when it is right-handed and the third
// rotation column is the cross product of the first two.
bool WritesAsDirections(const nuqImageInfo &info) {
  // A determinant of the 3x3 part (row stride 4 in the 4x4 matrix) that is not positive means a
  // mirrored or singular placement, which a cross-product third column cannot give back.
  if (Determinant3x3(&info.m_fImageToWorld[0][0], 4) <= 0.0f) return false;
  const float(*R)[3] = info.m_fRotationMatrix;
  const float z[3] = {R[1][0] * R[2][1] - R[2][0] * R[1][1], R[2][0] * R[0][1] - R[0][0] * R[2][1],
                      R[0][0] * R[1][1] - R[1][0] * R[0][1]};
  // The tolerance grows with the stored value, 1e-5 x (1 + |R|), so float rounding alone does not
  // send the placement to the matrix form.
  for (int r = 0; r < 3; ++r)
    if (std::fabs(z[r] - R[r][2]) > 1e-5f * (1.0f + std::fabs(R[r][2]))) return false;
  return true;
}

}  // namespace

std::string GiplTypeName(int code) {
  switch (code) {
    case GIPL_CHAR: return "GIPL_CHAR";
    case GIPL_U_CHAR: return "GIPL_U_CHAR";
    case GIPL_SHORT: return "GIPL_SHORT";
    case GIPL_U_SHORT: return "GIPL_U_SHORT";
    case GIPL_U_INT: return "GIPL_U_INT";
    case GIPL_INT: return "GIPL_INT";
    case GIPL_FLOAT: return "GIPL_FLOAT";
    case GIPL_DOUBLE: return "GIPL_DOUBLE";
    // An unknown code gives an empty name, so TypeLine then prints no type.
    default: return "";
  }
}

template <class T>
bool ReadGiplHeader(nuqImageInfo *info, const std::string &fileName, bool report) {
  if (info == nullptr) return false;
  // Analyze names skip the GIPL header; with readData false the Analyze reader returns 1 after
  // filling only the header.
  if (IsAnalyzeName(fileName)) {
    // The Analyze reader fills a scratch volume; its header is the answer.
    nuqImageDataT<T> scratch;
    if (ReadAnalyzeImage(fileName, &scratch, false) != 1) return false;
    scratch.GetImageInfo(info);
    // The Analyze reader stores the file's byte width, so it is replaced with T's size to match
    // the GIPL path.
    info->m_iByteOfDataType = static_cast<int>(sizeof(T));
    return true;
  }

  std::ifstream in;
  GiplHeader header;
  if (!OpenGiplHeader(fileName, in, header)) return false;
  FillInfoFromGiplHeader<T>(header, fileName, info);
  // The type code is checked and the header printed only when report is set; without it an unknown
  // type still returns true.
  if (report) {
    const int code = info->m_usDataType;
    if (GiplCodeByteWidth(code) == 0) {
      std::cerr << "error: unrecognized data type !\n";
      return false;
    }
    if (IsSuccessShown())
      std::cout << TypeLine(code, true) << info->GetInfoText() << "success: check header over !\n";
  }
  return true;
}

template <class T>
bool ReadGiplImage(nuqImageDataT<T> *volume, const std::string &fileName) {
  if (volume == nullptr) return false;
  // An Analyze name succeeds only on a full read, result 0.
  if (IsAnalyzeName(fileName)) return ReadAnalyzeImage(fileName, volume, true) == 0;

  std::ifstream in;
  GiplHeader header;
  if (!OpenGiplHeader(fileName, in, header)) return false;
  nuqImageInfo info;
  FillInfoFromGiplHeader<T>(header, fileName, &info);

  // Everything the header claims is checked before the buffer is allocated.
  const int code = info.m_usDataType;
  const int width = GiplCodeByteWidth(code);
  // Every failure below releases the volume's voxels first, so a failed read never leaves an
  // earlier image in the volume.
  if (width == 0) {
    volume->ReleaseImage();
    std::cerr << "error: Open Image:" << fileName << " failed because unrecoginised data type !\n";
    return false;
  }
  const std::int64_t count = VoxelCount(info.m_iSize);
  if (count < 0) {
    volume->ReleaseImage();
    std::cerr << "error: Open Image:" << fileName
              << " failed because the sizes in its header overflow the voxel count!\n";
    return false;
  }
  // The file must hold count x width bytes after the header, and trailing bytes beyond that are
  // allowed.
  if (!HoldsVoxels(header.fileBytes, kGiplHeaderBytes, count, width)) {
    volume->ReleaseImage();
    std::cerr << "error: Open Image:" << fileName
              << " Failed because the image raw data size inconsistent with Header! (truncated: "
              << std::max<std::int64_t>(0, header.fileBytes - kGiplHeaderBytes) << " of " << count * width
              << " voxel bytes)\n";
    return false;
  }
  // NewImage takes the header's sizes and spacings, and the full info, with origin and placement,
  // is set on the volume right after.
  if (!volume->NewImage(info.m_iDimension, info.m_iSize, info.m_fSpacing, &info)) {
    volume->ReleaseImage();
    std::cerr << "error: Open Image:" << fileName << " failed because its voxels cannot be allocated!\n";
    return false;
  }
  volume->SetImageInfo(&info);
  // Flags and tag are kept on the volume, so WriteGiplImage can store them again at offsets 186
  // and 244.
  volume->SetGiplFlags(static_cast<short>(header.U16(186)));
  volume->SetGiplTag(static_cast<int>(header.U32(244)));

  // The stream may be in any state after the header checks, so it is cleared and moved to byte 256
  // before the voxel read.
  in.clear();
  in.seekg(kGiplHeaderBytes, std::ios::beg);
  if (!in || !ReadVoxelsOfCode(in, volume->GetImageData(), count, code, header.bigEndian)) {
    std::cerr << "error: read gipl file error when reading graylevel data (" << fileName << " truncated)\n";
    volume->ReleaseImage();
    return false;
  }
  if (IsSuccessShown()) std::cout << "success: open image " << fileName << " !\n";
  return true;
}

template <class T>
bool WriteGiplImage(const nuqImageDataT<T> *volume, int code, const std::string &fileName) {
  if (volume == nullptr) return false;
  // The code must lie in the GIPL range and must also have a byte width; a code inside the range
  // without a width is refused by the next check.
  if (code < GIPL_BINARY || code > GIPL_DOUBLE) {
    std::cerr << "set idatatype before save image\n";
    return false;
  }
  if (GiplCodeByteWidth(code) == 0) {
    std::cerr << "Error: unrecognized image data type\n";
    return false;
  }
  if (IsSuccessShown()) std::cout << TypeLine(code, false);

  const nuqImageInfo &info = *volume->GetInfo();
  const std::int64_t count = volume->GetNumberOfPixels();
  // An empty volume is refused before any output is opened.
  if (count <= 0 || volume->IsEmpty()) {
    std::cerr << "error: image to save as " << fileName << " has no voxels\n";
    return false;
  }
  for (int d = 0; d < 4; ++d) {
    // Header sizes are 16-bit fields, so 65535 is the largest size one axis can store.
    if (info.m_iSize[d] > 65535) {
      std::cerr << "error: image to save as " << fileName
                << " has more than 65535 voxels along one axis, which a gipl header cannot hold\n";
      return false;
    }
  }

  // Written beside the target and renamed into place only when complete.
  nuqSafeOutput output(fileName);
  std::ofstream out;
  output.OpenStream(out);
  if (!out) {
    std::cerr << "error: Open File " << fileName << " as gipl file name Failed!\n";
    return false;
  }

  unsigned char h[kGiplHeaderBytes];
  // Every header field not set below stays zero.
  std::memset(h, 0, sizeof(h));
  for (int d = 0; d < 4; ++d) {
    EncodeBigEndian(h + 2 * d, static_cast<std::uint16_t>(info.m_iSize[d]), 2);
    EncodeFloat(h + 10 + 4 * d, info.m_fSpacing[d]);
  }
  EncodeBigEndian(h + 8, static_cast<std::uint16_t>(code), 2);
  float m[12] = {0};
  // When rule 2 fits, only the first two rotation columns are written and m[8..10] stay zero,
  // which the reader takes as two directions. Otherwise the top three rows of the image-to-world
  // matrix go in, and the reader reads them back by rule 3.
  if (WritesAsDirections(info)) {
    for (int r = 0; r < 3; ++r) {
      m[r] = info.m_fRotationMatrix[r][0];
      m[4 + r] = info.m_fRotationMatrix[r][1];
    }
  } else {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) m[4 * r + c] = info.m_fImageToWorld[r][c];
  }
  for (int i = 0; i < 12; ++i) EncodeFloat(h + 106 + 4 * i, m[i]);
  EncodeBigEndian(h + 186, static_cast<std::uint16_t>(volume->GetGiplFlags()), 2);
  // Minimum and maximum grey values are stored as doubles at offsets 188 and 196; the reader here
  // does not take them back.
  EncodeDouble(h + 188, static_cast<double>(volume->GetMinGreyscale()));
  EncodeDouble(h + 196, static_cast<double>(volume->GetMaxGreyscale()));
  for (int d = 0; d < 4; ++d) EncodeDouble(h + 204 + 8 * d, static_cast<double>(info.m_fOrigin[d]));
  EncodeBigEndian(h + 244, static_cast<std::uint32_t>(volume->GetGiplTag()), 4);
  // The writer always stores the first magic value, big-endian like the other fields.
  EncodeBigEndian(h + 252, kGiplMagic, 4);

  if (IsDebugShown()) {
    std::cout << "debug: save image volume" << count << "\n";
    std::cout << "debug: starting check swap " << count << "\n";
    std::cout << "debug: starting writing to file\n";
  }
  out.write(reinterpret_cast<const char *>(h), kGiplHeaderBytes);
  // Voxels are written only when the header write left the stream good; the info's slope and
  // intercept turn T values back into stored values.
  const bool written = out && WriteVoxelsOfCode(out, volume->GetImageData(), count, code,
                                                info.m_fSlope, info.m_fIntercept);
  // Closing before the check flushes buffered data, so a late write failure still shows in the
  // stream state.
  out.close();
  if (!written || !out) {
    std::cerr << "error: write gipl file " << fileName << " failed\n";
    return false;
  }
  // When Commit fails, the call returns false and no success line is printed.
  if (!output.Commit()) return false;
  if (IsSuccessShown()) std::cout << "success: Save image " << fileName << "\n";
  return true;
}

// Instantiates the header reader, the image reader and the writer for each voxel type; other types
// do not link.
#define NUQ_GIPL_INSTANTIATE(T)                                                           \
  template bool ReadGiplHeader<T>(nuqImageInfo *, const std::string &, bool);             \
  template bool ReadGiplImage<T>(nuqImageDataT<T> *, const std::string &);                \
  template bool WriteGiplImage<T>(const nuqImageDataT<T> *, int, const std::string &);

NUQ_GIPL_INSTANTIATE(short)
NUQ_GIPL_INSTANTIATE(float)
NUQ_GIPL_INSTANTIATE(char)
