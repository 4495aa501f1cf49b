// PNG files of RGB pictures, through libpng: 8 bits per channel, no
// interlacing, no time stamp, so the same picture always gives the same bytes.
#pragma once

#include <string>

struct nuqRgbImage;

// The whole file in memory; false with libpng's reason.
bool EncodePng(const nuqRgbImage &picture, std::string &bytes, std::string &reason);

// Writes the bytes of EncodePng under fileName (temporary name, then
// rename). False after an "error: " line naming the file.
[[nodiscard]] bool WritePngFile(const nuqRgbImage &picture, const std::string &fileName);
