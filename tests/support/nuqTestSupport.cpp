/*
 * Provides the test helpers: a temporary folder that removes itself, whole-file reads and writes,
 * a fork-and-exec runner for the tool at NUQ_TOOL_PATH, a builder for MATLAB level-4 bytes and two
 * zlib readers for gzip output. RunTool makes a TempDir for each call, writes the stdin text into
 * it, points the child's descriptors at files there, and reads stdout and stderr back after
 * waitpid. The captured text therefore outlives the folder, which is removed when the call
 * returns. Inflated joins all decoded data into one string, while CountGzipMembers starts a fresh
 * decoder at each member boundary.
 */
#include "nuqTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nuqtest {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable
  // NUL-terminated buffer; a failure throws instead of leaving the path empty.
  std::string pattern = (std::filesystem::temp_directory_path() / "nuqtest-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  m_strPath = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when the folder is already gone or
  // cannot be removed.
  std::error_code ec;
  std::filesystem::remove_all(m_strPath, ec);
}

std::string ReadWholeFile(const std::string &fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened inserts nothing, so the result is an empty string rather than an
  // error.
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string &fileName) {
  struct stat st;
  // Any entry that stat reaches counts, folders included.
  return stat(fileName.c_str(), &st) == 0;
}

void WriteWholeFile(const std::string &fileName, const std::string &text) {
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out << text;
}

ToolResult RunTool(const std::vector<std::string> &args, const std::string &workDir,
                   const std::string &stdinText) {
  // io holds the three redirection files and is removed on return, after both outputs have been
  // read.
  TempDir io;
  const std::string inName = io.File("stdin"), outName = io.File("stdout"),
                    errName = io.File("stderr");
  WriteWholeFile(inName, stdinText);
  ToolResult result;
  const pid_t pid = fork();
  // Child side: every failure before execv ends in _exit(127), so the parent sees a status instead
  // of a second copy of the test process running on.
  if (pid == 0) {
    if (chdir(workDir.c_str()) != 0) _exit(127);
    const int in = open(inName.c_str(), O_RDONLY);
    const int out = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> argv;
    // argv[0] is the tool path itself; the arguments are copied so execv gets mutable char
    // pointers, and the array ends with the required null.
    std::string tool = NUQ_TOOL_PATH;
    argv.push_back(&tool[0]);
    std::vector<std::string> copy(args);
    for (std::string &a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child killed by a signal is reported the way a shell reports it, as 128 plus the signal
  // number; SIGSEGV (11) gives 139.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = ReadWholeFile(outName);
  result.err = ReadWholeFile(errName);
  return result;
}

std::string Banner() {
  // The frame is "* " plus 65 stars plus " *", 69 characters; the title is padded to 68 and closed
  // with a star, so both lines are 69 wide.
  const std::string frame = "* " + std::string(65, '*') + " *\n";
  std::string title = "*      nuqkit, version 2.2";
  title += std::string(68 - title.size(), ' ') + "*\n";
  return frame + title + frame;
}

std::string PythonWithNibabel() {
  const char *env = std::getenv("NUQ_PYTHON");
  // An unset or empty NUQ_PYTHON falls back to the fixed interpreter path; an empty return means
  // the import check did not exit with 0.
  const std::string python = env && *env ? env : "/usr/bin/python3";
  const std::string cmd = python + " -c 'import nibabel, numpy' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? python : std::string();
}

std::string MatlabVector(const std::string &name, const std::vector<double> &values, bool asFloat,
                         bool bigEndian, unsigned rows) {
  std::string s;
  // put32 emits a 32-bit word with the most significant byte first when bigEndian, least
  // significant first otherwise.
  auto put32 = [&](std::uint32_t x) {
    for (int i = 0; i < 4; ++i) s += char(bigEndian ? (x >> (24 - 8 * i)) & 0xff : (x >> (8 * i)) & 0xff);
  };
  // Header words: the type code (1000 added for big-endian, 10 for single precision, so big-endian
  // float gives 1010), rows, one column, imaginary flag 0, and the name length including its
  // terminating NUL.
  put32((bigEndian ? 1000 : 0) + (asFloat ? 10 : 0));
  // rows 0 writes the real value count; any other rows is written as given, even when it disagrees
  // with the data that follows.
  put32(rows ? rows : std::uint32_t(values.size()));
  put32(1);
  put32(0);
  put32(std::uint32_t(name.size() + 1));
  s += name;
  s += '\0';
  for (double d : values) {
    unsigned char b[8];
    const int w = asFloat ? 4 : 8;
    if (asFloat) {
      const float f = float(d);
      std::memcpy(b, &f, 4);
    } else {
      std::memcpy(b, &d, 8);
    }
    // memcpy takes the host byte order; reversing the w bytes yields big-endian output on a
    // little-endian host.
    for (int i = 0; i < w; ++i) s += char(b[bigEndian ? w - 1 - i : i]);
  }
  return s;
}

std::string Inflated(const std::string &fileName) {
  gzFile fp = gzopen(fileName.c_str(), "rb");
  // gzopen also reads files that are not compressed; a file that cannot be opened gives an empty
  // string, the same as an empty file.
  if (fp == nullptr) return std::string();
  std::string all;
  char buffer[65536];
  // gzread returns 0 at the end and -1 on error; both stop the loop, so a damaged tail leaves only
  // the data decoded before it.
  int got;
  while ((got = gzread(fp, buffer, sizeof(buffer))) > 0) all.append(buffer, static_cast<size_t>(got));
  gzclose(fp);
  return all;
}

int CountGzipMembers(const std::string &bytes) {
  int members = 0;
  size_t at = 0;
  std::vector<unsigned char> sink(1 << 16);
  while (at < bytes.size()) {
    z_stream s;
    std::memset(&s, 0, sizeof(s));
    // windowBits 16 + 15 asks zlib for the gzip wrapper with the largest window; inflate stops at
    // the end of one member, hence a new stream for each.
    if (inflateInit2(&s, 16 + 15) != Z_OK) return -1;
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data() + at));
    s.avail_in = static_cast<uInt>(bytes.size() - at);
    int rc;
    // Output is thrown into sink; the loop only drives inflate until it reports the stream end, an
    // error, or a buffer error when the input runs out mid-member.
    do {
      s.next_out = sink.data();
      s.avail_out = static_cast<uInt>(sink.size());
      rc = inflate(&s, Z_NO_FLUSH);
    } while (rc == Z_OK);
    // Bytes used by this member are the input offered minus what inflate left unread; with two
    // 30-byte members in 60 bytes, avail_in is 30 after the first, so at moves to 30.
    const size_t used = static_cast<size_t>(bytes.size() - at - s.avail_in);
    inflateEnd(&s);
    // Anything but a clean member end, including trailing bytes that do not start a gzip member,
    // gives -1; empty input returns 0.
    if (rc != Z_STREAM_END) return -1;
    at += used;
    ++members;
  }
  return members;
}

}  // namespace nuqtest
