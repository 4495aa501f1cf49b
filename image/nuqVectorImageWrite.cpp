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
// zlib counts a block's compressed bytes in 32 bits.
constexpr std::size_t kLargestBlockBytes = std::size_t(1) << 30;
// Bytes go to the file in pieces small enough to be still in the cache (one
// large write of a cold buffer costs the kernel several times more).
constexpr std::size_t kWritePieceBytes = std::size_t(1) << 16;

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
  // No spacing along the component axis, as ITK writes it.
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

// The values of the file, component after component, handed out in
// pieces small enough to be still in the cache when deflate or the file
// reads them.
constexpr long long kPieceValues = 16384;  // 64 KiB

struct nuqVectorValues {
  const float *data[kMaxVectorComponents];
  float factor[kMaxVectorComponents];
  long long voxels = 0;  // of one component

  // Values [begin, end), end - begin <= kPieceValues: the component's own
  // when they need no conversion and lie in one component, else converted
  // into scratch.
  const float *Piece(long long begin, long long end, float *scratch) const {
    const int first = static_cast<int>(begin / voxels);
    const long long offset = begin - first * voxels;
    if (factor[first] == 1.0f && end - begin <= voxels - offset) return data[first] + offset;
    float *target = scratch;
    for (long long at = begin; at < end;) {
      const int c = static_cast<int>(at / voxels);
      const long long from = at - c * voxels;
      const long long run = std::min(end - at, voxels - from);
      const float *source = data[c] + from;
      const float f = factor[c];
      // Copied, not multiplied by 1, which would quiet signalling NaNs.
      if (f == 1.0f)
        std::memcpy(target, source, static_cast<std::size_t>(run) * sizeof(float));
      else
        for (long long j = 0; j < run; ++j) target[j] = source[j] * f;
      target += run;
      at += run;
    }
    return scratch;
  }
};

