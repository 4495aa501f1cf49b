/*
 * Writes the message, flushes the stream, then aborts or exits with status 1.
 */
#include "common/nuqFatalMisuse.h"

#include <cstdlib>

void nuqFatalMisuse(const std::string &strMessage, std::ostream &stream, bool bAbort) {
  stream << strMessage;
  stream.flush();
  if (bAbort) std::abort();
  std::exit(1);
}
