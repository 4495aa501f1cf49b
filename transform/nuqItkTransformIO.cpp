/*
 * Reads ITK transform files, in text form or as MATLAB level-4 bytes, into entries that each hold
 * a kind and two number lists. ConvertItkTransformEntry turns each entry into a RAS 4x4 matrix
 * with its centre, or into an LPS B-spline grid. ReadItkTransformFile probes the file, parses it,
 * and converts the entries in reverse so that applied[0] is the transform that acts first.
 * BuildTransform then composes an all-matrix list into one matrix transform, or builds FFD and
 * matrix members into a chain. WriteItkAffineFile goes the other way: it flips a RAS matrix into
 * LPS and writes ITK text through nuqSafeOutput.
 */
#include "transform/nuqItkTransformIO.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/nuqConsole.h"
#include "common/nuqFileReason.h"
#include "common/nuqSafeOutput.h"
#include "transform/nuqTransformAffine.h"
#include "transform/nuqTransformChain.h"
#include "transform/nuqTransformFFD.h"
#include "transform/nuqTransformMatrix.h"

namespace {

// Only this prefix is compared (its size minus the NUL), so any version text after it is accepted.
const char kTextMagic[] = "#Insight Transform File";
// LPS <-> RAS: x and y change sign.
const double kFlip[3] = {-1.0, -1.0, 1.0};

// Returns "" for an all-blank string; otherwise the span from the first to the last non-blank
// character, inclusive.
std::string Trim(const std::string &s) {
  const char *blanks = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Text from the file as it may appear in a message: control and non-ASCII
// bytes as '?', at most cap characters.
std::string Printable(const std::string &text, std::size_t cap = 80) {
  // Both bytes below 0x20 and bytes from 0x7f up (DEL and every non-ASCII byte) become '?', one
  // per byte.
  std::string out = text.substr(0, cap);
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return out;
}

// The numbers of a Parameters line; false at the first token that is not
// one number.
bool ParseNumbers(const std::string &text, std::vector<double> &values, std::string &bad) {
  // Each token must be consumed by strtod and followed by whitespace or the end, so "1,2" fails at
  // "1,2". strtod also accepts "nan" and "inf"; the conversion step rejects those later as
  // non-finite. The reported token runs to the next space or tab, at most 40 characters.
  values.clear();
  const char *p = text.c_str();
  while (true) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
    if (*p == '\0') return true;
    char *end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p || (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n' &&
                     *end != '\v' && *end != '\f')) {
      const char *q = p;
      while (*q != '\0' && *q != ' ' && *q != '\t') ++q;
      bad = Printable(std::string(p, static_cast<std::size_t>(std::min<std::ptrdiff_t>(q - p, 40))));
      return false;
    }
    values.push_back(v);
    p = end;
  }
}

// "AffineTransform_double_3_3" -> base, and the two numbers at the end.
bool SplitKind(const std::string &kind, std::string &base, int &first, int &second) {
  // Walks back over three underscores from the end, so the base may itself contain underscores.
  // For "AffineTransform_double_3_3": base "AffineTransform", precision "double", first 3, second
  // 3. The checks against 0 keep u - 1 from wrapping around. Allowing at most two digits keeps
  // atoi far from overflow.
  const std::size_t u3 = kind.rfind('_');
  if (u3 == std::string::npos || u3 == 0) return false;
  const std::size_t u2 = kind.rfind('_', u3 - 1);
  if (u2 == std::string::npos || u2 == 0) return false;
  const std::size_t u1 = kind.rfind('_', u2 - 1);
  if (u1 == std::string::npos || u1 == 0) return false;
  const std::string precision = kind.substr(u1 + 1, u2 - u1 - 1);
  if (precision != "double" && precision != "float") return false;
  const std::string a = kind.substr(u2 + 1, u3 - u2 - 1), b = kind.substr(u3 + 1);
  if (a.empty() || b.empty() || a.size() > 2 || b.size() > 2 ||
      a.find_first_not_of("0123456789") != std::string::npos ||
      b.find_first_not_of("0123456789") != std::string::npos)
    return false;
  base = kind.substr(0, u1);
  first = std::atoi(a.c_str());
  second = std::atoi(b.c_str());
  return true;
}

