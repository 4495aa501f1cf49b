// -stats FILE: the JSON record of a run. Python's json module reads every
// record (so the text is strict JSON) and the figures are checked against
// what the console printed, against the saved images, and against a count
// of folding voxels made from the Jacobian map itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nuqCliFixtures.h"
#include "nuqTestSupport.h"

namespace {

using nuqclitest::ReadFloatVoxels;
using nuqclitest::SaveVolume;
using nuqclitest::TemporaryFilesIn;
using nuqtest::FileExists;
using nuqtest::ReadWholeFile;
using nuqtest::RunTool;
using nuqtest::TempDir;
using nuqtest::WriteWholeFile;

// Prints one line per value, "path=value": an object as {k1,k2,...} (its
// keys in file order, so the key set and order are checked in one go), an
// array as [n], a string as its JSON text, a number as Python's repr, null
// as null. Refuses duplicate keys and anything json.loads refuses.
const char kFlatten[] = R"(import json, sys
def pairs(p):
    keys = [k for k, _ in p]
    if len(keys) != len(set(keys)): sys.exit('duplicate key')
    return dict(p)
def walk(path, v):
    if isinstance(v, dict):
        print(path + '={' + ','.join(v) + '}')
        for k, x in v.items(): walk(path + '.' + k if path else k, x)
    elif isinstance(v, list):
        print(path + '=[%d]' % len(v))
        for i, x in enumerate(v): walk('%s.%d' % (path, i), x)
    elif v is None: print(path + '=null')
    elif isinstance(v, str): print(path + '=' + json.dumps(v))
    else: print(path + '=' + repr(v))
with open(sys.argv[1], 'rb') as f: walk('', json.loads(f.read().decode('utf-8'), object_pairs_hook=pairs))
)";

using Flat = std::map<std::string, std::string>;

// The record of fileName flattened; empty (with a failure) when Python
// cannot read it.
Flat ReadRecord(const TempDir &dir, const std::string &fileName) {
  WriteWholeFile(dir.File("flatten.py"), kFlatten);
  const std::string out = dir.File("flat.txt");
  const std::string cmd = "/usr/bin/python3 " + dir.File("flatten.py") + " " + dir.File(fileName) +
                          " > " + out;
  Flat flat;
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "not read as JSON: " << ReadWholeFile(dir.File(fileName));
    return flat;
  }
  std::istringstream lines(ReadWholeFile(out));
  for (std::string line; std::getline(lines, line);) {
    const std::string::size_type eq = line.find('=');
    flat[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return flat;
}

double Number(const Flat &flat, const std::string &path) {
  const auto it = flat.find(path);
  if (it == flat.end()) {
    ADD_FAILURE() << "no " << path;
    return std::nan("");
  }
  return std::strtod(it->second.c_str(), nullptr);
}

// A value as the console's streams print it (six significant digits).
template <class T>
std::string Streamed(T value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

std::string WithoutDurations(const std::string &text) {
  return std::regex_replace(text, std::regex("[0-9]+ seconds"), "# seconds");
}

bool HavePython() { return std::system("/usr/bin/python3 -c 'import json' 2>/dev/null") == 0; }

const char kTopKeys[] = "tool,version,command,reference,transforms,action";
const char kEndKeys[] = "outputs,wall_seconds,status";

// A 12x12x8 reference, a mask over part of it (same grid), two smooth FFDs and an
// affine, the files every case reads.
struct Fixture {
  TempDir dir;
  Fixture() {
    SaveVolume<short>(dir.File("ref.nii.gz"), {12, 12, 8},
                      [](int x, int y, int z) { return short(x + 2 * y + 3 * z); });
    SaveVolume<short>(dir.File("mask.nii.gz"), {12, 12, 8},
                      [](int x, int y, int z) { return short(x + y > 6 && z > 1 ? 1 : 0); });
    WriteWholeFile(dir.File("a.FFD"), nuqclitest::FfdText());
    WriteWholeFile(dir.File("b.FFD"), nuqclitest::FfdText(-0.5, 0.8, 0.3));
    WriteWholeFile(dir.File("rot.AFF"), nuqclitest::kRotation);
  }
  nuqtest::ToolResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "ref.nii.gz");
    return RunTool(args, dir.Path());
  }
};

// The numbers of the -diff/-ic report line (after the heading line).
std::vector<std::string> ReportNumbers(const std::string &out) {
  const std::string::size_type at = out.find("VoxelsMask");
  std::vector<std::string> numbers;
  if (at == std::string::npos) return numbers;
  std::istringstream line(out.substr(out.find('\n', at) + 1));
  for (std::string word; numbers.size() < 6 && line >> word;) numbers.push_back(word);
  return numbers;
}

