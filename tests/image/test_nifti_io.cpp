// NIfTI-1 reading and writing. Fixture files are built byte by byte here
// (header struct, optional byte swap, optional gzip), so the reader is not
// only checked against files from the writer it shares a library with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nifti1_io.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/nuqConsole.h"
#include "image/nuqAnalyzeIO.h"
#include "image/nuqImageData.h"
#include "image/nuqImageIO.h"
#include "nuqTestSupport.h"

namespace {

// Everything a fixture file needs; voxel bytes are given in host order.
struct NiftiFixture {
  // Number of header dimensions, written to dim[0]. All seven dims entries are copied into the
  // header regardless, but readers only use the first ndim.
  int ndim = 3;
  // The default 4 x 3 x 2 grid holds 24 voxels, exactly what Ramp16(24) supplies, so cases that
  // only change placement can keep the default data.
  int dims[7] = {4, 3, 2, 1, 1, 1, 1};
  // These go to header pixdim[1..7], so index 0 here is the x spacing; header pixdim[0] is filled
  // from qfac instead.
  float pixdim[7] = {1, 1, 1, 1, 0, 0, 0};
  short datatype = DT_INT16;
  // Zero codes mean the header carries neither transform. TurnedQform sets qform to 1, and the
  // sform cases set sform to 1.
  short qform = 0, sform = 0;
  // Quaternion b, c, d and offsets as stored in the header; qfac lands in pixdim[0] and is 1 or -1
  // for right- or left-handed grids.
  float qb = 0, qc = 0, qd = 0, qx = 0, qy = 0, qz = 0, qfac = 1;
  // Identity affine rows, consulted only when sform is nonzero.
  float srow[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  // Under NIfTI-1 a slope of 0 means the voxels are unscaled, so leaving both at zero keeps stored
  // values as they are.
  float slope = 0, inter = 0;
  // When set, header fields and every multi-byte voxel are byte-reversed before writing.
  bool bigEndian = false;
  bool gzip = false;
  std::string data;
  // The default npos is never smaller than the file size, so nothing is cut unless a case sets a
  // count.
  size_t truncateTo = std::string::npos;  // cut the file after this many bytes
};

// Reinterprets a vector's storage as raw bytes in host order, the form NiftiFixture::data expects.
template <class S>
std::string Bytes(const std::vector<S> &values) {
  return std::string(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(S));
}

// Builds a single-file NIfTI-1 image in memory: the 348-byte header, 4 zero extension bytes, then
// the voxels, optionally byte-swapped and truncated; gzip is left to WriteFixture.
std::string FileBytes(const NiftiFixture &f) {
  nifti_1_header h;
  // Zeroing first leaves every header field not set below at 0.
  std::memset(&h, 0, sizeof(h));
  h.sizeof_hdr = 348;
  h.dim[0] = static_cast<short>(f.ndim);
  for (int i = 0; i < 7; ++i) h.dim[i + 1] = static_cast<short>(f.dims[i]);
  h.pixdim[0] = f.qfac;
  for (int i = 0; i < 7; ++i) h.pixdim[i + 1] = f.pixdim[i];
  h.datatype = f.datatype;
  int nbyper = 0, swapsize = 0;
  // nbyper gives bitpix, and swapsize is the unit whose bytes are reversed for a big-endian file.
  // For DT_INT16 both are 2; for DT_UINT8 swapsize is 1, so no voxel reversal happens.
  nifti_datatype_sizes(f.datatype, &nbyper, &swapsize);
  h.bitpix = static_cast<short>(8 * nbyper);
  // Voxels start right after the 348 header bytes and the 4 extension bytes appended below.
  h.vox_offset = 352;
  h.scl_slope = f.slope;
  h.scl_inter = f.inter;
  h.qform_code = f.qform;
  h.sform_code = f.sform;
  h.quatern_b = f.qb;
  h.quatern_c = f.qc;
  h.quatern_d = f.qd;
  h.qoffset_x = f.qx;
  h.qoffset_y = f.qy;
  h.qoffset_z = f.qz;
  std::memcpy(h.srow_x, f.srow[0], sizeof(h.srow_x));
  std::memcpy(h.srow_y, f.srow[1], sizeof(h.srow_y));
  std::memcpy(h.srow_z, f.srow[2], sizeof(h.srow_z));
  // NIfTI unit codes 2 (millimetres) and 8 (seconds) share one byte.
  h.xyzt_units = 2 | 8;
  // This is the magic of a single .nii file holding header and data together.
  std::memcpy(h.magic, "n+1\0", 4);
  std::string data = f.data;
  if (f.bigEndian) {
    // The swap runs after every field is filled in, so it also covers sizeof_hdr, which readers
    // use to detect the byte order.
    swap_nifti_header(&h, 1);
    // Data is reversed one value at a time in swapsize chunks; a trailing partial chunk is left as
    // is.
    if (swapsize > 1)
      for (size_t i = 0; i + swapsize <= data.size(); i += swapsize)
        std::reverse(data.begin() + i, data.begin() + i + swapsize);
  }
  // Copying the struct bytes relies on nifti_1_header being the 348-byte on-disk layout that
  // sizeof_hdr states.
  std::string bytes(reinterpret_cast<const char *>(&h), sizeof(h));
  bytes += std::string(4, '\0');
  bytes += data;
  // Truncation comes after the swap, so it cuts the bytes as they lie on disk; for gzip fixtures
  // it cuts the uncompressed stream.
  if (f.truncateTo < bytes.size()) bytes.resize(f.truncateTo);
  return bytes;
}

// Writes the fixture either plainly or as a gzip stream. A failed assertion here only leaves this
// helper, so the caller's read then fails as well.
void WriteFixture(const std::string &path, const NiftiFixture &f) {
  const std::string bytes = FileBytes(f);
  if (!f.gzip) {
    nuqtest::WriteWholeFile(path, bytes);
    return;
  }
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  // gzwrite returns the count of uncompressed bytes it took, so a short write fails the assertion.
  ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  // gzclose flushes the compressed tail, and Z_OK confirms the file is complete.
  ASSERT_EQ(gzclose(gz), Z_OK);
}

// The values i*7-50 run from -50 to 111 over 24 voxels. They are distinct and include negatives,
// so a swap, a reorder or a lost sign changes what is read.
std::vector<int16_t> Ramp16(int n) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(i * 7 - 50);
  return v;
}

// GridToWorld updates the four-element array in place. The time slot starts at 0 and is dropped
// from the result.
std::vector<float> World(const nuqImageInfo *info, float x, float y, float z) {
  float p[4] = {x, y, z, 0};
  info->GridToWorld(p);
  return {p[0], p[1], p[2]};
}

// Runs f with standard error captured and returns what it printed.
std::string CaptureErr(const std::function<void()> &f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Each test runs with g_nVerbose at 0, so only error lines reach the captured streams. The saved
// level is restored afterwards, even when a test changes it.
class NiftiTest : public testing::Test {
 protected:
  void SetUp() override {
    m_nSavedVerbose = g_nVerbose;
    g_nVerbose = 0;
  }
  void TearDown() override { g_nVerbose = m_nSavedVerbose; }
  // Temporary directory whose File() gives the paths of all fixture and output files.
  nuqtest::TempDir m_Dir;
  int m_nSavedVerbose = 1;
};

// A 90 degree turn about z (x -> y, y -> -x), spacing (2, 3, 4), index 0 at
// (10, 20, 30): expected world points derived by hand.
NiftiFixture TurnedQform() {
  // Worked trace: with b = c = 0 and d = sqrt(0.5), a is also sqrt(0.5). Grid (1, 1, 1) scaled by
  // (2, 3, 4) turns into (-3, 2, 4), and adding the offset gives (7, 22, 34).
  NiftiFixture f;
  f.pixdim[0] = 2;
  f.pixdim[1] = 3;
  f.pixdim[2] = 4;
  f.qform = 1;
  f.qd = std::sqrt(0.5f);
  f.qx = 10;
  f.qy = 20;
  f.qz = 30;
  // 24 int16 voxels match the default 4 x 3 x 2 grid.
  f.data = Bytes(Ramp16(24));
  return f;
}

}  // namespace

TEST_F(NiftiTest, ReadsLayoutAndPlacementOfEachKindOfFile) {
  // Each case edits the rotated-qform fixture, then gives the expected dimension, four sizes,
  // orientation method and one grid-to-world sample.
  struct Case {
    const char *name;
    std::function<void(NiftiFixture &)> edit;
    int dimension;
    int size[4];
    // Expected m_iOrientationMethod: in this table it is -2 whenever a qform code is set and 3
    // when only the sform is.
    int method;
    // grid point and its expected world point
    float grid[3], world[3];
  };
  // Traces for the qform: (1,0,0) moves 2 along x into world y, giving (10, 22, 30). (0,1,0) moves
  // 3 along y into world -x, giving (7, 20, 30). With qfac -1 the z step reverses, so (0,0,1)
  // gives z = 30 - 4 = 26.
  const std::vector<Case> cases = {
      {"qform.nii", [](NiftiFixture &) {}, 3, {4, 3, 2, 1}, -2, {1, 0, 0}, {10, 22, 30}},
      {"qform_y.nii", [](NiftiFixture &) {}, 3, {4, 3, 2, 1}, -2, {0, 1, 0}, {7, 20, 30}},
      {"qform_big.nii", [](NiftiFixture &f) { f.bigEndian = true; }, 3, {4, 3, 2, 1}, -2,
       {1, 1, 1}, {7, 22, 34}},
      {"qform.nii.gz", [](NiftiFixture &f) { f.gzip = true; }, 3, {4, 3, 2, 1}, -2, {1, 1, 1},
       {7, 22, 34}},
      {"qform_big.nii.gz", [](NiftiFixture &f) { f.gzip = f.bigEndian = true; }, 3, {4, 3, 2, 1},
       -2, {1, 1, 1}, {7, 22, 34}},
      {"qfac.nii", [](NiftiFixture &f) { f.qfac = -1; }, 3, {4, 3, 2, 1}, -2, {0, 0, 1},
       {10, 20, 26}},
      {"sform.nii",
       [](NiftiFixture &f) {
         // Sform trace: rows (0,-3,0,5), (2,0,0,6) and (0,0,4,7) send (1,1,1) to (-3+5, 2+6, 4+7)
         // = (2, 8, 11).
         f.qform = 0;
         f.sform = 1;
         const float s[3][4] = {{0, -3, 0, 5}, {2, 0, 0, 6}, {0, 0, 4, 7}};
         std::memcpy(f.srow, s, sizeof(s));
       },
       3, {4, 3, 2, 1}, 3, {1, 1, 1}, {2, 8, 11}},
      {"sform_under_qform.nii",  // qform wins when both are set
       [](NiftiFixture &f) {
         // The qform code stays 1 from TurnedQform, so the reader has to prefer it and return the
         // same point as the plain qform case.
         f.sform = 1;
         const float s[3][4] = {{0, -3, 0, 5}, {2, 0, 0, 6}, {0, 0, 4, 7}};
         std::memcpy(f.srow, s, sizeof(s));
       },
       3, {4, 3, 2, 1}, -2, {1, 0, 0}, {10, 22, 30}},
      {"four_d.nii",
       [](NiftiFixture &f) {
         // 2 x 2 x 2 x 3 keeps the ramp's 24 voxels.
         f.ndim = 4;
         f.dims[0] = 2, f.dims[1] = 2, f.dims[2] = 2, f.dims[3] = 3;
       },
       4, {2, 2, 2, 3}, -2, {0, 0, 0}, {10, 20, 30}},
      {"five_d.nii",
       [](NiftiFixture &f) {
         // Five axes 2, 1, 2, 3, 2: the fourth and fifth multiply into a time size of 6, still 24
         // voxels.
         f.ndim = 5;
         f.dims[0] = 2, f.dims[1] = 1, f.dims[2] = 2, f.dims[3] = 3, f.dims[4] = 2;
       },
       4, {2, 1, 2, 6}, -2, {0, 0, 0}, {10, 20, 30}},
      {"four_d_single_t.nii",
       [](NiftiFixture &f) {
         // A time axis of length 1 is dropped, giving a three-dimensional volume.
         f.ndim = 4;
         f.dims[3] = 1;
       },
       3, {4, 3, 2, 1}, -2, {0, 0, 0}, {10, 20, 30}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the rotated qform fixture and then edits only what it tests.
    NiftiFixture f = TurnedQform();
    c.edit(f);
    const std::string path = m_Dir.File(c.name);
    WriteFixture(path, f);
    nuqImageDataT<short> volume;
    ASSERT_TRUE(ReadNiftiImage(&volume, path));
    const nuqImageInfo *info = volume.GetInfo();
    EXPECT_EQ(info->m_iDimension, c.dimension);
    for (int d = 0; d < 4; ++d) EXPECT_EQ(info->m_iSize[d], c.size[d]) << "dimension " << d;
    EXPECT_EQ(info->m_iOrientationMethod, c.method);
    EXPECT_EQ(info->m_strFileFormat, "nii");
    // Int16 storage is reported as code 15 in every case.
    EXPECT_EQ(info->m_usDataType, 15);
    // The test expects x and z spacing of 2 and 4 in every case, the sform case included, since
    // pixdim is unchanged.
    EXPECT_FLOAT_EQ(info->m_fSpacing[0], 2);
    EXPECT_FLOAT_EQ(info->m_fSpacing[2], 4);
    const std::vector<float> w = World(info, c.grid[0], c.grid[1], c.grid[2]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], c.world[i], 1e-4) << "axis " << i;
    // Voxels in file order, whatever the byte order, packing or dimension.
    const std::vector<int16_t> ramp = Ramp16(24);
    // However the axes are split, every case keeps 24 voxels, so the same ramp check applies.
    ASSERT_EQ(volume.GetNumberOfPixels(), 24);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(volume.GetPixelGreyscaleByIndex(i), ramp[i]) << i;
  }
}

TEST_F(NiftiTest, FiveDimensionalVoxelsFoldIntoTime) {
  // Axes 2, 2, 1, 3, 2 hold 24 voxels; the last two fold into 6 time points.
  NiftiFixture f = TurnedQform();
  f.ndim = 5;
  f.dims[0] = 2, f.dims[1] = 2, f.dims[2] = 1, f.dims[3] = 3, f.dims[4] = 2;
  const std::string path = m_Dir.File("fold.nii");
  WriteFixture(path, f);
  nuqImageDataT<short> volume;
  ASSERT_TRUE(ReadNiftiImage(&volume, path));
  // Voxel (x, y, 0, t) with t = t4 + 3 * t5 is file index x + 2y + 4t.
  EXPECT_EQ(volume.GetPixelGreyscale(1, 0, 0, 4), Ramp16(24)[1 + 16]);
  // For t = 5 (t4 = 2, t5 = 1) and y = 1, the file index is 0 + 2 + 4*5 = 22.
  EXPECT_EQ(volume.GetPixelGreyscale(0, 1, 0, 5), Ramp16(24)[2 + 20]);
}

TEST_F(NiftiTest, DefaultPlacementAndSpacingRules) {
  // The default fixture has no qform or sform code, so placement comes from the reader's fallback.
  NiftiFixture f;
  // With 11 voxels per axis the centre is index 5, which the fallback puts at world 0.
  f.dims[0] = f.dims[1] = f.dims[2] = 11;
  f.data = Bytes(std::vector<int16_t>(11 * 11 * 11, 1));
  const std::string path = m_Dir.File("plain.nii");
  WriteFixture(path, f);
  nuqImageDataT<float> volume;
  ASSERT_TRUE(ReadNiftiImage(&volume, path));
  const nuqImageInfo *info = volume.GetInfo();
  // With neither transform code the method is 3, the same as the sform case.
  EXPECT_EQ(info->m_iOrientationMethod, 3);
  std::vector<float> centre = World(info, 5, 5, 5);
  for (float v : centre) EXPECT_NEAR(v, 0.0f, 1e-6);
  // With unit spacing, one step from the centre on each axis lands one unit away; only x changes
  // sign.
  std::vector<float> step = World(info, 6, 6, 6);
  EXPECT_NEAR(step[0], -1.0f, 1e-6);  // x reversed
  EXPECT_NEAR(step[1], 1.0f, 1e-6);
  EXPECT_NEAR(step[2], 1.0f, 1e-6);

  // pixdim (-2, 3, 0, 0): absolute values, zeros become 1.
  NiftiFixture g;
  // Index 0 of the fixture's pixdim is the x spacing here, not qfac.
  g.pixdim[0] = -2, g.pixdim[1] = 3, g.pixdim[2] = 0, g.pixdim[3] = 0;
  g.data = Bytes(Ramp16(24));
  WriteFixture(m_Dir.File("pixdim.nii"), g);
  ASSERT_TRUE(ReadNiftiImage(&volume, m_Dir.File("pixdim.nii")));
  const float expected[4] = {2, 3, 1, 1};
  // Spacing index 3 is time, which is also 0 in the file and also read as 1.
  for (int d = 0; d < 4; ++d) EXPECT_EQ(volume.GetInfo()->m_fSpacing[d], expected[d]);
}

namespace {

// One stored type, its values, and what each volume type must hold after reading.
struct ConversionCase {
  // Label for SCOPED_TRACE and the stem of the fixture file name.
  const char *name;
  short datatype;
  std::string data;
  float slope, inter;
  // Expected voxels for short, float and char volumes; the size of asShort fixes the voxel count.
  std::vector<double> asShort, asFloat, asChar;
  // The code the volume reports after reading. It follows the stored type, not the volume type.
  int code;
};

template <class T>
void CheckConversion(const std::string &path, const std::vector<double> &expected, int code) {
  nuqImageDataT<T> volume;
  ASSERT_TRUE(ReadNiftiImage(&volume, path));
  ASSERT_EQ(volume.GetNumberOfPixels(), static_cast<int>(expected.size()));
  EXPECT_EQ(volume.GetDataType(), code) << "the file's own type is recorded";
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(static_cast<double>(volume.GetPixelGreyscaleByIndex(static_cast<int>(i))), expected[i])
        << "voxel " << i;
}

}  // namespace

TEST_F(NiftiTest, ConvertsEveryStoredTypeIntoEachVolumeType) {
  // A double beyond the float range is expected to end up as fmax in a float volume.
  const float fmax = std::numeric_limits<float>::max();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each row is one stored type. For example, uint8 200 fits a short but clamps to 127 in char.
  // Float 2.5 and -2.5 round away from zero to 3 and -3, and -0.4 becomes 0. 1e10 clamps to 32767
  // or 127. NaN becomes 0 in integer volumes but stays NaN in float.
  const std::vector<ConversionCase> cases = {
      {"uint8", DT_UINT8, Bytes<uint8_t>({0, 200, 255}), 0, 0, {0, 200, 255}, {0, 200, 255},
       {0, 127, 127}, 8},
      {"int8", DT_INT8, Bytes<int8_t>({-128, -1, 127}), 0, 0, {-128, -1, 127}, {-128, -1, 127},
       {-128, -1, 127}, 7},
      {"uint16", DT_UINT16, Bytes<uint16_t>({0, 40000, 65535}), 0, 0, {0, 32767, 32767},
       {0, 40000, 65535}, {0, 127, 127}, 16},
      {"int16", DT_INT16, Bytes<int16_t>({-32768, 5, 32767}), 0, 0, {-32768, 5, 32767},
       {-32768, 5, 32767}, {-128, 5, 127}, 15},
      {"uint32", DT_UINT32, Bytes<uint32_t>({4000000000u, 7}), 0, 0, {32767, 7},
       {4000000000.0, 7}, {127, 7}, 31},
      {"int32", DT_INT32, Bytes<int32_t>({-100000, 70000, 3}), 0, 0, {-32768, 32767, 3},
       {-100000, 70000, 3}, {-128, 127, 3}, 32},
      {"float", DT_FLOAT32, Bytes<float>({2.5f, -2.5f, -0.4f, 1e10f, nan}), 0, 0,
       {3, -3, 0, 32767, 0}, {2.5, -2.5, static_cast<double>(-0.4f), 1e10, nan}, {3, -3, 0, 127, 0}, 64},
      {"double", DT_FLOAT64, Bytes<double>({1.5, -1.5, 1e300}), 0, 0, {2, -2, 32767},
       {1.5, -1.5, fmax}, {2, -2, 127}, 65},
      // scl_slope 2, scl_inter 0.4: 10 -> 20.4, -10 -> -19.6
      {"scaled_int16", DT_INT16, Bytes<int16_t>({10, -10}), 2.0f, 0.4f, {20, -20},
       {20.0 + static_cast<double>(0.4f), -20.0 + static_cast<double>(0.4f)}, {20, -20}, 15},
  };
  for (const ConversionCase &c : cases) {
    SCOPED_TRACE(c.name);
    NiftiFixture f;
    const int count = static_cast<int>(c.asShort.size());
    // A single row of count voxels, so the expected vectors, not the default grid, fix the size.
    f.dims[0] = count, f.dims[1] = 1, f.dims[2] = 1;
    f.datatype = c.datatype;
    f.data = c.data;
    f.slope = c.slope;
    f.inter = c.inter;
    const std::string path = m_Dir.File(std::string(c.name) + ".nii");
    WriteFixture(path, f);
    // The same file is read into short and char volumes, and both must report the stored type's
    // code.
    CheckConversion<short>(path, c.asShort, c.code);
    CheckConversion<char>(path, c.asChar, c.code);
    // Float targets: compared as floats, NaN kept as NaN.
    nuqImageDataT<float> volume;
    ASSERT_TRUE(ReadNiftiImage(&volume, path));
    for (int i = 0; i < count; ++i) {
      // The expected double is narrowed to float first, so the comparison happens at the precision
      // a float volume holds, e.g. for -0.4f and 20 + 0.4f.
      const float want = static_cast<float>(c.asFloat[i]);
      const float got = volume.GetPixelGreyscaleByIndex(i);
      // NaN never equals itself, so it is checked with isnan instead.
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << "voxel " << i;
      else
        EXPECT_EQ(got, want) << "voxel " << i;
    }
  }
}

TEST_F(NiftiTest, RefusesBrokenAndHostileFiles) {
  // Each case names a broken file, gives the edit that breaks it, and a fragment the error output
  // must contain.
  struct Case {
    const char *name;
    std::function<void(NiftiFixture &)> edit;
    const char *message;  // expected part of the error line
  };
  // Sizes by example: the default 24 int16 voxels need 48 bytes after offset 352, 400 bytes in
  // all. Keeping 352 + 20 leaves 20 voxel bytes. The plain file reports total bytes, the gzip one
  // voxel bytes.
  const std::vector<Case> cases = {
      {"truncated_header.nii", [](NiftiFixture &f) { f.truncateTo = 100; },
       "failed (truncated: 100 of 348 header bytes)\n"},
      {"short_data.nii", [](NiftiFixture &f) { f.truncateTo = 352 + 20; },
       "is shorter than its header says (truncated: 372 bytes, 400 needed)\n"},
      {"short_data.nii.gz",
       [](NiftiFixture &f) {
         f.gzip = true;
         f.truncateTo = 352 + 20;
       },
       "is shorter than its header says (truncated: 20 of 48 voxel bytes)\n"},
      {"binary.nii", [](NiftiFixture &f) { f.datatype = DT_BINARY; }, "un-recognized data type"},
      {"rgb.nii", [](NiftiFixture &f) { f.datatype = DT_RGB24; }, "un-recognized data type"},
      {"overflow.nii",
       [](NiftiFixture &f) {
         // 32000 on all seven axes gives a voxel count no size type can hold, and it is expected
         // to be refused with an error line.
         f.ndim = 7;
         for (int &d : f.dims) d = 32000;
       },
       "error: "},
      {"overflow_3d.nii",
       [](NiftiFixture &f) { f.dims[0] = f.dims[1] = f.dims[2] = 30000; }, "error: "},
      {"zero_dim0.nii", [](NiftiFixture &f) { f.ndim = 0; }, "error: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NiftiFixture f;
    // Every case carries the full ramp, so only the edit makes the file bad.
    f.data = Bytes(Ramp16(24));
    c.edit(f);
    const std::string path = m_Dir.File(c.name);
    WriteFixture(path, f);
    nuqImageDataT<short> volume;
    bool ok = true;
    // ok starts true, so a read that never ran would still fail the check below.
    const std::string err = CaptureErr([&] { ok = ReadNiftiImage(&volume, path); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(c.name), std::string::npos) << "names the file: " << err;
    EXPECT_EQ(err.find("**"), std::string::npos) << "nifticlib's own lines stay silent: " << err;
    EXPECT_EQ(err.compare(0, 7, "error: "), 0) << err;
    // A refused read must leave the volume empty.
    EXPECT_TRUE(volume.IsEmpty());
  }
  // A missing file.
  nuqImageDataT<float> volume;
  const std::string missing = m_Dir.File("none.nii");
  std::string err = CaptureErr([&] { EXPECT_FALSE(ReadNiftiImage(&volume, missing)); });
  // The text in parentheses is the system's reason for the failed open.
  EXPECT_EQ(err, "error: Open nifti image " + missing + " failed (No such file or directory)\n");
  // A folder with a NIfTI name.
  const std::string folder = m_Dir.File("folder.nii");
  // A directory named like a NIfTI file passes the extension dispatch of ReadImageFile and reaches
  // the NIfTI reader, which reports it as a directory.
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  err = CaptureErr([&] { EXPECT_FALSE(ReadImageFile(&volume, folder)); });
  EXPECT_EQ(err, "error: Open nifti image " + folder + " failed (Is a directory)\n");
}

// A NIfTI-2 header (540 bytes, either byte order) is named as such, not as a
// broken NIfTI-1 file, for single files and pairs, plain and compressed.
TEST_F(NiftiTest, RefusesNifti2InEitherByteOrder) {
  // two.img gets no file of its own. Its header goes to two.hdr, and the read through the image
  // name must find it and name that header in the message.
  for (const char *name : {"two.nii", "two.nii.gz", "two.hdr", "two.img"}) {
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(name) + (swapped ? " swapped" : ""));
      // 540 header bytes plus 4 extension bytes; all other fields stay zero.
      std::string h(544, '\0');
      // The two sizes are byte reversals of each other, so one pass stores 540 in host order and
      // the other in the opposite order.
      const uint32_t size = swapped ? 0x1C020000u : 540u;
      std::memcpy(&h[0], &size, 4);
      // The eight-byte NIfTI-2 magic follows sizeof_hdr directly, so it is placed at offset 4.
      std::memcpy(&h[4], "n+2\0\r\n\032\n", 8);
      const std::string file = m_Dir.File(name);
      const std::string header = std::string(name) == "two.img" ? m_Dir.File("two.hdr") : file;
      // Only the single compressed name is gzipped; the others are written plainly.
      if (std::string(name) == "two.nii.gz") {
        gzFile gz = gzopen(file.c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        gzwrite(gz, h.data(), static_cast<unsigned>(h.size()));
        gzclose(gz);
      } else {
        nuqtest::WriteWholeFile(header, h);
      }
      nuqImageDataT<short> volume;
      const std::string err = CaptureErr([&] { EXPECT_FALSE(ReadImageFile(&volume, file)); });
      EXPECT_EQ(err, "error: Open nifti image " + header +
                         " failed (NIfTI-2 is not read; convert it to NIfTI-1)\n");
    }
  }
}

TEST_F(NiftiTest, FloatVolumeRoundTripsBitForBit) {
  for (const char *name : {"round.nii", "round.nii.gz"}) {
    SCOPED_TRACE(name);
    // grid carries the quaternion placement into NewImage; its dimension of 3 matches the first
    // argument.
    nuqImageInfo grid;
    grid.m_iDimension = 3;
    const int size[4] = {5, 4, 3, 1};
    const float spacing[4] = {1.5f, 2.25f, 3.0f, 1.0f};
    // Oblique, left-handed placement.
    grid.m_fQuaternB = 0.1f;
    grid.m_fQuaternC = -0.3f;
    grid.m_fQuaternD = 0.2f;
    // qfac -1 makes the grid left-handed, mirroring z on top of the rotation.
    grid.m_fQuaternQf = -1.0f;
    grid.m_fQuaternOffset[0] = -12.5f;
    grid.m_fQuaternOffset[1] = 40.0f;
    grid.m_fQuaternOffset[2] = 3.75f;
    nuqImageDataT<float> volume;
    ASSERT_TRUE(volume.NewImage(3, size, spacing, &grid));
    const int n = volume.GetNumberOfPixels();
    // sin(0.7 i) * 1000 / (i + 1) fills the volume with fractions of varying size and sign.
    for (int i = 0; i < n; ++i) volume.SetPixelGreyscaleByIndex(i, std::sin(i * 0.7f) * 1e3f / (i + 1));
    // The first four voxels are NaN, negative zero, the smallest denormal and negative infinity.
    // The memcmp below compares bits, so each must come back with identical bits.
    volume.SetPixelGreyscaleByIndex(0, std::numeric_limits<float>::quiet_NaN());
    volume.SetPixelGreyscaleByIndex(1, -0.0f);
    volume.SetPixelGreyscaleByIndex(2, std::numeric_limits<float>::denorm_min());
    volume.SetPixelGreyscaleByIndex(3, -std::numeric_limits<float>::infinity());

    const std::string path = m_Dir.File(name);
    ASSERT_TRUE(SaveImageFile(&volume, path));
    nuqImageDataT<float> back;
    ASSERT_TRUE(ReadImageFile(&back, path));
    ASSERT_EQ(back.GetNumberOfPixels(), n);
    // 5 x 4 x 3 = 60 floats compared byte for byte.
    EXPECT_EQ(std::memcmp(back.GetImageData(), volume.GetImageData(), n * sizeof(float)), 0);
    EXPECT_TRUE(back.IsSameGrid(&volume));
    EXPECT_EQ(back.GetDataType(), 64);
    // After the write, the placement is read back as a qform.
    EXPECT_EQ(back.GetInfo()->m_iOrientationMethod, -2);
    // The matrix is rebuilt from the stored quaternion, so rounding is allowed up to 1e-5.
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(back.GetInfo()->m_fImageToWorld[i][j], volume.GetInfo()->m_fImageToWorld[i][j], 1e-5)
            << i << "," << j;
  }
}

TEST_F(NiftiTest, FourDimensionalVolumeRoundTrips) {
  nuqImageInfo grid;
  // 3 x 2 x 2 x 4 = 48 voxels, the count memcmp uses below.
  const int size[4] = {3, 2, 2, 4};
  const float spacing[4] = {1, 2, 3, 0.5f};
  nuqImageDataT<short> volume;
  ASSERT_TRUE(volume.NewImage(4, size, spacing, &grid));
  // i - 20 runs from -20 to 27, covering both signs.
  for (int i = 0; i < volume.GetNumberOfPixels(); ++i) volume.SetPixelGreyscaleByIndex(i, static_cast<short>(i - 20));
  const std::string path = m_Dir.File("t.nii.gz");
  ASSERT_TRUE(SaveImageFile(&volume, path));
  nuqImageDataT<short> back;
  ASSERT_TRUE(ReadImageFile(&back, path));
  EXPECT_EQ(back.GetDimension(), 4);
  EXPECT_EQ(back.GetSizeArray()[3], 4);
  // The time spacing of 0.5 must survive the write rather than become 1.
  EXPECT_EQ(back.GetSpacingArray()[3], 0.5f);
  EXPECT_EQ(std::memcmp(back.GetImageData(), volume.GetImageData(), 48 * sizeof(short)), 0);
}

namespace {

// Header and raw voxels of a written file, read without conversion.
struct RawNifti {
  // datatype stays 0 when the file cannot be read, which marks a failed read.
  int datatype = 0;
  float slope = 0, inter = 0;
  std::vector<unsigned char> data;
};

// nifti_image_read with data loading on gives the stored voxels without slope or intercept
// applied. nim is freed before returning, so raw keeps its own copy.
RawNifti ReadRaw(const std::string &path) {
  RawNifti raw;
  nifti_image *nim = nifti_image_read(path.c_str(), 1);
  if (nim == nullptr) return raw;
  raw.datatype = nim->datatype;
  raw.slope = nim->scl_slope;
  raw.inter = nim->scl_inter;
  const unsigned char *p = static_cast<const unsigned char *>(nim->data);
  // nvox * nbyper is the stored byte count of all voxels.
  raw.data.assign(p, p + nim->nvox * nim->nbyper);
  nifti_image_free(nim);
  return raw;
}

// Reinterprets the raw bytes as values of S; trailing bytes that do not fill a whole S are
// ignored.
template <class S>
std::vector<S> As(const RawNifti &raw) {
  std::vector<S> v(raw.data.size() / sizeof(S));
  std::memcpy(v.data(), raw.data.data(), v.size() * sizeof(S));
  return v;
}

}  // namespace

TEST_F(NiftiTest, WritesTheTypeOfTheDataTypeCodeConverted) {
  // The values cover rounding (2.5, -2.5), clamping (40000, -1e9), NaN and an exact fraction
  // (7.25).
  const std::vector<float> values = {2.5f, -2.5f, 40000.0f, -1e9f,
                                     std::numeric_limits<float>::quiet_NaN(), 7.25f};
  nuqImageInfo grid;
  const int size[4] = {6, 1, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  nuqImageDataT<float> volume;
  ASSERT_TRUE(volume.NewImage(3, size, spacing, &grid));
  for (int i = 0; i < 6; ++i) volume.SetPixelGreyscaleByIndex(i, values[i]);

  // Code 15 writes DT_INT16: 2.5 -> 3, -2.5 -> -3, 40000 -> 32767, -1e9 -> -32768, NaN -> 0, 7.25
  // -> 7.
  volume.SetDataType(15);
  ASSERT_TRUE(SaveImageFile(&volume, m_Dir.File("as_short.nii")));
  RawNifti raw = ReadRaw(m_Dir.File("as_short.nii"));
  EXPECT_EQ(raw.datatype, DT_INT16);
  EXPECT_EQ(As<int16_t>(raw), (std::vector<int16_t>{3, -3, 32767, -32768, 0, 7}));

  // Code 8 writes DT_UINT8, so negatives clamp to 0 and 40000 to 255.
  volume.SetDataType(8);
  ASSERT_TRUE(SaveImageFile(&volume, m_Dir.File("as_uchar.nii")));
  raw = ReadRaw(m_Dir.File("as_uchar.nii"));
  EXPECT_EQ(raw.datatype, DT_UINT8);
  EXPECT_EQ(As<uint8_t>(raw), (std::vector<uint8_t>{3, 0, 255, 0, 0, 7}));

  // Code 65 stores doubles; 7.25 is exact in both float and double.
  volume.SetDataType(65);
  ASSERT_TRUE(SaveImageFile(&volume, m_Dir.File("as_double.nii")));
  raw = ReadRaw(m_Dir.File("as_double.nii"));
  EXPECT_EQ(raw.datatype, DT_FLOAT64);
  EXPECT_EQ(As<double>(raw)[5], 7.25);

  // Code outside 1..255 is saved as float.
  volume.SetDataType(0);
  ASSERT_TRUE(SaveImageFile(&volume, m_Dir.File("as_float.nii")));
  raw = ReadRaw(m_Dir.File("as_float.nii"));
  EXPECT_EQ(raw.datatype, DT_FLOAT32);
  EXPECT_EQ(As<float>(raw)[5], 7.25f);

  // Slope 2, intercept 1: stored (v - 1) / 2, and reading restores v.
  volume.SetDataType(64);
  volume.GetInfo()->m_fSlope = 2.0f;
  volume.GetInfo()->m_fIntercept = 1.0f;
  ASSERT_TRUE(SaveImageFile(&volume, m_Dir.File("scaled.nii")));
  raw = ReadRaw(m_Dir.File("scaled.nii"));
  EXPECT_EQ(raw.slope, 2.0f);
  EXPECT_EQ(raw.inter, 1.0f);
  // (7.25 - 1) / 2 = 3.125 is stored, and 3.125 * 2 + 1 gives 7.25 back exactly on reading.
  EXPECT_EQ(As<float>(raw)[5], (7.25f - 1.0f) / 2.0f);
  nuqImageDataT<float> back;
  ASSERT_TRUE(ReadImageFile(&back, m_Dir.File("scaled.nii")));
  EXPECT_EQ(back.GetPixelGreyscaleByIndex(5), 7.25f);
  EXPECT_EQ(back.GetInfo()->m_fSlope, 2.0f);

  // Binary and unknown codes have no stored type and are refused.
  for (short code : {1, 3}) {
    volume.SetDataType(code);
    const std::string name = m_Dir.File("bad_code.nii");
    const std::string err = CaptureErr([&] { EXPECT_FALSE(SaveImageFile(&volume, name)); });
    EXPECT_NE(err.find("error: "), std::string::npos);
    EXPECT_NE(err.find(name), std::string::npos);
    EXPECT_FALSE(nuqtest::FileExists(name));
  }
}

TEST_F(NiftiTest, SaveImageFileNamesOutputsByExtension) {
  struct Case {
    // given is the path passed to SaveImageFile; written is the file that must exist afterwards.
    const char *given, *written;
  };
  // A name is kept as is only when it ends in .nii or .nii.gz, with upper-case .NII also kept. Any
  // other name, including .img and a bare .gz, gets .nii.gz appended, and a trailing dot is
  // dropped first.
  const std::vector<Case> cases = {{"out", "out.nii.gz"},
                                   {"out.", "out.nii.gz"},
                                   {"out.img", "out.img.nii.gz"},
                                   {"result.NII", "result.NII"},
                                   {"plain.nii", "plain.nii"},
                                   {"packed.nii.gz", "packed.nii.gz"},
                                   {"a.b.gz", "a.b.gz.nii.gz"}};
  nuqImageInfo grid;
  const int size[4] = {2, 2, 2, 1};
  const float spacing[4] = {1, 1, 1, 1};
  nuqImageDataT<float> volume;
  ASSERT_TRUE(volume.NewImage(3, size, spacing, &grid));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(SaveImageFile(&volume, m_Dir.File(c.given)));
    EXPECT_TRUE(nuqtest::FileExists(m_Dir.File(c.written)));
    const std::string bytes = nuqtest::ReadWholeFile(m_Dir.File(c.written));
    // Gzip output is recognised by its two magic bytes 0x1f 0x8b, so the check does not rely on
    // the name.
    const bool gz = bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
                    static_cast<unsigned char>(bytes[1]) == 0x8b;
    // Compression must match the written name: .gz names are compressed, the others plain.
    EXPECT_EQ(gz, std::string(c.written).find(".gz") != std::string::npos);
  }
}

TEST_F(NiftiTest, DispatchByExtension) {
  nuqImageDataT<float> volume;
  // Names without a known extension are refused with the extensions that
  // are read, and the reason when the file cannot be opened either.
  nuqtest::WriteWholeFile(m_Dir.File("x.png"), "png");
  const char *const list =
      ": no image reader takes its extension (the extensions read are .gipl, .nii, .nii.gz, .hdr, "
      ".img, .hdr.gz, .img.gz)";
  // Each case is a name plus the reason expected after the extension list; the empty name resolves
  // to the directory itself.
  const struct {
    const char *name;
    const char *reason;
  } unknown[] = {{"case.NII", " (No such file or directory)"},
                 {"noext", " (No such file or directory)"},
                 {"x.png", ""},
                 {"", " (Is a directory)"}};
  for (const auto &c : unknown) {
    SCOPED_TRACE(c.name);
    const std::string name = m_Dir.File(c.name);
    const std::string err = CaptureErr([&] { EXPECT_FALSE(ReadImageFile(&volume, name)); });
    EXPECT_EQ(err, "error: cannot read image " + name + list + c.reason + "\n");
  }
  nuqImageInfo grid;
  const int size[4] = {2, 2, 2, 1};
  const float spacing[4] = {1, 1, 1, 1};
  ASSERT_TRUE(volume.NewImage(3, size, spacing, &grid));
  std::string err;
  // A null image is refused before any name handling. The template argument has to be given
  // because nullptr does not fix T.
  err = CaptureErr([&] { EXPECT_FALSE(SaveImageFile<float>(nullptr, "x.nii")); });
  EXPECT_EQ(err, "error: try to save zero pointer image\n");

  nuqImageDataT<float> empty;
  // A volume with no voxels is refused, and the message names its file.
  err = CaptureErr([&] { EXPECT_FALSE(SaveImageFile(&empty, m_Dir.File("e.nii"))); });
  EXPECT_NE(err.find("error: "), std::string::npos);
  EXPECT_NE(err.find("e.nii"), std::string::npos);

  // The parent folders do not exist, so opening for write fails, and the error must name the full
  // path.
  const std::string unwritable = m_Dir.File("no/such/folder/x.nii.gz");
  err = CaptureErr([&] { EXPECT_FALSE(SaveImageFile(&volume, unwritable)); });
  EXPECT_EQ(err.compare(0, 7, "error: "), 0) << err;
  EXPECT_NE(err.find(unwritable), std::string::npos) << err;
}

// ResolveNiftiFileName switches between name.nii and name.nii.gz when only the other one exists on
// disk.
TEST_F(NiftiTest, ResolvesTheOtherNiftiName) {
  nuqImageInfo grid;
  const int size[4] = {2, 2, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  nuqImageDataT<float> volume;
  ASSERT_TRUE(volume.NewImage(3, size, spacing, &grid));
  const std::string packed = m_Dir.File("a.nii.gz");
  const std::string plain = m_Dir.File("b.nii");
  ASSERT_TRUE(SaveImageFile(&volume, packed));
  ASSERT_TRUE(SaveImageFile(&volume, plain));
  // a.nii does not exist but a.nii.gz does, so the packed name is returned; a name that exists
  // comes back unchanged.
  EXPECT_EQ(ResolveNiftiFileName(m_Dir.File("a.nii")), packed);
  EXPECT_EQ(ResolveNiftiFileName(packed), packed);
  EXPECT_EQ(ResolveNiftiFileName(m_Dir.File("b.nii.gz")), plain);
  // With neither c.nii nor c.nii.gz present, the given name comes back unchanged.
  EXPECT_EQ(ResolveNiftiFileName(m_Dir.File("c.nii")), m_Dir.File("c.nii"));

  // The success line names the file actually read.
  g_nVerbose = 1;
  nuqImageDataT<float> back;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ReadImageFile(&back, m_Dir.File("a.nii")));
  // The message names a.nii.gz, the file actually opened, not the name that was passed in.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: open image " + packed + " !\n");
  testing::internal::CaptureStdout();
  // "c" gets .nii.gz appended, and the message names the final file.
  EXPECT_TRUE(SaveImageFile(&volume, m_Dir.File("c")));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: Save image " + m_Dir.File("c.nii.gz") + "\n");
  g_nVerbose = 0;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ReadImageFile(&back, plain));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(NiftiTest, NibabelReadsWhatIsWritten) {
  // A python3 that imports nibabel and numpy; the test skips when this is empty.
  const std::string python = nuqtest::PythonWithNibabel();
  if (python.empty()) GTEST_SKIP() << "no python3 with nibabel and numpy: independent reader check skipped";

  nuqImageInfo grid;
  // An oblique, left-handed placement with nonzero offsets, so a wrong quaternion or qfac would
  // show in nibabel's qform.
  grid.m_fQuaternB = 0.2f;
  grid.m_fQuaternC = 0.1f;
  grid.m_fQuaternD = -0.4f;
  grid.m_fQuaternQf = -1.0f;
  grid.m_fQuaternOffset[0] = 5.5f;
  grid.m_fQuaternOffset[1] = -7.0f;
  grid.m_fQuaternOffset[2] = 11.0f;
  const int size[4] = {4, 3, 2, 1};
  const float spacing[4] = {1.25f, 2.0f, 2.5f, 1.0f};
  nuqImageDataT<float> fvol;
  ASSERT_TRUE(fvol.NewImage(3, size, spacing, &grid));
  nuqImageDataT<short> svol;
  ASSERT_TRUE(svol.NewImage(3, size, spacing, &grid));
  // Float values i * 0.5 - 3.25 and short values i * 1000 - 12000 span both signs, and the short
  // ones use both bytes.
  for (int i = 0; i < 24; ++i) {
    fvol.SetPixelGreyscaleByIndex(i, i * 0.5f - 3.25f);
    svol.SetPixelGreyscaleByIndex(i, static_cast<short>(i * 1000 - 12000));
  }
  const std::string fname = m_Dir.File("f.nii.gz");
  const std::string sname = m_Dir.File("s.nii");
  // The float volume goes to a gzip file and the short one to a plain file, so both write paths
  // are checked.
  ASSERT_TRUE(SaveImageFile(&fvol, fname));
  ASSERT_TRUE(SaveImageFile(&svol, sname));

  const std::string script = m_Dir.File("check.py");
  // For each file the script prints three lines. The first holds shape, dtype and qform code. The
  // second lists the voxels flattened in Fortran order, x fastest like the volume's index. The
  // third holds the top three rows of the qform.
  nuqtest::WriteWholeFile(script,
                          "import sys\nimport nibabel as nib\nimport numpy as np\n"
                          "for name in sys.argv[1:]:\n"
                          "    img = nib.load(name)\n"
                          "    d = np.asanyarray(img.dataobj)\n"
                          "    q, code = img.header.get_qform(coded=True)\n"
                          "    v = d.flatten(order='F')\n"
                          "    print(d.shape, d.dtype, int(code))\n"
                          "    print(' '.join('%.6g' % x for x in v))\n"
                          "    print(' '.join('%.6f' % x for x in q[:3].flatten()))\n");
  // stderr is merged into the pipe so that a Python error appears in the failure message.
  const std::string command = python + " " + script + " " + fname + " " + sname + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, got);
  // A nonzero exit status, such as a failed import, fails the test and shows the collected output.
  ASSERT_EQ(pclose(pipe), 0) << output;

  std::istringstream lines(output);
  std::string line;
  // Consumes one file's three lines, so calls must follow the order of the file names on the
  // command line.
  auto expectVolume = [&](const nuqImageInfo *info, const char *header, auto value) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, header);
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream voxels(line);
    for (int i = 0; i < 24; ++i) {
      double v = 0;
      ASSERT_TRUE(voxels >> v) << i;
      EXPECT_NEAR(v, value(i), 1e-4) << "voxel " << i;
    }
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream matrix(line);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) {
        double m = 0;
        ASSERT_TRUE(matrix >> m);
        // The qform nibabel decodes must match the volume's own image-to-world matrix within 1e-4.
        EXPECT_NEAR(m, info->m_fImageToWorld[r][c], 1e-4) << r << "," << c;
      }
  };
  // Both files are expected to carry qform code 1.
  expectVolume(fvol.GetInfo(), "(4, 3, 2) float32 1", [](int i) { return i * 0.5 - 3.25; });
  expectVolume(svol.GetInfo(), "(4, 3, 2) int16 1", [](int i) { return i * 1000.0 - 12000.0; });
}

