// The minimum and maximum of a written GIPL header are those of the whole
// volume, wherever its extremes lie (not its first and last voxels).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/nuqConsole.h"
#include "image/nuqGiplIO.h"
#include "image/nuqImageData.h"
#include "nuqTestSupport.h"

namespace {

// Reads eight bytes from offset as a big-endian double. Each byte is shifted in at the low end, so
// the first byte ends up most significant, and memcpy then reinterprets the 64 bits as a double.
// The header keeps the minimum at offset 188 and the maximum at 196.
double F64BigEndian(const std::string &bytes, size_t offset) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(bytes[offset + i]);
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

template <class T>
std::string WriteAndRead(const nuqtest::TempDir &dir, const std::vector<T> &values, int code) {
  nuqImageInfo info;
  const int size[4] = {3, 2, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  nuqImageDataT<T> volume;
  const int saved = g_nVerbose;
  g_nVerbose = 0;
  const bool made = volume.NewImage(3, size, spacing, &info);
  for (size_t i = 0; i < values.size(); ++i) volume.SetPixelGreyscaleByIndex(int(i), values[i]);
  const bool written = made && WriteGiplImage(&volume, code, dir.File("m.gipl"));
  g_nVerbose = saved;
  EXPECT_TRUE(written);
  return nuqtest::ReadWholeFile(dir.File("m.gipl"));
}

TEST(GiplAuditHeader, MinimumAndMaximumAreTheVolumesExtremes) {
  nuqtest::TempDir dir;
  // Neither extreme sits at either end: the first voxel is 5 and the last is -1, while -7.5 and
  // 12.25 are at indices 1 and 2.
  const std::string f = WriteAndRead<float>(dir, {5, -7.5f, 12.25f, 0, 3, -1}, 64);
  // The file is a 256-byte header followed by six 4-byte floats, 280 bytes in all.
  ASSERT_EQ(f.size(), 256u + 6 * 4);
  EXPECT_EQ(F64BigEndian(f, 188), -7.5);
  EXPECT_EQ(F64BigEndian(f, 196), 12.25);

  // For the short case the extremes sit at indices 4 and 3, and they are read back as doubles.
  const std::string s = WriteAndRead<short>(dir, {4, 9, -2, 30000, -31000, 1}, 15);
  ASSERT_EQ(s.size(), 256u + 6 * 2);
  EXPECT_EQ(F64BigEndian(s, 188), -31000.0);
  EXPECT_EQ(F64BigEndian(s, 196), 30000.0);
}

}  // namespace
