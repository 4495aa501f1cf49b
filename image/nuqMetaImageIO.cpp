// MetaImage vector images (".mha": header and voxels in one file; ".mhd":
// header, voxels in the file named by ElementDataFile).
//
// The header is "Key = Value" text, one key a line, ElementDataFile last.
// What ITK writes for a displacement field, in this order:
//   ObjectType = Image
//   NDims = 3
//   BinaryData = True
//   BinaryDataByteOrderMSB = False
//   CompressedData = False            (True adds CompressedDataSize = bytes)
//   TransformMatrix = d00 d10 d20 d01 d11 d21 d02 d12 d22
//   Offset = x y z
//   CenterOfRotation = 0 0 0
//   AnatomicalOrientation = RAI
//   ElementSpacing = sx sy sz
//   DimSize = nx ny nz
//   ElementNumberOfChannels = 3
//   ElementType = MET_FLOAT
//   ElementDataFile = LOCAL           (or the data file's name)
// TransformMatrix lists the direction matrix D column by column: its first
// NDims values are the direction of the grid's x axis (checked against the
// NIfTI file transformix writes for the same field). Placement is in ITK's
// LPS world: world = Offset + D diag(spacing) index.
// CenterOfRotation (always zeros from ITK) and AnatomicalOrientation (the
// three-letter code of the closest axes, derived from D, "RAI" for the
// identity in ITK's from-letters) say nothing D and Offset do not: ignored.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/nuqConsole.h"
#include "common/nuqFileReason.h"
#include "common/nuqMemoryLimit.h"
#include "common/nuqUninitializedArray.h"
#include "image/nuqByteOrder.h"
#include "image/nuqImageIO.h"
#include "image/nuqRawImageFile.h"
#include "image/nuqVectorImageIO.h"

namespace {

// A header is short text; anything longer is not one.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Vectors converted per block (a raw file is read block by block).
constexpr long long kVectorsPerBlock = 1 << 14;

// One refusal: the reason after "error: cannot read MetaImage NAME: ".
class nuqMetaError {
 public:
  explicit nuqMetaError(const std::string &fileName) : m_strFile(fileName) {}
  bool operator()(const std::string &reason) const {
    std::cerr << "error: cannot read MetaImage " << m_strFile << ": " << reason << "\n";
    return false;
  }

 private:
  std::string m_strFile;
};

struct nuqMetaHeader {
  std::map<std::string, std::string> values;  // every key before ElementDataFile
  std::string dataFile;                       // ElementDataFile's value
  long long end = 0;                          // bytes of header text (LOCAL data start here)
};

std::string Trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// Text characters of a header line: printable ASCII, tab, and bytes of
// UTF-8 names. A control byte means binary data where the header should be.
bool IsHeaderText(const std::string &line) {
  for (unsigned char c : line)
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) return false;
  return true;
}

// Reads the header lines up to and including ElementDataFile's.
bool ReadHeader(const std::string &fileName, nuqMetaHeader &header, const nuqMetaError &fail) {
  // Checked first: a directory opens as a stream, a pipe would block.
  const std::string reason = DescribeUnreadableFile(fileName);
  if (!reason.empty()) return fail(reason);
  std::ifstream in(fileName.c_str(), std::ios::binary);
  if (!in) return fail("the file cannot be opened");
  std::string text(kMaxHeaderBytes, '\0');
  in.read(&text[0], static_cast<std::streamsize>(kMaxHeaderBytes));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.empty()) return fail("the file is empty");
  size_t pos = 0;
  for (int lineNumber = 1; pos < text.size(); ++lineNumber) {
    const size_t newline = text.find('\n', pos);
    // A last line without its line end is whole only at the end of the file.
    if (newline == std::string::npos && text.size() == kMaxHeaderBytes)
      return fail("no ElementDataFile in the first " + std::to_string(kMaxHeaderBytes) +
                  " bytes: not a MetaImage header, or one too long");
    const size_t next = newline == std::string::npos ? text.size() : newline + 1;
    const std::string line = text.substr(pos, next - pos - (newline == std::string::npos ? 0 : 1));
    pos = next;
    if (!IsHeaderText(line))
      return fail("line " + std::to_string(lineNumber) + " of the header holds binary bytes (" +
                  "not a MetaImage header, or one without ElementDataFile)");
    if (Trim(line).empty()) continue;
    // ':' between key and value is taken as well as '='.
    const size_t sep = line.find_first_of("=:");
    const std::string key = sep == std::string::npos ? std::string() : Trim(line.substr(0, sep));
    if (key.empty())
      return fail("line " + std::to_string(lineNumber) + " of the header is not \"Key = Value\"");
    const std::string value = Trim(line.substr(sep + 1));
    if (key == "ElementDataFile") {
      header.dataFile = value;
      header.end = static_cast<long long>(pos);
      return true;
    }
    header.values[key] = value;
  }
  return fail("the header ends without ElementDataFile");
}

