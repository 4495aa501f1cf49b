// Creating transforms by file extension: case rules, reuse of an object of
// the same type, refused extensions and the loader's messages.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <functional>
#include <string>

#include "nuqTestSupport.h"
#include "app/nuqTransformLoader.h"
#include "transform/nuqTransformMatrix.h"
#include "transform/nuqTransformFFD.h"
#include "field/nuqTransformFields.h"
#include "transform/nuqTransformLocalAffines.h"

namespace {

// Holds the factory result together with everything the call wrote to stdout and stderr.
struct Captured {
  bool ok;
  std::string out, err;
};

// Capture of both streams must begin before the call and be collected after it. Here stdout is
// read first, then stderr goes straight into the result.
Captured NewByType(std::unique_ptr<nuqTransformBase> &entry, const std::string &type) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool ok = NewTransformByType(entry, type);
  std::string out = testing::internal::GetCapturedStdout();
  return {ok, out, testing::internal::GetCapturedStderr()};
}

// Extensions match whatever their case. "aff" makes a plain affine, while "mtx", "mat" and
// "matrix" make a matrix transform. All report the type "AFF", and the success line prints the
// extension upper-cased.
TEST(TransformLoader, ExtensionsPickTheClassWhateverTheirCase) {
  struct Case {
    const char *extension;
    bool matrix;
  } cases[] = {{"aff", false}, {"AFF", false}, {"Aff", false}, {"mtx", true},
               {"MTX", true},  {"Mat", true},  {"matrix", true}, {"MATRIX", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extension);
    std::unique_ptr<nuqTransformBase> entry;
    const Captured r = NewByType(entry, c.extension);
    ASSERT_TRUE(r.ok);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetTransformType(), "AFF");
    EXPECT_EQ(dynamic_cast<nuqTransformMatrix *>(entry.get()) != nullptr, c.matrix);
    EXPECT_NE(dynamic_cast<nuqTransformAffine *>(entry.get()), nullptr);
    std::string upper = c.extension;
    // The cast to unsigned char keeps std::toupper defined for characters with the high bit set.
    for (char &ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r.out, "success: new transform " + upper + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// The kept-or-replaced choice compares the reported type, not the class. A plain affine asked for
// "MTX" therefore stays a plain affine and prints nothing.
TEST(TransformLoader, ObjectOfTheSameTypeIsKept) {
  std::unique_ptr<nuqTransformBase> entry = std::make_unique<nuqTransformAffine>();
  nuqTransformBase *const original = entry.get();
  Captured r = NewByType(entry, "MTX");  // both report "AFF"
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(entry.get(), original);
  EXPECT_EQ(r.out, "");
  r = NewByType(entry, "bogus");
  EXPECT_FALSE(r.ok);
  // An unknown extension fails and leaves the existing object in place.
  EXPECT_EQ(entry.get(), original);  // left as it was
}

// The extension is taken from the first '.' in the whole name, directories included. "warp.nii.gz"
// gives "NII.GZ", "dir.old/warp" gives "OLD/WARP", and a name without a dot gives an empty
// extension. Each failure prints the two lines and leaves the entry null.
TEST(TransformLoader, UnknownExtensionsPrintBothLines) {
  nuqtest::TempDir dir;
  struct Case {
    const char *name;
    const char *upperExtension;
  } cases[] = {
      {"warp.nii.gz", "NII.GZ"}, {"dir.old/warp", "OLD/WARP"}, {"noextension", ""}, {"warp.xyz", "XYZ"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<nuqTransformBase> entry;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadTransformFile(entry, c.name));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("error: unknown transform file type:") +
                                                          c.upperExtension + " (the transform extensions read are AFF, MTX, MAT, AFFS, FFD, NII, GIPL, FFDMI, FLD, MATRIX)\nerror: unknown transform file:" +
                                                          c.name + "\n");
    EXPECT_EQ(entry, nullptr);
  }
}

TEST(TransformLoader, ReadsTheFileWithTheClassReaderOrReportsIt) {
  nuqtest::TempDir dir;
  // A ".matrix" file of three rows: scale 2 with translation (1, 2, 3).
  nuqtest::WriteWholeFile(dir.File("m.matrix"), "2 0 0 1\n0 2 0 2\n0 0 2 3\n");
  std::unique_ptr<nuqTransformBase> entry;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ReadTransformFile(entry, dir.File("m.matrix")));
  // The loader's success output is captured only to keep it out of the test log.
  testing::internal::GetCapturedStdout();
  const float p[4] = {1, 1, 1, 0};
  float q[4];
  // (1,1,1) gives 2+1 = 3, 2+2 = 4, 2+3 = 5. The fourth input component is 0.
  entry->TransformWorldToWorld(p, q);
  EXPECT_FLOAT_EQ(q[0], 3);
  EXPECT_FLOAT_EQ(q[1], 4);
  EXPECT_FLOAT_EQ(q[2], 5);

  std::unique_ptr<nuqTransformBase> bad;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A missing affine file yields two lines: the class reader's message with the system error text,
  // then the loader's.
  EXPECT_FALSE(ReadTransformFile(bad, dir.File("missing.AFF")));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: can not find Affine Transformation:" + dir.File("missing.AFF") +
                "! (No such file or directory)\nerror: reading transform file:" + dir.File("missing.AFF") + "\n");
  // The object is created before the read fails, and the entry keeps it.
  EXPECT_NE(bad, nullptr);  // the new object stays with the caller
}

}  // namespace

