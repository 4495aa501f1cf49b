/*
 * Helpers for the image readers: reads through zlib in bounded chunks, a stat-based file size, a
 * suffix test and an overflow-checked voxel count.
 */
#include "image/nuqRawImageFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

namespace nuqfile {

long long ReadUpTo(gzFile fp, void *target, size_t bytes) {
  unsigned char *p = static_cast<unsigned char *>(target);
  size_t got = 0;
  while (got < bytes) {
    // gzread takes an unsigned count, so reads are split into chunks of at most 1 GiB.
    const size_t want = std::min<size_t>(bytes - got, 1u << 30);
    const int n = gzread(fp, p + got, static_cast<unsigned>(want));
    // Stops at end of file or on error; the caller compares the returned count with the count it
    // asked for.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long long>(got);
}

long long FileSize(const std::string &name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool EndsWith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

long long CheckedVoxelCount(const int *sizes, int n) {
  long long count = 1;
  for (int i = 0; i < n; ++i) {
    if (sizes[i] < 1) return -1;
    count *= sizes[i];
    // Checked after each multiply, so count stays below 2^31 before the next one and the long long
    // never overflows.
    if (count > std::numeric_limits<int>::max()) return -1;
  }
  return count;
}

}  // namespace nuqfile