namespace {

// A big-endian Analyze 7.5 pair with int16 voxels (or another datatype).
void WriteAnalyze(const std::string &base, const int dims[4], const float pixdim[4], short datatype,
                  const std::string &hostOrderData, int width, bool bigEndian = true) {
  // The 348-byte Analyze header, zero except for the fields set below.
  std::string h(348, '\0');
  // Stores a 16-bit value in the chosen byte order by hand, whatever the host order.
  auto put16 = [&](int offset, int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    if (bigEndian) {
      h[offset] = static_cast<char>(u >> 8), h[offset + 1] = static_cast<char>(u & 0xff);
    } else {
      h[offset] = static_cast<char>(u & 0xff), h[offset + 1] = static_cast<char>(u >> 8);
    }
  };
  // Stores a 32-bit value the same way, most significant byte first when big-endian.
  auto put32 = [&](int offset, uint32_t u) {
    for (int i = 0; i < 4; ++i) {
      const int shift = bigEndian ? 24 - 8 * i : 8 * i;
      h[offset + i] = static_cast<char>((u >> shift) & 0xff);
    }
  };
  // sizeof_hdr sits at offset 0, and readers detect the byte order from it.
  put32(0, 348);
  // dim[0] = 4 sits at offset 40, with dim[1..4] following from offset 42.
  put16(40, 4);
  for (int d = 0; d < 4; ++d) put16(42 + 2 * d, static_cast<int16_t>(dims[d]));
  // The datatype field sits at offset 70.
  put16(70, datatype);
  // Float bit patterns are copied into an integer so put32 can order their bytes. They fill four
  // pixdim slots starting at offset 80.
  for (int d = 0; d < 4; ++d) {
    uint32_t bits;
    std::memcpy(&bits, &pixdim[d], 4);
    put32(80 + 4 * d, bits);
  }
  nuqtest::WriteWholeFile(base + ".hdr", h);
  std::string data = hostOrderData;
  // For big-endian pairs, voxel bytes are reversed one value at a time, width bytes each; width 1
  // leaves single bytes alone.
  if (bigEndian && width > 1)
    for (size_t i = 0; i + width <= data.size(); i += width) std::reverse(data.begin() + i, data.begin() + i + width);
  nuqtest::WriteWholeFile(base + ".img", data);
}

}  // namespace

