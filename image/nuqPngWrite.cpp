/*
 * Encodes an RGB raster as a PNG in memory through libpng, and writes it to a file. EncodePng
 * checks the raster's size and builds one row pointer per picture row into its pixels. It hands
 * them to EncodeRows, which streams libpng's output into the caller's string through AppendBytes.
 * libpng errors reach KeepError, which copies the message into the shared sink and jumps back to
 * the setjmp in EncodeRows. WritePngFile encodes first, so a failed encode never touches the file,
 * then writes the bytes through nuqSafeOutput and commits only after the stream closes cleanly.
 */
#include "image/nuqPngWrite.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "common/nuqSafeOutput.h"
#include "image/nuqPicture.h"

namespace {

// libpng reports errors by longjmp: the message is kept for the caller.
struct nuqPngSink {
  std::string *bytes;
  // Filled by KeepError and cut to 255 characters; it stays empty when EncodeRows fails before any
  // error callback.
  char message[256];
};

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  nuqPngSink *sink = static_cast<nuqPngSink *>(png_get_io_ptr(png));
  sink->bytes->append(reinterpret_cast<const char *>(data), length);
}

void NoFlush(png_structp) {}

void KeepError(png_structp png, png_const_charp message) {
  nuqPngSink *sink = static_cast<nuqPngSink *>(png_get_error_ptr(png));
  std::strncpy(sink->message, message ? message : "unknown libpng error", sizeof sink->message - 1);
  // Does not return: control goes back to the setjmp in EncodeRows, which frees both libpng
  // structures and returns false.
  png_longjmp(png, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

// Only plain C data lives in this frame: a longjmp out of libpng skips no
// destructor. rows points into the caller's pixels.
bool EncodeRows(png_bytep *rows, int width, int height, nuqPngSink *sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, KeepError, IgnoreWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Nonzero only when KeepError jumps back here; png and info already exist, so both can be
  // destroyed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, AppendBytes, NoFlush);
  // Highest zlib level; it changes only the file size, never the decoded pixels.
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool EncodePng(const nuqRgbImage &picture, std::string &bytes, std::string &reason) {
  bytes.clear();
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() != size_t(picture.width) * size_t(picture.height) * 3) {
    reason = "the picture is empty";
    return false;
  }
  std::vector<png_bytep> rows(size_t(picture.height));
  for (int y = 0; y < picture.height; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(picture.pixels.data()) + size_t(y) * size_t(picture.width) * 3;
  nuqPngSink sink{&bytes, {0}};
  if (!EncodeRows(rows.data(), picture.width, picture.height, &sink)) {
    // An empty message means KeepError was never called, as when a libpng structure could not be
    // created.
    reason = sink.message[0] ? sink.message : "libpng could not start";
    return false;
  }
  return true;
}

bool WritePngFile(const nuqRgbImage &picture, const std::string &fileName) {
  std::string bytes, reason;
  if (!EncodePng(picture, bytes, reason)) {
    std::cerr << "error: cannot encode the picture " << fileName << " (" << reason << ")\n";
    return false;
  }
  nuqSafeOutput output(fileName);
  std::ofstream out;
  output.OpenStream(out);
  if (!out) {
    std::cerr << "error: cannot write the picture " << fileName << "\n";
    return false;
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check catches write errors the stream still held in its buffer; only then
  // does Commit put the file under its name.
  out.close();
  if (!out) {
    std::cerr << "error: cannot write the picture " << fileName << "\n";
    return false;
  }
  return output.Commit();
}