// Appears only in messages; it has to name the same bases as the rows table in
// ConvertItkTransformEntry.
const char kKindsRead[] =
    "AffineTransform, MatrixOffsetTransformBase, Euler3DTransform, VersorRigid3DTransform, "
    "Similarity3DTransform, TranslationTransform, ScaleTransform, BSplineTransform";

// Row-major 3x3 product a * b. out is written while a and b are still being read, so it must not
// alias either of them.
void Multiply3(const double *a, const double *b, double *out) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      out[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
}

// Rotation of the unit quaternion whose vector part is v (ITK's versor).
void VersorMatrix(const double *v, double *m) {
  // A vector part longer than 1 is normalised, which leaves w = 0, a half turn. fmax keeps
  // rounding from taking the square root of a negative number. Example: v = (0, 0, 0.7071) gives w
  // = 0.7071 and rows (0, -1, 0), (1, 0, 0), (0, 0, 1), a quarter turn about z that takes x onto
  // y.
  double x = v[0], y = v[1], z = v[2];
  const double n2 = x * x + y * y + z * z;
  if (n2 > 1.0) {
    const double n = std::sqrt(n2);
    x /= n;
    y /= n;
    z /= n;
  }
  const double w = std::sqrt(std::fmax(0.0, 1.0 - (x * x + y * y + z * z)));
  const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                       2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                       2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
  std::memcpy(m, r, sizeof(r));
}

// True for an empty list.
bool AllFinite(const std::vector<double> &values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

std::string Count(std::size_t n, const char *what) {
  return std::to_string(n) + " " + what;
}

}  // namespace

