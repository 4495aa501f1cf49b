// File-level pieces shared by the NIfTI and Analyze readers: bounded reads
// through zlib (which passes plain files unchanged), file sizes, name tails
// and the checked voxel count of a header's sizes.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace nuqfile {

// Reads up to `bytes` bytes; the count read before the end or an error.
long long ReadUpTo(gzFile fp, void *target, size_t bytes);
// Size of the file in bytes, or -1 when it cannot be looked at.
long long FileSize(const std::string &name);
bool EndsWith(const std::string &s, const std::string &tail);
// Product of sizes, or -1 when a size is below 1 or the count exceeds the
// int range every volume indexes with.
long long CheckedVoxelCount(const int *sizes, int n);

}  // namespace nuqfile
