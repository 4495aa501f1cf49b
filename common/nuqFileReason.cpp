#include "common/nuqFileReason.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

std::string DescribeUnreadableFile(const std::string &fileName) {
  struct stat st;
  if (stat(fileName.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  // A pipe without a writer would block every reader (and this test).
  if (!S_ISREG(st.st_mode)) return "Not a regular file";
  const int fd = open(fileName.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return std::string();
}

std::string UnreadableFileSuffix(const std::string &fileName) {
  const std::string reason = DescribeUnreadableFile(fileName);
  return reason.empty() ? reason : " (" + reason + ")";
}

std::string OpenForReading(std::ifstream &file, const std::string &fileName) {
  // Checked first: a directory opens as a stream, a pipe would block.
  std::string suffix = UnreadableFileSuffix(fileName);
  if (suffix.empty()) file.open(fileName.c_str(), std::ios::in | std::ios::binary);
  return suffix;
}