bool ConvertItkTransformEntry(const nuqItkTransformEntry &entry, nuqItkTransformPart &part,
                              std::string &strWhy) {
  const std::string &kind = entry.strKind;
  std::string base;
  int first = 0, second = 0;
  // A kind that does not split into base_precision_N_M gets the same message as an unknown base.
  if (!SplitKind(kind, base, first, second)) {
    strWhy = "unknown transform kind " + kind + " (the kinds read are " + kKindsRead + ")";
    return false;
  }
  // nFixed and nFixedAlso are the two accepted FixedParameters counts. Euler takes 3 or 4, where
  // the fourth value picks the angle order. Scale takes 3 or 0, so its centre is optional.
  // Translation takes 0 only. The B-spline takes 18: size, origin, spacing and a 9-value
  // direction.
  struct Row {
    const char *base;
    int nParameters;   // -1: 3 per B-spline node
    int nFixed, nFixedAlso;  // accepted FixedParameters counts
  };
  static const Row rows[] = {
      {"AffineTransform", 12, 3, 3},       {"MatrixOffsetTransformBase", 12, 3, 3},
      {"Euler3DTransform", 6, 3, 4},       {"VersorRigid3DTransform", 6, 3, 3},
      {"Similarity3DTransform", 7, 3, 3},  {"TranslationTransform", 3, 0, 0},
      {"ScaleTransform", 3, 3, 0},         {"BSplineTransform", -1, 18, 18},
  };
  const Row *row = nullptr;
  for (const Row &r : rows)
    if (base == r.base) row = &r;
  if (row == nullptr) {
    strWhy = "unknown transform kind " + kind + " (the kinds read are " + kKindsRead + ")";
    return false;
  }
  // For a B-spline the second number of the kind is the spline order; for every other kind it is
  // the output dimension.
  const bool bBSpline = row->nParameters < 0;
  if (first != 3 || (!bBSpline && second != 3)) {
    strWhy = kind + " is not a 3-D transform (only 3-D ones are read)";
    return false;
  }
  if (bBSpline && second != 3) {
    strWhy = kind + " has B-spline order " + std::to_string(second) + " (only order 3 is read)";
    return false;
  }
  const std::vector<double> &p = entry.adParameters;
  const std::vector<double> &f = entry.adFixedParameters;
  // Non-finite numbers are checked before any count, so a NaN is reported even when the count is
  // also wrong.
  if (!AllFinite(p) || !AllFinite(f)) {
    strWhy = "a non-finite number in the parameters of " + kind;
    return false;
  }
  if (f.size() != static_cast<std::size_t>(row->nFixed) &&
      f.size() != static_cast<std::size_t>(row->nFixedAlso)) {
    strWhy = kind + " has " + Count(f.size(), "FixedParameters") + " (" +
             std::to_string(row->nFixed) + " expected)";
    return false;
  }
  // i % 5 == 0 selects indices 0, 5, 10 and 15, the diagonal of the row-major 4x4, so the bottom
  // row stays 0 0 0 1 for every kind.
  part = nuqItkTransformPart();
  part.bBSpline = bBSpline;
  for (int i = 0; i < 16; ++i) part.adMatrix[i] = (i % 5 == 0) ? 1.0 : 0.0;
  for (double &c : part.adCentre) c = 0.0;

  // FixedParameters layout: f[0..2] node counts, f[3..5] origin, f[6..8] spacing, f[9..17]
  // direction. The grid is kept in ITK's LPS terms as nuqItkBSplineGrid expects. Origin, spacing
  // and direction pass unchecked here and are left to MakeFfdFromItkBSpline.
  if (bBSpline) {
    nuqItkBSplineGrid &g = part.bspline;
    double nodes = 1.0;
    for (int a = 0; a < 3; ++a) {
      // Each size must be a whole number from 1 to 100000. The negated form also fails for NaN.
      if (!(f[a] >= 1.0 && f[a] <= 100000.0 && std::floor(f[a]) == f[a])) {
        strWhy = kind + " has a grid size of " + std::to_string(f[a]) + " nodes";
        return false;
      }
      g.aiSize[a] = static_cast<int>(f[a]);
      nodes *= f[a];
      g.adOrigin[a] = f[3 + a];
      g.adSpacing[a] = f[6 + a];
    }
    for (int i = 0; i < 9; ++i) g.adDirection[i] = f[9 + i];
    // The node product is kept in double, so even 100000^3 nodes cannot overflow. Example: a 10 x
    // 10 x 10 grid needs exactly 3000 Parameters.
    if (static_cast<double>(p.size()) != 3.0 * nodes) {
      strWhy = kind + " has " + Count(p.size(), "Parameters") + " (3 x " +
               std::to_string(static_cast<long long>(nodes)) + " nodes expected)";
      return false;
    }
    g.adCoefficients = p;
    return true;
  }

  // Every non-B-spline kind needs exactly the table's count.
  if (p.size() != static_cast<std::size_t>(row->nParameters)) {
    strWhy = kind + " has " + Count(p.size(), "Parameters") + " (" +
             std::to_string(row->nParameters) + " expected)";
    return false;
  }
  double A[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double t[3] = {0, 0, 0};
  double c[3] = {0, 0, 0};
  // The centre c comes from the first three fixed values when they exist. Translation, and Scale
  // with no fixed values, keep c = 0.
  if (f.size() >= 3)
    for (int i = 0; i < 3; ++i) c[i] = f[i];
  // p[0..8] is the row-major LPS matrix, p[9..11] the translation.
  if (base == "AffineTransform" || base == "MatrixOffsetTransformBase") {
    for (int i = 0; i < 9; ++i) A[i] = p[i];
    for (int i = 0; i < 3; ++i) t[i] = p[9 + i];
  } else if (base == "Euler3DTransform") {
    const double cx = std::cos(p[0]), sx = std::sin(p[0]);
    const double cy = std::cos(p[1]), sy = std::sin(p[1]);
    const double cz = std::cos(p[2]), sz = std::sin(p[2]);
    const double rx[9] = {1, 0, 0, 0, cx, -sx, 0, sx, cx};
    const double ry[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
    const double rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
    // ITK's default order is Z X Y; a fourth fixed value of 1 asks for Z Y X.
    const bool zyx = f.size() == 4 && f[3] != 0.0;
    // With column vectors the rightmost factor acts first. The default is A = Rz Rx Ry, with
    // angles in radians and p[3..5] as the translation.
    double tmp[9];
    Multiply3(rz, zyx ? ry : rx, tmp);
    Multiply3(tmp, zyx ? rx : ry, A);
    for (int i = 0; i < 3; ++i) t[i] = p[3 + i];
  } else if (base == "VersorRigid3DTransform" || base == "Similarity3DTransform") {
    // p[0..2] is the versor and p[3..5] the translation. Similarity's seventh value is a uniform
    // scale on all nine entries, and only Similarity can reach this point with 7 values.
    VersorMatrix(p.data(), A);
    for (int i = 0; i < 3; ++i) t[i] = p[3 + i];
    if (p.size() == 7)
      for (double &a : A) a *= p[6];
  } else if (base == "TranslationTransform") {
    for (int i = 0; i < 3; ++i) t[i] = p[i];
  } else {  // ScaleTransform
    // A[4 * i] is 0, 4 and 8, the diagonal of the 3x3. Scale has no translation.
    for (int i = 0; i < 3; ++i) A[4 * i] = p[i];
  }
  // x -> A x + (t + c - A c), then into RAS.
  for (int r = 0; r < 3; ++r) {
    // Example: A = 2I, c = (10, 0, 0), t = 0 gives o_x = 10 - 20 = -10, so LPS x = 10 maps to 20 -
    // 10 = 10. After the flip the RAS offset is +10, and the sign of each matrix entry is kFlip[r]
    // * kFlip[k], which computes S A S.
    double o = t[r] + c[r];
    for (int k = 0; k < 3; ++k) {
      o -= A[3 * r + k] * c[k];
      part.adMatrix[4 * r + k] = kFlip[r] * kFlip[k] * A[3 * r + k];
    }
    part.adMatrix[4 * r + 3] = kFlip[r] * o;
    part.adCentre[r] = kFlip[r] * c[r];
  }
  return true;
}

// The first non-blank line must carry the magic. After it, '#' lines are skipped and every other
// line must be a Transform, Parameters or FixedParameters line. entries is cleared at once and
// filled only on success.
bool ParseItkTransformText(std::istream &in, std::vector<nuqItkTransformEntry> &entries,
                           std::string &strWhy) {
  entries.clear();
  std::string line;
  bool bMagic = false;
  bool bComposite = false;
  long lineNumber = 0;
  std::vector<nuqItkTransformEntry> listed;
  std::vector<char> seen;  // per entry: 1 Parameters, 2 FixedParameters
  while (std::getline(in, line)) {
    ++lineNumber;
    const std::string text = Trim(line);
    if (text.empty()) continue;
    if (!bMagic) {
      // compare on a prefix: a line shorter than the magic compares unequal.
      if (text.compare(0, sizeof(kTextMagic) - 1, kTextMagic) != 0) {
        strWhy = "the first line is not \"#Insight Transform File V1.0\"";
        return false;
      }
      bMagic = true;
      continue;
    }
    if (text[0] == '#') continue;
    const std::size_t colon = text.find(':');
    // A line with no colon uses the whole text as its key and ends at the unexpected-line error.
    const std::string key = Trim(text.substr(0, colon == std::string::npos ? text.size() : colon));
    const std::string value = colon == std::string::npos ? "" : Trim(text.substr(colon + 1));
    const std::string where = " (line " + std::to_string(lineNumber) + ")";
    if (colon != std::string::npos && key == "Transform") {
      if (value.empty()) {
        strWhy = "a Transform line without a kind" + where;
        return false;
      }
      // 18 is the length of "CompositeTransform", so any kind starting with it, such as
      // "CompositeTransform_double_3", is taken as the composite header and dropped.
      if (value.compare(0, 18, "CompositeTransform") == 0) {
        if (bComposite || !listed.empty()) {
          strWhy = "a CompositeTransform that is not the file's first transform" + where;
          return false;
        }
        bComposite = true;
        continue;
      }
      listed.emplace_back();
      // Printable caps the kind at 80 characters. That capped text is what SplitKind later splits
      // and what messages show.
      listed.back().strKind = Printable(value);
      seen.push_back(0);
      continue;
    }
    if (colon != std::string::npos && (key == "Parameters" || key == "FixedParameters")) {
      if (listed.empty()) {
        strWhy = key + " before any Transform line" + where;
        return false;
      }
      // seen holds one bit mask per entry: 1 for Parameters, 2 for FixedParameters. A second
      // Parameters line for the same Transform fails with its line number.
      const char bit = key == "Parameters" ? 1 : 2;
      if (seen.back() & bit) {
        strWhy = "a second " + key + " line for " + listed.back().strKind + where;
        return false;
      }
      seen.back() = static_cast<char>(seen.back() | bit);
      std::string bad;
      std::vector<double> &target =
          bit == 1 ? listed.back().adParameters : listed.back().adFixedParameters;
      if (!ParseNumbers(value, target, bad)) {
        strWhy = "\"" + bad + "\" in the " + key + " of " + listed.back().strKind +
                 " is not a number" + where;
        return false;
      }
      continue;
    }
    strWhy = "an unexpected line \"" + Printable(text, 40) + "\"" + where;
    return false;
  }
  // Reaching the end of the file sets only eofbit and failbit; badbit means the stream itself
  // failed.
  if (in.bad()) {
    strWhy = "the file cannot be read to its end";
    return false;
  }
  // Reached when the stream had no lines or only blank ones.
  if (!bMagic) {
    strWhy = "the file is empty";
    return false;
  }
  // FixedParameters may be missing here; ConvertItkTransformEntry then checks that an empty list
  // is one the kind allows.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!(seen[i] & 1)) {
      strWhy = listed[i].strKind + " has no Parameters line";
      return false;
    }
  }
  if (listed.empty()) {
    strWhy = bComposite ? "an empty CompositeTransform" : "no transform in the file";
    return false;
  }
  entries.swap(listed);
  return true;
}