TEST_F(NiftiTest, ReadsAnalyzePairsOfEitherByteOrder) {
  const int dims[4] = {3, 4, 2, 1};
  // The -1 and 0 entries check that spacing takes absolute values and replaces 0 with 1.
  const float pixdim[4] = {1.5f, 2, -1, 0};
  for (bool bigEndian : {true, false}) {
  SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
  const std::string base = m_Dir.File(bigEndian ? "scan" : "little");
  WriteAnalyze(base, dims, pixdim, DT_INT16, Bytes(Ramp16(24)), 2, bigEndian);

  nuqImageDataT<short> volume;
  // A full read returns 0; the third argument asks for voxels as well as the header.
  ASSERT_EQ(ReadAnalyzeImage(base + ".hdr", &volume, true), 0);
  EXPECT_EQ(volume.GetDimension(), 3);
  // The hdr format is recorded, and int16 storage is reported as code 15.
  EXPECT_EQ(volume.GetInfo()->m_strFileFormat, "hdr");
  EXPECT_EQ(volume.GetDataType(), 15);
  const float spacing[4] = {1.5f, 2, 1, 1};
  for (int d = 0; d < 4; ++d) EXPECT_EQ(volume.GetSpacingArray()[d], spacing[d]);
  // Rows are stored bottom-up: file row y is volume row ny - 1 - y.
  const std::vector<int16_t> ramp = Ramp16(24);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 3; ++x)
        ASSERT_EQ(volume.GetPixelGreyscale(x, y, z), ramp[x + 3 * (3 - y) + 12 * z]) << x << y << z;
  // Axis-aligned, index 0 at world 0.
  std::vector<float> w = World(volume.GetInfo(), 0, 0, 0);
  for (float v : w) EXPECT_NEAR(v, 0, 1e-6);
  // Voxel (1, 1, 1) lies at 1.5 in x and 2 in y, the two spacings.
  w = World(volume.GetInfo(), 1, 1, 1);
  EXPECT_NEAR(w[0], 1.5f, 1e-6);
  EXPECT_NEAR(w[1], 2.0f, 1e-6);

  // Header only, and the pair named by its image file.
  nuqImageDataT<short> header;
  // With the third argument false, only the header is read and 1 is returned; the .img name still
  // finds the .hdr.
  EXPECT_EQ(ReadAnalyzeImage(base + ".img", &header, false), 1);
  EXPECT_EQ(header.GetSizeArray()[1], 4);
  EXPECT_TRUE(header.IsEmpty());

  // A float pair converts into a short volume.
  WriteAnalyze(m_Dir.File("f"), dims, pixdim, DT_FLOAT32, Bytes(std::vector<float>(24, 2.5f)), 4,
               bigEndian);
  ASSERT_EQ(ReadAnalyzeImage(m_Dir.File("f.hdr"), &volume, true), 0);
  // Each 2.5 rounds to 3 in the short volume, and float storage is reported as code 64.
  EXPECT_EQ(volume.GetPixelGreyscale(1, 1, 1), 3);
  EXPECT_EQ(volume.GetDataType(), 64);
  }
}

