// Image files written as gzip members and read back, through libdeflate.
//
// Writing: a file is its header bytes followed by a payload. For gzip the
// header is one member and the payload is cut into blocks of a fixed size,
// each compressed on its own thread as one complete gzip member; gzip readers
// take concatenated members as one stream. The cut depends on the block size
// only, so the bytes of a file do not depend on the thread count. A plain file
// gets the same bytes uncompressed. Several files can be written in one call:
// their blocks share the cores and each file's blocks reach it in order.
//
// Reading: the gzip stream of a file (all its members) decompressed into a
// buffer of known size in one pass.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

// The block size of the image writers: large enough that a member's own
// header and trailer (18 bytes) cost nothing, small enough that every core
// gets blocks of a 2-D image and the blocks held at once stay small.
constexpr std::size_t kGzipBlockBytes = std::size_t(4) << 20;
// libdeflate's fastest level that still finds repeated strings: float
// images come out about as small as with zlib's Huffman-only coding, and
// faster. (Level 0 stores: files 15 % larger.)
constexpr int kGzipLevel = 1;
// The largest block: libdeflate's bound and our buffers stay in size_t.
constexpr std::size_t kLargestGzipBlockBytes = std::size_t(1) << 30;

// The payload of a file, handed out block by block, possibly from several
// threads at once.
class nuqPayloadSource {
 public:
  virtual ~nuqPayloadSource() = default;
  // Bytes [begin, begin + count) of the payload: a pointer into memory the
  // source owns, or `scratch` (room for count bytes) filled with them.
  // begin and count are multiples of the block size chosen by the caller,
  // except for the last block's count.
  virtual const unsigned char *Bytes(std::size_t begin, std::size_t count, unsigned char *scratch) const = 0;
};

// One file for WriteGzipMemberFiles: the stream is open (binary) and is left
// open; status and error say how the writing went.
struct nuqMemberFile {
  std::ofstream *out = nullptr;
  const unsigned char *header = nullptr;
  std::size_t headerBytes = 0;
  const nuqPayloadSource *payload = nullptr;
  std::size_t payloadBytes = 0;
  bool gzip = true;

  enum Status { kOk, kNoMemory, kCompressionFailed, kWriteFailed };
  Status status = kOk;
  int error = 0;  // errno of a failed write (0 when the system gave none)
};

// Writes every file (header, then payload in blocks of blockBytes, 1 to
// kLargestGzipBlockBytes) on all cores. A file that fails stops its later
// blocks; the other files go on.
void WriteGzipMemberFiles(std::vector<nuqMemberFile> &files, std::size_t blockBytes);

// Result of ReadGzipWhole.
enum class nuqInflateStatus {
  kOk,
  kCannotOpen,  // the file cannot be opened or read
  kNotWhole,    // not a sequence of whole gzip members filling exactly `bytes`
  kNoMemory,
};

// Decompresses the whole gzip file `name` (one member or several) into
// target, which must hold exactly `bytes` decompressed bytes. Anything
// else (a broken or cut member, more or fewer bytes, trailing garbage) is
// kNotWhole and leaves target undefined: the caller then reads the file
// through zlib, which says how far it got. The compressed file is held in
// memory meanwhile; a file larger than maxCompressedBytes is kNotWhole too.
nuqInflateStatus ReadGzipWhole(const std::string &name, void *target, std::size_t bytes,
                               std::size_t maxCompressedBytes);
