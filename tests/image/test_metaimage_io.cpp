// MetaImage vector images: files written byte by byte here (header text,
// interleaved voxels in either byte order, raw or zlib-compressed), hostile
// headers, and the files transformix writes for one field in three formats.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/nuqConsole.h"
#include "image/nuqImageData.h"
#include "image/nuqImageIO.h"
#include "image/nuqVectorImageIO.h"
#include "nuqTestSupport.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// A field of `dims` axes and as many channels; value of channel c at voxel
// i (file order) is Value(c, i), whole numbers so that every type holds it.
struct MetaFixture {
  std::string name = "f.mha";  // ".mha": data inline; ".mhd": data in f.raw
  int dims = 3;
  // Sizes of x, y and z; a 2-D fixture writes only the first two, though ExpectFieldRead still
  // uses the third when it builds the far corner.
  int size[3] = {4, 3, 2};
  std::string type = "MET_FLOAT";
  // True reverses each scalar's host-order bytes, which gives MSB-first files on a little-endian
  // host.
  bool msb = false;
  bool compressed = false;
  bool compressedSize = true;  // CompressedDataSize written with compressed data
  bool gzip = false;           // the compressed stream in a gzip wrapper
  std::string separator = " = ";
  // Written between the header and the voxels, either in the .mha or at the start of f.raw.
  std::string skip;            // bytes before the voxels (HeaderSize)
  std::function<void(Keys &)> edit = [](Keys &) {};  // applied to the header lines
};

// Channel 0 of voxel 0 is -30, channel 1 is 10 and channel 2 is 50; the largest value in a
// 40x30x20 field is 50 + 23999 = 24049, which still fits MET_SHORT.
double Value(int c, long long i) { return c * 40 - 30 + static_cast<double>(i); }

// The product of the first dims sizes: 24 for the default 4x3x2.
long long Voxels(const MetaFixture &f) {
  long long n = 1;
  for (int d = 0; d < f.dims; ++d) n *= f.size[d];
  return n;
}

template <class S>
void Append(std::string &out, double v, bool msb) {
  // The value is cast before its bytes are copied, so the file holds S's own representation; whole
  // numbers make the cast exact for every type written.
  const S s = static_cast<S>(v);
  char b[sizeof(S)];
  std::memcpy(b, &s, sizeof(S));
  if (msb) std::reverse(b, b + sizeof(S));
  out.append(b, sizeof(S));
}

// Interleaved voxels: channel fastest, then x, y, z.
std::string Voxels(const MetaFixture &f, long long count) {
  std::string out;
  for (long long i = 0; i < count; ++i)
    for (int c = 0; c < f.dims; ++c) {
      const double v = Value(c, i);
      // An unknown type records a failure but keeps going, leaving that channel's bytes out.
      if (f.type == "MET_FLOAT") Append<float>(out, v, f.msb);
      else if (f.type == "MET_DOUBLE") Append<double>(out, v, f.msb);
      else if (f.type == "MET_SHORT") Append<int16_t>(out, v, f.msb);
      else if (f.type == "MET_UINT") Append<uint32_t>(out, v + 100, f.msb);
      else ADD_FAILURE() << "no writer for " << f.type;
    }
  return out;
}

// A zlib stream (as ITK writes), or a gzip one.
std::string Compress(const std::string &raw, bool gzip = false) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // windowBits 15 asks zlib for a zlib wrapper, and 31 (15 + 16) asks for a gzip wrapper instead.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case output size for one Z_FINISH call, plus 32 bytes of slack,
  // so the single deflate below can finish the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(raw.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate actually produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// An oblique placement: D's columns (x, y, z axes) as ITK lists them.
const char *const kMatrix = "0.8 0.6 0 -0.48 0.64 0.6 0.36 -0.48 0.8";
// These must agree with the header text in HeaderKeys ("1.5 2 2.5", "10 -20 5"), because
// ExpectedRas computes the expected placement from these arrays; 2-D uses their first two entries.
const double kSpacing[3] = {1.5, 2, 2.5};
const double kOffset[3] = {10, -20, 5};