namespace {

// MATLAB level-4 variable header: type, rows, columns, imaginary flag,
// name length (with its terminating NUL).
struct nuqMatlabHeader {
  // bBigEndian comes from the M digit of the type field, iPrecision from its P digit; rows,
  // columns and name length follow.
  bool bBigEndian = false;
  int iPrecision = 0;  // 0 double, 1 float
  std::int64_t nRows = 0, nColumns = 0, nNameLength = 0;
};

// Assembles the four bytes in the given order, so the result does not depend on the host's byte
// order.
std::uint32_t Read32(const unsigned char *p, bool big) {
  return big ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3])
             : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
}

// False when the 20 bytes are not a header of a real double or float
// matrix: the type must say IEEE little- or big-endian, full numeric.
bool DecodeMatlabHeader(const unsigned char *p, nuqMatlabHeader &h) {
  // Type MOPT: M byte order (0 little, 1 big), O data order (vnl writes 1
  // for row-wise; a vector reads the same either way), P 0 double or 1
  // float, T 0 numeric.
  const auto valid = [](std::uint32_t t, std::uint32_t m) {
    // Digits of the type field, MOPT: t / 1000 is M, (t / 100) % 10 is O, (t / 10) % 10 is P, and
    // t % 10 is T. Example: 1010 is big-endian, O 0, float, numeric.
    return t / 1000 == m && (t / 10) % 10 <= 1 && (t / 100) % 10 <= 1 && t % 10 == 0;
  };
  std::uint32_t type = Read32(p, false);
  if (valid(type, 0)) {
    h.bBigEndian = false;
  } else {
    type = Read32(p, true);
    if (!valid(type, 1)) return false;
    h.bBigEndian = true;
  }
  h.iPrecision = (type / 10) % 10;
  const std::uint32_t rows = Read32(p + 4, h.bBigEndian), cols = Read32(p + 8, h.bBigEndian);
  const std::uint32_t imag = Read32(p + 12, h.bBigEndian), name = Read32(p + 16, h.bBigEndian);
  // A name length of at least 2 means at least one character plus the NUL. Rows and columns are
  // limited to 31 bits.
  if (imag != 0 || name < 2 || name > 256 || rows > 0x7fffffff || cols > 0x7fffffff) return false;
  h.nRows = rows;
  h.nColumns = cols;
  h.nNameLength = name;
  return true;
}

