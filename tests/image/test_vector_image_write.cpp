// Vector images written as one NIfTI-1 file: our own reader, nibabel,
// MRtrix3 and ITK (through transformix) must all get back the voxels and the
// placement; the gzip members must not depend on the thread count; refusals
// and failed writes leave nothing behind.
#include <gtest/gtest.h>
#include <nifti1_io.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "common/nuqConsole.h"
#include "image/nuqImageData.h"
#include "image/nuqImageIO.h"
#include "image/nuqVectorImageBlocks.h"
#include "image/nuqVectorImageIO.h"
#include "nuqTestSupport.h"

namespace {

using nuqtest::CountGzipMembers;
using nuqtest::FileExists;
using nuqtest::Inflated;
using nuqtest::ReadWholeFile;
using nuqtest::TempDir;
using nuqtest::WriteWholeFile;

// Three component volumes on one grid, values that differ per component and
// voxel (with a fraction, so a lost scale or an offset shows).
struct Field {
  // One float volume per vector component, all on one grid; component c holds values near
  // (c+1)*1000, so a swapped component shows at once.
  nuqImageDataT<float> volumes[3];
  // The pointer array in the form SaveVectorImage takes. It points into this object's own volumes,
  // so a copied Field would still point at the original's volumes.
  const nuqImageDataT<float> *list[3] = {&volumes[0], &volumes[1], &volumes[2]};
  long long Voxels() const {
    const int *s = volumes[0].GetSizeArray();
    // Only the first three sizes of component 0 are counted, so a 4-D source counts one frame. For
    // example, sizes {5,4,3,2} give 60 voxels, not 120, which is what one written component holds.
    return static_cast<long long>(s[0]) * s[1] * s[2];
  }
};

// dimension 2, 3 or 4 (then frame 1 holds values that must not be written);
// oblique: a rotated, flipped grid away from the origin.
void MakeField(Field &field, int dimension, const int size[4], bool oblique) {
  // A default info unless the grid is oblique. The quaternion parts, the negative Qf and the
  // offset set below give the rotated, flipped placement away from the origin.
  nuqImageInfo grid;
  if (oblique) {
    grid.m_fQuaternB = 0.2f;
    grid.m_fQuaternC = 0.1f;
    grid.m_fQuaternD = -0.4f;
    grid.m_fQuaternQf = -1.0f;
    grid.m_fQuaternOffset[0] = 5.5f;
    grid.m_fQuaternOffset[1] = -7.0f;
    grid.m_fQuaternOffset[2] = 11.0f;
  }
  // Three unequal spacings, so a swapped axis shows up in pixdim. The fourth spacing belongs to
  // the frame axis of 4-D sources.
  const float spacing[4] = {1.25f, 2.0f, 2.5f, 1.0f};
  // Voxels in one 3-D frame. Indices at or past it lie in frame 1 of a 4-D source and get 9999,
  // which must never appear in a written file.
  const long long frame = static_cast<long long>(size[0]) * size[1] * size[2];
  for (int c = 0; c < 3; ++c) {
    nuqImageDataT<float> &v = field.volumes[c];
    ASSERT_TRUE(v.NewImage(dimension, size, spacing, &grid));
    if (oblique) {
      // The same quaternion is set on each volume's own info, then UpdateOrientation(-2) is called
      // on it. The placement checks read that info's m_fImageToWorld through Matrix.
      nuqImageInfo *info = v.GetInfo();
      info->m_fQuaternB = grid.m_fQuaternB;
      info->m_fQuaternC = grid.m_fQuaternC;
      info->m_fQuaternD = grid.m_fQuaternD;
      info->m_fQuaternQf = grid.m_fQuaternQf;
      for (int d = 0; d < 3; ++d) info->m_fQuaternOffset[d] = grid.m_fQuaternOffset[d];
      info->UpdateOrientation(-2);
    }
    float *data = v.GetImageData();
    const long long count = v.GetNumberOfPixels();
    for (long long i = 0; i < count; ++i) {
      // A per-voxel, per-component hash whose top 8 bits give a fraction of 0 to 255/1024. For
      // example, c=0, i=1 gives h>>24 = 158, so the value is 1000 - 1 + 158/1024 = 999.154296875,
      // exact in a float. Neighbouring voxels therefore differ by at least 1 - 255/1024, about
      // 0.75.
      const unsigned h = static_cast<unsigned>(i) * 2654435761u + static_cast<unsigned>(c) * 40503u;
      data[i] = i < frame ? (c + 1) * 1000.0f - static_cast<float>(i % 997) + (h >> 24) / 1024.0f : 9999.0f;
    }
  }
}

// Component 0's image-to-world matrix as 12 floats, row after row: m[0..3] is the x row, m[4..7]
// the y row, m[8..11] the z row.
const float *Matrix(const Field &field) { return &field.volumes[0].GetInfo()->m_fImageToWorld[0][0]; }

// The folder's entry names in directory order, which is unspecified. The tests compare with at
// most one name, so the order never matters.
std::vector<std::string> FolderEntries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs the command through the shell, with standard error merged into the captured text. The
// status is -1 when popen fails or the child did not exit normally, for example when killed by a
// signal.
CommandResult RunCommand(const std::string &command) {
  CommandResult result;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof(buffer), pipe)) result.output.append(buffer, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The shell's command -v succeeds only when the name resolves, for example to an executable on
// PATH. The name goes into the command unquoted.
bool HaveProgram(const std::string &name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Every value of component c at its place in a read-back 4-D volume, frame
// c, equals scale[c] times the source (exactly: one float product).
void ExpectComponentsInFrames(const nuqImageDataT<float> &back, const Field &field, int k, const float *scale) {
  // The reader puts component c in frame c, at offset c*n. Comparison is exact: the writer must
  // form the same single float product as want[i] * scale[c].
  const long long n = field.Voxels();
  ASSERT_EQ(back.GetNumberOfPixels(), n * k);
  const float *got = back.GetImageData();
  for (int c = 0; c < k; ++c) {
    const float *want = field.volumes[c].GetImageData();
    // Mismatches are counted and only the first index is reported, so a wrong component gives one
    // failure instead of n.
    long long wrong = 0, first = -1;
    for (long long i = 0; i < n; ++i)
      if (got[c * n + i] != want[i] * scale[c]) {
        if (first < 0) first = i;
        ++wrong;
      }
    EXPECT_EQ(wrong, 0) << "component " << c << ", first at voxel " << first;
  }
}

void ExpectSamePlacement(const nuqImageDataT<float> &back, const Field &field, float tolerance) {
  const float *want = Matrix(field);
  const float *got = &back.GetInfo()->m_fImageToWorld[0][0];
  // The tolerance is relative for large entries and absolute near zero. For example, an offset of
  // 11 allows 1e-5 * 12 = 1.2e-4.
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(got[i], want[i], tolerance * (1.0f + std::fabs(want[i]))) << "entry " << i;
}

// ---- our own reader and the header fields --------------------------------

struct LayoutCase {
  const char *name;
  // The vector layout: components along the fifth axis with a vector intent, or along the fourth
  // axis.
  nuqVectorLayout layout;
  const char *file;
  int dimension;  // of the source volumes
  // x, y, z and frame count of the sources; the fourth size matters only when dimension is 4.
  int size[4];
  int components;
  // A multiplier per written component. Entries past components, like the 0 in the two-component
  // case, are never read.
  float scale[3];
};

TEST(VectorImageWrite, OwnReaderGetsEveryComponentScaledWithItsPlacement) {
  // Both layouts, both compressions, a 2-D grid with z size 1, and 4-D sources whose second frame
  // must be left out.
  const LayoutCase cases[] = {
      {"5-D, gzip, oblique", nuqVectorLayout::kFifthDimension, "v.nii.gz", 3, {7, 6, 5, 1}, 3, {-1, -1, 1}},
      {"4-D, plain, oblique", nuqVectorLayout::kFourthDimension, "v.nii", 3, {7, 6, 5, 1}, 3, {1, 1, 1}},
      {"5-D, plain, 2-D grid, 2 components", nuqVectorLayout::kFifthDimension, "v.nii", 2, {9, 4, 1, 1}, 2,
       {-1, 2.5f, 0}},
      {"4-D, gzip, first frame of 4-D sources", nuqVectorLayout::kFourthDimension, "v.nii.gz", 4, {5, 4, 3, 2}, 3,
       {0.5f, 1, -3}},
  };
  for (const LayoutCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    Field field;
    MakeField(field, tc.dimension, tc.size, true);
    const std::string name = dir.File(tc.file);
    // Both streams are captured so that a successful save is shown to print nothing itself.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(SaveVectorImage(field.list, tc.components, tc.scale, tc.layout, name));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the caller prints the success line";
    // Exactly the target file is in the folder, so no temporary or side file is left.
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{tc.file});

    const bool fifth = tc.layout == nuqVectorLayout::kFifthDimension;
    // Inflated is used on plain and gzip files alike. The size holds 352 bytes before the data,
    // then 4 bytes per value: 7*6*5 = 210 voxels with 3 components give 352 + 2520 = 2872.
    const std::string bytes = Inflated(name);
    const long long n = field.Voxels();
    ASSERT_EQ(static_cast<long long>(bytes.size()), 352 + 4 * n * tc.components);
    nifti_1_header h;
    std::memcpy(&h, bytes.data(), sizeof(h));
    // In the 5-D layout dim[4] is 1 and the components sit in dim[5]; in the 4-D layout they sit
    // in dim[4]. Unused dims are 1.
    const short dims5[8] = {5, short(tc.size[0]), short(tc.size[1]), short(tc.size[2]), 1, short(tc.components), 1, 1};
    const short dims4[8] = {4, short(tc.size[0]), short(tc.size[1]), short(tc.size[2]), short(tc.components), 1, 1, 1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(h.dim[i], fifth ? dims5[i] : dims4[i]) << "dim " << i;
    // Only the 5-D layout carries the vector intent; the 4-D one has intent 0.
    EXPECT_EQ(h.intent_code, fifth ? NIFTI_INTENT_VECTOR : 0);
    EXPECT_EQ(h.datatype, DT_FLOAT32);
    EXPECT_EQ(h.bitpix, 32);
    EXPECT_EQ(h.vox_offset, 352.0f);
    // The scale is applied to the stored values, so the header slope stays 1 and the intercept 0.
    EXPECT_EQ(h.scl_slope, 1.0f);
    EXPECT_EQ(h.scl_inter, 0.0f);
    EXPECT_EQ(h.xyzt_units, NIFTI_UNITS_MM);
    EXPECT_EQ(h.qform_code, 1);
    EXPECT_EQ(h.sform_code, 1);
    for (int i = 1; i <= 3; ++i)
      EXPECT_NEAR(h.pixdim[i], field.volumes[0].GetSpacingArray()[i - 1], 1e-6f) << "pixdim " << i;
    // No spacing is written for the frame or component axes.
    for (int i = 4; i <= 7; ++i) EXPECT_EQ(h.pixdim[i], 0.0f) << "pixdim " << i;
    EXPECT_EQ(std::memcmp(h.magic, "n+1", 4), 0);
    // The four bytes after the 348-byte header are the extension flag. Being all zero means no
    // extension, which is why vox_offset is 352.
    EXPECT_EQ(bytes.substr(348, 4), std::string(4, '\0'));
    const float *m = Matrix(field);
    // The sform rows must equal the source matrix exactly, not just nearly.
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(h.srow_x[c], m[c]);
      EXPECT_EQ(h.srow_y[c], m[4 + c]);
      EXPECT_EQ(h.srow_z[c], m[8 + c]);
    }
    // The probe that tells the tool's inputs apart sees a vector field.
    const nuqImageHeaderProbe probe = ProbeImageHeader(name);
    EXPECT_EQ(probe.kind, nuqImageHeaderProbe::kNifti1);
    // DescribeDisplacementField gives text for the 5-D layout only; the 4-D file is not taken as a
    // displacement field.
    EXPECT_EQ(DescribeDisplacementField(probe).empty(), !fifth);

    nuqImageDataT<float> back;
    nuqtest::QuietSuccess quiet;
    ASSERT_TRUE(ReadImageFile(&back, name));
    // Our reader returns both layouts as a 4-D volume with one frame per component.
    EXPECT_EQ(back.GetDimension(), 4);
    int nx, ny, nz, nt;
    back.GetImageSize(nx, ny, nz, nt);
    EXPECT_EQ(nx, tc.size[0]);
    EXPECT_EQ(ny, tc.size[1]);
    EXPECT_EQ(nz, tc.size[2]);
    EXPECT_EQ(nt, tc.components);
    ExpectComponentsInFrames(back, field, tc.components, tc.scale);
    ExpectSamePlacement(back, field, 1e-5f);
  }
}

// ---- gzip members --------------------------------------------------------

TEST(VectorImageWrite, EveryBlockIsACompleteGzipMemberOfTheSameStream) {
  TempDir dir;
  Field field;
  const int size[4] = {6, 5, 4, 1};
  MakeField(field, 3, size, true);
  const float scale[3] = {-1, -1, 1};
  const std::string plain = dir.File("plain.nii");
  // The plain file is the reference that every blocked gzip file must inflate to.
  ASSERT_TRUE(SaveVectorImage(field.list, 3, scale, nuqVectorLayout::kFifthDimension, plain));
  const std::string expected = ReadWholeFile(plain);
  // 6*5*4 = 120 voxels, times 3 components, times 4 bytes.
  const long long dataBytes = 4 * field.Voxels() * 3;  // 1440

  // One value per member, a block that cuts components unevenly, a block
  // as large as the data, one larger.
  for (const size_t block : {size_t(4), size_t(44), size_t(1440), size_t(1) << 20}) {
    SCOPED_TRACE("block of " + std::to_string(block) + " bytes");
    const std::string name = dir.File("b" + std::to_string(block) + ".nii.gz");
    ASSERT_TRUE(SaveVectorImageInBlocks(field.list, 3, scale, nuqVectorLayout::kFifthDimension, name, block));
    const std::string packed = ReadWholeFile(name);
    // The header gets a member of its own, then one member per block of data, rounded up. Blocks
    // of 4, 44, 1440 and 1 MiB give 361, 34 (1440/44 is 32.7, rounded up to 33), 2 and 2 members.
    EXPECT_EQ(CountGzipMembers(packed), 1 + static_cast<int>((dataBytes + block - 1) / block));
    // Concatenated members must inflate to the very bytes of the plain file.
    EXPECT_EQ(Inflated(name), expected);
    nuqImageDataT<float> back;
    nuqtest::QuietSuccess quiet;
    ASSERT_TRUE(ReadImageFile(&back, name));
    ExpectComponentsInFrames(back, field, 3, scale);
  }
}

// Random bit patterns (NaN payloads, infinities, subnormals) do not
// compress: deflate stores them, and every bit comes back (a NaN is
// copied, not multiplied by 1, which would change a signalling one).
TEST(VectorImageWrite, IncompressibleValuesComeBackBitForBit) {
  TempDir dir;
  Field field;
  const int size[4] = {40, 30, 20, 1};
  MakeField(field, 3, size, false);
  // A linear congruential sequence whose raw 32-bit states are copied into the floats, so any bit
  // pattern can occur, NaNs included.
  std::uint32_t state = 12345u;
  std::string stored;  // the voxel bytes the file must hold
  for (int c = 0; c < 3; ++c) {
    float *data = field.volumes[c].GetImageData();
    for (long long i = 0; i < field.Voxels(); ++i) {
      state = state * 1664525u + 1013904223u;
      std::memcpy(&data[i], &state, sizeof(state));
    }
    // The file's expected data section is component after component, each in the volume's own
    // voxel order.
    stored.append(reinterpret_cast<const char *>(data), static_cast<size_t>(field.Voxels()) * sizeof(float));
  }
  struct Case {
    const char *file;
    size_t block;
  };
  // Small blocks, the default block, and the plain file without gzip.
  for (const Case &tc : {Case{"small.nii.gz", 4096}, Case{"default.nii.gz", kVectorImageBlockBytes},
                         Case{"plain.nii", kVectorImageBlockBytes}}) {
    SCOPED_TRACE(tc.file);
    const std::string name = dir.File(tc.file);
    const size_t block = tc.block;
    // With a null scale, the written bytes must be the source bits unchanged.
    ASSERT_TRUE(SaveVectorImageInBlocks(field.list, 3, nullptr, nuqVectorLayout::kFifthDimension, name, block));
    // Skip the 352 bytes before the data.
    EXPECT_TRUE(Inflated(name).substr(352) == stored);
    nuqImageDataT<float> back;
    nuqtest::QuietSuccess quiet;
    ASSERT_TRUE(ReadImageFile(&back, name));
    // Guards the memcmp below against a shorter read-back volume.
    ASSERT_EQ(back.GetNumberOfPixels() * sizeof(float), stored.size());
    EXPECT_EQ(std::memcmp(back.GetImageData(), stored.data(), stored.size()), 0) << "our reader changes values";
  }
}

// A field of more than two default blocks, so that SaveVectorImage itself
// writes several members and two threads get a block each.
void MakeLargeField(Field &field) {
  // 127*128*48 = 780288 voxels; 3 components of 4 bytes give 9363456 bytes.
  const int size[4] = {127, 128, 48, 1};  // 9 MiB of values, 3 blocks; pieces cross components
  MakeField(field, 3, size, false);
}

TEST(VectorImageWrite, LargeFieldIsCutIntoFixedBlocks) {
  TempDir dir;
  Field field;
  MakeLargeField(field);
  const float scale[3] = {1, -1, 1};
  const std::string name = dir.File("large.nii.gz");
  ASSERT_TRUE(SaveVectorImage(field.list, 3, scale, nuqVectorLayout::kFifthDimension, name));
  const long long dataBytes = 4 * field.Voxels() * 3;
  // The number of default blocks, rounded up; the assertion below ensures the field really spans
  // more than two.
  const long long blocks = (dataBytes + kVectorImageBlockBytes - 1) / kVectorImageBlockBytes;
  ASSERT_GT(blocks, 2);
  // One header member plus one per block, as with explicit block sizes.
  EXPECT_EQ(CountGzipMembers(ReadWholeFile(name)), 1 + blocks);
  // The plain file goes out in many pieces, some across two components.
  const std::string plain = dir.File("large.nii");
  ASSERT_TRUE(SaveVectorImage(field.list, 3, scale, nuqVectorLayout::kFifthDimension, plain));
  // The plain write of the same field must equal the inflated gzip write.
  EXPECT_TRUE(ReadWholeFile(plain) == Inflated(name));
  nuqImageDataT<float> back;
  nuqtest::QuietSuccess quiet;
  ASSERT_TRUE(ReadImageFile(&back, name));
  ExpectComponentsInFrames(back, field, 3, scale);
}

TEST(VectorImageWrite, SameBytesForAnyThreadCount) {
#ifndef _OPENMP
  // Without OpenMP the thread count cannot vary, so there is nothing to compare.
  GTEST_SKIP() << "built without OpenMP: one thread only";
#else
  TempDir dir;
  Field large, small;
  MakeLargeField(large);
  const int size[4] = {17, 13, 11, 1};
  MakeField(small, 3, size, true);
  const float scale[3] = {-1, -1, 1};
  // The thread count goes back to what it was whatever the outcome.
  struct ThreadsBack {
    // The destructor restores the saved count even when an ASSERT ends the test early.
    int saved = omp_get_max_threads();
    ~ThreadsBack() { omp_set_num_threads(saved); }
  } threadsBack;
  struct Case {
    const Field *field;
    const char *file;
    size_t block;
  };
  // Large field in gzip and plain form with default blocks, and a small field cut into 256-byte
  // blocks. 17*13*11 = 2431 voxels make 29172 bytes, or 114 members of data.
  const Case cases[] = {{&large, "large.nii.gz", kVectorImageBlockBytes},
                        {&large, "large.nii", kVectorImageBlockBytes},
                        {&small, "small.nii.gz", 256}};
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.file);
    std::string first;
    // One thread runs first, so its bytes are the reference for two and three threads.
    for (const int threads : {1, 2, 3}) {
      omp_set_num_threads(threads);
      // Each thread count writes its own file, so no run overwrites the reference.
      const std::string name = dir.File(std::to_string(threads) + "-" + tc.file);
      ASSERT_TRUE(SaveVectorImageInBlocks(tc.field->list, 3, scale, nuqVectorLayout::kFifthDimension, name,
                                          tc.block));
      const std::string bytes = ReadWholeFile(name);
      if (threads == 1)
        first = bytes;
      else
        EXPECT_TRUE(bytes == first) << threads << " threads give other bytes than one";
    }
  }