TEST(CliStats, EveryActionRecordsTheFiguresTheConsolePrints) {
  if (!HavePython()) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  Fixture f;
  struct Case {
    const char *action;
    std::vector<std::string> args;
    const char *block;  // the action's key, empty for none
    std::string blockKeys;
  };
  const std::vector<Case> cases = {
      {"field", {"-o", "f", "-n", "2", "-t", "a.FFD", "-t", "b.FFD", "-mask", "mask.nii.gz"},
       "field", "{W,mean,std,max,min}"},
      {"jacobian", {"-o", "j", "-n", "1", "-t", "a.FFD", "-jac", "-mask", "mask.nii.gz"},
       "jacobian", "{mean,std,min,max,voxels,atrophy,folding_voxels,folding_percent}"},
      {"difference", {"-n", "2", "-t", "a.FFD", "-t", "b.FFD", "-diff"}, "difference",
       "{warping_index,avg,std,max,min,voxels_mask}"},
      {"inverse_consistency", {"-n", "2", "-t", "a.FFD", "-t", "b.FFD", "-ic", "-mask", "mask.nii.gz"},
       "inverse_consistency", "{rms,avg,std,max,min,voxels_mask}"},
      {"inverse", {"-o", "i", "-n", "1", "-t", "a.FFD", "-invfp"}, "inverse",
       "{mode,consistency}"},
      {"inverse", {"-o", "s", "-n", "1", "-t", "a.FFD", "-invsdi"}, "inverse",
       "{mode,consistency}"},
      {"sqrt", {"-o", "r", "-n", "1", "-t", "a.FFD", "-sqrt", "1"}, "", ""},
      {"matrix", {"-o", "m.MAT", "-n", "1", "-t", "rot.AFF", "-matrix"}, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    const nuqtest::ToolResult plain = f.Run(c.args);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-stats", "run.json"});
    const nuqtest::ToolResult r = f.Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The console is the same as without the option, the echo and the
    // durations aside.
    EXPECT_EQ(WithoutDurations(r.out.substr(r.out.find('\n', nuqtest::Banner().size()) + 1)),
              WithoutDurations(plain.out.substr(plain.out.find('\n', nuqtest::Banner().size()) + 1)));
    EXPECT_EQ(r.err, plain.err);

    const Flat json = ReadRecord(f.dir, "run.json");
    const std::string block = c.block;
    EXPECT_EQ(json.at(""), "{" + std::string(kTopKeys) + (block.empty() ? "" : "," + block) +
                               "," + kEndKeys + "}");
    EXPECT_EQ(json.at("tool"), "\"nuqtransformvector\"");
    EXPECT_EQ(json.at("action"), "\"" + std::string(c.action) + "\"");
    EXPECT_EQ(json.at("reference"), "\"ref.nii.gz\"");
    EXPECT_EQ(json.at("command"), "[" + std::to_string(args.size() + 2) + "]");
    EXPECT_EQ(json.at("command.2"), "\"" + args[0] + "\"");
    EXPECT_EQ(json.at("transforms.0"), "{file,type}");
    EXPECT_EQ(json.at("transforms.0.type"), c.args.back() == "-matrix" ? "\"AFF\"" : "\"FFD\"");
    EXPECT_EQ(json.at("status"), "0");
    if (!block.empty()) {
      EXPECT_EQ(json.at(block), c.blockKeys);
    }

    const std::string &out = r.out;
    if (block == "field") {
      std::string line;
      for (const char *key : {"W", "mean", "std", "max", "min"})
        line += (line.empty() ? "" : "\t") + Streamed(float(Number(json, "field." + std::string(key))));
      EXPECT_EQ(line, nuqclitest::StatisticsLine(out));
    } else if (block == "jacobian") {
      const std::string numbers = Streamed(Number(json, "jacobian.mean")) + "\t" +
                                  Streamed(Number(json, "jacobian.std")) + "\t" +
                                  Streamed(Number(json, "jacobian.max")) + "\t" +
                                  Streamed(Number(json, "jacobian.min"));
      EXPECT_NE(out.find("(mean, std, max, min)\t" + numbers + "\n"), std::string::npos) << out;
      EXPECT_NE(out.find("(1-Vref/Vtest) \t " + Streamed(Number(json, "jacobian.atrophy")) + "\n"),
                std::string::npos)
          << out;
      EXPECT_GT(Number(json, "jacobian.voxels"), 0);
      EXPECT_LT(Number(json, "jacobian.voxels"), 12 * 12 * 8);  // the mask counts
    } else if (block == "difference" || block == "inverse_consistency") {
      const char *first = block == "difference" ? "warping_index" : "rms";
      const std::vector<std::string> printed = ReportNumbers(out);
      ASSERT_EQ(printed.size(), 6u) << out;
      char text[64];
      int k = 0;
      for (const char *key : {first, "avg", "std", "max", "min"}) {
        // The last three are floats, the first two doubles.
        const double value = Number(json, block + "." + key);
        std::snprintf(text, sizeof text, "%f", k < 2 ? value : double(float(value)));
        EXPECT_EQ(text, printed[size_t(k++)]) << key;
      }
      EXPECT_EQ(json.at(block + ".voxels_mask"), printed[5]);
    } else if (block == "inverse") {
      EXPECT_EQ(json.at("inverse.mode"), c.args.back() == "-invfp" ? "\"invfp\"" : "\"invsdi\"");
      EXPECT_EQ(json.at("inverse.consistency"), "{mean,p99,max,unconverged}");
      const std::string line =
          "success: inverse consistency mean p99 max = " +
          Streamed(Number(json, "inverse.consistency.mean")) + " " +
          Streamed(float(Number(json, "inverse.consistency.p99"))) + " " +
          Streamed(float(Number(json, "inverse.consistency.max"))) + " unconverged " +
          json.at("inverse.consistency.unconverged") + "\n";
      EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    // Every file the run saved, in the order of its lines.
    std::vector<std::string> saved;
    for (std::string::size_type at = 0; (at = out.find("success: Save image ", at)) != std::string::npos;) {
      at += 20;
      saved.push_back(out.substr(at, out.find('\n', at) - at));
    }
    for (size_t k = 0; k < saved.size(); ++k) {
      bool listed = false;
      for (size_t i = 0; json.count("outputs." + std::to_string(i)); ++i)
        listed = listed || json.at("outputs." + std::to_string(i)) == "\"" + saved[k] + "\"";
      EXPECT_TRUE(listed) << saved[k];
    }
    EXPECT_EQ(json.count("outputs.0"), block == "difference" || block == "inverse_consistency" ? 0u : 1u);
  }
}

// Full precision: the extremes of the field are the extremes of the
// magnitude image bit for bit, and the mean and warping index agree with
// sums over it.
TEST(CliStats, FieldFiguresAreThoseOfTheSavedMagnitude) {
  if (!HavePython()) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  Fixture f;
  const auto r = f.Run({"-o", "f", "-n", "1", "-t", "a.FFD", "-mag", "-stats", "f.json", "-v", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Flat json = ReadRecord(f.dir, "f.json");
  const std::vector<float> magnitude = ReadFloatVoxels(f.dir.File("f_mag.nii.gz"));
  ASSERT_EQ(magnitude.size(), 12u * 12 * 8);
  float maximum = magnitude[0], minimum = magnitude[0];
  double sum = 0, squares = 0;
  for (float m : magnitude) {
    maximum = std::max(maximum, m);
    minimum = std::min(minimum, m);
    sum += m;
    squares += double(m) * m;
  }
  EXPECT_EQ(float(Number(json, "field.max")), maximum);
  EXPECT_EQ(float(Number(json, "field.min")), minimum);
  EXPECT_NEAR(Number(json, "field.mean"), sum / magnitude.size(), 1e-6);
  EXPECT_NEAR(Number(json, "field.W"), std::sqrt(squares / magnitude.size()), 1e-6);
  EXPECT_EQ(json.at("outputs"), "[5]");
  EXPECT_EQ(json.at("outputs.3"), "\"f.FLD\"");
}

// The folding count is the number of masked voxels whose determinant is 0
// or less, counted here from the map the run saved.
TEST(CliStats, FoldingVoxelsAreTheMaskedVoxelsWithoutPositiveDeterminant) {
  if (!HavePython()) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  Fixture f;
  WriteWholeFile(f.dir.File("fold.FFD"), nuqclitest::FfdText(9, 7, 5));
  const std::string flip =
      "#dimension#\n3\n#one to one#\n1\n#rotation center#\n0 0 0\n#rotation angle#\n0 0 0\n"
      "#scaling#\n-1 1 1\n#translation#\n0 0 0\n";
  WriteWholeFile(f.dir.File("flip.AFF"), flip);
  auto inMask = [](int x, int y, int z) { return x + y > 6 && z > 1; };
  long long masked = 0;
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x) masked += inMask(x, y, z);

  struct Case {
    const char *transform;
    bool all;  // every masked voxel folds
  } cases[] = {{"fold.FFD", false}, {"flip.AFF", true}, {"rot.AFF", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.transform);
    const auto r = f.Run({"-o", "j", "-n", "1", "-t", c.transform, "-jac", "-mask", "mask.nii.gz",
                          "-stats", "j.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> map = ReadFloatVoxels(f.dir.File("j.nii.gz"));
    ASSERT_EQ(map.size(), 12u * 12 * 8);
    long long folding = 0;
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) folding += inMask(x, y, z) && map[size_t((z * 12 + y) * 12 + x)] <= 0;
    const Flat json = ReadRecord(f.dir, "j.json");
    EXPECT_EQ(Number(json, "jacobian.voxels"), masked);
    EXPECT_EQ(Number(json, "jacobian.folding_voxels"), folding);
    EXPECT_DOUBLE_EQ(Number(json, "jacobian.folding_percent"), 100.0 * folding / masked);
    if (c.all) {
      EXPECT_EQ(folding, masked);
    }
    if (std::string(c.transform) == "fold.FFD") {
      // Some voxels fold, not all: the count is not all-or-nothing.
      EXPECT_GT(folding, 0);
      EXPECT_LT(folding, masked);
    }
    if (std::string(c.transform) == "rot.AFF") {
      EXPECT_EQ(folding, 0);
    }
  }
}

TEST(CliStats, UnwritableStatsPathIsRefusedBeforeAnyWork) {
  Fixture f;
  WriteWholeFile(f.dir.File("plain"), "a file\n");
  struct Case {
    const char *name;
    std::string reason;
  } cases[] = {{"none/deeper/run.json", "No such file or directory"},
               {"plain/run.json", "Not a directory"},
               {".", "Is a directory"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = f.Run({"-o", "out", "-n", "1", "-t", "a.FFD", "-jac", "-stats", c.name});
    EXPECT_EQ(r.status, 246);
    EXPECT_EQ(r.err, "error: cannot write the stats file " + std::string(c.name) + " (" + c.reason + ")\n");
    // Nothing was read or written: the reference line never came.
    EXPECT_EQ(r.out.find("success: reference image"), std::string::npos) << r.out;
    EXPECT_FALSE(FileExists(f.dir.File("out.nii.gz")));
  }
  EXPECT_TRUE(TemporaryFilesIn(f.dir.Path()).empty());
  const auto r = f.Run({"-o", "out", "-n", "1", "-t", "a.FFD", "-stats"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "error: -stats needs a file name\n");
}

// A run that fails after the options were read still leaves its record,
// with the status it exits with and the figures it has.
TEST(CliStats, FailedRunsLeaveTheirRecord) {
  if (!HavePython()) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  Fixture f;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *action;
    const char *transforms;
  } cases[] = {
      {{"-o", "j", "-n", "2", "-t", "a.FFD", "-t", "missing.FFD", "-jac"}, -6, "jacobian", "[1]"},
      {{"-n", "1", "-t", "a.FFD", "-diff"}, -1, "difference", "[1]"},
      {{"-o", "f", "-n", "3", "-t", "a.FFD", "-t", "b.FFD"}, -1, "field", "[2]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-stats", "bad.json"});
    const auto r = f.Run(args);
    EXPECT_EQ(r.status, c.status & 255) << r.err;
    const Flat json = ReadRecord(f.dir, "bad.json");
    EXPECT_EQ(json.at(""), std::string("{") + kTopKeys + "," + kEndKeys + "}");
    EXPECT_EQ(json.at("status"), std::to_string(c.status));
    EXPECT_EQ(json.at("action"), "\"" + std::string(c.action) + "\"");
    EXPECT_EQ(json.at("transforms"), c.transforms);
    EXPECT_EQ(json.at("transforms.0.file"), "\"a.FFD\"");
    EXPECT_EQ(json.at("outputs"), "[0]");
  }
}

// Quotes, backslashes, control characters and bytes that are not UTF-8 in
// an argument still make valid JSON that reads back as the argument.
TEST(CliStats, ArgumentsAreEscaped) {
  if (!HavePython()) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  Fixture f;
  // A word in option position that is no option is ignored by the scan.
  const std::string odd = "q\"b\\s\tt\x01u\xc3\xa9\xff";
  const auto r = f.Run({"-n", "1", "-t", "rot.AFF", odd, "-stats", "e.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Flat json = ReadRecord(f.dir, "e.json");
  EXPECT_EQ(json.at("command.6"), "\"q\\\"b\\\\s\\tt\\u0001u\\u00e9\\ufffd\"");
  EXPECT_EQ(json.at("transforms.0"), "{file,type}");
  EXPECT_EQ(json.at("transforms.0.type"), "\"AFF\"");
}

}  // namespace