double ReadValue(const unsigned char *p, const nuqMatlabHeader &h) {
  const int width = h.iPrecision == 0 ? 8 : 4;
  unsigned char b[8];
  // A big-endian value is copied in reverse byte order; a float is widened to double on return.
  for (int i = 0; i < width; ++i) b[i] = p[h.bBigEndian ? width - 1 - i : i];
  // The file's byte order turned into the machine's (little-endian hosts).
  if (width == 8) {
    double d;
    std::memcpy(&d, b, 8);
    return d;
  }
  float f;
  std::memcpy(&f, b, 4);
  return f;
}

}  // namespace

// The bytes are a run of variables. Each variable not named "fixed" starts a new entry, with its
// name as the kind and its values as the Parameters. The "fixed" variable after it supplies that
// entry's FixedParameters, and every entry needs one. Values are read in stored order, so a row
// vector and a column vector read alike.
bool ParseItkMatlabBytes(const std::string &strBytes, std::vector<nuqItkTransformEntry> &entries,
                         std::string &strWhy) {
  entries.clear();
  const auto *data = reinterpret_cast<const unsigned char *>(strBytes.data());
  const std::size_t size = strBytes.size();
  std::size_t at = 0;
  std::vector<nuqItkTransformEntry> listed;
  std::vector<bool> hasFixed;
  while (at < size) {
    nuqMatlabHeader h;
    // at < size holds here, so size - at cannot wrap.
    if (size - at < 20) {
      strWhy = "the file ends inside a variable header (byte " + std::to_string(at) + ")";
      return false;
    }
    if (!DecodeMatlabHeader(data + at, h)) {
      strWhy = "a variable header that is not a real double or float matrix (byte " +
               std::to_string(at) + ")";
      return false;
    }
    at += 20;
    if (static_cast<std::uint64_t>(size - at) < static_cast<std::uint64_t>(h.nNameLength)) {
      strWhy = "the file ends inside a variable name";
      return false;
    }
    const char *pName = reinterpret_cast<const char *>(data + at);
    if (pName[h.nNameLength - 1] != '\0') {
      strWhy = "a variable name without its terminating zero";
      return false;
    }
    // The terminating NUL has been checked, so constructing the string stops inside the buffer; an
    // earlier NUL shortens the name.
    const std::string name = Printable(pName);
    at += static_cast<std::size_t>(h.nNameLength);
    const std::uint64_t count = static_cast<std::uint64_t>(h.nRows) * static_cast<std::uint64_t>(h.nColumns);
    const std::uint64_t width = h.iPrecision == 0 ? 8 : 4;
    // Dividing instead of multiplying count by width avoids a 64-bit overflow. Example: (2^31 -
    // 1)^2 values fit in 64 bits, but 8 times that does not.
    if (count > (size - at) / width) {
      strWhy = "variable " + name + " of " + std::to_string(h.nRows) + "x" +
               std::to_string(h.nColumns) + " values is longer than the file";
      return false;
    }
    std::vector<double> values(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = ReadValue(data + at + i * width, h);
    at += static_cast<std::size_t>(count * width);
    if (name == "fixed") {
      // A "fixed" variable must follow a transform variable, and only one may follow each.
      if (listed.empty() || hasFixed.back()) {
        strWhy = "a variable 'fixed' without a transform variable before it";
        return false;
      }
      listed.back().adFixedParameters.swap(values);
      hasFixed.back() = true;
    } else {
      listed.emplace_back();
      listed.back().strKind = name;
      listed.back().adParameters.swap(values);
      hasFixed.push_back(false);
    }
  }
  if (listed.empty()) {
    strWhy = "no transform variable in the file";
    return false;
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!hasFixed[i]) {
      strWhy = "no variable 'fixed' after " + listed[i].strKind;
      return false;
    }
  }
  entries.swap(listed);
  return true;
}