#endif
}

// ---- refusals and failed writes --------------------------------------------

TEST(VectorImageWrite, RefusalsSayWhyAndLeaveNoFile) {
  TempDir dir;
  Field field, other, moved;
  const int size[4] = {4, 3, 2, 1};
  MakeField(field, 3, size, true);
  const int otherSize[4] = {4, 3, 3, 1};
  MakeField(other, 3, otherSize, true);
  // Same sizes as field but not oblique, so only the placement differs.
  MakeField(moved, 3, size, false);  // same sizes, another placement
  // A volume never given a grid, so it has no voxels.
  nuqImageDataT<float> empty;
  // A regular file named "plain", so a path through it fails with "Not a directory". It is also
  // the one entry that must remain after every refusal.
  WriteWholeFile(dir.File("plain"), "x");
  const float scale[3] = {1, 1, 1};

  struct Case {
    const char *name;
    std::string file;
    std::vector<const nuqImageDataT<float> *> volumes;
    int components;
    size_t block;
    const char *why;
  };
  // Three volumes on one grid, used by every case that is refused for another reason.
  const std::vector<const nuqImageDataT<float> *> good = {&field.volumes[0], &field.volumes[1], &field.volumes[2]};
  const Case cases[] = {
      {"missing folder", dir.File("none/v.nii.gz"), good, 3, kVectorImageBlockBytes, "(No such file or directory)"},
      {"folder is a file", dir.File("plain/v.nii"), good, 3, kVectorImageBlockBytes, "(Not a directory)"},
      {"MetaImage name", dir.File("v.mha"), good, 3, kVectorImageBlockBytes, "written as .nii or .nii.gz"},
      {"other compression", dir.File("v.nii.bz2"), good, 3, kVectorImageBlockBytes, "written as .nii or .nii.gz"},
      {"upper-case extension", dir.File("v.NII"), good, 3, kVectorImageBlockBytes, "written as .nii or .nii.gz"},
      {"other sizes", dir.File("v.nii.gz"), {&field.volumes[0], &other.volumes[1], &field.volumes[2]}, 3,
       kVectorImageBlockBytes, "component 1 (grid 4x3x3) is not on the grid of component 0 (4x3x2)"},
      {"other placement", dir.File("v.nii.gz"), {&field.volumes[0], &field.volumes[1], &moved.volumes[2]}, 3,
       kVectorImageBlockBytes, "component 2 (grid 4x3x2) is not on the grid of component 0"},
      {"one component", dir.File("v.nii.gz"), good, 1, kVectorImageBlockBytes, "1 components (2 or 3 are written)"},
      {"four components", dir.File("v.nii.gz"), {good[0], good[1], good[2], good[0]}, 4, kVectorImageBlockBytes,
       "4 components (2 or 3 are written)"},
      {"empty component", dir.File("v.nii"), {&field.volumes[0], &empty, &field.volumes[2]}, 3,
       kVectorImageBlockBytes, "component 1 has no voxels"},
      {"block not a multiple of 4", dir.File("v.nii.gz"), good, 3, 6, "block size 6"},
      {"block of 0", dir.File("v.nii.gz"), good, 3, 0, "block size 0"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool saved =
        SaveVectorImageInBlocks(tc.volumes.data(), tc.components, scale, nuqVectorLayout::kFifthDimension, tc.file,
                                tc.block);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(saved);
    // rfind from position 0 is true only when the message starts with "error: ".
    EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
    EXPECT_NE(err.find(tc.file), std::string::npos) << err;
    EXPECT_NE(err.find(tc.why), std::string::npos) << err;
    // The whole message is one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Nothing new in the folder: a refused save creates no file, partial or temporary.
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"plain"});
  }
}