TEST_F(NiftiTest, RefusesBadAnalyzePairs) {
  const int dims[4] = {3, 4, 2, 1};
  const float pixdim[4] = {1, 1, 1, 1};
  nuqImageDataT<short> volume;

  // A header size that is 348 in neither byte order.
  WriteAnalyze(m_Dir.File("odd"), dims, pixdim, DT_INT16, Bytes(Ramp16(24)), 2, false);
  // The little-endian header begins 5c 01 00 00. Changing the first byte to 0x5d reads as 349
  // little-endian and 0x5d010000 = 1560346624 big-endian, and the message lists both.
  std::string odd = nuqtest::ReadWholeFile(m_Dir.File("odd.hdr"));
  odd[0] = 0x5d;
  nuqtest::WriteWholeFile(m_Dir.File("odd.hdr"), odd);
  std::string err = CaptureErr([&] { EXPECT_EQ(ReadAnalyzeImage(m_Dir.File("odd.hdr"), &volume, true), -1); });
  EXPECT_EQ(err, "error: magic number didn't match ANALYZE image (349, 1560346624)\n");

  // A missing header reports the system reason for the failed open.
  err = CaptureErr([&] { EXPECT_EQ(ReadAnalyzeImage(m_Dir.File("none.hdr"), &volume, true), -1); });
  EXPECT_EQ(err, "error: couldn't open " + m_Dir.File("none.hdr") + " for read  (No such file or directory)\n");

  // Keeps 200 bytes of a header, below the 348 the reader needs.
  std::string cut = nuqtest::ReadWholeFile(m_Dir.File("odd.hdr")).substr(0, 200);
  nuqtest::WriteWholeFile(m_Dir.File("cut.hdr"), cut);
  err = CaptureErr([&] { EXPECT_EQ(ReadAnalyzeImage(m_Dir.File("cut.hdr"), &volume, true), -1); });
  EXPECT_EQ(err, "error: Analyze header " + m_Dir.File("cut.hdr") +
                     " is shorter than 348 bytes (truncated: 200 bytes)\n");

  // Ramp16(20) gives 40 bytes, while 3 x 4 x 2 int16 voxels need 48.
  WriteAnalyze(m_Dir.File("short"), dims, pixdim, DT_INT16, Bytes(Ramp16(20)), 2);
  err = CaptureErr([&] { EXPECT_EQ(ReadAnalyzeImage(m_Dir.File("short.hdr"), &volume, true), -1); });
  EXPECT_EQ(err, "error: image " + m_Dir.File("short.img") +
                     " is shorter than its header says (truncated: 40 bytes, 48 needed)\n");

  // A header with the RGB24 type is refused as an unknown type.
  WriteAnalyze(m_Dir.File("rgb"), dims, pixdim, DT_RGB24, Bytes(Ramp16(36)), 1);
  err = CaptureErr([&] { EXPECT_EQ(ReadAnalyzeImage(m_Dir.File("rgb.hdr"), &volume, true), -1); });
  EXPECT_EQ(err, "error: unknown image type from Analyze header \n");

  // A 32000 x 32000 x 32000 x 2 header with no image data must be refused, and the error must name
  // the header.
  const int huge[4] = {32000, 32000, 32000, 2};
  WriteAnalyze(m_Dir.File("huge"), huge, pixdim, DT_INT16, "", 2);
  err = CaptureErr([&] { EXPECT_EQ(ReadAnalyzeImage(m_Dir.File("huge.hdr"), &volume, true), -1); });
  EXPECT_NE(err.find("huge.hdr"), std::string::npos);

  // A three-byte header falls far short of 348 bytes and must be refused by name.
  nuqtest::WriteWholeFile(m_Dir.File("tiny.hdr"), "abc");
  err = CaptureErr([&] { EXPECT_EQ(ReadAnalyzeImage(m_Dir.File("tiny.hdr"), &volume, true), -1); });
  EXPECT_NE(err.find("tiny.hdr"), std::string::npos);
}

