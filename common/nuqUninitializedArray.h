// Arrays whose every element is written before it is read (voxel buffers
// zeroed in parallel, buffers a file is read into). std::make_unique<T[]>
// would value-initialise them: one more pass over a large buffer, on one
// core.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

// count default-initialised elements (no zeroing for arithmetic T), or null
// when the memory cannot be had. The one array `new` of image/ and common/.
template <class T>
std::unique_ptr<T[]> NewUninitializedArray(std::size_t count) noexcept {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}
