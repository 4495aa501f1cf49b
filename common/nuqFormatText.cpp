#include "common/nuqFormatText.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

std::string FormatText(const char *format, ...) {
  // Most texts fit the stack buffer; a longer one is formatted again at its size.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::string text;
  if (length >= 0 && static_cast<size_t>(length) < sizeof(buffer)) {
    text = buffer;
  } else if (length >= 0) {
    std::vector<char> large(static_cast<size_t>(length) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);
  return text;
}