// Pairs written by nibabel hold the same voxels as the files they stand for:
// a NIfTI-1 pair (plain and compressed, named by either file) reads like the
// .nii of the same array and affine; Analyze pairs of both byte orders read
// like the hand-written big-endian pair of the same voxels and spacing. The
// values use both bytes and the sign, so a missed or extra swap shows.
TEST_F(NiftiTest, NibabelPairsReadLikeTheirTwins) {
  // The test skips when no python3 with nibabel is found.
  const std::string python = nuqtest::PythonWithNibabel();
  if (python.empty()) GTEST_SKIP() << "nibabel and numpy are not available in /usr/bin/python3";
  // v[x, y, z] = (x + 3y + 12z) * 1111 - 12000 on a 3 x 4 x 2 grid, with spacing 1.5, 2, 3 and
  // offset (4, -5, 6). The script writes one .nii, a plain and a compressed NIfTI pair, and
  // Analyze pairs in little and big byte order.
  const std::string make = R"PY(
import sys, numpy as np, nibabel as nib
d = sys.argv[1]
v = (np.arange(24, dtype=np.int16) * 1111 - 12000).reshape(2, 4, 3).transpose(2, 1, 0)
A = np.diag([1.5, 2.0, 3.0, 1.0]); A[:3, 3] = [4.0, -5.0, 6.0]
nib.save(nib.Nifti1Image(v, A), d + '/single.nii')
nib.save(nib.Nifti1Pair(v, A), d + '/pair.hdr')
nib.save(nib.Nifti1Pair(v, A), d + '/zpair.hdr.gz')
for order, name in (('<', 'little'), ('>', 'big')):
    h = nib.AnalyzeImage(v, None).header
    if h.endianness != order:
        h = h.as_byteswapped(order)
    nib.save(nib.AnalyzeImage(v, np.diag([1.5, 2.0, 3.0, 1.0]), header=h), d + '/' + name + '.hdr')
)PY";
  nuqtest::WriteWholeFile(m_Dir.File("make.py"), make);
  // The script takes the temp directory as its argument and must exit with 0.
  ASSERT_EQ(std::system((python + " " + m_Dir.File("make.py") + " " + m_Dir.Path()).c_str()), 0);
  // 348 is 0x15c, so these first four bytes confirm each Analyze header has the requested byte
  // order.
  ASSERT_EQ(nuqtest::ReadWholeFile(m_Dir.File("little.hdr")).substr(0, 4), std::string("\x5c\x01\0\0", 4));
  ASSERT_EQ(nuqtest::ReadWholeFile(m_Dir.File("big.hdr")).substr(0, 4), std::string("\0\0\x01\x5c", 4));

  // The same values as the script's v, in x-fastest order.
  std::vector<int16_t> ramp(24);
  for (int i = 0; i < 24; ++i) ramp[i] = static_cast<int16_t>(i * 1111 - 12000);
  const int dims[4] = {3, 4, 2, 1};
  const float pixdim[4] = {1.5f, 2, 3, 1};
  // The hand-written big-endian pair with the same voxels and spacing serves as the twin for the
  // nibabel Analyze files.
  WriteAnalyze(m_Dir.File("hand"), dims, pixdim, DT_INT16, Bytes(ramp), 2);

  // Reads both names and compares dimension, stored type, sizes, spacing, every voxel, and the
  // world points of grid (0,0,0) and (1,2,3).
  auto same = [&](const std::string &name, const std::string &twin) {
    SCOPED_TRACE(name);
    const nuqtest::QuietSuccess quiet;
    nuqImageDataT<short> a, b;
    ASSERT_TRUE(ReadImageFile(&a, m_Dir.File(name)));
    ASSERT_TRUE(ReadImageFile(&b, m_Dir.File(twin)));
    EXPECT_EQ(a.GetDimension(), b.GetDimension());
    EXPECT_EQ(a.GetDataType(), 15);
    for (int d = 0; d < 4; ++d) {
      EXPECT_EQ(a.GetSizeArray()[d], b.GetSizeArray()[d]);
      EXPECT_EQ(a.GetSpacingArray()[d], b.GetSpacingArray()[d]);
    }
    ASSERT_EQ(a.GetNumberOfPixels(), 24);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(a.GetPixelGreyscaleByIndex(i), b.GetPixelGreyscaleByIndex(i)) << i;
    for (float corner : {0.0f, 1.0f}) {
      const std::vector<float> wa = World(a.GetInfo(), corner, 2 * corner, 3 * corner);
      const std::vector<float> wb = World(b.GetInfo(), corner, 2 * corner, 3 * corner);
      for (size_t k = 0; k < wa.size(); ++k) EXPECT_NEAR(wa[k], wb[k], 1e-5) << k;
    }
  };
  same("pair.hdr", "single.nii");
  // Naming a pair by its image file, plain or compressed, must still find the matching header.
  same("pair.img", "single.nii");
  same("zpair.img.gz", "single.nii");
  same("big.hdr", "hand.hdr");
  same("little.hdr", "hand.hdr");
  same("little.img", "hand.hdr");
  // The file voxels themselves, not only agreement: .nii voxel x + 3 y + 12 z
  // is ramp[x + 3 y + 12 z]; Analyze rows are reversed in y.
  const nuqtest::QuietSuccess quiet;
  nuqImageDataT<short> single, little;
  ASSERT_TRUE(ReadImageFile(&single, m_Dir.File("single.nii")));
  ASSERT_TRUE(ReadImageFile(&little, m_Dir.File("little.hdr")));
  // Grid (2,1,1): the .nii gives ramp[2 + 3 + 12] = ramp[17] directly. The Analyze file's y = 1 is
  // file row 4 - 1 - 1 = 2, giving ramp[2 + 6 + 12] = ramp[20].
  EXPECT_EQ(single.GetPixelGreyscale(2, 1, 1), ramp[2 + 3 + 12]);
  EXPECT_EQ(little.GetPixelGreyscale(2, 1, 1), ramp[2 + 3 * 2 + 12]);
}

