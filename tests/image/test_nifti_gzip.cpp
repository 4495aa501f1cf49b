// Compressed NIfTI images: what the writer's gzip members inflate to (the
// bytes nifticlib itself writes through zlib), that they do not depend on
// the thread count, that nifticlib, nibabel, MRtrix3 and ITK (transformix)
// read the members to the same voxels, and that the reader refuses a
// damaged or cut .nii.gz with the file's name.
#include <gtest/gtest.h>
#include <nifti1_io.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "common/nuqConsole.h"
#include "image/nuqGiplIO.h"
#include "image/nuqGzipMembers.h"
#include "image/nuqImageData.h"
#include "image/nuqImageIO.h"
#include "nuqTestSupport.h"

namespace {

using nuqtest::CountGzipMembers;
using nuqtest::Inflated;
using nuqtest::ReadWholeFile;
using nuqtest::TempDir;
using nuqtest::WriteWholeFile;

// 128 x 128 x 72 floats: 4.7 MB of voxels, two payload members.
const int kLarge[4] = {128, 128, 72, 1};

// A turned, anisotropic float volume with values that vary smoothly and
// carry fractions (so a lost or shifted byte shows).
void MakeVolume(nuqImageDataT<float> &volume, const int size[4]) {
  nuqImageInfo grid;
  // Quaternion b, c and d give a turned grid, and the offset places it.
  grid.m_fQuaternB = 0.05f;
  grid.m_fQuaternC = -0.1f;
  grid.m_fQuaternD = 0.2f;
  grid.m_fQuaternOffset[0] = -60.5f;
  grid.m_fQuaternOffset[1] = 12.0f;
  grid.m_fQuaternOffset[2] = 33.25f;
  const float spacing[4] = {1.25f, 1.0f, 2.0f, 1.0f};
  ASSERT_TRUE(volume.NewImage(3, size, spacing, &grid));
  nuqImageInfo *info = volume.GetInfo();
  // The quaternion values are set again on the volume's own info after NewImage, and
  // UpdateOrientation(-2) then runs on them.
  info->m_fQuaternB = grid.m_fQuaternB;
  info->m_fQuaternC = grid.m_fQuaternC;
  info->m_fQuaternD = grid.m_fQuaternD;
  for (int d = 0; d < 3; ++d) info->m_fQuaternOffset[d] = grid.m_fQuaternOffset[d];
  info->UpdateOrientation(-2);
  float *data = volume.GetImageData();
  const long long n = volume.GetNumberOfPixels();
  // The sine varies slowly and i % 13 adds steps of 0.125, an exact binary fraction, so a lost or
  // shifted byte changes the values read.
  for (long long i = 0; i < n; ++i) data[i] = 3.0f * std::sin(0.0007f * float(i)) + 0.125f * float(i % 13);
}

// The file nifticlib writes for the volume through zlib, built the way the
// writer built it before libdeflate: the header through ImageInfoToNifti
// and nifticlib's conversions, the voxels converted into `code`.
void WriteWithNifticlib(const nuqImageDataT<float> &volume, short code, const std::string &path) {
  nuqImageInfo info;
  volume.GetImageInfo(&info);
  // The data type becomes code, so the header and the stored voxels agree.
  info.m_usDataType = static_cast<unsigned short>(code);
  nifti_image blank;
  // The zeroed nifti_image is filled by ImageInfoToNifti, and the round trip through
  // nifti_convert_nim2nhdr and nifti_convert_nhdr2nim yields what nifticlib derives from that
  // header.
  std::memset(&blank, 0, sizeof(blank));
  ASSERT_TRUE(ImageInfoToNifti(&info, &blank));
  nifti_image *nim = nifti_convert_nhdr2nim(nifti_convert_nim2nhdr(&blank), path.c_str());
  ASSERT_NE(nim, nullptr);
  ASSERT_EQ(nifti_set_filenames(nim, path.c_str(), 0, 1), 0);
  const size_t count = static_cast<size_t>(volume.GetNumberOfPixels());
  // calloc sizes the buffer by code's byte width, and ConvertVoxelsToStored applies slope and
  // intercept while it fills it.
  nim->data = std::calloc(count, static_cast<size_t>(GiplCodeByteWidth(code)));
  ASSERT_TRUE(ConvertVoxelsToStored(volume.GetImageData(), count, info.m_fSlope, info.m_fIntercept, code, nim->data));
  // Debug level 0 keeps nifticlib quiet during the write.
  nifti_set_debug_level(0);
  nifti_image_write(nim);
  nifti_image_free(nim);
}

// The voxel bytes nifticlib's reader gives for a file.
std::string NifticlibVoxels(const std::string &path) {
  nifti_image *nim = nifti_image_read(path.c_str(), 1);
  if (nim == nullptr || nim->data == nullptr) return "(unread)";
  // nvox * nbyper bytes: the voxels as stored, without scaling.
  std::string bytes(static_cast<const char *>(nim->data), nim->nvox * static_cast<size_t>(nim->nbyper));
  nifti_image_free(nim);
  return bytes;
}

std::string VoxelBytes(const nuqImageDataT<float> &volume) {
  return std::string(reinterpret_cast<const char *>(volume.GetImageData()),
                     static_cast<size_t>(volume.GetNumberOfPixels()) * sizeof(float));
}

class NiftiGzip : public testing::Test {
 protected:
  nuqtest::QuietSuccess m_Quiet;
  TempDir m_Dir;
};

}  // namespace