// The value of the first key present, or null.
const std::string *Find(const nuqMetaHeader &header, std::initializer_list<const char *> keys) {
  for (const char *key : keys) {
    const auto it = header.values.find(key);
    if (it != header.values.end()) return &it->second;
  }
  return nullptr;
}

bool ParseInteger(const std::string &token, long long &value) {
  if (token.empty()) return false;
  errno = 0;
  char *end = nullptr;
  value = std::strtoll(token.c_str(), &end, 10);
  return errno == 0 && end == token.c_str() + token.size();
}

bool ParseDouble(const std::string &token, double &value) {
  if (token.empty()) return false;
  char *end = nullptr;
  value = std::strtod(token.c_str(), &end);
  return end == token.c_str() + token.size() && std::isfinite(value);
}

std::vector<std::string> Tokens(const std::string &value) {
  std::istringstream in(value);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  return tokens;
}

// Exactly n finite numbers, or false.
bool ParseDoubles(const std::string &value, size_t n, double *out) {
  const std::vector<std::string> tokens = Tokens(value);
  if (tokens.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!ParseDouble(tokens[i], out[i])) return false;
  return true;
}

// True/False (any case of those words, or 1/0); flag is left as it is when
// no key is present.
bool ParseFlag(const nuqMetaHeader &header, std::initializer_list<const char *> keys, bool &flag,
               const nuqMetaError &fail) {
  for (const char *key : keys) {
    const auto it = header.values.find(key);
    if (it == header.values.end()) continue;
    const std::string &v = it->second;
    if (v == "True" || v == "true" || v == "TRUE" || v == "1") {
      flag = true;
      return true;
    }
    if (v == "False" || v == "false" || v == "FALSE" || v == "0") {
      flag = false;
      return true;
    }
    return fail(std::string(key) + " \"" + v + "\" is neither True nor False");
  }
  return true;
}

// The GIPL code whose stored values an ElementType names, 0 for none.
int StoredCode(const std::string &type) {
  static const std::pair<const char *, int> kTypes[] = {
      {"MET_CHAR", GIPL_CHAR},   {"MET_UCHAR", GIPL_U_CHAR}, {"MET_SHORT", GIPL_SHORT},
      {"MET_USHORT", GIPL_U_SHORT}, {"MET_INT", GIPL_INT},   {"MET_UINT", GIPL_U_INT},
      // MetaImage's LONG types are 4 bytes wide, whatever the host's long.
      {"MET_LONG", GIPL_INT},    {"MET_ULONG", GIPL_U_INT},  {"MET_FLOAT", GIPL_FLOAT},
      {"MET_DOUBLE", GIPL_DOUBLE}};
  for (const auto &t : kTypes)
    if (type == t.first) return t.second;
  return 0;
}