// Every row of the factory's extension table picks its class, and an entry
// that holds an object of another type is replaced while one of the same
// type is kept.
namespace {

// One factory row: the extension to ask for, the type the new object must report, and a check on
// its class.
struct Row {
  const char *extension;
  const char *type;
  std::function<bool(nuqTransformBase *)> isClass;
};

// "aff" must be an affine but neither a matrix nor a multiple-affines object, since both of those
// also pass an affine cast. "nii", "gipl" and "ffdmi" all give an FFD reporting "FFD".
const Row kRows[] = {
    {"aff", "AFF", [](nuqTransformBase *t) { return dynamic_cast<nuqTransformMatrix *>(t) == nullptr &&
                                                    dynamic_cast<nuqTransformMultipleAffines *>(t) == nullptr &&
                                                    dynamic_cast<nuqTransformAffine *>(t) != nullptr; }},
    {"Mtx", "AFF", [](nuqTransformBase *t) { return dynamic_cast<nuqTransformMatrix *>(t) != nullptr; }},
    {"affs", "AFFS", [](nuqTransformBase *t) { return dynamic_cast<nuqTransformLocalAffines *>(t) != nullptr; }},
    {"AFFS", "AFFS", [](nuqTransformBase *t) { return dynamic_cast<nuqTransformLocalAffines *>(t) != nullptr; }},
    {"ffd", "FFD", [](nuqTransformBase *t) { return dynamic_cast<nuqTransformFFD *>(t) != nullptr; }},
    {"nii", "FFD", [](nuqTransformBase *t) { return dynamic_cast<nuqTransformFFD *>(t) != nullptr; }},
    {"Gipl", "FFD", [](nuqTransformBase *t) { return dynamic_cast<nuqTransformFFD *>(t) != nullptr; }},
    {"ffdmi", "FFD", [](nuqTransformBase *t) { return dynamic_cast<nuqTransformFFD *>(t) != nullptr; }},
    {"fld", "FLD", [](nuqTransformBase *t) { return dynamic_cast<nuqTransformFields *>(t) != nullptr; }},
};

// Every row must succeed with no error output and print its extension upper-cased in the success
// line.
TEST(TransformLoader, EveryRowPicksItsClass) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.extension);
    std::unique_ptr<nuqTransformBase> entry;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = NewTransformByType(entry, row.extension);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << err;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetTransformType(), row.type);
    EXPECT_TRUE(row.isClass(entry.get()));
    std::string upper = row.extension;
    for (char &c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(out, "success: new transform " + upper + "\n");
    EXPECT_EQ(err, "");
  }
}

// Asking an affine entry for an FFD must replace the object with an FFD and print the success
// line.
TEST(TransformLoader, AnObjectOfAnotherTypeIsReplacedOneOfTheSameTypeKept) {
  // An affine entry asked for an FFD gets a new FFD object.
  std::unique_ptr<nuqTransformBase> entry = std::make_unique<nuqTransformAffine>();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(NewTransformByType(entry, "FFD"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: new transform FFD\n");
  EXPECT_NE(dynamic_cast<nuqTransformFFD *>(entry.get()), nullptr);
  // Then "NII" and "GIPL" keep it (all "FFD"), "FLD" replaces it.
  nuqTransformBase *const ffd = entry.get();
  // Because all three report "FFD", the object stays the same and nothing is printed.
  for (const char *same : {"NII", "gipl", "ffdmi"}) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(NewTransformByType(entry, same));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(entry.get(), ffd) << same;
  }
  testing::internal::CaptureStdout();
  // "FLD" reports another type, so the entry gets a fields object.
  ASSERT_TRUE(NewTransformByType(entry, "FLD"));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(dynamic_cast<nuqTransformFields *>(entry.get()), nullptr);
}

}  // namespace