// Replaces the value of the first line with this key, so the line keeps its place in ITK's order;
// a key that is absent is appended.
void Set(Keys &keys, const std::string &key, const std::string &value) {
  for (auto &k : keys)
    if (k.first == key) {
      k.second = value;
      return;
    }
  keys.emplace_back(key, value);
}

// Drops every line with this key.
void Remove(Keys &keys, const std::string &key) {
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const auto &k) { return k.first == key; }),
             keys.end());
}

// The header lines ITK writes for the fixture, in its order.
Keys HeaderKeys(const MetaFixture &f, size_t compressedBytes) {
  const bool three = f.dims == 3;
  Keys keys = {{"ObjectType", "Image"},
               {"NDims", std::to_string(f.dims)},
               {"BinaryData", "True"},
               {"BinaryDataByteOrderMSB", f.msb ? "True" : "False"},
               {"CompressedData", f.compressed ? "True" : "False"}};
  // CompressedDataSize follows CompressedData and gives the length of the bytes actually stored,
  // which is the payload's length when one replaces the voxels.
  if (f.compressed && f.compressedSize) keys.emplace_back("CompressedDataSize", std::to_string(compressedBytes));
  const Keys rest = {{"TransformMatrix", three ? kMatrix : "0.6 0.8 -0.8 0.6"},
                     {"Offset", three ? "10 -20 5" : "10 -20"},
                     {"CenterOfRotation", three ? "0 0 0" : "0 0"},
                     {"AnatomicalOrientation", three ? "RAI" : "RA"},
                     {"ElementSpacing", three ? "1.5 2 2.5" : "1.5 2"},
                     {"DimSize", std::to_string(f.size[0]) + " " + std::to_string(f.size[1]) +
                                     (three ? " " + std::to_string(f.size[2]) : "")},
                     {"ElementNumberOfChannels", std::to_string(f.dims)},
                     {"ElementType", f.type}};
  keys.insert(keys.end(), rest.begin(), rest.end());
  // The edit runs last, so a case can rename, drop or change any line, CompressedDataSize
  // included.
  f.edit(keys);
  return keys;
}

// Writes the fixture into dir; `payload` replaces the stored voxels when given.
std::string Write(const nuqtest::TempDir &dir, const MetaFixture &f, const std::string *payload = nullptr) {
  // Voxels(f) gives the vector count, and the overload with a count writes that many interleaved
  // vectors.
  std::string data = Voxels(f, Voxels(f));
  if (f.compressed) data = Compress(data, f.gzip);
  // A payload replaces even the compressed stream, so the stored bytes and CompressedDataSize then
  // describe the payload.
  if (payload != nullptr) data = *payload;
  // Only names ending in ".mha" keep their data in the header file; any other name writes f.raw
  // beside it and names that file in the header.
  const bool local = f.name.size() > 4 && f.name.compare(f.name.size() - 4, 4, ".mha") == 0;
  std::string header;
  for (const auto &k : HeaderKeys(f, data.size())) header += k.first + f.separator + k.second + "\n";
  // ElementDataFile is written last, as MetaImage requires, so in a .mha the skipped bytes and
  // voxels follow its line directly.
  header += std::string("ElementDataFile = ") + (local ? "LOCAL" : "f.raw") + "\n";
  if (local) {
    nuqtest::WriteWholeFile(dir.File(f.name), header + f.skip + data);
  } else {
    nuqtest::WriteWholeFile(dir.File(f.name), header);
    nuqtest::WriteWholeFile(dir.File("f.raw"), f.skip + data);
  }
  return dir.File(f.name);
}

