#include "image/nuqGzipMembers.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/nuqParallel.h"
#include "common/nuqUninitializedArray.h"

namespace {

// Bytes go to the file in pieces small enough to be still in the cache (one
// large write of a cold buffer costs the kernel several times more).
constexpr std::size_t kWritePieceBytes = std::size_t(1) << 16;

struct CompressorFree {
  void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// One block of one file: the header (begin == count == 0 and header set)
// or payload bytes [begin, begin + count).
struct nuqBlockRef {
  std::size_t file = 0;
  bool header = false;
  std::size_t begin = 0;
  std::size_t count = 0;
};

// What one thread carries from preparing a block to writing it; buffers
// are made once per thread and grow to the largest block it met.
struct nuqBlockScratch {
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
  std::unique_ptr<unsigned char[]> input;
  std::size_t inputCapacity = 0;
  std::unique_ptr<unsigned char[]> packed;
  std::size_t packedCapacity = 0;
  const unsigned char *ready = nullptr;  // the bytes to write
  std::size_t readyBytes = 0;
  nuqMemberFile::Status status = nuqMemberFile::kOk;
};

bool Reserve(std::unique_ptr<unsigned char[]> &buffer, std::size_t &capacity, std::size_t bytes) {
  if (capacity >= bytes) return true;
  buffer = NewUninitializedArray<unsigned char>(bytes);
  capacity = buffer ? bytes : 0;
  return static_cast<bool>(buffer);
}

// Fills scratch.ready with the bytes of block b as they go to the file.
void PrepareBlock(const nuqMemberFile &file, const nuqBlockRef &b, nuqBlockScratch &scratch) {
  scratch.status = nuqMemberFile::kOk;
  const unsigned char *bytes = nullptr;
  std::size_t count = 0;
  if (b.header) {
    bytes = file.header;
    count = file.headerBytes;
  } else {
    if (!Reserve(scratch.input, scratch.inputCapacity, b.count)) {
      scratch.status = nuqMemberFile::kNoMemory;
      return;
    }
    bytes = file.payload->Bytes(b.begin, b.count, scratch.input.get());
    count = b.count;
  }
  if (!file.gzip) {
    scratch.ready = bytes;
    scratch.readyBytes = count;
    return;
  }
  if (!scratch.compressor) {
    scratch.compressor.reset(libdeflate_alloc_compressor(kGzipLevel));
    if (!scratch.compressor) {
      scratch.status = nuqMemberFile::kNoMemory;
      return;
    }
  }
  const std::size_t bound = libdeflate_gzip_compress_bound(scratch.compressor.get(), count);
  if (!Reserve(scratch.packed, scratch.packedCapacity, bound)) {
    scratch.status = nuqMemberFile::kNoMemory;
    return;
  }
  scratch.readyBytes =
      libdeflate_gzip_compress(scratch.compressor.get(), bytes, count, scratch.packed.get(), scratch.packedCapacity);
  scratch.ready = scratch.packed.get();
  // Within the bound libdeflate always succeeds; 0 would be a broken promise.
  if (scratch.readyBytes == 0) scratch.status = nuqMemberFile::kCompressionFailed;
}

// Writes bytes; on failure keeps the system's reason in err.
bool WriteBytes(std::ofstream &out, const unsigned char *bytes, std::size_t count, int &err) {
  const char *at = reinterpret_cast<const char *>(bytes);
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

void WriteGzipMemberFiles(std::vector<nuqMemberFile> &files, std::size_t blockBytes) {
  blockBytes = std::clamp<std::size_t>(blockBytes, 1, kLargestGzipBlockBytes);
  std::vector<nuqBlockRef> blocks;
  for (std::size_t f = 0; f < files.size(); ++f) {
    files[f].status = nuqMemberFile::kOk;
    files[f].error = 0;
    nuqBlockRef header;
    header.file = f;
    header.header = true;
    blocks.push_back(header);
    for (std::size_t at = 0; at < files[f].payloadBytes; at += blockBytes) {
      nuqBlockRef b;
      b.file = f;
      b.begin = at;
      b.count = std::min(blockBytes, files[f].payloadBytes - at);
      blocks.push_back(b);
    }
  }
  // Set in the ordered step only, read by the preparing threads to skip the
  // blocks of a file that already failed.
  std::unique_ptr<std::atomic<bool>[]> failed(new std::atomic<bool>[files.size() + 1]);
  for (std::size_t f = 0; f < files.size(); ++f) failed[f].store(false);

  const auto prepare = [&](long long i, nuqBlockScratch &scratch) {
    const nuqBlockRef &b = blocks[static_cast<std::size_t>(i)];
    if (failed[b.file].load(std::memory_order_relaxed)) return;
    PrepareBlock(files[b.file], b, scratch);
  };
  const auto write = [&](long long i, nuqBlockScratch &scratch) {
    const nuqBlockRef &b = blocks[static_cast<std::size_t>(i)];
    nuqMemberFile &file = files[b.file];
    if (failed[b.file].load(std::memory_order_relaxed)) return;
    if (scratch.status == nuqMemberFile::kOk && !WriteBytes(*file.out, scratch.ready, scratch.readyBytes, file.error))
      scratch.status = nuqMemberFile::kWriteFailed;
    if (scratch.status != nuqMemberFile::kOk) {
      file.status = scratch.status;
      failed[b.file].store(true);
    }
  };
  const bool compressing = std::any_of(files.begin(), files.end(), [](const nuqMemberFile &f) { return f.gzip; });
  if (compressing) {
    ParallelOrdered<nuqBlockScratch>(static_cast<long long>(blocks.size()), prepare, write);
    return;
  }
  // Uncompressed blocks cost little more than their write, which is serial
  // anyway: threads would only wait for their turn.
  nuqBlockScratch scratch;
  for (long long i = 0; i < static_cast<long long>(blocks.size()); ++i) {
    prepare(i, scratch);
    write(i, scratch);
  }
}

nuqInflateStatus ReadGzipWhole(const std::string &name, void *target, std::size_t bytes,
                               std::size_t maxCompressedBytes) {
  std::FILE *fp = std::fopen(name.c_str(), "rb");
  if (fp == nullptr) return nuqInflateStatus::kCannotOpen;
  struct Closer {
    std::FILE *fp;
    ~Closer() { std::fclose(fp); }
  } closer{fp};
  if (std::fseek(fp, 0, SEEK_END) != 0) return nuqInflateStatus::kCannotOpen;
  const long size = std::ftell(fp);
  if (size < 0 || std::fseek(fp, 0, SEEK_SET) != 0) return nuqInflateStatus::kCannotOpen;
  const std::size_t packedBytes = static_cast<std::size_t>(size);
  if (packedBytes > maxCompressedBytes || packedBytes < 18) return nuqInflateStatus::kNotWhole;
  std::unique_ptr<unsigned char[]> packed = NewUninitializedArray<unsigned char>(packedBytes);
  if (!packed) return nuqInflateStatus::kNoMemory;
  if (std::fread(packed.get(), 1, packedBytes, fp) != packedBytes) return nuqInflateStatus::kCannotOpen;

  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) return nuqInflateStatus::kNoMemory;
  unsigned char *out = static_cast<unsigned char *>(target);
  std::size_t in = 0, done = 0;
  // Member after member; each must fit in what is left of target.
  while (in < packedBytes) {
    std::size_t used = 0, produced = 0;
    const libdeflate_result rc = libdeflate_gzip_decompress_ex(d.get(), packed.get() + in, packedBytes - in,
                                                               out + done, bytes - done, &used, &produced);
    if (rc != LIBDEFLATE_SUCCESS || used == 0) return nuqInflateStatus::kNotWhole;
    in += used;
    done += produced;
  }
  return done == bytes ? nuqInflateStatus::kOk : nuqInflateStatus::kNotWhole;
}
