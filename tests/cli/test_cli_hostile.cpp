// Outputs are replaced whole or not at all, and hostile inputs end with the
// reader's "error: " lines and a failing status.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "nuqCliFixtures.h"
#include "nuqTestSupport.h"

namespace {

using nuqclitest::kRotation;
using nuqclitest::TemporaryFilesIn;

using nuqtest::ReadWholeFile;
using nuqtest::RunTool;
using nuqtest::TempDir;
using nuqtest::WriteWholeFile;

// Runs the tool with files limited to `bytes`: a write beyond fails with
// EFBIG (SIGXFSZ ignored) like a full disk would. Only the child is limited;
// its standard error comes back through a pipe, standard output is dropped.
nuqtest::ToolResult RunWithFileSizeLimit(const std::vector<std::string> &args,
                                         const std::string &folder, rlim_t bytes) {
  nuqtest::ToolResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  // The child process lowers its own file-size limit and then runs the tool. The parent keeps its
  // limits and collects standard error until the child exits.
  const pid_t pid = fork();
  if (pid == 0) {
    // With SIGXFSZ ignored, a write past the limit returns EFBIG to the tool instead of killing
    // it, so the tool reaches its own error path.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited{};
    // The current limits are read first so that only the soft limit changes and the hard limit
    // stays as it was.
    getrlimit(RLIMIT_FSIZE, &limited);
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
    // Standard input and standard output go to /dev/null, and standard error goes to the write end
    // of the pipe.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(fds[1], 2);
    close(fds[0]);
    // If the child cannot enter the folder it exits with 127, and the parent reports status 127.
    if (chdir(folder.c_str()) != 0) _exit(127);
    std::vector<std::string> words = {NUQ_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // execv wants mutable char pointers. They point into `words`, which is not changed again
    // before execv, so they stay valid.
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // execv only returns on failure, and then the child exits with 127 without running any parent
    // cleanup.
    _exit(127);
  }
  // The parent must close its own write end, or read would never see end of file and the loop
  // below would block after the child exits.
  close(fds[1]);
  char buffer[4096];
  // Reads until end of file (0) or an error (-1), appending each chunk to err.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) result.err.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so it is reported as 255.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  return result;
}

// Each test gets a fresh folder with a 24x20x16 reference image and the rotation transform a.AFF.
class CliAtomicOutput : public testing::Test {
 protected:
  void SetUp() override {
    nuqclitest::WriteShortNifti(dir.File("ref.nii"), {24, 20, 16});
    WriteWholeFile(dir.File("a.AFF"), kRotation);
  }
  TempDir dir;
};

// Each case seeds its outputs with known text and runs under the 64-byte limit. It then expects
// the error line, status 246, the seeded text still there byte for byte, and no temporary file
// left behind.
TEST_F(CliAtomicOutput, FailedWritesKeepThePreviousFilesWhole) {
  const std::string previous = "previous contents\n";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> kept;  // outputs that existed and must survive
    const char *message;
    int status;
  };
  const Case cases[] = {
      {"matrix text", {"ref.nii", "-o", "m.MAT", "-n", "1", "-t", "a.AFF", "-matrix"},
       {"m.MAT"}, "error: save to file name m.MAT fail! ", 246},
      {"compressed images and FLD text",
       {"ref.nii", "-o", "out", "-n", "1", "-t", "a.AFF", "-mag"},
       {"out_x.nii.gz", "out_y.nii.gz", "out_z.nii.gz", "out_mag.nii.gz", "out.FLD"},
       "error: writing image out_x.nii.gz failed\n", 246},
      {"inverse as an AFF", {"ref.nii", "-o", "inv", "-n", "1", "-t", "a.AFF", "-inv"},
       {"inv.AFF"}, "error: save to file name inv.AFF fail! ", 246},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Outputs are rewritten before every case, so each case starts from the seeded text whatever
    // the case before it left.
    for (const std::string &k : c.kept) WriteWholeFile(dir.File(k), previous);
    // 64 bytes: every output here is larger (the FLD text too).
    const nuqtest::ToolResult r = RunWithFileSizeLimit(c.args, dir.Path(), 64);
    // The message may appear anywhere in standard error, so other lines around it do not matter.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.status, c.status);
    for (const std::string &k : c.kept) EXPECT_EQ(ReadWholeFile(dir.File(k)), previous) << k;
    // A failed write must also remove the partial temporary file it started.
    EXPECT_TRUE(TemporaryFilesIn(dir.Path()).empty());
  }
}

// Outputs that already exist are overwritten with real results. The checks look at the file heads:
// gzip magic for the image and the FLD heading for the field file.
TEST_F(CliAtomicOutput, SuccessfulRunReplacesOutputsAndLeavesNoTemporaryFile) {
  WriteWholeFile(dir.File("out_x.nii.gz"), "previous");
  WriteWholeFile(dir.File("out.FLD"), "previous");
  const nuqtest::ToolResult r =
      RunTool({"ref.nii", "-o", "out", "-n", "1", "-t", "a.AFF"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = ReadWholeFile(dir.File("out_x.nii.gz"));
  ASSERT_GE(image.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(image[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(image[1]), 0x8b);
  // The 11 characters are exactly "#dimension#", so the old "previous" text cannot pass.
  EXPECT_EQ(ReadWholeFile(dir.File("out.FLD")).compare(0, 11, "#dimension#"), 0);
  EXPECT_TRUE(TemporaryFilesIn(dir.Path()).empty());
}

// A reference image, a transform file or a mask that is malformed or claims
// more than it holds ends the run before any voxel is allocated for it.
TEST(CliHostileInputs, EachEndsWithItsErrorLinesAndStatus) {
  TempDir dir;
  nuqclitest::WriteShortNifti(dir.File("ref.nii"), {4, 3, 2});
  WriteWholeFile(dir.File("a.AFF"), kRotation);
  // The 4x3x2 reference's bytes are the base for the malformed NIfTI files. Its expected message
  // needs 400 bytes, 352 of header and offset plus 24 voxels of 2 bytes, so 362 bytes leaves ten
  // voxel bytes.
  const std::string ref = ReadWholeFile(dir.File("ref.nii"));
  // NIfTI: header and ten voxel bytes only; sizes 32767^3.
  WriteWholeFile(dir.File("short.nii"), ref.substr(0, 362));
  std::string huge = ref;
  // These are dim[0..3] of the NIfTI-1 header at offset 40, each a 2-byte short: dim[0]=3
  // dimensions, then 32767 on each axis, which is about 3.5e13 voxels.
  const short dims[4] = {3, 32767, 32767, 32767};
  for (int i = 0; i < 4; ++i) huge.replace(40 + 2 * i, 2, reinterpret_cast<const char *>(&dims[i]), 2);
  WriteWholeFile(dir.File("huge.nii"), huge);
  // GIPL: sizes 65535^3 with no voxels; a header whose voxels are cut.
  std::string gipl(256, '\0');
  const unsigned char giplHead[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 1, 0, 15};
  gipl.replace(0, sizeof(giplHead), reinterpret_cast<const char *>(giplHead), sizeof(giplHead));
  const unsigned char magic[] = {0x2a, 0xe3, 0x89, 0xb8};
  gipl.replace(252, 4, reinterpret_cast<const char *>(magic), 4);
  WriteWholeFile(dir.File("huge.gipl"), gipl);
  // The cut file reuses the GIPL header with smaller values in its first 8 bytes and only 4 bytes
  // appended, so the expected message counts 4 of 24 voxel bytes.
  std::string cut = gipl;
  const unsigned char small[] = {0, 3, 0, 2, 0, 2, 0, 1};
  cut.replace(0, 8, reinterpret_cast<const char *>(small), 8);
  WriteWholeFile(dir.File("cut.gipl"), cut + std::string(4, '\0'));
  // The global affine of an AFFS file ends with its matrix section.
  const std::string affine = std::string(kRotation) +
                             "#matrix#\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  // A count of 300 local affines and a count of -1 both fail with the same "more than the maxmum"
  // line, which is why `affs` is shared below.
  WriteWholeFile(dir.File("many.AFFS"), affine + "# No. of Local Affine Transformations #\n300\n");
  WriteWholeFile(dir.File("neg.AFFS"), affine + "# No. of Local Affine Transformations #\n-1\n");
  // About 2000 spaces on one line go past the reader's limit of 1023 characters before the last
  // value is reached.
  WriteWholeFile(dir.File("long.AFF"), "#dimension#\n3\n#one to one#\n1\n#rotation center#\n0 0 0" +
                                           std::string(2000, ' ') + "5\n");
  // The control grid claims 100000 points on each axis, 1e15 in all, with no values after the
  // spacing.
  WriteWholeFile(dir.File("huge.FFD"),
                 "#dimension#\n3\n#one to one#\n1\n#control grid size#\n100000\n100000\n100000\n"
                 "#control grid spacing#\n1\n1\n1\n");
  // The x component names a bare file that does not exist, so the reader also tries a name built
  // from the FLD file's own name.
  WriteWholeFile(dir.File("missing.FLD"), "#dimension#\n3\n#one to one#\n1\nnone_x.nii\n");
  WriteWholeFile(dir.File("empty.AFF"), "");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the error lines of standard error, in order
  };
  const std::string affs = "error: the number of local affines is more than the maxmum\n";
  // Statuses group by failure: 254 for a reference image, 250 for a transform file, 255 for a
  // refused -loc option.
  const Case cases[] = {
      {{"short.nii", "-n", "1", "-t", "a.AFF"}, 254,
       "error: image short.nii is shorter than its header says (truncated: 362 bytes, 400 needed)\n"
       "error: open reference image short.nii\n"},
      {{"huge.nii", "-n", "1", "-t", "a.AFF"}, 254,
       "error: image huge.nii has a header whose sizes are invalid or overflow the voxel count\n"
       "error: open reference image huge.nii\n"},
      {{"huge.gipl", "-n", "1", "-t", "a.AFF"}, 254,
       "error: Open Image:huge.gipl failed because the sizes in its header overflow the voxel "
       "count!\nerror: open reference image huge.gipl\n"},
      {{"cut.gipl", "-n", "1", "-t", "a.AFF"}, 254,
       "error: Open Image:cut.gipl Failed because the image raw data size inconsistent with "
       "Header! (truncated: 4 of 24 voxel bytes)\nerror: open reference image cut.gipl\n"},
      {{"ref.nii", "-n", "1", "-t", "many.AFFS"}, 250,
       affs + "error: Open Affine Transformation:many.AFFS Failed in reading affine stream!\n"
              "error: reading transform file:many.AFFS\nerror: read transforamtion file many.AFFS\n"},
      {{"ref.nii", "-n", "1", "-t", "neg.AFFS"}, 250,
       affs + "error: Open Affine Transformation:neg.AFFS Failed in reading affine stream!\n"
              "error: reading transform file:neg.AFFS\nerror: read transforamtion file neg.AFFS\n"},
      {{"ref.nii", "-n", "1", "-t", "long.AFF"}, 250,
       "error: a transform file line is longer than 1023 characters\n"
       "error: Open Affine Transformation:long.AFF Failed in reading affine stream!\n"
       "error: reading transform file:long.AFF\nerror: read transforamtion file long.AFF\n"},
      {{"ref.nii", "-n", "1", "-t", "huge.FFD"}, 250,
       "error: Open FFD Transformation Failed in reading base stream!\n"
       "error: failed in reading file stream of huge.FFD\n"
       "error: reading transform file:huge.FFD\nerror: read transforamtion file huge.FFD\n"},
      {{"ref.nii", "-n", "1", "-t", "empty.AFF"}, 250,
       "error: Open Affine Transformation Failed in reading base stream!\n"
       "error: Open Affine Transformation:empty.AFF Failed in reading affine stream! (truncated: "
       "the file ends before all its values were read)\n"
       "error: reading transform file:empty.AFF\nerror: read transforamtion file empty.AFF\n"},
      {{"ref.nii", "-n", "1", "-t", "a.AFF", "-loc", "300", "x"}, 255,
       "error: -loc names 300 regions, more than 256\n"},
  };
  for (const Case &c : cases) {
    // The first and last arguments label the case, and these differ between every case.
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const nuqtest::ToolResult r = RunTool(c.args, dir.Path());
    EXPECT_EQ(r.status, c.status);
    std::string errors;
    // Keeps only the lines that begin with "error: ", in order. A last line without a newline runs
    // to the end of err, so a missing final newline is still compared.
    for (std::string::size_type at = 0; at < r.err.size();) {
      std::string::size_type end = r.err.find('\n', at);
      end = end == std::string::npos ? r.err.size() : end + 1;
      if (r.err.compare(at, 7, "error: ") == 0) errors += r.err.substr(at, end - at);
      at = end;
    }
    EXPECT_EQ(errors, c.err);
  }
  // A missing FLD component names every place that was tried, each with its
  // reason (a bare listed name has no second place to look).
  const nuqtest::ToolResult fld = RunTool({"ref.nii", "-n", "1", "-t", "missing.FLD"}, dir.Path());
  EXPECT_EQ(fld.status, 250);
  EXPECT_NE(fld.err.find("error: cannot find the transformation field image in dimension x of "
                         "missing.FLD (tried \"none_x.nii\" (No such file or directory), "
                         "\"missing_x.nii.gz\" (No such file or directory))\n"),
            std::string::npos)
      << fld.err;
}

}  // namespace
