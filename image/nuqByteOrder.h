// Byte order of the image file formats: values decoded from and encoded to
// either order, and blocks of values reversed in place. The GIPL and Analyze
// readers and the NIfTI header probe share these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace nuqbytes {

inline bool HostIsBigEndian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 0;
}
inline bool HostIsLittleEndian() { return !HostIsBigEndian(); }

inline std::uint16_t Swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
inline std::uint32_t Swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Reverses the bytes of one value of width 2, 4, 8 or 10; other widths are left.
inline void SwapBytes(void *p, int width) {
  if (width != 2 && width != 4 && width != 8 && width != 10) return;
  unsigned char *b = static_cast<unsigned char *>(p);
  std::reverse(b, b + width);
}

// Reverses the byte order of count consecutive values of `width` bytes.
inline void SwapBlock(unsigned char *p, std::int64_t count, int width) {
  if (width < 2) return;
  for (std::int64_t i = 0; i < count; ++i, p += width) std::reverse(p, p + width);
}

// Unsigned value of `width` bytes stored in the given order.
inline std::uint64_t DecodeUnsigned(const unsigned char *p, int width, bool bigEndian) {
  std::uint64_t v = 0;
  if (bigEndian) {
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  } else {
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

inline void EncodeBigEndian(unsigned char *p, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xFFu);
    v >>= 8;
  }
}

// IEEE floats of 4 and 8 bytes: decoded from the given order, encoded
// big-endian.
inline float DecodeFloat(const unsigned char *p, bool bigEndian) {
  const std::uint32_t u = static_cast<std::uint32_t>(DecodeUnsigned(p, 4, bigEndian));
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline double DecodeDouble(const unsigned char *p, bool bigEndian) {
  const std::uint64_t u = DecodeUnsigned(p, 8, bigEndian);
  double f;
  std::memcpy(&f, &u, 8);
  return f;
}
inline void EncodeFloat(unsigned char *p, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  EncodeBigEndian(p, u, 4);
}
inline void EncodeDouble(unsigned char *p, double f) {
  std::uint64_t u;
  std::memcpy(&u, &f, 8);
  EncodeBigEndian(p, u, 8);
}

}  // namespace nuqbytes