// RAS world of a grid index, worked out from the fixture's own numbers:
// LPS = Offset + D diag(spacing) index, then x and y negated.
std::vector<double> ExpectedRas(int dims, const double *index) {
  // d is a 3x3 row-major matrix even for 2-D; there the rows and columns beyond 1 take no part in
  // the sums below.
  double m[9];
  std::vector<double> d(3 * 3, 0.0);
  if (dims == 3) {
    std::sscanf(kMatrix, "%lf %lf %lf %lf %lf %lf %lf %lf %lf", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &m[6],
                &m[7], &m[8]);
    // kMatrix lists D column by column, so text entry c * 3 + r becomes row r, column c.
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r) d[r * 3 + c] = m[c * 3 + r];
  } else {
    const double m2[4] = {0.6, 0.8, -0.8, 0.6};
    for (int c = 0; c < 2; ++c)
      for (int r = 0; r < 2; ++r) d[r * 3 + c] = m2[c * 2 + r];
    d[8] = 1;
  }
  std::vector<double> world(3);
  // Rows past dims get no offset and, since c stops at dims, no index terms; the z of a 2-D
  // placement is therefore 0.
  for (int r = 0; r < 3; ++r) {
    double v = r < dims ? kOffset[r] : 0.0;
    for (int c = 0; c < dims; ++c) v += d[r * 3 + c] * kSpacing[c] * index[c];
    // LPS to RAS negates x and y only: index 0 of the 3-D fixture is LPS (10, -20, 5) and RAS
    // (-10, 20, 5).
    world[r] = r < 2 ? -v : v;
  }
  return world;
}

class MetaImageTest : public testing::Test {
 protected:
  nuqtest::QuietSuccess m_Quiet;
  nuqtest::TempDir m_Dir;
  // One scalar volume per channel, filled by ReadMetaImageVectors; kMaxVectorComponents bounds the
  // count.
  nuqImageDataT<float> m_Volumes[kMaxVectorComponents];
  // Starts at -1, so a 0 after a refusal shows that the reader set it.
  int m_nComponents = -1;
};

void ExpectFieldRead(const MetaFixture &f, const nuqImageDataT<float> *volumes, int components,
                     const std::string &path) {
  // HeaderKeys writes ElementNumberOfChannels as dims, so a read must return one volume per axis.
  ASSERT_EQ(components, f.dims);
  const long long n = Voxels(f);
  // MET_UINT voxels were stored with 100 added to stay non-negative.
  const double shift = f.type == "MET_UINT" ? 100 : 0;
  for (int c = 0; c < components; ++c) {
    SCOPED_TRACE("component " + std::to_string(c));
    const nuqImageInfo *info = volumes[c].GetInfo();
    EXPECT_EQ(info->m_iDimension, f.dims);
    // A 2-D read still reports three sizes, with z as 1.
    for (int d = 0; d < 3; ++d) EXPECT_EQ(info->m_iSize[d], d < f.dims ? f.size[d] : 1);
    for (int d = 0; d < f.dims; ++d) EXPECT_FLOAT_EQ(info->m_fSpacing[d], kSpacing[d]);
    // Whatever the stored type, each component is held as float.
    EXPECT_EQ(info->m_usDataType, GIPL_FLOAT);
    EXPECT_EQ(info->m_strFileName, path);
    // The format is the path's last three characters, "mha" or "mhd".
    EXPECT_EQ(info->m_strFileFormat, path.substr(path.size() - 3));
    ASSERT_EQ(volumes[c].GetNumberOfPixels(), n);
    for (long long i = 0; i < n; ++i)
      ASSERT_EQ(volumes[c].GetPixelGreyscaleByIndex(static_cast<int>(i)), Value(c, i) + shift) << "voxel " << i;
    // Index 0 and the far corner land where the header's LPS placement says.
    const double corners[2][3] = {{0, 0, 0}, {f.size[0] - 1.0, f.size[1] - 1.0, f.size[2] - 1.0}};
    for (const auto &corner : corners) {
      float p[4] = {float(corner[0]), float(corner[1]), f.dims == 3 ? float(corner[2]) : 0.0f, 0};
      volumes[c].GridToWorld(p);
      const std::vector<double> ras = ExpectedRas(f.dims, corner);
      // 1e-4 allows for float rounding in GridToWorld against the double arithmetic of
      // ExpectedRas.
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], ras[a], 1e-4) << "axis " << a << " of " << corner[0];
    }
  }
}

}  // namespace