// A gzip-compressed Analyze pair (.hdr.gz/.img.gz) reads like the plain one;
// its stream cut short is reported as truncated.
TEST_F(NiftiTest, CompressedAnalyzePairReadsLikeThePlainOne) {
  const int dims[4] = {3, 4, 2, 1};
  const float pixdim[4] = {1.5f, 2, 3, 1};
  // A little-endian plain pair serves both as the reference and as the source of the compressed
  // copies.
  WriteAnalyze(m_Dir.File("plain"), dims, pixdim, DT_INT16, Bytes(Ramp16(24)), 2, false);
  // Compresses the first keep bytes of a plain file into a gzip file; a smaller keep gives a
  // stream that ends early.
  auto pack = [&](const std::string &from, const std::string &to, size_t keep) {
    const std::string bytes = nuqtest::ReadWholeFile(m_Dir.File(from)).substr(0, keep);
    gzFile gz = gzopen(m_Dir.File(to).c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(gz);
  };
  // 348 header bytes and 48 voxel bytes are the full contents of each file.
  pack("plain.hdr", "packed.hdr.gz", 348);
  pack("plain.img", "packed.img.gz", 48);
  const nuqtest::QuietSuccess quiet;
  nuqImageDataT<short> plain, packed;
  ASSERT_TRUE(ReadImageFile(&plain, m_Dir.File("plain.hdr")));
  // Opening the pair by either compressed name must give the same voxels and spacing as the plain
  // pair.
  for (const char *name : {"packed.hdr.gz", "packed.img.gz"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ReadImageFile(&packed, m_Dir.File(name)));
    ASSERT_EQ(packed.GetNumberOfPixels(), 24);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(packed.GetPixelGreyscaleByIndex(i), plain.GetPixelGreyscaleByIndex(i));
    EXPECT_EQ(packed.GetSpacingArray()[2], 3.0f);
  }
  // Only 40 of the 48 voxel bytes are kept, so the read through the header reports the image file
  // as truncated.
  pack("plain.img", "packed.img.gz", 40);
  const std::string err = CaptureErr([&] { EXPECT_FALSE(ReadImageFile(&packed, m_Dir.File("packed.hdr.gz"))); });
  EXPECT_EQ(err, "error: image " + m_Dir.File("packed.img.gz") +
                     " is shorter than its header says (truncated: 40 bytes, 48 needed)\n");
}
