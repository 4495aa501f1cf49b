// ITK transform files: each kind's parameters as the point mapping ITK
// defines (checked on LPS points worked out by hand), the refusals of the
// text and MATLAB-4 parsers, and the content probe that keeps our own text
// .mat apart from ITK's binary one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "nuqTestSupport.h"
#include "transform/nuqItkTransformIO.h"
#include "transform/nuqTransformAffine.h"
#include "transform/nuqTransformChain.h"
#include "transform/nuqTransformFFD.h"

namespace {

using nuqtest::TempDir;
using nuqtest::WriteWholeFile;

// Tests how ITK transform files are read. ParseItkTransformText and ParseItkMatlabBytes turn text
// or MATLAB-4 bytes into entries that hold a kind string, Parameters and FixedParameters.
// ConvertItkTransformEntry turns one entry into a part whose adMatrix is a 4x4 row-major RAS
// matrix, or into a refusal message in why. ProbeItkTransformFile tells the file kinds apart by
// content only, and ReadItkTransformFile runs the whole path to an AFF, FFD or CHAIN transform.
// MatVar only forwards to nuqtest::MatlabVector, so the byte layout of each variable is decided
// there.
std::string MatVar(const std::string &name, const std::vector<double> &v, bool asFloat = false,
                   bool bigEndian = false, unsigned rows = 0) {
  return nuqtest::MatlabVector(name, v, asFloat, bigEndian, rows);
}

// Twelve parameters: the nine entries of A in row-major order, then the translation. The first
// case bears this out: c + t + first column is (10 + 3 + 1.1, -5 - 2 - 0.05, 2 + 1.5 + 0.02) =
// (14.1, -7.05, 3.52).
const std::vector<double> kAffine = {1.1, 0.1, 0, -0.05, 0.95, 0.2, 0.02, 0, 1.05, 3, -2, 1.5};

// Where the converted RAS matrix takes the LPS point p, in LPS.
void MapLps(const nuqItkTransformPart &part, const double *p, double *q) {
  // LPS and RAS differ only in the signs of x and y. The point is flipped into RAS, mapped, and
  // flipped back, so the expected values can be worked out in LPS.
  const double s[3] = {-1, -1, 1};
  for (int r = 0; r < 3; ++r) {
    // Row r of the 4x4 row-major matrix starts from its translation in column 3, then adds A times
    // the RAS point.
    double v = part.adMatrix[4 * r + 3];
    for (int c = 0; c < 3; ++c) v += part.adMatrix[4 * r + c] * s[c] * p[c];
    q[r] = s[r] * v;
  }
}

TEST(ItkTransformIO, EachKindMapsPointsAsItkDefinesIt) {
  // The versor keeps only its vector part (0, 0, sin 45), and pi2 is pi / 2, the 90 degrees used
  // by the Euler cases.
  const double k = std::sqrt(0.5);  // versor of 90 degrees about z: (0, 0, sin 45)
  const double pi2 = std::acos(0.0);
  struct Case {
    const char *kind;
    std::vector<double> p, f;
    double in[3], out[3];
  };
  // Each case holds a kind, Parameters, FixedParameters, an LPS input and the expected LPS output.
  // Scale about centre (1, 2, 3) takes the origin to c + s (0 - c) = (1 - 2, 2 - 6, 3 - 12) = (-1,
  // -4, -9); with no FixedParameters the centre is the origin. The versor case rotates (6, 0, 0)
  // about (5, 0, 0) to (5, 1, 0), then translates it by (1, 0, 0). Similarity rotates (1, 0, 0) to
  // (0, 1, 0), scales it by 3, then adds (0, 0, 2).
  const Case cases[] = {
      // A (x - c) + c + t at x = c + (1, 0, 0): c + t + first column.
      {"AffineTransform_double_3_3", kAffine, {10, -5, 2}, {11, -5, 2}, {14.1, -7.05, 3.52}},
      {"MatrixOffsetTransformBase_float_3_3", kAffine, {0, 0, 0}, {0, 0, 0}, {3, -2, 1.5}},
      {"TranslationTransform_double_3_3", {1.5, -2, 3}, {}, {1, 1, 1}, {2.5, -1, 4}},
      {"ScaleTransform_double_3_3", {2, 3, 4}, {1, 2, 3}, {0, 0, 0}, {-1, -4, -9}},
      {"ScaleTransform_double_3_3", {2, 3, 4}, {}, {1, 1, 1}, {2, 3, 4}},
      {"VersorRigid3DTransform_double_3_3", {0, 0, k, 1, 0, 0}, {5, 0, 0}, {6, 0, 0}, {6, 1, 0}},
      {"Similarity3DTransform_double_3_3", {0, 0, k, 0, 0, 2, 3}, {0, 0, 0}, {1, 0, 0}, {0, 3, 2}},
      // Default Z X Y order: Y first; (1, 0, 0) -> Y 90: (0, 0, -1) -> X 90: (0, 1, 0).
      {"Euler3DTransform_double_3_3", {pi2, pi2, 0, 0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
      // Z Y X: X first leaves (1, 0, 0), Y 90 takes it to (0, 0, -1).
      {"Euler3DTransform_double_3_3", {pi2, pi2, 0, 0, 0, 0}, {0, 0, 0, 1}, {1, 0, 0}, {0, 0, -1}},
  };
  for (const Case &c : cases) {
    nuqItkTransformEntry entry{c.kind, c.p, c.f};
    nuqItkTransformPart part;
    std::string why;
    // A refused conversion stops this test and prints the kind with its reason.
    ASSERT_TRUE(ConvertItkTransformEntry(entry, part, why)) << c.kind << ": " << why;
    double q[3];
    MapLps(part, c.in, q);
    // The 1e-12 tolerance holds because the whole conversion and mapping runs in double.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(q[i], c.out[i], 1e-12) << c.kind << " axis " << i;
  }
}

TEST(ItkTransformIO, BadEntriesAreRefusedNamingTheKindAndTheCount) {
  struct Case {
    nuqItkTransformEntry entry;
    const char *why;
  };
  // B-spline FixedParameters: a grid size of 2 x 2 x 2, an origin, a spacing and nine direction
  // entries. A 2 x 2 x 2 grid has 8 nodes, so 24 Parameters are expected.
  const std::vector<double> b18 = {2, 2, 2, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Only a substring of each message is checked. A kind without its _double_3_3 tail is unknown,
  // the _3_2 tail of a B-spline is read as its order, and a non-integer grid size is refused. NaN
  // is refused in the Parameters and infinity in the FixedParameters.
  const Case cases[] = {
      {{"Rigid3DPerspectiveTransform_double_3_3", kAffine, {0, 0, 0}},
       "unknown transform kind Rigid3DPerspectiveTransform_double_3_3 (the kinds read are"},
      {{"AffineTransform", kAffine, {0, 0, 0}}, "unknown transform kind AffineTransform "},
      {{"AffineTransform_double_2_2", {1, 0, 0, 1, 0, 0}, {0, 0}},
       "AffineTransform_double_2_2 is not a 3-D transform"},
      {{"BSplineTransform_double_3_2", std::vector<double>(24, 0.0), b18},
       "BSplineTransform_double_3_2 has B-spline order 2 (only order 3 is read)"},
      {{"BSplineTransform_double_3_3", std::vector<double>(23, 0.0), b18},
       "BSplineTransform_double_3_3 has 23 Parameters (3 x 8 nodes expected)"},
      {{"BSplineTransform_double_3_3", std::vector<double>(24, 0.0),
        {2, 2.5, 2, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
       "has a grid size of 2.5"},
      {{"AffineTransform_double_3_3", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}},
       "AffineTransform_double_3_3 has 9 Parameters (12 expected)"},
      {{"AffineTransform_double_3_3", kAffine, {0, 0}}, "has 2 FixedParameters (3 expected)"},
      {{"Euler3DTransform_double_3_3", {0, 0, NAN, 0, 0, 0}, {0, 0, 0}},
       "a non-finite number in the parameters of Euler3DTransform_double_3_3"},
      {{"TranslationTransform_double_3_3", {0, 0, 0}, {HUGE_VAL}}, "a non-finite number"},
  };
  for (const Case &c : cases) {
    nuqItkTransformPart part;
    std::string why;
    EXPECT_FALSE(ConvertItkTransformEntry(c.entry, part, why)) << c.entry.strKind;
    EXPECT_NE(why.find(c.why), std::string::npos) << "wanted: " << c.why << "\ngot:    " << why;
  }
}

TEST(ItkTransformIO, TextLayoutsAndTheirRefusals) {
  const std::string magic = "#Insight Transform File V1.0\n";
  // Twelve Parameters: an identity A followed by the translation (1, 2, 3).
  const std::string affine = "Transform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 1 1 2 3\n"
                             "FixedParameters: 0 0 0\n";
  {
    // Blank lines, CR line ends and a composite: two entries in file order.
    std::istringstream in("\n" + magic + "#Transform 0\r\nTransform: CompositeTransform_double_3_3\r\n" +
                          affine + "Transform: TranslationTransform_double_3_3\nParameters: 1 2 3\n"
                          "FixedParameters:\n");
    std::vector<nuqItkTransformEntry> entries;
    std::string why;
    // The CompositeTransform line gives no entry of its own, so only its two members are listed,
    // in file order.
    ASSERT_TRUE(ParseItkTransformText(in, entries, why)) << why;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].strKind, "AffineTransform_double_3_3");
    EXPECT_EQ(entries[0].adParameters.size(), 12u);
    EXPECT_EQ(entries[1].strKind, "TranslationTransform_double_3_3");
    // An empty FixedParameters line is kept as an empty vector rather than refused.
    EXPECT_TRUE(entries[1].adFixedParameters.empty());
  }
  {
    // Bytes from the file reach messages only as printable text.
    std::istringstream in(magic + "Transform: Foo\x01\xff_double_3_3\nParameters: 1\n");
    std::vector<nuqItkTransformEntry> entries;
    std::string why;
    // Bytes inside the kind do not stop the parse; the refusal comes at conversion.
    ASSERT_TRUE(ParseItkTransformText(in, entries, why)) << why;
    nuqItkTransformPart part;
    EXPECT_FALSE(ConvertItkTransformEntry(entries[0], part, why));
    // Each of the two unprintable bytes comes out as '?'. Only the first 46 characters are
    // compared, so the tail of the list of known kinds may change.
    EXPECT_EQ(why.substr(0, 46), "unknown transform kind Foo??_double_3_3 (the k");
  }
  struct Case {
    std::string text;
    const char *why;
  };
  const Case cases[] = {
      {"", "the file is empty"},
      {"Transform: AffineTransform_double_3_3\n", "the first line is not \"#Insight Transform File V1.0\""},
      {magic, "no transform in the file"},
      {magic + "Transform: CompositeTransform_double_3_3\n", "an empty CompositeTransform"},
      {magic + affine + "Transform: CompositeTransform_double_3_3\n",
       "a CompositeTransform that is not the file's first transform (line 5)"},
      {magic + "Parameters: 1 2 3\n", "Parameters before any Transform line (line 2)"},
      {magic + "Transform: AffineTransform_double_3_3\nFixedParameters: 0 0 0\n",
       "AffineTransform_double_3_3 has no Parameters line"},
      {magic + affine + "Parameters: 1\n", "a second Parameters line for AffineTransform_double_3_3 (line 5)"},
      {magic + "Transform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 1 1 2 3x\n",
       "\"3x\" in the Parameters of AffineTransform_double_3_3 is not a number (line 3)"},
      {magic + "Transform:\n", "a Transform line without a kind (line 2)"},
      {magic + affine + "Scales: 1 1 1\n", "an unexpected line \"Scales: 1 1 1\" (line 5)"},
      {magic + affine + "\x1b[31mred\n", "an unexpected line \"?[31mred\" (line 5)"},
  };
  for (const Case &c : cases) {
    std::istringstream in(c.text);
    std::vector<nuqItkTransformEntry> entries;
    std::string why;
    EXPECT_FALSE(ParseItkTransformText(in, entries, why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

TEST(ItkTransformIO, MatlabFilesInEitherByteOrderAndHostileSizes) {
  const std::vector<double> fixed = {10, -5, 2};
  // All four combinations of byte order and element type go through the same parser.
  for (const bool big : {false, true})
    for (const bool single : {false, true}) {
      const std::string kind = single ? "AffineTransform_float_3_3" : "AffineTransform_double_3_3";
      std::vector<nuqItkTransformEntry> entries;
      std::string why;
      // A transform variable is named after its kind, and the variable "fixed" that follows it
      // gives the FixedParameters.
      ASSERT_TRUE(ParseItkMatlabBytes(MatVar(kind, kAffine, single, big) + MatVar("fixed", fixed, single, big),
                                      entries, why))
          << why;
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].strKind, kind);
      ASSERT_EQ(entries[0].adParameters.size(), 12u);
      EXPECT_NEAR(entries[0].adParameters[10], -2.0, 1e-7);
      // In double, 0.1 must come back exactly. Stored as float it is only near 0.1, while -2 and
      // the fixed values are exact in both.
      EXPECT_NEAR(entries[0].adParameters[1], 0.1, single ? 1e-7 : 0.0) << big << single;
      EXPECT_EQ(entries[0].adFixedParameters, fixed);
    }
  const std::string good = MatVar("AffineTransform_double_3_3", kAffine);
  std::string noNul = good;
  // The 20-byte header is followed by the 26-character name, so byte 46 is the name's terminating
  // zero.
  noNul[20 + 26] = 'x';
  std::string badType = good;
  badType[0] = 2;  // 32-bit integers
  struct Case {
    std::string bytes;
    const char *why;
  };
  // The good variable is 20 + 27 + 96 = 143 bytes, which is why the cut second header is reported
  // at byte 143. The sixth case keeps the second header, the 6 bytes of "fixed" with its zero, and
  // 16 of its 24 data bytes. Rows of 0x7fffffff must be refused without overflowing the size.
  const Case cases[] = {
      {good, "no variable 'fixed' after AffineTransform_double_3_3"},
      {MatVar("fixed", fixed) + good, "a variable 'fixed' without a transform variable before it"},
      {good.substr(0, 30), "the file ends inside a variable name"},
      {good + MatVar("fixed", fixed).substr(0, 12), "the file ends inside a variable header (byte 143)"},
      {(good + MatVar("fixed", fixed)).substr(0, good.size() + 20 + 6 + 16),
       "variable fixed of 3x1 values is longer than the file"},
      // Sizes that would overflow a 32-bit product or the file.
      {MatVar("AffineTransform_double_3_3", kAffine, false, false, 0x7fffffff),
       "variable AffineTransform_double_3_3 of 2147483647x1 values is longer than the file"},
      {noNul, "a variable name without its terminating zero"},
      {badType, "a variable header that is not a real double or float matrix (byte 0)"},
  };
  for (const Case &c : cases) {
    std::vector<nuqItkTransformEntry> entries;
    std::string why;
    EXPECT_FALSE(ParseItkMatlabBytes(c.bytes, entries, why)) << c.why;
    // Each refusal message is compared in full.
    EXPECT_EQ(why, c.why);
  }
}

TEST(ItkTransformIO, ProbeTellsTheFileKindsApartByContent) {
  TempDir dir;
  // Both files are named .mat, so only their content can tell them apart.
  WriteWholeFile(dir.File("itk.mat"), MatVar("AffineTransform_double_3_3", kAffine) + MatVar("fixed", {0, 0, 0}));
  WriteWholeFile(dir.File("ours.mat"), "1 0 0 0\n0 1 0 0\n0 0 1 0\n");
  // A leading blank line is skipped before the magic line is looked for, while a bare "#Insight"
  // is not enough.
  WriteWholeFile(dir.File("itk.txt"), "\n#Insight Transform File V1.0\n");
  WriteWholeFile(dir.File("other.txt"), "#Insight\n");
  EXPECT_EQ(ProbeItkTransformFile(dir.File("itk.mat")), nuqItkFileKind::kMatlab);
  EXPECT_EQ(ProbeItkTransformFile(dir.File("ours.mat")), nuqItkFileKind::kNone);
  EXPECT_EQ(ProbeItkTransformFile(dir.File("itk.txt")), nuqItkFileKind::kText);
  EXPECT_EQ(ProbeItkTransformFile(dir.File("other.txt")), nuqItkFileKind::kNone);
  EXPECT_EQ(ProbeItkTransformFile(dir.File("missing.tfm")), nuqItkFileKind::kNone);
  // A missing file and a directory both give kNone rather than an error.
  EXPECT_EQ(ProbeItkTransformFile(dir.Path()), nuqItkFileKind::kNone);
}

// Affines compose into one matrix in ITK's order (the last listed acts
// first); a B-spline among them keeps the members apart in a chain.
TEST(ItkTransformIO, FilesBecomeAMatrixAnFfdOrAChain) {
  nuqtest::QuietSuccess quiet;
  TempDir dir;
  const std::string magic = "#Insight Transform File V1.0\n";
  const std::string scale = "Transform: ScaleTransform_double_3_3\nParameters: 2 2 2\nFixedParameters: 0 0 0\n";
  const std::string shift = "Transform: TranslationTransform_double_3_3\nParameters: 1 0 0\nFixedParameters:\n";
  // Scale is listed first and the shift last, so the shift acts first.
  WriteWholeFile(dir.File("two.tfm"), magic + scale + shift);
  auto two = ReadItkTransformFile(dir.File("two.tfm"));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->GetTransformType(), "AFF");
  // LPS (1, 0, 0) shifted first to (2, 0, 0), then scaled to (4, 0, 0): RAS -4.
  const float in[4] = {-1, 0, 0, 0};
  float out[4];
  two->TransformWorldToWorld(in, out);
  EXPECT_FLOAT_EQ(out[0], -4.0f);

  std::string coefficients;
  // The 3 x 64 coefficients come in an x block, then a y block, then a z block. Node (1, 1, 1) of
  // the 4 x 4 x 4 grid has index 1 + 4 + 16 = 21 within the y block.
  for (int i = 0; i < 3 * 64; ++i) coefficients += i == 64 + 21 ? " 1" : " 0";  // y of node (1,1,1)
  // Grid size 4, origin -1 and spacing 1 on each axis with an identity direction place node (1, 1,
  // 1) at the LPS origin.
  const std::string grid = "Transform: BSplineTransform_double_3_3\nParameters:" + coefficients +
                           "\nFixedParameters: 4 4 4 -1 -1 -1 1 1 1 1 0 0 0 1 0 0 0 1\n";
  WriteWholeFile(dir.File("b.tfm"), magic + grid);
  WriteWholeFile(dir.File("c.tfm"), magic + "Transform: CompositeTransform_double_3_3\n" + grid + shift);
  auto b = ReadItkTransformFile(dir.File("b.tfm"));
  auto c = ReadItkTransformFile(dir.File("c.tfm"));
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(b->GetTransformType(), "FFD");
  ASSERT_EQ(c->GetTransformType(), "CHAIN");
  // LPS (0, 0, 0) is node (1, 1, 1): the B-spline moves it by 8/27 in y.
  const float origin[4] = {0, 0, 0, 0};
  b->TransformWorldToWorld(origin, out);
  // Each axis gives the cubic B-spline weight 2/3 at a node, so the displacement is (2/3)^3 =
  // 8/27. It is negative here because y changes sign between LPS and RAS.
  EXPECT_NEAR(out[1], -8.0f / 27.0f, 1e-6);
  // The composite shifts LPS (-1, 0, 0) to the node first, then bends it.
  const float left[4] = {1, 0, 0, 0};
  // The input is RAS (1, 0, 0), which is LPS (-1, 0, 0). The shift, listed last, takes it to the
  // node, where the B-spline adds 8/27 in LPS y.
  c->TransformWorldToWorld(left, out);
  EXPECT_NEAR(out[0], 0.0f, 1e-6);
  EXPECT_NEAR(out[1], -8.0f / 27.0f, 1e-6);
  // The clone must map like the chain it was copied from.
  auto copy = c->Clone();
  ASSERT_NE(copy, nullptr);
  copy->TransformWorldToWorld(left, out);
  EXPECT_NEAR(out[1], -8.0f / 27.0f, 1e-6);
}

}  // namespace
