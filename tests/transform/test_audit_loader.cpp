// Every row of the factory's extension table picks its class, and an entry
// that holds an object of another type is replaced while one of the same
// type is kept.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>

#include "transform/nuqTransformFFD.h"
#include "field/nuqTransformFields.h"
#include "app/nuqTransformLoader.h"
#include "transform/nuqTransformLocalAffines.h"
#include "transform/nuqTransformMatrix.h"

namespace {

// One row per extension: the text given to NewTransformByType, the type string the new object must
// report, and a check on its dynamic class.
struct Row {
  const char *extension;
  const char *type;
  std::function<bool(nuqTransformBase *)> isClass;
};

// The aff check rejects the matrix and multiple-affines classes, so it passes only for an affine
// object outside both. Mtx also reports AFF but must be a matrix. Spellings such as Mtx and Gipl
// test that the lookup ignores case.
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

TEST(TransformLoaderAudit, EveryRowPicksItsClass) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.extension);
    nuqTransformBase *entry = nullptr;
    // Both streams are captured only around the call, so stray output from elsewhere cannot enter
    // the comparison.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = NewTransformByType(entry, row.extension);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Ownership is taken before any ASSERT, because a failing ASSERT returns from the test and
    // would otherwise leak the object.
    std::unique_ptr<nuqTransformBase> owner(entry);
    ASSERT_TRUE(ok) << err;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetTransformType(), row.type);
    EXPECT_TRUE(row.isClass(entry));
    std::string upper = row.extension;
    // The success line names the extension in upper case; Gipl gives "success: new transform
    // GIPL".
    for (char &c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(out, "success: new transform " + upper + "\n");
    EXPECT_EQ(err, "");
  }
}

TEST(TransformLoaderAudit, AnObjectOfAnotherTypeIsReplacedOneOfTheSameTypeKept) {
  // An affine entry asked for an FFD gets a new FFD object.
  nuqTransformBase *entry = new nuqTransformAffine();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(NewTransformByType(entry, "FFD"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: new transform FFD\n");
  // The owner is created after the call, because the call can swap the object that entry points
  // to.
  std::unique_ptr<nuqTransformBase> owner(entry);
  EXPECT_NE(dynamic_cast<nuqTransformFFD *>(entry), nullptr);
  // Then "NII" and "GIPL" keep it (all "FFD"), "FLD" replaces it.
  nuqTransformBase *const ffd = entry;
  for (const char *same : {"NII", "gipl", "ffdmi"}) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(NewTransformByType(entry, same));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(entry, ffd) << same;
  }
  // The owner lets go before the FLD call, which can replace the object it holds; reset then
  // adopts whatever entry points to, so nothing is deleted twice.
  owner.release();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(NewTransformByType(entry, "FLD"));
  // The text is thrown away; the call only ends the capture.
  testing::internal::GetCapturedStdout();
  owner.reset(entry);
  EXPECT_NE(dynamic_cast<nuqTransformFields *>(entry), nullptr);
}

}  // namespace