// Everything the header says about the voxels, checked.
struct nuqMetaLayout {
  int dims = 0;
  int size[3] = {1, 1, 1};
  double spacing[3] = {1, 1, 1};
  double offset[3] = {0, 0, 0};
  double direction[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  int channels = 1;
  int code = 0;
  int width = 0;
  bool msb = false;
  bool compressed = false;
  long long compressedSize = -1;  // -1: not given
  long long headerSize = 0;       // -1: the data end the file
  long long voxels = 0;
  long long bytes = 0;            // stored bytes of the whole image
};

std::string AxisText(int n) { return std::to_string(n) + "-D"; }

bool InterpretHeader(const nuqMetaHeader &header, nuqMetaLayout &layout, const nuqMetaError &fail) {
  if (const std::string *type = Find(header, {"ObjectType"}))
    if (*type != "Image") return fail("ObjectType " + *type + " is not an Image");
  const std::string *ndims = Find(header, {"NDims"});
  long long n = 0;
  if (ndims == nullptr) return fail("NDims is missing");
  if (!ParseInteger(*ndims, n) || n < 2 || n > 3)
    return fail("NDims " + *ndims + " (2-D and 3-D images are read)");
  layout.dims = static_cast<int>(n);
  const size_t d = static_cast<size_t>(n);

  const std::string *dimSize = Find(header, {"DimSize"});
  if (dimSize == nullptr) return fail("DimSize is missing");
  const std::vector<std::string> sizes = Tokens(*dimSize);
  bool sizesOk = sizes.size() == d;
  for (size_t i = 0; sizesOk && i < d; ++i) {
    long long s = 0;
    sizesOk = ParseInteger(sizes[i], s) && s >= 1 && s <= std::numeric_limits<int>::max();
    if (sizesOk) layout.size[i] = static_cast<int>(s);
  }
  if (!sizesOk) return fail("DimSize \"" + *dimSize + "\" is not " + std::to_string(d) + " positive sizes");
  layout.voxels = nuqfile::CheckedVoxelCount(layout.size, layout.dims);
  if (layout.voxels < 0) return fail("DimSize \"" + *dimSize + "\" overflows the voxel count");

  const std::string *type = Find(header, {"ElementType"});
  if (type == nullptr) return fail("ElementType is missing");
  layout.code = StoredCode(*type);
  if (layout.code == 0)
    return fail("ElementType " + *type +
                " is not read (MET_CHAR, MET_UCHAR, MET_SHORT, MET_USHORT, MET_INT, MET_UINT, MET_LONG, "
                "MET_ULONG, MET_FLOAT and MET_DOUBLE are)");
  layout.width = GiplCodeByteWidth(layout.code);

  if (const std::string *channels = Find(header, {"ElementNumberOfChannels"})) {
    long long c = 0;
    if (!ParseInteger(*channels, c) || c < 1 || c > 1000000)
      return fail("ElementNumberOfChannels \"" + *channels + "\" is not a channel count");
    layout.channels = static_cast<int>(c);
  }
  if (layout.channels != layout.dims)
    return fail(std::to_string(layout.channels) + " channel" + (layout.channels == 1 ? "" : "s") +
                " per voxel; a displacement field on a " + AxisText(layout.dims) + " grid needs " +
                std::to_string(layout.dims) + " (ElementNumberOfChannels)");

  if (const std::string *spacing = Find(header, {"ElementSpacing", "ElementSize"})) {
    bool ok = ParseDoubles(*spacing, d, layout.spacing);
    for (size_t i = 0; ok && i < d; ++i) ok = layout.spacing[i] > 0.0 && layout.spacing[i] <= 1e30;
    if (!ok) return fail("spacing \"" + *spacing + "\" is not " + std::to_string(d) + " finite positive values");
  }
  if (const std::string *offset = Find(header, {"Offset", "Origin", "Position"})) {
    bool ok = ParseDoubles(*offset, d, layout.offset);
    for (size_t i = 0; ok && i < d; ++i) ok = std::fabs(layout.offset[i]) <= 1e30;
    if (!ok) return fail("Offset \"" + *offset + "\" is not " + std::to_string(d) + " finite values");
  }
  if (const std::string *matrix = Find(header, {"TransformMatrix", "Rotation", "Orientation"})) {
    double m[9];
    bool ok = ParseDoubles(*matrix, d * d, m);
    for (size_t i = 0; ok && i < d * d; ++i) ok = std::fabs(m[i]) <= 1e6;
    if (!ok)
      return fail("TransformMatrix \"" + *matrix + "\" is not " + std::to_string(d * d) + " finite values");
    // Column by column: value c*d + r is row r of column c.
    for (size_t c = 0; c < d; ++c)
      for (size_t r = 0; r < d; ++r) layout.direction[r][c] = m[c * d + r];
    const double (*a)[3] = layout.direction;
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (!(std::fabs(det) > 1e-9)) return fail("TransformMatrix \"" + *matrix + "\" is singular");
  }

  bool binary = true;
  if (!ParseFlag(header, {"BinaryData"}, binary, fail)) return false;
  if (!binary) return fail("text voxels (BinaryData = False) are not read");
  if (!ParseFlag(header, {"BinaryDataByteOrderMSB", "ElementByteOrderMSB"}, layout.msb, fail)) return false;
  if (!ParseFlag(header, {"CompressedData"}, layout.compressed, fail)) return false;
  if (layout.compressed) {
    if (const std::string *size = Find(header, {"CompressedDataSize"})) {
      if (!ParseInteger(*size, layout.compressedSize) || layout.compressedSize < 1)
        return fail("CompressedDataSize \"" + *size + "\" is not a positive byte count");
    }
  }
  if (const std::string *skip = Find(header, {"HeaderSize"})) {
    if (!ParseInteger(*skip, layout.headerSize) || layout.headerSize < -1)
      return fail("HeaderSize \"" + *skip + "\" is neither a byte count nor -1");
  }
  layout.bytes = layout.voxels * layout.channels * layout.width;
  return true;
}

// The data file's name: LOCAL gives the header itself; a relative name is
// taken from the header's folder.
bool ResolveDataFile(const std::string &fileName, const nuqMetaHeader &header, std::string &dataName,
                     const nuqMetaError &fail) {
  const std::string &value = header.dataFile;
  if (value.empty()) return fail("ElementDataFile is empty");
  if (value == "LOCAL") {
    dataName = fileName;
    return true;
  }
  const std::vector<std::string> tokens = Tokens(value);
  if (tokens[0] == "LIST")
    return fail("ElementDataFile LIST (one file per slice) is not read; write the field as one file");
  if (value.find('%') != std::string::npos)
    return fail("ElementDataFile \"" + value + "\" is a file-name pattern, which is not read; write the field as one file");
  const std::string folder = GetDirectoryPart(fileName);
  dataName = value[0] == '/' || folder.empty() ? value : folder + "/" + value;
  return true;
}

// Where the stored bytes start in the data file and how many there are.
bool LocateData(const nuqMetaLayout &layout, const std::string &dataName, long long start,
                long long fileBytes, long long &offset, long long &available, const nuqMetaError &fail) {
  const long long wanted = layout.compressed ? layout.compressedSize : layout.bytes;
  if (layout.headerSize == -1) {
    if (wanted < 0)
      return fail("HeaderSize -1 needs CompressedDataSize for compressed data in " + dataName);
    offset = std::max(start, fileBytes - wanted);
  } else {
    // Bounded first: a hostile HeaderSize must not overflow the sum.
    offset = start + std::min(layout.headerSize, fileBytes);
  }
  available = std::max(0LL, fileBytes - offset);
  if (wanted >= 0 && available < wanted)
    return fail(std::string(layout.compressed ? "compressed data" : "data") + " truncated in " + dataName + ": " +
                std::to_string(available) + " bytes found, " + std::to_string(wanted) + " needed");
  return true;
}

// Decompresses exactly `wanted` bytes into out. The buffer grows with what
// the stream gives, so a small hostile stream cannot make the header's
// sizes allocate before their bytes exist.
bool Inflate(const unsigned char *in, size_t inBytes, size_t wanted, std::vector<unsigned char> &out,
             const std::string &dataName, const nuqMetaError &fail) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // 15 + 32: zlib or gzip wrapper, told by the first bytes.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return fail("zlib cannot start decompressing " + dataName);
  out.clear();
  out.resize(std::min<size_t>(wanted, size_t(1) << 20));
  size_t produced = 0;
  size_t consumed = 0;
  unsigned char extra[1];
  int status = Z_OK;
  while (status == Z_OK) {
    if (produced == out.size() && out.size() < wanted) out.resize(std::min(wanted, out.size() * 2));
    // One spare byte past the image tells a stream that is longer.
    const bool full = produced == wanted;
    zs.next_out = full ? extra : out.data() + produced;
    zs.avail_out = full ? 1u : static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
    zs.next_in = const_cast<unsigned char *>(in + consumed);
    zs.avail_in = static_cast<uInt>(std::min<size_t>(inBytes - consumed, 1u << 30));
    const uInt outBefore = zs.avail_out, inBefore = zs.avail_in;
    status = inflate(&zs, Z_NO_FLUSH);
    const size_t made = outBefore - zs.avail_out;
    consumed += inBefore - zs.avail_in;
    if (full && made > 0) {
      inflateEnd(&zs);
      return fail("compressed data in " + dataName + " hold more than the image's " + std::to_string(wanted) +
                  " bytes");
    }
    produced += made;
    // Input used up (or no progress): whatever was made is all there is.
    if (status == Z_BUF_ERROR || (status == Z_OK && made == 0 && inBefore == zs.avail_in)) break;
  }
  const std::string message = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_MEM_ERROR || status == Z_STREAM_ERROR)
    return fail("compressed data in " + dataName + " are corrupt (zlib: " +
                (message.empty() ? std::to_string(status) : message) + ")");
  if (status != Z_STREAM_END || produced != wanted)
    return fail("compressed data in " + dataName + " end early: " + std::to_string(produced) + " of " +
                std::to_string(wanted) + " image bytes" + (status == Z_STREAM_END ? "" : ", stream cut short"));
  out.resize(produced);
  return true;
}

