// Writing vector images: one float32 NIfTI-1 file holding every component.
#include <nifti1_io.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

#include "common/nuqParallel.h"
#include "common/nuqSafeOutput.h"
#include "common/nuqUninitializedArray.h"
#include "image/nuqImageIO.h"
#include "image/nuqRawImageFile.h"
#include "image/nuqVectorImageBlocks.h"
#include "image/nuqVectorImageIO.h"

namespace {

using nuqfile::EndsWith;

constexpr int kHeaderBytes = 352;  // the 348-byte header and 4 zero extension bytes
// Sizes are stored as 16-bit integers.
constexpr int kLargestAxis = std::numeric_limits<short>::max();
// A block goes to zlib in one call, whose counts are 32-bit.
constexpr std::size_t kLargestBlockBytes = std::size_t(1) << 30;

void Refuse(const std::string &fileName, const std::string &why) {
  std::cerr << "error: cannot save vector image " << fileName << ": " << why << "\n";
}

std::string ReasonOf(int err) { return err != 0 ? std::strerror(err) : "write failed"; }

// The placement of two components may differ by the rounding of separate
// computations, not by a voxel.
bool SamePlacement(const nuqImageInfo &a, const nuqImageInfo &b) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      const float x = a.m_fImageToWorld[r][c], y = b.m_fImageToWorld[r][c];
      if (!(std::fabs(x - y) <= 1e-5f * (1.0f + std::fabs(x)))) return false;
    }
  return true;
}

std::string SizeText(const nuqImageInfo &info) {
  return std::to_string(info.m_iSize[0]) + "x" + std::to_string(info.m_iSize[1]) + "x" +
         std::to_string(info.m_iSize[2]);
}

// Checks the arguments; on success `voxels` is the count of one component.
bool CheckVectorArguments(const nuqImageDataT<float> *const volumes[], int components,
                          const std::string &fileName, std::size_t blockBytes, long long &voxels) {
  if (!(EndsWith(fileName, ".nii") && fileName.size() > 4) &&
      !(EndsWith(fileName, ".nii.gz") && fileName.size() > 7)) {
    Refuse(fileName, "a vector image is written as .nii or .nii.gz");
    return false;
  }
  if (components < 2 || components > kMaxVectorComponents) {
    Refuse(fileName, std::to_string(components) + " components (2 or 3 are written)");
    return false;
  }
  if (blockBytes < 4 || blockBytes % 4 != 0 || blockBytes > kLargestBlockBytes) {
    Refuse(fileName, "block size " + std::to_string(blockBytes) + " is not a multiple of 4 up to 1 GiB");
    return false;
  }
  if (volumes == nullptr) {
    Refuse(fileName, "no components given");
    return false;
  }
  for (int c = 0; c < components; ++c) {
    if (volumes[c] == nullptr || volumes[c]->IsEmpty()) {
      Refuse(fileName, "component " + std::to_string(c) + " has no voxels");
      return false;
    }
  }
  const nuqImageInfo &grid = *volumes[0]->GetInfo();
  const int dimension = grid.m_iDimension;
  if (dimension < 2 || dimension > 4) {
    Refuse(fileName, "its grid has dimension " + std::to_string(dimension) + " (2 or 3 are written)");
    return false;
  }
  for (int d = 0; d < 3; ++d) {
    if (grid.m_iSize[d] < 1 || grid.m_iSize[d] > kLargestAxis) {
      Refuse(fileName, "grid " + SizeText(grid) + " does not fit a NIfTI-1 header");
      return false;
    }
  }
  for (int c = 1; c < components; ++c) {
    const nuqImageInfo &other = *volumes[c]->GetInfo();
    bool same = other.m_iDimension >= 2 && other.m_iDimension <= 4;
    for (int d = 0; d < 3; ++d) same = same && other.m_iSize[d] == grid.m_iSize[d];
    if (!same || !SamePlacement(grid, other)) {
      Refuse(fileName, "component " + std::to_string(c) + " (grid " + SizeText(other) +
                           ") is not on the grid of component 0 (" + SizeText(grid) + ")");
      return false;
    }
  }
  voxels = static_cast<long long>(grid.m_iSize[0]) * grid.m_iSize[1] * grid.m_iSize[2];
  return true;
}

