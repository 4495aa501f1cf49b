/*
 * Tests the console and file-name helpers: splitting a name into extension, stem, file and
 * directory parts, telling option tokens from negative numbers, ASCII-only case changes, the argv
 * pre-scan that sets the global g_nVerbose, writing a text file, and the suffix that names why a
 * file cannot be read. Each table-driven test tags its failures with SCOPED_TRACE so the failing
 * input is shown. The verbosity test changes the shared global and resets it to 1 at the end, so
 * later tests start from the same level.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/nuqConsole.h"
#include "common/nuqFileReason.h"
#include "nuqTestSupport.h"

namespace {

// One row per input name; the file and directory parts are expected to be empty when the name
// holds no separator.
struct NameCase {
  const char *name, *ext, *stem, *file, *dir;
};

TEST(FileNames, ExtensionStemFileAndDirectoryParts) {
  // The dot is searched across the whole name, so "d.x/f" gives the extension "x/f". "nii.gz"
  // stays one extension while "a.b.gz" gives only "gz". When a '/' is present it splits the parts,
  // and a later backslash stays in the file part, as in "a/b\\c.AFF".
  const NameCase cases[] = {
      {"field.nii.gz", "nii.gz", "field", "", ""},
      {"a.b.gz", "gz", "a.b", "", ""},
      {"img", "", "img", "", ""},
      {"case.NII", "NII", "case", "", ""},
      {"out.nii.gz", "nii.gz", "out", "", ""},
      {"dir/f.nii", "nii", "dir/f", "f.nii", "dir"},
      {"d.x/f", "x/f", "d", "f", "d.x"},
      {"c:\\w\\f.gipl", "gipl", "c:\\w\\f", "f.gipl", "c:\\w"},
      {"a/b\\c.AFF", "AFF", "a/b\\c", "b\\c.AFF", "a"},
      {"x.gz", "gz", "x", "", ""},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetExtension(c.name), c.ext);
    EXPECT_EQ(GetNameWithoutExtension(c.name), c.stem);
    EXPECT_EQ(GetFileNamePart(c.name), c.file);
    EXPECT_EQ(GetDirectoryPart(c.name), c.dir);
  }
}

// A dash followed by a digit or a dot is a negative number, not an option. A lone "-" and the
// empty string are not options, while "--x" is.
TEST(FileNames, OptionTokens) {
  const std::pair<const char *, bool> cases[] = {
      {"-mag", true}, {"-v", true},  {"-3", false}, {"-0.5", false},
      {"-.5", false}, {"-", false},  {"", false},   {"mag", false}, {"--x", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(IsOptionToken(c.first), c.second);
  }
}

// The byte 0xE9 is outside ASCII and must come back unchanged from both conversions.
TEST(FileNames, CaseChangesAsciiOnly) {
  std::string s = "aB1.z\xe9";
  EXPECT_EQ(ToUpperCase(s), "AB1.Z\xe9");
  EXPECT_EQ(ToLowerCase(s), "ab1.z\xe9");
}

TEST(Verbosity, PreScanRules) {
  struct Case {
    std::vector<std::string> args;
    int expected;
  };
  // "-v" with no number after it, or followed by an option token, sets 1. The last "-v" wins, so
  // "-v 0 -v 3" gives 3. "-2" counts as a value, not an option, and "abc" reads as 0.
  const Case cases[] = {
      {{"tool", "ref.nii"}, 7},  // left as it was without "-v"
      {{"tool", "ref.nii", "-v", "0"}, 0},
      {{"tool", "ref.nii", "-v"}, 1},
      {{"tool", "-v", "-mag"}, 1},
      {{"tool", "-v", "2"}, 2},
      {{"tool", "-v", "0", "-v", "3"}, 3},
      {{"tool", "-v", "-2"}, -2},
      {{"tool", "-v", "abc"}, 0},
  };
  for (const Case &c : cases) {
    // Preset to 7 so a scan that leaves the level alone can be seen.
    g_nVerbose = 7;
    std::vector<char *> argv;
    // ParseVerbosity takes char*, so the strings are copied into writable storage.
    std::vector<std::string> copy(c.args);
    for (std::string &a : copy) argv.push_back(&a[0]);
    ParseVerbosity(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(g_nVerbose, c.expected) << c.args.back();
  }
  // g_nVerbose is shared by every test; restore the usual level.
  g_nVerbose = 1;
}

TEST(TextFile, WritesBytesAndReportsUnwritableName) {
  nuqtest::TempDir dir;
  const std::string name = dir.File("t.txt");
  // The embedded NUL must be written through, not end the text.
  const std::string text("a\0b\n", 4);
  ASSERT_TRUE(WriteTextFile(text, name));
  EXPECT_EQ(nuqtest::ReadWholeFile(name), text);
  // A second write replaces the earlier content instead of appending to it.
  ASSERT_TRUE(WriteTextFile("x", name));
  EXPECT_EQ(nuqtest::ReadWholeFile(name), "x");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteTextFile("x", dir.File("missing/t.txt")));
  // The message ends in a space and has no newline.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: open file name " + dir.File("missing/t.txt") + " fail! ");
}

TEST(FileReason, NamesTheSystemReasonOrNothing) {
  nuqtest::TempDir dir;
  nuqtest::WriteWholeFile(dir.File("f"), "x");
  // A pipe without a writer must be refused at once, not waited on.
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  // Each reason carries a leading space and parentheses, so it can be appended to a message. A
  // readable regular file gives the empty string.
  const std::pair<std::string, std::string> cases[] = {
      {dir.File("pipe"), " (Not a regular file)"},
      {"/dev/null", " (Not a regular file)"},
      {dir.File("f"), ""},
      {dir.File("missing"), " (No such file or directory)"},
      {dir.File("missing/f"), " (No such file or directory)"},
      {dir.File("f/g"), " (Not a directory)"},
      {dir.Path(), " (Is a directory)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(UnreadableFileSuffix(c.first), c.second);
  }
}

}  // namespace