TEST_F(NiftiGzip, MembersInflateToTheBytesNifticlibWrites) {
  struct Case {
    const char *file;
    const int *size;
    short code;
    float slope, intercept;
  };
  const int small[4] = {40, 30, 20, 1};
  const Case cases[] = {
      {"float.nii.gz", kLarge, GIPL_FLOAT, 1.0f, 0.0f},
      // Converted block by block: 2.4 MB of int16, scaled.
      {"scaled.nii.gz", kLarge, GIPL_SHORT, 0.25f, -3.0f},
      {"plain.nii", small, GIPL_FLOAT, 1.0f, 0.0f},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.file);
    nuqImageDataT<float> volume;
    ASSERT_NO_FATAL_FAILURE(MakeVolume(volume, tc.size));
    volume.SetDataType(tc.code);
    volume.GetInfo()->m_fSlope = tc.slope;
    volume.GetInfo()->m_fIntercept = tc.intercept;
    const std::string ours = m_Dir.File(tc.file);
    const std::string theirs = m_Dir.File(std::string("nifticlib-") + tc.file);
    ASSERT_TRUE(SaveImageFile(&volume, ours));
    ASSERT_NO_FATAL_FAILURE(WriteWithNifticlib(volume, tc.code, theirs));
    const std::string expected = Inflated(theirs);
    // 352 bytes is the single-file NIfTI-1 header (348) plus its 4-byte extension flag, so the
    // inflated file must hold voxels after it.
    ASSERT_GT(expected.size(), 352u);
    // Inflated contents are compared because two compressors need not produce the same compressed
    // bytes.
    EXPECT_TRUE(Inflated(ours) == expected) << "inflated sizes " << Inflated(ours).size() << " and "
                                            << expected.size();
    const std::string packed = ReadWholeFile(ours);
    if (ours.size() > 3 && ours.compare(ours.size() - 3, 3, ".gz") == 0) {
      const size_t payload = expected.size() - 352;
      // One member holds the 352-byte header, and each kGzipBlockBytes of voxels (rounded up) gets
      // its own member; the float case's 4,718,592 voxel bytes give the two payload members noted
      // at kLarge.
      EXPECT_EQ(CountGzipMembers(packed), 1 + static_cast<int>((payload + kGzipBlockBytes - 1) / kGzipBlockBytes));
    } else {
      EXPECT_TRUE(packed == expected) << "a .nii is written uncompressed";
    }
    // nifticlib's own reader must recover the stored voxels that follow the header.
    EXPECT_TRUE(NifticlibVoxels(ours) == expected.substr(352)) << "nifticlib reads other voxels";
  }
}