// The 352 bytes before the voxels, through nifticlib's own header mapping.
bool BuildVectorHeader(const nuqImageInfo &grid, int components, nuqVectorLayout layout,
                       unsigned char header[kHeaderBytes]) {
  nuqImageInfo info;
  grid.Clone(&info);
  info.m_iDimension = 3;
  info.m_iSize[3] = 1;
  info.m_usDataType = GIPL_FLOAT;
  info.m_fSlope = 1.0f;
  info.m_fIntercept = 0.0f;
  nifti_image nim;
  std::memset(&nim, 0, sizeof(nim));
  if (!ImageInfoToNifti(&info, &nim)) return false;

  const bool fifth = layout == nuqVectorLayout::kFifthDimension;
  nim.ndim = nim.dim[0] = fifth ? 5 : 4;
  nim.nt = nim.dim[4] = fifth ? 1 : components;
  nim.nu = nim.dim[5] = fifth ? components : 1;
  nim.nv = nim.dim[6] = 1;
  nim.nw = nim.dim[7] = 1;
  nim.nvox = static_cast<size_t>(nim.nx) * nim.ny * nim.nz * components;
  // No spacing along the component axis, as the other toolkits write it.
  nim.dt = nim.pixdim[4] = 0.0f;
  nim.du = nim.pixdim[5] = 0.0f;
  nim.intent_code = fifth ? NIFTI_INTENT_VECTOR : NIFTI_INTENT_NONE;
  nim.xyz_units = NIFTI_UNITS_MM;
  nim.time_units = NIFTI_UNITS_UNKNOWN;
  // 1, not 0: some readers take a zero slope literally.
  nim.scl_slope = 1.0f;
  nim.scl_inter = 0.0f;
  // The sform holds the grid-to-world matrix as it is, the qform its
  // rigid part; readers that prefer one or the other agree.
  nim.sform_code = NIFTI_XFORM_SCANNER_ANAT;
  std::memcpy(nim.sto_xyz.m, grid.m_fImageToWorld, sizeof(nim.sto_xyz.m));
  nim.sto_ijk = nifti_mat44_inverse(nim.sto_xyz);

  const nifti_1_header hdr = nifti_convert_nim2nhdr(&nim);
  static_assert(sizeof(hdr) == 348, "NIfTI-1 header size");
  std::memset(header, 0, kHeaderBytes);
  std::memcpy(header, &hdr, sizeof(hdr));
  return true;
}

// What one thread carries from converting (and compressing) a block to
// writing it. Buffers are made once per thread, on its first block.
struct nuqVectorBlock {
  std::unique_ptr<float[]> values;
  std::unique_ptr<unsigned char[]> packed;
  std::size_t packedCapacity = 0;
  const unsigned char *bytes = nullptr;  // what to write
  std::size_t byteCount = 0;
  bool ok = true;
  bool noMemory = false;  // why a block is not ok
  z_stream stream;
  bool streamReady = false;

  nuqVectorBlock() { std::memset(&stream, 0, sizeof(stream)); }
  ~nuqVectorBlock() {
    if (streamReady) deflateEnd(&stream);
  }
  nuqVectorBlock(const nuqVectorBlock &) = delete;
  nuqVectorBlock &operator=(const nuqVectorBlock &) = delete;
};

// Same setting as the per-axis images: level 1, Huffman coding only (float
// bytes hold few repeated strings), gzip wrapper (window bits 15 + 16).
bool StartGzipStream(z_stream &stream) {
  std::memset(&stream, 0, sizeof(stream));
  return deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_HUFFMAN_ONLY) == Z_OK;
}

// Compresses `count` bytes as one complete gzip member into packed.
bool CompressMember(nuqVectorBlock &block, const void *data, std::size_t count) {
  if (!block.streamReady) {
    if (!StartGzipStream(block.stream)) {
      block.noMemory = true;  // zlib's only reason with these settings
      return false;
    }
    block.streamReady = true;
  } else if (deflateReset(&block.stream) != Z_OK) {
    return false;
  }
  const std::size_t bound = deflateBound(&block.stream, static_cast<uLong>(count));
  if (block.packedCapacity < bound) {
    block.packed = NewUninitializedArray<unsigned char>(bound);
    block.packedCapacity = block.packed ? bound : 0;
    if (!block.packed) {
      block.noMemory = true;
      return false;
    }
  }
  block.stream.next_in = static_cast<Bytef *>(const_cast<void *>(data));
  block.stream.avail_in = static_cast<uInt>(count);
  block.stream.next_out = block.packed.get();
  block.stream.avail_out = static_cast<uInt>(block.packedCapacity);
  for (;;) {
    const int rc = deflate(&block.stream, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || block.stream.avail_out != 0) return false;
    // The bound is zlib's promise; should a version break it, grow.
    const std::size_t have = block.packedCapacity;
    std::unique_ptr<unsigned char[]> larger = NewUninitializedArray<unsigned char>(2 * have);
    if (!larger) {
      block.noMemory = true;
      return false;
    }
    std::memcpy(larger.get(), block.packed.get(), have);
    block.packed = std::move(larger);
    block.packedCapacity = 2 * have;
    block.stream.next_out = block.packed.get() + have;
    block.stream.avail_out = static_cast<uInt>(have);
  }
  block.bytes = block.packed.get();
  block.byteCount = block.packedCapacity - block.stream.avail_out;
  return true;
}