// Holds the file size limit of the process low for a scope; writes beyond
// it fail with EFBIG instead of a signal.
class FileSizeLimit {
 public:
  // With SIGXFSZ ignored, a write past the soft limit returns EFBIG instead of ending the process.
  // The handler is changed before the limit is lowered. Ok is false if reading or setting the
  // limit failed.
  explicit FileSizeLimit(rlim_t bytes) {
    m_Ok = getrlimit(RLIMIT_FSIZE, &m_Saved) == 0;
    m_OldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit low = m_Saved;
    low.rlim_cur = bytes;
    m_Ok = m_Ok && setrlimit(RLIMIT_FSIZE, &low) == 0;
  }
  // Restores the saved limit and the previous handler when the scope ends.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_Saved);
    signal(SIGXFSZ, m_OldHandler);
  }
  bool Ok() const { return m_Ok; }

 private:
  rlimit m_Saved;
  void (*m_OldHandler)(int);
  bool m_Ok = false;
};

TEST(VectorImageWrite, WriteFailureNamesTheReasonAndKeepsTheOldFile) {
  TempDir dir;
  Field field;
  // 64*64*16 = 65536 voxels; 3 components of 4 bytes give 786432 bytes, far past the 100000-byte
  // limit.
  const int size[4] = {64, 64, 16, 1};  // 768 KiB of values
  MakeField(field, 3, size, false);
  const float scale[3] = {1, 1, 1};
  for (const char *file : {"v.nii", "v.nii.gz"}) {
    SCOPED_TRACE(file);
    const std::string name = dir.File(file);
    // Old content that a failed save must leave in place.
    WriteWholeFile(name, "previous");
    std::string err;
    bool saved;
    {
      FileSizeLimit limit(100000);
      ASSERT_TRUE(limit.Ok());
      testing::internal::CaptureStderr();
      // Both plain and gzip writes must hit the limit, so the message below has the same text for
      // each.
      saved = SaveVectorImageInBlocks(field.list, 3, scale, nuqVectorLayout::kFifthDimension, name, 65536);
      err = testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(saved);
    // One line naming the file and the system's text for EFBIG.
    EXPECT_EQ(err, "error: writing vector image " + name + " failed (" + std::strerror(EFBIG) + ")\n");
    EXPECT_EQ(ReadWholeFile(name), "previous");
    // Only the old file remains; the partly written output has been removed.
    EXPECT_EQ(FolderEntries(dir.Path()).size(), 1u) << "a temporary file is left";
    // Removed so the next name starts in an otherwise empty folder.
    std::filesystem::remove(name);
  }
}

// ---- other readers ---------------------------------------------------------

TEST(VectorImageWrite, NibabelReadsTheSameArrayAndPlacement) {
  const std::string python = nuqtest::PythonWithNibabel();
  // PythonWithNibabel gives an empty string when no suitable interpreter is found.
  if (python.empty()) GTEST_SKIP() << "no python3 with nibabel and numpy: independent reader check skipped";
  TempDir dir;
  Field field;
  const int size[4] = {7, 6, 5, 1};
  MakeField(field, 3, size, true);
  const float scale[3] = {-1, -1, 1};
  struct Case {
    const char *file;
    nuqVectorLayout layout;
    size_t block;
    const char *shape;
    int intent;
  };
  const Case cases[] = {
      {"five.nii.gz", nuqVectorLayout::kFifthDimension, kVectorImageBlockBytes, "(7, 6, 5, 1, 3)", 1007},
      {"members.nii.gz", nuqVectorLayout::kFifthDimension, 100, "(7, 6, 5, 1, 3)", 1007},
      {"four.nii", nuqVectorLayout::kFourthDimension, kVectorImageBlockBytes, "(7, 6, 5, 3)", 0},
  };
  // Nine significant digits let each float matrix entry be read back exactly by Python.
  std::ostringstream matrix;
  matrix.precision(9);
  for (int i = 0; i < 12; ++i) matrix << Matrix(field)[i] << (i < 11 ? "," : "");
  const std::string script = dir.File("check.py");
  // For each file, the script prints the shape, dtype, intent, qform and sform codes, and whether
  // both matrices are within 1e-5 of ours. It then writes the array in Fortran order, x fastest,
  // as little-endian float32.
  WriteWholeFile(script,
                 "import sys\nimport nibabel as nib\nimport numpy as np\n"
                 "m = np.array([float(v) for v in sys.argv[1].split(',')]).reshape(3, 4)\n"
                 "for name in sys.argv[2:]:\n"
                 "    img = nib.load(name)\n"
                 "    d = np.asanyarray(img.dataobj)\n"
                 "    q, qc = img.header.get_qform(coded=True)\n"
                 "    s, sc = img.header.get_sform(coded=True)\n"
                 "    print(d.shape, d.dtype, int(img.header['intent_code']), int(qc), int(sc),\n"
                 "          np.abs(q[:3] - m).max() <= 1e-5, np.abs(s[:3] - m).max() <= 1e-5)\n"
                 "    open(name + '.raw', 'wb').write(d.astype('<f4').tobytes(order='F'))\n");
  // A single Python run for all files. They are appended in case order, so output line i belongs
  // to case i.
  std::string command = python + " " + script + " " + matrix.str();
  for (const Case &tc : cases) {
    ASSERT_TRUE(SaveVectorImageInBlocks(field.list, 3, scale, tc.layout, dir.File(tc.file), tc.block));
    command += " " + dir.File(tc.file);
  }
  const CommandResult run = RunCommand(command);
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  // The voxels in file order: component after component, x fastest.
  std::string expected;
  // The file order the raw dumps must match: component after component, each scaled.
  for (int c = 0; c < 3; ++c)
    for (long long i = 0; i < field.Voxels(); ++i) {
      const float v = field.volumes[c].GetImageData()[i] * scale[c];
      expected.append(reinterpret_cast<const char *>(&v), sizeof(v));
    }
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.file);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // Both the qform and sform codes must be 1, with both matrices close to ours.
    EXPECT_EQ(line, std::string(tc.shape) + " float32 " + std::to_string(tc.intent) + " 1 1 True True");
    EXPECT_TRUE(ReadWholeFile(dir.File(tc.file) + ".raw") == expected) << "nibabel reads other values";
  }
}