TEST_F(NiftiGzip, SameBytesForAnyThreadCount) {
#ifndef _OPENMP
  GTEST_SKIP() << "built without OpenMP: one thread only";
#else
  struct ThreadsBack {
    // The destructor restores the OpenMP thread count however the test exits, including on a
    // failed assertion.
    int saved = omp_get_max_threads();
    ~ThreadsBack() { omp_set_num_threads(saved); }
  } threadsBack;
  nuqImageDataT<float> volume;
  ASSERT_NO_FATAL_FAILURE(MakeVolume(volume, kLarge));
  nuqImageDataT<float> magnitude;
  ASSERT_NO_FATAL_FAILURE(MakeVolume(magnitude, kLarge));
  // One changed voxel makes the two files differ, which the final check needs.
  magnitude.GetImageData()[5] = -1.0f;
  std::string first[2];
  for (const int threads : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    omp_set_num_threads(threads);
    // Two files in one batch share the cores block by block.
    const std::string names[2] = {m_Dir.File(std::to_string(threads) + "a.nii.gz"),
                                  m_Dir.File(std::to_string(threads) + "b.nii.gz")};
    nuqImageSaveBatch<float> batch;
    // Both files are queued and written together, then Finish(k) is called for each file before it
    // is read back.
    batch.Add(&volume, names[0]);
    batch.Add(&magnitude, names[1]);
    batch.Write();
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(batch.Finish(k));
      const std::string bytes = ReadWholeFile(names[k]);
      // The one-thread bytes become the reference for 2 and 3 threads.
      if (threads == 1)
        first[k] = bytes;
      else
        EXPECT_TRUE(bytes == first[k]) << "file " << k << " differs from one thread's";
    }
  }
  EXPECT_NE(first[0], first[1]);
#endif
}

// ---- other readers of the members -------------------------------------------

namespace {

std::string RunCommand(const std::string &command) {
  std::string output;
  // stderr is merged into the captured output.
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "(not run)";
  char buffer[4096];
  while (size_t got = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, got);
  const int status = pclose(pipe);
  // A nonzero status prefixes "(status N) ", so any exact comparison of the output fails and shows
  // why.
  return status == 0 ? output : "(status " + std::to_string(status) + ") " + output;
}

bool HaveProgram(const std::string &name) {
  // True when the shell finds the name on PATH.
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The large float volume saved as one .nii.gz of three members.
class NiftiGzipPeers : public NiftiGzip {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeVolume(m_Volume, kLarge));
    m_strFile = m_Dir.File("members.nii.gz");
    ASSERT_TRUE(SaveImageFile(&m_Volume, m_strFile));
    // Three members: the header plus two payload members.
    ASSERT_EQ(CountGzipMembers(ReadWholeFile(m_strFile)), 3);
  }
  // The voxels of a file another tool wrote, read by our own reader.
  void ExpectSameVoxels(const std::string &path) {
    nuqImageDataT<float> back;
    ASSERT_TRUE(ReadImageFile(&back, path));
    EXPECT_TRUE(VoxelBytes(back) == VoxelBytes(m_Volume)) << path << " holds other voxels";
  }
  nuqImageDataT<float> m_Volume;
  std::string m_strFile;
};

}  // namespace

TEST_F(NiftiGzipPeers, NibabelReadsTheSameVoxels) {
  const std::string python = nuqtest::PythonWithNibabel();
  if (python.empty()) GTEST_SKIP() << "no python3 with nibabel and numpy: independent reader check skipped";
  const std::string raw = m_Dir.File("nibabel.raw");
  // The script prints shape and dtype, then writes the array as little-endian float32 in Fortran
  // order (x fastest), our in-memory layout.
  const std::string out = RunCommand(python + " -c \"import nibabel as nib, numpy as np, sys; "
                                       "d = np.asanyarray(nib.load(sys.argv[1]).dataobj); print(d.shape, d.dtype); "
                                       "open(sys.argv[2], 'wb').write(d.astype('<f4').tobytes(order='F'))\" " +
                              m_strFile + " " + raw);
  EXPECT_EQ(out, "(128, 128, 72) float32\n");
  EXPECT_TRUE(ReadWholeFile(raw) == VoxelBytes(m_Volume)) << "nibabel reads other values";
}

TEST_F(NiftiGzipPeers, MrtrixReadsTheSameVoxels) {
  if (!HaveProgram("mrconvert") || !HaveProgram("mrinfo") || !HaveProgram("mrstats"))
    GTEST_SKIP() << "MRtrix3 (mrconvert, mrinfo, mrstats) not installed: peer reader check skipped";
  // RealignTransform false keeps MRtrix3 from reordering axes, so sizes and strides match the
  // stored order.
  const std::string asStored = " -config RealignTransform false ";
  EXPECT_EQ(RunCommand("mrinfo" + asStored + "-size " + m_strFile), "128 128 72\n");
  const float *data = m_Volume.GetImageData();
  double maximum = data[0];
  for (long long i = 0; i < m_Volume.GetNumberOfPixels(); ++i) maximum = std::max(maximum, double(data[i]));
  const std::string stats = RunCommand("mrstats -quiet -output max " + m_strFile);
  // mrstats prints the maximum as text, compared here with a relative tolerance of 1e-5.
  EXPECT_NEAR(std::atof(stats.c_str()), maximum, 1e-5 * maximum) << stats;
  const std::string converted = m_Dir.File("mrtrix.nii");
  // "-strides 1,2,3" writes x fastest; empty output means a successful run with no messages.
  EXPECT_EQ(RunCommand("mrconvert" + asStored + "-quiet -strides 1,2,3 " + m_strFile + " " + converted), "");
  ExpectSameVoxels(converted);
}