// What one thread carries from compressing a block to writing it. Buffers
// are made once per thread, on its first block.
struct nuqVectorBlock {
  std::unique_ptr<float[]> scratch;  // one converted piece
  std::unique_ptr<unsigned char[]> packed;
  std::size_t packedCapacity = 0;
  std::size_t packedBytes = 0;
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

// Doubles the output buffer, keeping what it holds.
bool GrowPacked(nuqVectorBlock &block) {
  const std::size_t have = block.packedCapacity - block.stream.avail_out;
  const std::size_t capacity = 2 * block.packedCapacity;
  std::unique_ptr<unsigned char[]> larger = NewUninitializedArray<unsigned char>(capacity);
  if (!larger) {
    block.noMemory = true;
    return false;
  }
  std::memcpy(larger.get(), block.packed.get(), have);
  block.packed = std::move(larger);
  block.packedCapacity = capacity;
  block.stream.next_out = block.packed.get() + have;
  block.stream.avail_out = static_cast<uInt>(capacity - have);
  return true;
}

// Starts a gzip member of `count` input bytes with the setting of the
// per-axis images: level 1, Huffman coding only (float bytes hold few
// repeated strings), gzip wrapper (window bits 15 + 16).
bool BeginMember(nuqVectorBlock &block, std::size_t count) {
  if (!block.streamReady) {
    std::memset(&block.stream, 0, sizeof(block.stream));
    if (deflateInit2(&block.stream, 1, Z_DEFLATED, 15 + 16, 8, Z_HUFFMAN_ONLY) != Z_OK) {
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
  block.stream.next_out = block.packed.get();
  block.stream.avail_out = static_cast<uInt>(block.packedCapacity);
  return true;
}

// Compresses the next `count` bytes of the member; `last` completes it.
// The bound asked for in BeginMember is zlib's promise; should a version
// break it, the buffer grows.
bool FeedMember(nuqVectorBlock &block, const void *data, std::size_t count, bool last) {
  z_stream &s = block.stream;
  s.next_in = static_cast<Bytef *>(const_cast<void *>(data));
  s.avail_in = static_cast<uInt>(count);
  for (;;) {
    const int rc = deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    if (!last && s.avail_in == 0) return true;
    if (s.avail_out != 0) return false;  // no progress with room left
    if (!GrowPacked(block)) return false;
  }
  block.packedBytes = block.packedCapacity - s.avail_out;
  return true;
}

// Writes bytes; on failure keeps the system's reason in err.
bool WriteBytes(std::ofstream &out, const void *bytes, std::size_t count, int &err) {
  const char *at = static_cast<const char *>(bytes);
  while (count > 0) {
    const std::size_t piece = std::min(count, kWritePieceBytes);
    errno = 0;
    out.write(at, static_cast<std::streamsize>(piece));
    if (!out) {
      err = errno;
      return false;
    }
    at += piece;
    count -= piece;
  }
  return true;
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
  nuqVectorValues values;
  values.voxels = voxels;
  for (int c = 0; c < components; ++c) {
    values.data[c] = volumes[c]->GetImageData();
    values.factor[c] = scale != nullptr ? scale[c] : 1.0f;
  }
  const long long total = voxels * components;  // values in the file

  nuqSafeOutput output(fileName);
  std::ofstream out;
  errno = 0;
  output.OpenStream(out);
  if (!out) {
    std::cerr << "error: cannot create vector image " << fileName << " (" << ReasonOf(errno) << ")\n";
    return false;
  }

  int err = 0;
  std::atomic<bool> failed{false};
  bool outOfMemory = false, compressionFailed = false;
  if (!gz) {
    // Converting is cheap next to writing: one thread, piece by piece.
    std::unique_ptr<float[]> scratch = NewUninitializedArray<float>(kPieceValues);
    if (!scratch) {
      std::cerr << "error: cannot allocate the buffers to save vector image " << fileName << "\n";
      return false;
    }
    bool written = WriteBytes(out, header, kHeaderBytes, err);
    for (long long at = 0; written && at < total; at += kPieceValues) {
      const long long end = std::min(at + kPieceValues, total);
      written = WriteBytes(out, values.Piece(at, end, scratch.get()), static_cast<std::size_t>(end - at) * 4, err);
    }
    failed.store(!written);
  } else {
    nuqVectorBlock first;
    if (!BeginMember(first, kHeaderBytes) || !FeedMember(first, header, kHeaderBytes, true)) {
      std::cerr << "error: cannot allocate the buffers to save vector image " << fileName << "\n";
      return false;
    }
    failed.store(!WriteBytes(out, first.packed.get(), first.packedBytes, err));

    // Blocks are compressed on all cores and written in order; a failure
    // stops the work of the blocks after it.
    const long long blockValues = static_cast<long long>(blockBytes / sizeof(float));
    const long long blocks = (total + blockValues - 1) / blockValues;
    ParallelOrdered<nuqVectorBlock>(
        blocks,
        [&](long long i, nuqVectorBlock &block) {
          block.ok = false;
          block.noMemory = false;
          if (failed.load(std::memory_order_relaxed)) return;
          if (!block.scratch) {
            block.scratch = NewUninitializedArray<float>(kPieceValues);
            if (!block.scratch) {
              block.noMemory = true;
              return;
            }
          }
          const long long begin = i * blockValues;
          const long long end = std::min(begin + blockValues, total);
          if (!BeginMember(block, static_cast<std::size_t>(end - begin) * 4)) return;
          for (long long at = begin; at < end; at += kPieceValues) {
            const long long stop = std::min(at + kPieceValues, end);
            const float *piece = values.Piece(at, stop, block.scratch.get());
            if (!FeedMember(block, piece, static_cast<std::size_t>(stop - at) * 4, stop == end)) return;
          }
          block.ok = true;
        },
        [&](long long, nuqVectorBlock &block) {
          if (failed.load(std::memory_order_relaxed)) return;
          if (!block.ok) {
            (block.noMemory ? outOfMemory : compressionFailed) = true;
            failed.store(true);
            return;
          }
          if (!WriteBytes(out, block.packed.get(), block.packedBytes, err)) failed.store(true);
        });
  }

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
      std::cerr << "error: cannot allocate the buffers to save vector image " << fileName << "\n";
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