TEST(VectorImageWrite, MrtrixReadsBothLayouts) {
  // Both tools are needed, one to report sizes and one to convert.
  if (!HaveProgram("mrconvert") || !HaveProgram("mrinfo"))
    GTEST_SKIP() << "MRtrix3 (mrconvert, mrinfo) not installed: peer reader check skipped";
  TempDir dir;
  Field field;
  const int size[4] = {7, 6, 5, 1};
  MakeField(field, 3, size, true);
  const float scale[3] = {1, 1, 1};
  struct Case {
    const char *file;
    nuqVectorLayout layout;
    const char *sizes;
    const char *strides;
  };
  // Strides 1 to 5 ask for x fastest and the component axis slowest, the order our reader expects.
  const Case cases[] = {{"five.nii.gz", nuqVectorLayout::kFifthDimension, "7 6 5 1 3", "1,2,3,4,5"},
                        {"four.nii.gz", nuqVectorLayout::kFourthDimension, "7 6 5 3", "1,2,3,4"}};
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.file);
    const std::string name = dir.File(tc.file);
    ASSERT_TRUE(SaveVectorImage(field.list, 3, scale, tc.layout, name));
    // MRtrix3 turns the axes of an oblique grid to the nearest world axes
    // unless told not to; the file's own axes are compared here.
    const std::string asStored = " -config RealignTransform false ";
    // mrinfo -size prints the axis sizes separated by spaces, on one line.
    const CommandResult info = RunCommand("mrinfo" + asStored + "-size " + name);
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.output, std::string(tc.sizes) + "\n");
    // Converted by MRtrix3 into a plain file in our storage order, read back
    // by our own reader.
    const std::string converted = name + ".mr.nii";
    const CommandResult convert =
         RunCommand("mrconvert" + asStored + "-quiet -strides " + std::string(tc.strides) + " " + name + " " + converted);
    ASSERT_EQ(convert.status, 0) << convert.output;
    nuqImageDataT<float> back;
    nuqtest::QuietSuccess quiet;
    ASSERT_TRUE(ReadImageFile(&back, converted));
    ExpectComponentsInFrames(back, field, 3, scale);
    ExpectSamePlacement(back, field, 1e-5f);
  }
}