// transformix resamples the image with a zero translation on its own grid
// (B-spline of order 0: nearest neighbour): ITK's reader must have given it every voxel.
TEST_F(NiftiGzipPeers, TransformixResamplesTheSameVoxels) {
  if (!HaveProgram("transformix")) GTEST_SKIP() << "transformix not installed: ITK reader check skipped";
  // The grid in ITK's LPS: spacing the column lengths, direction the unit
  // columns (column by column), origin the offset.
  const float(*m)[4] = m_Volume.GetInfo()->m_fImageToWorld;
  // RAS to LPS negates the x and y rows of the image-to-world matrix.
  const double flip[3] = {-1, -1, 1};
  std::ostringstream spacing, direction, origin;
  spacing.precision(10);
  direction.precision(10);
  origin.precision(10);
  // Column c's length is the spacing along axis c, the column divided by that length is its
  // direction, and m[c][3] is the translation.
  for (int c = 0; c < 3; ++c) {
    double length = 0;
    for (int r = 0; r < 3; ++r) length += double(m[r][c]) * m[r][c];
    length = std::sqrt(length);
    spacing << length << " ";
    for (int r = 0; r < 3; ++r) direction << flip[r] * m[r][c] / length << " ";
    origin << flip[c] * m[c][3] << " ";
  }
  const std::string parameters = m_Dir.File("tp.txt");
  WriteWholeFile(parameters,
                 "(Transform \"TranslationTransform\")\n(NumberOfParameters 3)\n(TransformParameters 0 0 0)\n"
                 "(InitialTransformParametersFileName \"NoInitialTransform\")\n"
                 "(HowToCombineTransforms \"Compose\")\n(FixedImageDimension 3)\n(MovingImageDimension 3)\n"
                 "(FixedInternalImagePixelType \"float\")\n(MovingInternalImagePixelType \"float\")\n"
                 "(Size 128 128 72)\n(Index 0 0 0)\n(Spacing " + spacing.str() + ")\n(Origin " + origin.str() +
                 ")\n(Direction " + direction.str() + ")\n(UseDirectionCosines \"true\")\n"
                 "(ResampleInterpolator \"FinalBSplineInterpolator\")\n(FinalBSplineInterpolationOrder 0)\n"
                 "(Resampler \"DefaultResampler\")\n(DefaultPixelValue -1000)\n(ResultImageFormat \"nii\")\n"
                 "(ResultImagePixelType \"float\")\n(WriteResultImage \"true\")\n");
  const std::string out = m_Dir.File("out");
  std::filesystem::create_directory(out);
  const std::string log = RunCommand("transformix -in " + m_strFile + " -tp " + parameters + " -out " + out);
  // RunCommand inserts "(status" only when transformix fails.
  ASSERT_EQ(log.find("(status"), std::string::npos) << log;
  ExpectSameVoxels(out + "/result.nii");
}

// ---- reading -----------------------------------------------------------------