// Stored vectors [first, first + count) into the component volumes: byte
// order, type conversion, then one value per component.
class nuqVectorScatter {
 public:
  nuqVectorScatter(const nuqMetaLayout &layout, float *const *targets)
      : m_Layout(layout), m_pTargets(targets) {
    const size_t block = static_cast<size_t>(std::min<long long>(layout.voxels, kVectorsPerBlock));
    m_aValues.resize(block * static_cast<size_t>(layout.channels));
  }
  // `stored` holds count vectors (count <= kVectorsPerBlock); swapped in place.
  void Convert(unsigned char *stored, long long first, long long count) {
    const long long values = count * m_Layout.channels;
    if (m_Layout.msb != nuqbytes::HostIsBigEndian()) nuqbytes::SwapBlock(stored, values, m_Layout.width);
    (void)ConvertStoredToVoxels(stored, m_Layout.code, static_cast<size_t>(values), 1.0f, 0.0f,
                                m_aValues.data());  // the code was checked
    const int k = m_Layout.channels;
    for (int c = 0; c < k; ++c) {
      float *target = m_pTargets[c] + first;
      const float *source = m_aValues.data() + c;
      for (long long i = 0; i < count; ++i) target[i] = source[i * k];
    }
  }

 private:
  const nuqMetaLayout &m_Layout;
  float *const *m_pTargets;
  std::vector<float> m_aValues;
};

