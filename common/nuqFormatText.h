// printf-style formatting into a std::string, for the text files whose
// numbers follow C's conversions ("%f", "%i") exactly.
#pragma once

#include <string>

// The text printf would write for format and the arguments, whatever its length.
std::string FormatText(const char *format, ...) __attribute__((format(printf, 1, 2)));
