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
  int size[3] = {4, 3, 2};
  std::string type = "MET_FLOAT";
  bool msb = false;
  bool compressed = false;
  bool compressedSize = true;  // CompressedDataSize written with compressed data
  std::string skip;            // bytes before the voxels (HeaderSize)
  std::function<void(Keys &)> edit = [](Keys &) {};  // applied to the header lines
};

double Value(int c, long long i) { return c * 40 - 30 + static_cast<double>(i); }

long long Voxels(const MetaFixture &f) {
  long long n = 1;
  for (int d = 0; d < f.dims; ++d) n *= f.size[d];
  return n;
}

template <class S>
void Append(std::string &out, double v, bool msb) {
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
      if (f.type == "MET_FLOAT") Append<float>(out, v, f.msb);
      else if (f.type == "MET_DOUBLE") Append<double>(out, v, f.msb);
      else if (f.type == "MET_SHORT") Append<int16_t>(out, v, f.msb);
      else if (f.type == "MET_UINT") Append<uint32_t>(out, v + 100, f.msb);
      else ADD_FAILURE() << "no writer for " << f.type;
    }
  return out;
}

std::string Compress(const std::string &raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef *>(&out[0]), &size, reinterpret_cast<const Bytef *>(raw.data()),
                     static_cast<uLong>(raw.size())),
            Z_OK);
  out.resize(size);
  return out;
}

// An oblique placement: D's columns (x, y, z axes) as ITK lists them.
const char *const kMatrix = "0.8 0.6 0 -0.48 0.64 0.6 0.36 -0.48 0.8";
const double kSpacing[3] = {1.5, 2, 2.5};
const double kOffset[3] = {10, -20, 5};

void Set(Keys &keys, const std::string &key, const std::string &value) {
  for (auto &k : keys)
    if (k.first == key) {
      k.second = value;
      return;
    }
  keys.emplace_back(key, value);
}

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
  if (f.compressed && f.compressedSize) keys.emplace_back("CompressedDataSize", std::to_string(compressedBytes));
  const Keys rest = {{"TransformMatrix", three ? kMatrix : "0.6 0.8 -0.8 0.6"},
                     {"Offset", three ? "10 -20 5" : "10 -20"},
                     {"CenterOfRotation", three ? "0 0 0" : "0 0"},
                     {"AnatomicalOrientation", three ? "RAI" : "RA"},
                     {"ElementSpacing", three ? "1.5 2 2.5" : "1.5 2"},
                     {"DimSize", three ? "4 3 2" : "4 3"},
                     {"ElementNumberOfChannels", std::to_string(f.dims)},
                     {"ElementType", f.type}};
  keys.insert(keys.end(), rest.begin(), rest.end());
  f.edit(keys);
  return keys;
}

// Writes the fixture into dir; `payload` replaces the stored voxels when given.
std::string Write(const nuqtest::TempDir &dir, const MetaFixture &f, const std::string *payload = nullptr) {
  std::string data = Voxels(f, Voxels(f));
  if (f.compressed) data = Compress(data);
  if (payload != nullptr) data = *payload;
  const bool local = f.name.size() > 4 && f.name.compare(f.name.size() - 4, 4, ".mha") == 0;
  std::string header;
  for (const auto &k : HeaderKeys(f, data.size())) header += k.first + " = " + k.second + "\n";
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
  double m[9];
  std::vector<double> d(3 * 3, 0.0);
  if (dims == 3) {
    std::sscanf(kMatrix, "%lf %lf %lf %lf %lf %lf %lf %lf %lf", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &m[6],
                &m[7], &m[8]);
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r) d[r * 3 + c] = m[c * 3 + r];
  } else {
    const double m2[4] = {0.6, 0.8, -0.8, 0.6};
    for (int c = 0; c < 2; ++c)
      for (int r = 0; r < 2; ++r) d[r * 3 + c] = m2[c * 2 + r];
    d[8] = 1;
  }
  std::vector<double> world(3);
  for (int r = 0; r < 3; ++r) {
    double v = r < dims ? kOffset[r] : 0.0;
    for (int c = 0; c < dims; ++c) v += d[r * 3 + c] * kSpacing[c] * index[c];
    world[r] = r < 2 ? -v : v;
  }
  return world;
}

class MetaImageTest : public testing::Test {
 protected:
  void SetUp() override {
    m_nSavedVerbose = g_nVerbose;
    g_nVerbose = 0;
  }
  void TearDown() override { g_nVerbose = m_nSavedVerbose; }
  nuqtest::TempDir m_Dir;
  nuqImageDataT<float> m_Volumes[kMaxVectorComponents];
  int m_nComponents = -1;
  int m_nSavedVerbose = 1;
};

void ExpectFieldRead(const MetaFixture &f, const nuqImageDataT<float> *volumes, int components,
                     const std::string &path) {
  ASSERT_EQ(components, f.dims);
  const long long n = Voxels(f);
  const double shift = f.type == "MET_UINT" ? 100 : 0;
  for (int c = 0; c < components; ++c) {
    SCOPED_TRACE("component " + std::to_string(c));
    const nuqImageInfo *info = volumes[c].GetInfo();
    EXPECT_EQ(info->m_iDimension, f.dims);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(info->m_iSize[d], d < f.dims ? f.size[d] : 1);
    for (int d = 0; d < f.dims; ++d) EXPECT_FLOAT_EQ(info->m_fSpacing[d], kSpacing[d]);
    EXPECT_EQ(info->m_usDataType, GIPL_FLOAT);
    EXPECT_EQ(info->m_strFileName, path);
    EXPECT_EQ(info->m_strFileFormat, path.substr(path.size() - 3));
    ASSERT_EQ(volumes[c].GetNumberOfPixels(), n);
    for (long long i = 0; i < n; ++i)
      ASSERT_EQ(volumes[c].GetPixelGreyscaleByIndex(static_cast<int>(i)), Value(c, i) + shift) << "voxel " << i;
    // Index 0 and the far corner land where the header's LPS placement says.
    const double corners[2][3] = {{0, 0, 0}, {3, 2, 1}};
    for (const auto &corner : corners) {
      float p[4] = {float(corner[0]), float(corner[1]), f.dims == 3 ? float(corner[2]) : 0.0f, 0};
      volumes[c].GridToWorld(p);
      const std::vector<double> ras = ExpectedRas(f.dims, corner);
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
         f.skip = std::string(7, 'x');
         f.edit = [](Keys &k) { Set(k, "HeaderSize", "-1"); };
       }},
      {"f.mha",
       [](MetaFixture &f) {
         f.skip = std::string(5, 'x');
         f.edit = [](Keys &k) { Set(k, "HeaderSize", "-1"); };
       }},
      // 2-D, with the other names of spacing, offset and matrix.
      {"f.mha",
       [](MetaFixture &f) {
         f.dims = 2;
         f.edit = [](Keys &k) {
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
    SCOPED_TRACE("case " + std::to_string(caseNumber++) + " " + c.name);
    nuqtest::TempDir dir;
    MetaFixture f;
    f.name = c.name;
    c.edit(f);
    const std::string path = Write(dir, f);
    ASSERT_TRUE(ReadMetaImageVectors(path, m_Volumes, m_nComponents));
    ExpectFieldRead(f, m_Volumes, m_nComponents, path);
  }
}