// Writes bytes; on failure keeps the system's reason in err.
bool WriteBytes(std::ofstream &out, const void *bytes, std::size_t count, int &err) {
  errno = 0;
  out.write(static_cast<const char *>(bytes), static_cast<std::streamsize>(count));
  if (out) return true;
  err = errno;
  return false;
}

}  // namespace

bool SaveVectorImageInBlocks(const nuqImageDataT<float> *const volumes[], int components,
                             const float *scale, nuqVectorLayout layout, const std::string &fileName,
                             std::size_t blockBytes) {
  long long voxels = 0;
  if (!CheckVectorArguments(volumes, components, fileName, blockBytes, voxels)) return false;
  unsigned char header[kHeaderBytes];
  if (!BuildVectorHeader(*volumes[0]->GetInfo(), components, layout, header)) {
    Refuse(fileName, "its grid has no NIfTI-1 header");
    return false;
  }

  const bool gz = EndsWith(fileName, ".gz");
  const long long total = voxels * components;  // values in the file
  const long long blockValues = static_cast<long long>(blockBytes / sizeof(float));
  const long long blocks = (total + blockValues - 1) / blockValues;
  const float *sources[kMaxVectorComponents];
  float factors[kMaxVectorComponents];
  for (int c = 0; c < components; ++c) {
    sources[c] = volumes[c]->GetImageData();
    factors[c] = scale != nullptr ? scale[c] : 1.0f;
  }

  nuqSafeOutput output(fileName);
  std::ofstream out;
  errno = 0;
  output.OpenStream(out);
  if (!out) {
    std::cerr << "error: cannot create vector image " << fileName << " (" << ReasonOf(errno) << ")\n";
    return false;
  }

  int err = 0;
  bool written = true;
  if (gz) {
    nuqVectorBlock first;
    if (!CompressMember(first, header, kHeaderBytes)) {
      std::cerr << "error: cannot allocate the blocks to save vector image " << fileName << "\n";
      return false;
    }
    written = WriteBytes(out, first.bytes, first.byteCount, err);
  } else {
    written = WriteBytes(out, header, kHeaderBytes, err);
  }

  // Blocks are converted and compressed on all cores and written in order;
  // a failure stops the work of the blocks after it.
  std::atomic<bool> failed{!written};
  bool outOfMemory = false, compressionFailed = false;
  ParallelOrdered<nuqVectorBlock>(
      blocks,
      [&](long long i, nuqVectorBlock &block) {
        block.ok = false;
        block.noMemory = false;
        if (failed.load(std::memory_order_relaxed)) return;
        if (!block.values) {
          block.values = NewUninitializedArray<float>(static_cast<std::size_t>(blockValues));
          if (!block.values) {
            block.noMemory = true;
            return;
          }
        }
        const long long begin = i * blockValues;
        const long long end = begin + blockValues < total ? begin + blockValues : total;
        float *target = block.values.get();
        for (long long at = begin; at < end;) {
          const int c = static_cast<int>(at / voxels);
          const long long offset = at - c * voxels;
          const long long run = std::min(end - at, voxels - offset);
          const float *source = sources[c] + offset;
          const float factor = factors[c];
          if (factor == 1.0f) {
            std::memcpy(target, source, static_cast<std::size_t>(run) * sizeof(float));
          } else {
            for (long long j = 0; j < run; ++j) target[j] = source[j] * factor;
          }
          target += run;
          at += run;
        }
        const std::size_t count = static_cast<std::size_t>(end - begin) * sizeof(float);
        if (gz) {
          block.ok = CompressMember(block, block.values.get(), count);
        } else {
          block.bytes = reinterpret_cast<const unsigned char *>(block.values.get());
          block.byteCount = count;
          block.ok = true;
        }
      },
      [&](long long, nuqVectorBlock &block) {
        if (failed.load(std::memory_order_relaxed)) return;
        if (!block.ok) {
          (block.noMemory ? outOfMemory : compressionFailed) = true;
          failed.store(true);
          return;
        }
        if (!WriteBytes(out, block.bytes, block.byteCount, err)) failed.store(true);
      });

  if (!failed.load()) {
    errno = 0;
    out.close();
    if (out.fail()) {
      err = errno;
      failed.store(true);
    }
  }
  if (failed.load()) {
    if (outOfMemory)
      std::cerr << "error: cannot allocate the blocks to save vector image " << fileName << "\n";
    else if (compressionFailed)
      std::cerr << "error: compressing vector image " << fileName << " failed\n";
    else
      std::cerr << "error: writing vector image " << fileName << " failed (" << ReasonOf(err) << ")\n";
    return false;  // the temporary file goes with output
  }
  return output.Commit();
}

bool SaveVectorImage(const nuqImageDataT<float> *const volumes[], int components, const float *scale,
                     nuqVectorLayout layout, const std::string &fileName) {
  return SaveVectorImageInBlocks(volumes, components, scale, layout, fileName, kVectorImageBlockBytes);
}