nuqItkFileKind ProbeItkTransformFile(const std::string &strFileName) {
  // A file DescribeUnreadableFile complains about counts as kNone before any read is tried.
  if (!DescribeUnreadableFile(strFileName).empty()) return nuqItkFileKind::kNone;
  std::ifstream file(strFileName.c_str(), std::ios::in | std::ios::binary);
  if (!file) return nuqItkFileKind::kNone;
  unsigned char head[64];
  file.read(reinterpret_cast<char *>(head), sizeof(head));
  const std::size_t n = static_cast<std::size_t>(file.gcount());
  // The text form: blank lines may come first.
  std::size_t i = 0;
  while (i < n && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  const std::size_t magic = sizeof(kTextMagic) - 1;
  // i never exceeds n, so n - i cannot wrap. The magic must end within the first 64 bytes.
  if (n - i >= magic && std::memcmp(head + i, kTextMagic, magic) == 0) return nuqItkFileKind::kText;
  nuqMatlabHeader h;
  // n >= 22 covers the 20-byte header and makes head[20], the first name byte, one that was
  // actually read. That byte must be a letter.
  if (n >= 22 && DecodeMatlabHeader(head, h)) {
    const unsigned char c = head[20];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return nuqItkFileKind::kMatlab;
  }
  return nuqItkFileKind::kNone;
}

namespace {

// The values are narrowed to float first, so a double outside float range turns into infinity and
// fails the finiteness check. A false from SetFromMatrix is reported as a singular matrix.
std::unique_ptr<nuqTransformBase> MatrixTransform(const double *m, const double *centre,
                                                  std::string &strWhy) {
  auto matrix = std::make_unique<nuqTransformMatrix>();
  float afMatrix[16], afCentre[3];
  for (int i = 0; i < 16; ++i) afMatrix[i] = static_cast<float>(m[i]);
  for (int i = 0; i < 3; ++i) afCentre[i] = static_cast<float>(centre[i]);
  for (float v : afMatrix) {
    if (!std::isfinite(v)) {
      strWhy = "a matrix beyond single precision";
      return nullptr;
    }
  }
  if (!matrix->SetFromMatrix(afMatrix, afCentre, 1e-7f)) {
    strWhy = "a singular matrix";
    return nullptr;
  }
  return matrix;
}

// out := b * a (a applied first), 4x4 double.
void Compose(const double *a, const double *b, double *out) {
  // The product goes through r, so out may alias a or b, as the loop in BuildTransform relies on.
  double r[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += b[4 * i + k] * a[4 * k + j];
      r[4 * i + j] = s;
    }
  std::memcpy(out, r, sizeof(r));
}

// applied is in acting order, with applied[0] first. Each Compose(m, part, m) sets m = part * m,
// so with two parts m = P1 * P0. The centre is kept only for a single part, because a product has
// no single centre.
std::unique_ptr<nuqTransformBase> BuildTransform(const std::vector<nuqItkTransformPart> &applied,
                                                 std::string &strDone, std::string &strWhy) {
  bool bAnyBSpline = false;
  for (const nuqItkTransformPart &part : applied) bAnyBSpline = bAnyBSpline || part.bBSpline;
  if (!bAnyBSpline) {
    double m[16];
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0 : 0.0;
    for (const nuqItkTransformPart &part : applied) Compose(m, part.adMatrix, m);
    const double zero[3] = {0, 0, 0};
    strDone = "a matrix transform";
    return MatrixTransform(m, applied.size() == 1 ? applied[0].adCentre : zero, strWhy);
  }
  std::vector<std::unique_ptr<nuqTransformBase>> members;
  for (const nuqItkTransformPart &part : applied) {
    if (part.bBSpline) {
      auto ffd = std::make_unique<nuqTransformFFD>();
      std::string why;
      if (!MakeFfdFromItkBSpline(part.bspline, *ffd, why)) {
        strWhy = "its B-spline does not map onto an FFD: " + why;
        return nullptr;
      }
      members.push_back(std::move(ffd));
    } else {
      auto matrix = MatrixTransform(part.adMatrix, part.adCentre, strWhy);
      if (matrix == nullptr) return nullptr;
      members.push_back(std::move(matrix));
    }
  }
  // A single member can only be a B-spline's FFD, since a list without a B-spline took the first
  // branch.
  if (members.size() == 1) {
    strDone = "an FFD";
    return std::move(members[0]);
  }
  auto chain = std::make_unique<nuqTransformChain>();
  for (auto &member : members) chain->Append(std::move(member));
  strDone = "a chain of " + std::to_string(chain->GetNumberOfMembers()) + " transforms";
  return chain;
}

}  // namespace

std::unique_ptr<nuqTransformBase> ReadItkTransformFile(const std::string &strFileName) {
  std::ifstream file;
  const std::string reason = OpenForReading(file, strFileName);
  if (!file.is_open()) {
    std::cerr << "error: ITK transform file " << strFileName << " cannot be opened" << reason << "\n";
    return nullptr;
  }
  std::vector<nuqItkTransformEntry> entries;
  std::string why;
  bool parsed = false;
  // The probe opens the file separately. Every file that is not MATLAB, kNone included, goes to
  // the text parser, which then reports the missing magic line.
  if (ProbeItkTransformFile(strFileName) == nuqItkFileKind::kMatlab) {
    std::ostringstream bytes;
    bytes << file.rdbuf();
    parsed = ParseItkMatlabBytes(bytes.str(), entries, why);
  } else {
    parsed = ParseItkTransformText(file, entries, why);
  }
  // Example: entries E0, E1, E2 become applied = E2, E1, E0, so E2, listed last, acts first. The
  // loop stops at the first entry that fails.
  std::vector<nuqItkTransformPart> applied(entries.size());
  // ITK applies the last transform listed first.
  for (std::size_t i = 0; parsed && i < entries.size(); ++i)
    parsed = ConvertItkTransformEntry(entries[i], applied[entries.size() - 1 - i], why);
  std::string done;
  std::unique_ptr<nuqTransformBase> transform;
  if (parsed) transform = BuildTransform(applied, done, why);
  if (transform == nullptr) {
    std::cerr << "error: ITK transform file " << strFileName << ": " << why << "\n";
    return nullptr;
  }
  if (IsSuccessShown()) {
    std::cout << "success: read ITK transform file " << strFileName << " (";
    for (std::size_t i = 0; i < entries.size(); ++i) std::cout << (i ? ", " : "") << entries[i].strKind;
    std::cout << ") as " << done << "\n";
  }
  // The RAS matrix, as every affine file shows it at -v 2.
  if (const auto *pAffine = dynamic_cast<const nuqTransformAffine *>(transform.get())) {
    float afMatrix[4][4];
    // Copies the 16 floats into a 4x4 array for PrintAffineMatrixDebug.
    std::memcpy(afMatrix, pAffine->GetMatrixPointer(), sizeof(afMatrix));
    PrintAffineMatrixDebug(strFileName, afMatrix);
  }
  return transform;
}

// Reverses the conversion in ConvertItkTransformEntry: S M S on the 3x3 and S on the offset.
// FixedParameters 0 0 0 makes the written translation equal to the offset.
bool WriteItkAffineFile(const float *pMatrix, const std::string &strFileName) {
  std::string text =
      "#Insight Transform File V1.0\n#Transform 0\nTransform: AffineTransform_double_3_3\n"
      "Parameters:";
  char buf[40];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // %.17g writes every digit a double needs to read back unchanged. Adding 0.0 turns -0.0 into
      // 0.0, so flipped zeros print as "0".
      std::snprintf(buf, sizeof(buf), " %.17g", kFlip[r] * kFlip[c] * double(pMatrix[4 * r + c]) + 0.0);
      text += buf;
    }
  for (int r = 0; r < 3; ++r) {
    std::snprintf(buf, sizeof(buf), " %.17g", kFlip[r] * double(pMatrix[4 * r + 3]) + 0.0);
    text += buf;
  }
  text += "\nFixedParameters: 0 0 0\n";
  // The bytes are written and the stream closed before Commit, and Commit runs only if the stream
  // is still good.
  nuqSafeOutput output(strFileName);
  std::ofstream file;
  output.OpenStream(file);
  if (file.is_open()) {
    file << text;
    file.close();
    if (file && output.Commit()) return true;
  }
  std::cerr << "error: save to file name " << strFileName << " fail! ";
  return false;
}