// ITK reads the 5-D file as a displacement field: transformix samples it at
// the nodes of its own grid and gives the vectors back unchanged (in ITK's
// LPS world, which is why the x and y components are written negated).
TEST(VectorImageWrite, TransformixUsesTheFileAsADeformationField) {
  if (!HaveProgram("transformix")) GTEST_SKIP() << "transformix not installed: ITK reader check skipped";
  TempDir dir;
  Field field;
  const int size[4] = {7, 6, 5, 1};
  MakeField(field, 3, size, true);
  // The x and y components are negated for ITK's LPS world, as the comment above says.
  const float scale[3] = {-1, -1, 1};
  const std::string name = dir.File("field.nii.gz");
  ASSERT_TRUE(SaveVectorImage(field.list, 3, scale, nuqVectorLayout::kFifthDimension, name));

  // The same grid in LPS: spacing the column lengths, direction the unit
  // columns (listed column by column), origin the offset.
  const float *m = Matrix(field);
  // Moving from our world to LPS negates the x and y rows.
  const double flip[3] = {-1, -1, 1};
  std::ostringstream spacing, direction, origin;
  spacing.precision(10);
  direction.precision(10);
  origin.precision(10);
  // For each column c, the spacing is the length of column c of the 3x3 part, and the direction is
  // that column divided by its length, with rows flipped. The origin's c-th entry is the flipped
  // offset m[4c+3]. For example, an unrotated column (1.25, 0, 0) gives spacing 1.25 and direction
  // (-1, 0, 0).
  for (int c = 0; c < 3; ++c) {
    double length = 0;
    for (int r = 0; r < 3; ++r) length += double(m[4 * r + c]) * m[4 * r + c];
    length = std::sqrt(length);
    spacing << length << " ";
    for (int r = 0; r < 3; ++r) direction << flip[r] * m[4 * r + c] / length << " ";
    origin << flip[c] * m[4 * c + 3] << " ";
  }
  const std::string parameters = dir.File("tp.txt");
  // A transform made only of our field, sampled linearly on a 7x6x5 grid equal to the file's own,
  // in LPS.
  WriteWholeFile(parameters,
                 "(Transform \"DeformationFieldTransform\")\n(NumberOfParameters 0)\n"
                 "(DeformationFieldFileName \"" + name + "\")\n(DeformationFieldInterpolationOrder 1)\n"
                 "(InitialTransformParametersFileName \"NoInitialTransform\")\n"
                 "(HowToCombineTransforms \"Compose\")\n(FixedImageDimension 3)\n(MovingImageDimension 3)\n"
                 "(FixedInternalImagePixelType \"float\")\n(MovingInternalImagePixelType \"float\")\n"
                 "(Size 7 6 5)\n(Index 0 0 0)\n(Spacing " + spacing.str() + ")\n(Origin " + origin.str() +
                 ")\n(Direction " + direction.str() + ")\n(UseDirectionCosines \"true\")\n"
                 "(ResampleInterpolator \"FinalBSplineInterpolator\")\n(FinalBSplineInterpolationOrder 1)\n"
                 "(Resampler \"DefaultResampler\")\n(DefaultPixelValue 0)\n(ResultImageFormat \"nii\")\n"
                 "(ResultImagePixelType \"float\")\n");
  const std::string out = dir.File("out");
  std::filesystem::create_directory(out);
  // -def all writes the deformation at every node of that grid into out, as deformationField.nii.
  const CommandResult run = RunCommand("transformix -def all -tp " + parameters + " -out " + out);
  ASSERT_EQ(run.status, 0) << run.output;
  nuqImageDataT<float> back;
  nuqtest::QuietSuccess quiet;
  ASSERT_TRUE(ReadImageFile(&back, out + "/deformationField.nii"));
  ASSERT_EQ(back.GetNumberOfPixels(), field.Voxels() * 3);
  // Interpolated at the nodes: equal up to the rounding of the node
  // position, far below the difference of neighbouring voxels (>= 0.75).
  const long long n = field.Voxels();
  // The worst absolute error per component must stay far below the 0.75 that separates
  // neighbouring voxels.
  for (int c = 0; c < 3; ++c) {
    float worst = 0;
    for (long long i = 0; i < n; ++i)
      worst = std::max(worst, std::fabs(back.GetImageData()[c * n + i] - field.volumes[c].GetImageData()[i] * scale[c]));
    EXPECT_LT(worst, 1e-2f) << "component " << c;
  }
  // The result grid must carry the same placement as the source.
  ExpectSamePlacement(back, field, 1e-5f);
}

}  // namespace