// The placement in our RAS world: diag(-1, -1, 1) [D S | Offset].
void FillInfo(const nuqMetaLayout &layout, const std::string &fileName, nuqImageInfo &info) {
  info.m_strFileName = fileName;
  std::string ext = GetExtension(fileName);
  ToLowerCase(ext);
  info.m_strFileFormat = ext == "mhd" ? "mhd" : "mha";
  info.m_iDimension = layout.dims;
  for (int d = 0; d < 3; ++d) {
    info.m_iSize[d] = layout.size[d];
    info.m_fSpacing[d] = static_cast<float>(layout.spacing[d]);
  }
  info.m_iSize[3] = 1;
  info.m_usDataType = GIPL_FLOAT;
  info.m_iByteOfDataType = 4;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.m_fImageToWorld[r][c] = r == c ? 1.0f : 0.0f;
  for (int r = 0; r < 3; ++r) {
    const double flip = r < 2 ? -1.0 : 1.0;
    for (int c = 0; c < 3; ++c)
      info.m_fImageToWorld[r][c] = static_cast<float>(flip * layout.direction[r][c] * layout.spacing[c]);
    info.m_fImageToWorld[r][3] = static_cast<float>(flip * layout.offset[r]);
  }
  info.UpdateOrientation(3);
}

bool ReadVectors(const std::string &fileName, nuqImageDataT<float> volumes[kMaxVectorComponents],
                 int &components) {
  const nuqMetaError fail(fileName);
  nuqMetaHeader header;
  if (!ReadHeader(fileName, header, fail)) return false;
  nuqMetaLayout layout;
  if (!InterpretHeader(header, layout, fail)) return false;
  std::string dataName;
  if (!ResolveDataFile(fileName, header, dataName, fail)) return false;
  const bool local = header.dataFile == "LOCAL";

  std::ifstream data;
  const std::string reason = OpenForReading(data, dataName);
  if (!reason.empty() || !data)
    return fail("data file " + dataName + " cannot be opened" + (reason.empty() ? "" : reason));
  const long long fileBytes = nuqfile::FileSize(dataName);
  long long offset = 0, available = 0;
  if (!LocateData(layout, dataName, local ? header.end : 0, fileBytes, offset, available, fail)) return false;
  data.seekg(offset);

  std::vector<unsigned char> inflated;
  if (layout.compressed) {
    const long long packed = layout.compressedSize >= 0 ? layout.compressedSize : available;
    if (!CheckAllocation(static_cast<std::uint64_t>(packed), "MetaImage " + fileName)) return false;
    std::vector<unsigned char> stream(static_cast<size_t>(packed));
    data.read(reinterpret_cast<char *>(stream.data()), static_cast<std::streamsize>(packed));
    if (data.gcount() != packed)
      return fail("reading the compressed data of " + dataName + " failed after " +
                  std::to_string(data.gcount()) + " bytes");
    const std::uint64_t volumeBytes = static_cast<std::uint64_t>(layout.voxels) * sizeof(float) * layout.channels;
    if (!CheckAllocation(static_cast<std::uint64_t>(layout.bytes) + volumeBytes, "MetaImage " + fileName))
      return false;
    if (!Inflate(stream.data(), stream.size(), static_cast<size_t>(layout.bytes), inflated, dataName, fail))
      return false;
  }

  // The voxels exist (raw: the file holds them; compressed: decompressed):
  // now the volumes may be allocated.
  const int k = layout.channels;
  const std::uint64_t volumeBytes = static_cast<std::uint64_t>(layout.voxels) * sizeof(float) * k;
  if (!CheckAllocation(volumeBytes, "MetaImage " + fileName)) return false;
  std::unique_ptr<float[]> buffers[kMaxVectorComponents];
  float *targets[kMaxVectorComponents] = {nullptr, nullptr, nullptr};
  for (int c = 0; c < k; ++c) {
    buffers[c] = NewUninitializedArray<float>(static_cast<size_t>(layout.voxels));
    if (!buffers[c]) return fail("cannot allocate " + std::to_string(layout.voxels) + " voxels per component");
    targets[c] = buffers[c].get();
  }
  nuqVectorScatter scatter(layout, targets);
  const long long vectorBytes = static_cast<long long>(k) * layout.width;
  if (layout.compressed) {
    for (long long first = 0; first < layout.voxels; first += kVectorsPerBlock) {
      const long long n = std::min(kVectorsPerBlock, layout.voxels - first);
      scatter.Convert(inflated.data() + first * vectorBytes, first, n);
    }
  } else {
    std::vector<unsigned char> block(static_cast<size_t>(std::min(kVectorsPerBlock, layout.voxels) * vectorBytes));
    for (long long first = 0; first < layout.voxels; first += kVectorsPerBlock) {
      const long long n = std::min(kVectorsPerBlock, layout.voxels - first);
      data.read(reinterpret_cast<char *>(block.data()), static_cast<std::streamsize>(n * vectorBytes));
      if (data.gcount() != n * vectorBytes)
        return fail("reading the data of " + dataName + " failed after " +
                    std::to_string(first * vectorBytes + data.gcount()) + " of " + std::to_string(layout.bytes) +
                    " bytes");
      scatter.Convert(block.data(), first, n);
    }
  }

  nuqImageInfo info;
  FillInfo(layout, fileName, info);
  for (int c = 0; c < k; ++c) {
    (void)volumes[c].SetImageData(std::move(buffers[c]), &info);  // refuses a null info only
    volumes[c].SetImageInfo(&info);
  }
  components = k;
  return true;
}

}  // namespace

bool ReadMetaImageVectors(const std::string &fileName, nuqImageDataT<float> volumes[kMaxVectorComponents],
                          int &components) {
  components = 0;
  for (int c = 0; c < kMaxVectorComponents; ++c) volumes[c].ReleaseImage();
  if (!ReadVectors(fileName, volumes, components)) return false;
  if (g_nVerbose > 0) std::cout << "success: open image " << fileName << " !\n";
  return true;
}