TEST_F(MetaImageTest, ReadsEveryStorageOfAField) {
  struct Case {
    const char *name;
    std::function<void(MetaFixture &)> edit;
  };
  // Each case edits a default 4x3x2 MET_FLOAT .mha fixture; the loop writes it into a fresh
  // directory and reads it into the test's shared volumes.
  const std::vector<Case> cases = {
      {"f.mha", [](MetaFixture &) {}},
      {"f.mhd", [](MetaFixture &f) { f.msb = true; }},
      {"f.mha", [](MetaFixture &f) { f.type = "MET_SHORT", f.msb = true, f.compressed = true; }},
      // Compressed without its size: the stream runs to the end of the file.
      {"f.mhd", [](MetaFixture &f) { f.type = "MET_DOUBLE", f.compressed = true, f.compressedSize = false; }},
      {"f.mha", [](MetaFixture &f) { f.type = "MET_UINT", f.msb = true; }},
      // The byte order under its other name; voxels after a skipped block.
      {"f.mhd",
       [](MetaFixture &f) {
         f.msb = true;
         // 16 filler bytes come before the voxels in f.raw, and HeaderSize 16 tells the reader to
         // skip them.
         f.skip = std::string(16, 'x');
         f.edit = [](Keys &k) {
           Remove(k, "BinaryDataByteOrderMSB");
           Set(k, "ElementByteOrderMSB", "True");
           Set(k, "HeaderSize", "16");
         };
       }},
      // HeaderSize -1: the voxels are the last bytes of the data file.
      {"f.mhd",
       [](MetaFixture &f) {
         // HeaderSize -1 gives no filler length, so the reader has to take the last 288 bytes (24
         // vectors x 3 channels x 4 bytes) and ignore the 7 before them.
         f.skip = std::string(7, 'x');
         f.edit = [](Keys &k) { Set(k, "HeaderSize", "-1"); };
       }},
      {"f.mha",
       [](MetaFixture &f) {
         f.skip = std::string(5, 'x');
         f.edit = [](Keys &k) { Set(k, "HeaderSize", "-1"); };
       }},
      {"f.mha", [](MetaFixture &f) { f.compressed = true, f.gzip = true; }},
      // More vectors than one block of the reader, raw and compressed.
      {"f.mhd", [](MetaFixture &f) { f.size[0] = 40, f.size[1] = 30, f.size[2] = 20, f.msb = true; }},
      {"f.mha",
       [](MetaFixture &f) {
         // 24000 compressed int16 vectors; the values stay inside the int16 range.
         f.size[0] = 40, f.size[1] = 30, f.size[2] = 20;
         f.type = "MET_SHORT", f.compressed = true;
       }},
      // 2-D, with the other names of spacing, offset and matrix, and ':'.
      {"f.mha",
       [](MetaFixture &f) {
         // dims 2 switches HeaderKeys to the 2-D matrix, offset, sizes and spacing, and to 2
         // channels per voxel.
         f.dims = 2;
         f.separator = ": ";
         f.edit = [](Keys &k) {
           // Keys are renamed in place, so each line keeps its position.
           for (auto &[key, value] : k) {
             if (key == "ElementSpacing") key = "ElementSize";
             if (key == "Offset") key = "Origin";
             if (key == "TransformMatrix") key = "Orientation";
           }
         };
       }},
  };
  int caseNumber = 0;
  for (const Case &c : cases) {
    // Names repeat across cases, so the trace also carries the index.
    SCOPED_TRACE("case " + std::to_string(caseNumber++) + " " + c.name);
    // A fresh directory per case keeps an earlier case's f.raw from being read.
    nuqtest::TempDir dir;
    MetaFixture f;
    f.name = c.name;
    c.edit(f);
    const std::string path = Write(dir, f);
    // m_Volumes still hold the previous case's field; ExpectFieldRead checks the sizes and every
    // voxel, so leftovers would show.
    ASSERT_TRUE(ReadMetaImageVectors(path, m_Volumes, m_nComponents));
    ExpectFieldRead(f, m_Volumes, m_nComponents, path);
  }
}