TEST_F(NiftiGzip, DamagedOrCutFilesAreRefusedWithTheirName) {
  nuqImageDataT<float> volume;
  ASSERT_NO_FATAL_FAILURE(MakeVolume(volume, kLarge));
  const std::string good = m_Dir.File("good.nii.gz");
  ASSERT_TRUE(SaveImageFile(&volume, good));
  const std::string bytes = ReadWholeFile(good);
  struct Case {
    const char *file;
    std::function<std::string(std::string)> damage;
  };
  const Case cases[] = {
      {"cut_in_last_member.nii.gz", [](std::string b) { return b.substr(0, b.size() - 1000); }},
      {"cut_after_first_payload_member.nii.gz", [](std::string b) { return b.substr(0, b.size() / 2 + 100); }},
      {"flipped_bytes.nii.gz",
       [](std::string b) {
         // Flips 16 bytes starting a third of the way into the file.
         for (size_t i = b.size() / 3; i < b.size() / 3 + 16; ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
         return b;
       }},
      {"wrong_checksum.nii.gz",
       [](std::string b) {
         // A gzip member ends with a 4-byte CRC32 and a 4-byte ISIZE, so the byte at size - 6 lies
         // in the last member's CRC.
         b[b.size() - 6] = static_cast<char>(b[b.size() - 6] ^ 1);
         return b;
       }},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.file);
    const std::string name = m_Dir.File(tc.file);
    WriteWholeFile(name, tc.damage(bytes));
    nuqImageDataT<float> back;
    testing::internal::CaptureStderr();
    const bool read = ReadImageFile(&back, name);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(read);
    // The message must start with "error: " and name the damaged file.
    EXPECT_EQ(err.compare(0, 7, "error: "), 0) << err;
    EXPECT_NE(err.find(name), std::string::npos) << err;
    EXPECT_TRUE(back.IsEmpty());
  }
}

// What is not exactly whole gzip members of the header's size is read by
// zlib, as before: more bytes than the header needs, an uncompressed file
// under a .nii.gz name.
TEST_F(NiftiGzip, OtherFilesAreReadAsBefore) {
  nuqImageDataT<float> volume;
  const int size[4] = {30, 20, 10, 1};
  ASSERT_NO_FATAL_FAILURE(MakeVolume(volume, size));
  const std::string plain = m_Dir.File("plain.nii");
  ASSERT_TRUE(SaveImageFile(&volume, plain));
  const std::string bytes = ReadWholeFile(plain);

  const std::string longer = m_Dir.File("longer.nii.gz");
  gzFile gz = gzopen(longer.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  // The plain .nii plus 1000 extra bytes, gzipped through zlib: more than the header asks for.
  const std::string extra = bytes + std::string(1000, '\7');
  ASSERT_EQ(gzwrite(gz, extra.data(), static_cast<unsigned>(extra.size())), static_cast<int>(extra.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
  const std::string unpacked = m_Dir.File("unpacked.nii.gz");
  // Uncompressed bytes under a .nii.gz name.
  WriteWholeFile(unpacked, bytes);

  for (const std::string &name : {longer, unpacked}) {
    SCOPED_TRACE(name);
    nuqImageDataT<float> back;
    ASSERT_TRUE(ReadImageFile(&back, name));
    EXPECT_TRUE(VoxelBytes(back) == VoxelBytes(volume));
  }
}

// A few compressed bytes cannot hold gigabytes: refused before the voxels'
// memory is taken (deflate expands a byte into at most 1032).
TEST_F(NiftiGzip, HugeClaimOfASmallCompressedFileIsRefusedBeforeAllocating) {
  nuqImageDataT<float> volume;
  const int size[4] = {4, 3, 2, 1};
  ASSERT_NO_FATAL_FAILURE(MakeVolume(volume, size));
  const std::string plain = m_Dir.File("small.nii");
  ASSERT_TRUE(SaveImageFile(&volume, plain));
  std::string bytes = ReadWholeFile(plain);
  // 2000 * 2000 * 160 = 640,000,000 voxels of 4 bytes.
  const short huge[3] = {2000, 2000, 160};  // 2.56 GB of floats
  // In a NIfTI-1 header dim[0] sits at byte 40, so dim[1..3] start at byte 42 and these shorts
  // replace the three sizes.
  std::memcpy(&bytes[42], huge, sizeof(huge));
  for (const char *file : {"huge.nii.gz", "huge_not_gzip.nii.gz"}) {
    SCOPED_TRACE(file);
    const std::string name = m_Dir.File(file);
    // One file is gzipped and one is stored as-is under a .gz name; both must be refused with the
    // same message before any allocation.
    if (std::string(file) == "huge.nii.gz") {
      gzFile gz = gzopen(name.c_str(), "wb");
      ASSERT_NE(gz, nullptr);
      ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
      ASSERT_EQ(gzclose(gz), Z_OK);
    } else {
      WriteWholeFile(name, bytes);
    }
    nuqImageDataT<float> back;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadImageFile(&back, name));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: image " + name + " is shorter than its header says (truncated: "), std::string::npos)
        << err;
    EXPECT_NE(err.find("compressed bytes hold at most"), std::string::npos) << err;
    EXPECT_TRUE(back.IsEmpty());
  }
}