// Every refusal: false, one "error: " line naming the file and the reason,
// no components, and the volumes (full before the call) left empty.
TEST_F(MetaImageTest, RefusesHostileFilesWithOneLine) {
  using Setup = std::function<std::string(const nuqtest::TempDir &)>;
  // A fixture whose header lines are edited.
  auto edited = [](std::function<void(Keys &)> edit, const char *name = "f.mha") -> Setup {
    // Returns a Setup that writes the default fixture with its header lines changed by edit.
    return [=](const nuqtest::TempDir &dir) {
      MetaFixture f;
      f.name = name;
      f.edit = edit;
      return Write(dir, f);
    };
  };
  // key sets one header line to a value, and without removes one line.
  auto key = [&](const char *k, const char *v, const char *name = "f.mha") {
    return edited([=](Keys &keys) { Set(keys, k, v); }, name);
  };
  auto without = [&](const char *k) { return edited([=](Keys &keys) { Remove(keys, k); }); };
  // A fixture with other stored bytes in place of its voxels.
  auto stored = [](std::function<void(MetaFixture &, std::string &)> edit, const char *name = "f.mha") -> Setup {
    // Writes the fixture's header around the bytes that edit puts in payload; edit may also mark
    // the data compressed or change header lines, and CompressedDataSize then gives the payload's
    // length.
    return [=](const nuqtest::TempDir &dir) {
      MetaFixture f;
      f.name = name;
      std::string payload;
      edit(f, payload);
      return Write(dir, f, &payload);
    };
  };
  auto text = [](const std::string &content) -> Setup {
    return [=](const nuqtest::TempDir &dir) {
      // Writes the content verbatim, for headers the fixture cannot produce.
      nuqtest::WriteWholeFile(dir.File("t.mha"), content);
      return dir.File("t.mha");
    };
  };
  auto shell = [](const char *command) -> Setup {
    return [=](const nuqtest::TempDir &dir) {
      // Runs the command inside the directory and returns x.mha whether or not it exists; "true"
      // leaves it missing.
      EXPECT_EQ(std::system(("cd " + dir.Path() + " && " + command).c_str()), 0);
      return dir.File("x.mha");
    };
  };
  // About 70000 bytes of Comment lines with no ElementDataFile, which passes the 65536-byte limit
  // named in the expected reason.
  std::string longHeader;
  while (longHeader.size() < 70000) longHeader += "Comment = " + std::string(100, 'a') + "\n";
  const std::string raw = Voxels(MetaFixture(), 24);  // 288 bytes

  struct Case {
    const char *what;
    Setup setup;
    std::string reason;
  };
  // Reasons are matched as substrings, so several cases share a tail such as "is not 3 positive
  // sizes"; for "huge sizes, small file", 1000^3 vectors of 3 floats need 12,000,000,000 bytes
  // against the 288 stored.
  const std::vector<Case> cases = {
      {"missing", shell("true"), "No such file or directory"},
      {"directory", shell("mkdir x.mha"), "Is a directory"},
      {"pipe", shell("mkfifo x.mha"), "Not a regular file"},
      {"empty", shell(": > x.mha"), "the file is empty"},
      {"gzip bytes", text(std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)), "line 1 of the header holds binary bytes"},
      {"binary after text", text(std::string("ObjectType = Image\n\x5c\x01\0\0", 23)),
       "line 2 of the header holds binary bytes"},
      {"long", text(longHeader), "no ElementDataFile in the first 65536 bytes"},
      {"no data key", text("ObjectType = Image\nNDims = 3\n"), "the header ends without ElementDataFile"},
      {"no separator", text("ObjectType = Image\nNDims 3\nElementDataFile = LOCAL\n"),
       "line 2 of the header is not \"Key = Value\""},
      {"no NDims", without("NDims"), "NDims is missing"},
      {"4-D", key("NDims", "4"), "NDims 4 (2-D and 3-D images are read)"},
      {"no DimSize", without("DimSize"), "DimSize is missing"},
      {"zero size", key("DimSize", "4 0 2"), "DimSize \"4 0 2\" is not 3 positive sizes"},
      {"negative size", key("DimSize", "4 3 -2"), "is not 3 positive sizes"},
      {"two sizes", key("DimSize", "4 3"), "is not 3 positive sizes"},
      {"size beyond int", key("DimSize", "4 3 99999999999"), "is not 3 positive sizes"},
      {"size not a number", key("DimSize", "4 3 2x"), "is not 3 positive sizes"},
      {"count overflow", key("DimSize", "100000 100000 100000"), "overflows the voxel count"},
      {"no ElementType", without("ElementType"), "ElementType is missing"},
      {"text type", key("ElementType", "MET_STRING"), "ElementType MET_STRING is not read"},
      {"scalar", without("ElementNumberOfChannels"),
       "1 channel per voxel; a displacement field on a 3-D grid needs 3"},
      {"two channels", key("ElementNumberOfChannels", "2"),
       "2 channels per voxel; a displacement field on a 3-D grid needs 3"},
      {"channels not a count", key("ElementNumberOfChannels", "three"), "is not a channel count"},
      {"zero spacing", key("ElementSpacing", "1 0 1"), "spacing \"1 0 1\" is not 3 finite positive values"},
      {"negative spacing", key("ElementSpacing", "1 -2 1"), "is not 3 finite positive values"},
      {"nan spacing", key("ElementSpacing", "1 nan 1"), "is not 3 finite positive values"},
      {"inf spacing", key("ElementSpacing", "1 2 inf"), "is not 3 finite positive values"},
      {"two spacings", key("ElementSpacing", "1 2"), "is not 3 finite positive values"},
      {"offset word", key("Offset", "1 2 x"), "Offset \"1 2 x\" is not 3 finite values"},
      {"short matrix", key("TransformMatrix", "1 0 0 1"), "is not 9 finite values"},
      {"singular matrix", key("TransformMatrix", "1 0 0 1 0 0 0 0 1"), "is singular"},
      {"not an image", key("ObjectType", "Transform"), "ObjectType Transform is not an Image"},
      {"text voxels", key("BinaryData", "False"), "text voxels (BinaryData = False) are not read"},
      {"odd flag", key("CompressedData", "maybe"), "CompressedData \"maybe\" is neither True nor False"},
      {"odd order flag", key("BinaryDataByteOrderMSB", "big"), "BinaryDataByteOrderMSB \"big\" is neither"},
      {"negative skip", key("HeaderSize", "-5"), "HeaderSize \"-5\" is neither a byte count nor -1"},
      {"list", text("NDims = 3\nDimSize = 4 3 2\nElementNumberOfChannels = 3\nElementType = MET_FLOAT\n"
                    "ElementDataFile = LIST 2D\na.raw\nb.raw\n"),
       "ElementDataFile LIST (one file per slice) is not read"},
      {"pattern", text("NDims = 3\nDimSize = 4 3 2\nElementNumberOfChannels = 3\nElementType = MET_FLOAT\n"
                       "ElementDataFile = s%03d.raw 1 2 1\n"),
       "ElementDataFile \"s%03d.raw 1 2 1\" is a file-name pattern"},
      {"no data file", shell("printf 'NDims = 3\\nDimSize = 4 3 2\\nElementNumberOfChannels = 3\\n"
                             "ElementType = MET_FLOAT\\nElementDataFile = gone.raw\\n' > x.mha"),
       "gone.raw cannot be opened (No such file or directory)"},
      {"truncated", stored([&](MetaFixture &, std::string &p) { p = raw.substr(0, 200); }),
       "data truncated in ", },
      {"truncated data file", stored([&](MetaFixture &, std::string &p) { p = raw.substr(0, 287); }, "f.mhd"),
       "/f.raw: 287 bytes found, 288 needed"},
      {"skip past the end", key("HeaderSize", "4000"), ": 0 bytes found, 288 needed"},
      {"largest skip", key("HeaderSize", "9223372036854775807"), ": 0 bytes found, 288 needed"},
      {"huge sizes, small file", key("DimSize", "1000 1000 1000"), ": 288 bytes found, 12000000000 needed"},
      {"short stream",
       stored([&](MetaFixture &f, std::string &p) { f.compressed = true, p = Compress(raw.substr(0, 144)); }),
       "end early: 144 of 288 image bytes"},
      {"cut stream",
       stored([&](MetaFixture &f, std::string &p) {
         // Without a size the stream is taken to run to the end of the file; cutting 10 bytes off
         // loses the end of the stream.
         f.compressed = true, f.compressedSize = false;
         p = Compress(raw);
         p.resize(p.size() - 10);
       }),
       "stream cut short"},
      {"corrupt stream",
       stored([&](MetaFixture &f, std::string &p) {
         f.compressed = true;
         p = Compress(raw);
         // Every third byte from offset 2 is XORed, which leaves the 2-byte zlib header intact so
         // the damage lies inside the deflate data.
         for (size_t i = 2; i < p.size(); i += 3) p[i] = static_cast<char>(p[i] ^ 0x5A);
       }),
       "are corrupt (zlib: "},
      {"not a stream", stored([&](MetaFixture &f, std::string &p) { f.compressed = true, p = raw; }),
       "are corrupt (zlib: "},
      {"long stream", stored([&](MetaFixture &f, std::string &p) { f.compressed = true, p = Compress(raw + raw); }),
       "hold more than the image's 288 bytes"},
      {"compressed size past the end",
       stored([&](MetaFixture &f, std::string &p) {
         f.compressed = true;
         p = Compress(raw);
         // CompressedDataSize claims 100000 bytes, far more than follow the header.
         f.edit = [](Keys &k) { Set(k, "CompressedDataSize", "100000"); };
       }),
       "compressed data truncated in "},
      {"compressed, from the end, no size",
       stored([&](MetaFixture &f, std::string &p) {
         f.compressed = true, f.compressedSize = false;
         p = Compress(raw);
         // Reading from the end of the file needs a byte count, and the header gives none for the
         // compressed stream.
         f.edit = [](Keys &k) { Set(k, "HeaderSize", "-1"); };
       }),
       "HeaderSize -1 needs CompressedDataSize for compressed data"},
  };
  int caseNumber = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(caseNumber++) + " " + c.what);
    nuqtest::TempDir dir;
    MetaFixture good;
    // A good read first fills every volume and sets a component count, so the refusal below must
    // empty them rather than leave them alone; "stored" setups then overwrite this f.mha.
    ASSERT_TRUE(ReadMetaImageVectors(Write(dir, good), m_Volumes, m_nComponents));
    const std::string path = c.setup(dir);
    // stderr is captured around only the read, so the line count below covers its messages alone.
    testing::internal::CaptureStderr();
    const bool read = ReadMetaImageVectors(path, m_Volumes, m_nComponents);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(read);
    EXPECT_EQ(m_nComponents, 0);
    for (const auto &volume : m_Volumes) EXPECT_TRUE(volume.IsEmpty());
    // rfind at position 0 checks that the message starts with this prefix.
    EXPECT_EQ(err.rfind("error: cannot read MetaImage " + path + ": ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

// transformix writes one affine field as NIfTI, as .mhd and as .mha: the
// MetaImage reads give the NIfTI file's values and placement (the NIfTI
// reader is the independent reference: qform from the peer's own writer).
TEST_F(MetaImageTest, ReadsWhatTransformixWritesLikeItsNifti) {
  const std::string transformix = "/usr/bin/transformix";
  struct stat st;
  // stat fails when the program is absent, and the test is then skipped.
  if (stat(transformix.c_str(), &st) != 0)
    GTEST_SKIP() << transformix << " is missing: the check against the peer's own files is skipped";
  // Twelve affine parameters on a 6x5x4 grid with the fixture's spacing, origin and direction, so
  // the field varies from voxel to voxel.
  const char *parameters =
      "(Transform \"AffineTransform\")\n(NumberOfParameters 12)\n"
      "(TransformParameters 1.02 0.1 -0.03 0.05 0.97 0.02 0.01 -0.04 1.05 1.5 -2.25 3.0)\n"
      "(InitialTransformParametersFileName \"NoInitialTransform\")\n(HowToCombineTransforms \"Compose\")\n"
      "(FixedImageDimension 3)\n(MovingImageDimension 3)\n"
      "(FixedInternalImagePixelType \"float\")\n(MovingInternalImagePixelType \"float\")\n"
      "(Size 6 5 4)\n(Index 0 0 0)\n(Spacing 1.5 2.0 2.5)\n(Origin 10.0 -20.0 5.0)\n"
      "(Direction 0.8 0.6 0.0 -0.48 0.64 0.6 0.36 -0.48 0.8)\n(UseDirectionCosines \"true\")\n"
      "(CenterOfRotationPoint 12.0 -15.0 9.0)\n(ResultImagePixelType \"float\")\n"
      "(ResampleInterpolator \"FinalBSplineInterpolator\")\n(Resampler \"DefaultResampler\")\n"
      "(DefaultPixelValue 0)\n(FinalBSplineInterpolationOrder 3)\n";
  const char *formats[] = {"nii.gz", "mhd", "mha"};
  for (const char *format : formats) {
    const std::string out = m_Dir.File(format);
    const std::string tp = m_Dir.File(std::string("tp_") + format + ".txt");
    nuqtest::WriteWholeFile(tp, std::string(parameters) + "(ResultImageFormat \"" + format + "\")\n");
    const std::string command =
        "mkdir -p " + out + " && " + transformix + " -def all -out " + out + " -tp " + tp + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  nuqImageDataT<float> nifti;
  ASSERT_TRUE(ReadImageFile(&nifti, m_Dir.File("nii.gz/deformationField.nii.gz")));
  ASSERT_EQ(nifti.GetSizeArray()[3], 3);  // (nx, ny, nz, 1, 3): component c is frame c
  for (const char *name : {"mhd/deformationField.mhd", "mha/deformationField.mha"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ReadMetaImageVectors(m_Dir.File(name), m_Volumes, m_nComponents));
    ASSERT_EQ(m_nComponents, 3);
    double largest = 0;
    for (int c = 0; c < 3; ++c) {
      const nuqImageDataT<float> &v = m_Volumes[c];
      ASSERT_EQ(v.GetDimension(), 3);
      for (int d = 0; d < 3; ++d) ASSERT_EQ(v.GetSizeArray()[d], nifti.GetSizeArray()[d]);
      for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < 6; ++x) {
            // Compared exactly: component c of the MetaImage field against frame c of the NIfTI
            // field.
            ASSERT_EQ(v.GetPixelGreyscale(x, y, z), nifti.GetPixelGreyscale(x, y, z, c))
                << "component " << c << " at " << x << " " << y << " " << z;
            largest = std::max(largest, std::fabs(double(v.GetPixelGreyscale(x, y, z))));
          }
      // Corner 0 maps to the origin, and corner 1 to the far index (5, 4, 3) of the 6x5x4 grid.
      for (const float corner : {0.0f, 1.0f}) {
        float p[4] = {5 * corner, 4 * corner, 3 * corner, 0};
        float q[4] = {p[0], p[1], p[2], 0};
        v.GridToWorld(p);
        nifti.GridToWorld(q);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], q[a], 1e-4) << "axis " << a << " corner " << corner;
      }
    }
    EXPECT_GT(largest, 1.0);  // a field that moves, not zeros on both sides
  }
}
