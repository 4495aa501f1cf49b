/*
 * Reads an elastix parameter file, and recursively the initial transform files it names, into
 * steps. Each step is either a RAS 4x4 matrix (translation, Euler, similarity or affine) or
 * B-spline grid data still in LPS. ReadChain drives the path: ReadWholeFile loads the text,
 * ParseEntries splits it into a key-to-values map, nuqElastixFile wraps that map with checked
 * number readers, and ReadOwnStep hands the result to ReadLinear or ReadBSpline. A set of
 * canonical file names and a depth count are shared through the recursion to stop loops. Failures
 * print an "error:" line and return false up the chain.
 */
#include "transform/nuqElastixTransformIO.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "common/nuqFileReason.h"

namespace {

// Larger files are refused before being read whole: a B-spline of 300^3
// nodes stays well below it.
constexpr std::streamoff kMaxParameterFileBytes = std::streamoff(1) << 30;
// Nested initial transforms beyond this are taken as a loop that the file
// names do not show (links, different spellings of one path).
constexpr int kMaxChainLength = 64;

using nuqEntries = std::map<std::string, std::vector<std::string>>;

// Only reports the problem; each caller still returns false itself.
void Refuse(const std::string &strFileName, const std::string &strWhy) {
  std::cerr << "error: elastix parameter file " << strFileName << ": " << strWhy << "\n";
}

// "(Key v1 v2 ...)" entries; values may be quoted; "//" starts a comment.
// A repeated key keeps its last values, as elastix does.
bool ParseEntries(const std::string &strText, nuqEntries &entries, std::string &strWhy) {
  // i is the cursor shared with skipBlanks. A "//" comment is skipped up to its newline, and the
  // newline is then eaten as whitespace on the next pass.
  size_t i = 0;
  const size_t n = strText.size();
  auto skipBlanks = [&]() {
    while (i < n) {
      if (std::isspace(static_cast<unsigned char>(strText[i]))) {
        ++i;
      } else if (strText.compare(i, 2, "//") == 0) {
        while (i < n && strText[i] != '\n') ++i;
      } else {
        break;
      }
    }
  };
  // Each pass reads one entry. Reaching the end between entries is success, so an empty or
  // comment-only text yields true with no entries.
  for (;;) {
    skipBlanks();
    if (i >= n) return true;
    if (strText[i] != '(') {
      strWhy = "unexpected text outside a (Key value) entry near byte " + std::to_string(i);
      return false;
    }
    ++i;
    std::string strKey;
    std::vector<std::string> values;
    // The first token becomes the key and the rest become values. For example, (Transform
    // "EulerTransform") gives key Transform with values {EulerTransform}.
    for (;;) {
      skipBlanks();
      if (i >= n) {
        strWhy = "entry (" + strKey + " ... is not closed before the end of the file";
        return false;
      }
      if (strText[i] == ')') {
        ++i;
        break;
      }
      std::string token;
      if (strText[i] == '"') {
        // A quoted value has no escapes. It ends at the next quote, so it may hold spaces or
        // parentheses.
        const size_t end = strText.find('"', i + 1);
        if (end == std::string::npos) {
          strWhy = "a quoted value of (" + strKey + " is not closed";
          return false;
        }
        token = strText.substr(i + 1, end - i - 1);
        i = end + 1;
      } else {
        // An unquoted token stops at whitespace, a parenthesis or a quote. "//" inside a token is
        // kept as text, not taken as a comment.
        while (i < n && !std::isspace(static_cast<unsigned char>(strText[i])) && strText[i] != ')' &&
               strText[i] != '(' && strText[i] != '"')
          token += strText[i++];
        // Whitespace, ')' and '"' are handled above, so an empty token here means a nested '('.
        if (token.empty()) {
          strWhy = "unexpected '" + std::string(1, strText[i]) + "' in entry (" + strKey;
          return false;
        }
      }
      if (strKey.empty())
        strKey = token;
      else
        values.push_back(token);
    }
    // Reached for "()", and also when every token was an empty quoted value.
    if (strKey.empty()) {
      strWhy = "an entry () has no key";
      return false;
    }
    // Replaces any earlier values of the same key.
    entries[strKey] = values;
  }
}

// A read-only view over the parsed entries. It holds a reference, so the map must outlive it; in
// ReadChain both are locals of the same call. The checked readers report through Refuse.
class nuqElastixFile {
 public:
  nuqElastixFile(const std::string &strFileName, const nuqEntries &entries)
      : m_strFileName(strFileName), m_Entries(entries) {}

  bool Has(const std::string &key) const { return m_Entries.count(key) != 0; }

  // The first value of a key, or strDefault when the key is absent.
  std::string Text(const std::string &key, const std::string &strDefault = "") const {
    auto it = m_Entries.find(key);
    // A key present with no values also yields the default.
    if (it == m_Entries.end() || it->second.empty()) return strDefault;
    return it->second[0];
  }

  // Exactly count numbers (count < 0: any number of them).
  bool Numbers(const std::string &key, int count, std::vector<double> &values) const {
    values.clear();
    auto it = m_Entries.find(key);
    if (it == m_Entries.end()) {
      Refuse(m_strFileName, "(" + key + ") is missing");
      return false;
    }
    // The count is checked before any value is converted.
    if (count >= 0 && static_cast<int>(it->second.size()) != count) {
      Refuse(m_strFileName, "(" + key + ") holds " + std::to_string(it->second.size()) +
                                " values, " + std::to_string(count) + " expected");
      return false;
    }
    values.reserve(it->second.size());
    for (const std::string &v : it->second) {
      char *end = nullptr;
      const double d = std::strtod(v.c_str(), &end);
      // strtod must consume the whole token and give a finite value, so "1,5", "nan" and "inf" are
      // refused while "1e3" is accepted.
      if (end == v.c_str() || *end != '\0' || !std::isfinite(d)) {
        Refuse(m_strFileName, "(" + key + ") value '" + v + "' is not a finite number");
        return false;
      }
      values.push_back(d);
    }
    return true;
  }

  bool Integers(const std::string &key, int count, int lo, int hi, std::vector<int> &values) const {
    std::vector<double> d;
    if (!Numbers(key, count, d)) return false;
    values.clear();
    for (double v : d) {
      // For example, 3.0 passes as 3 and 2.5 is refused. The range test comes before the cast,
      // which keeps the cast within int.
      if (v != std::floor(v) || v < lo || v > hi) {
        Refuse(m_strFileName, "(" + key + ") value " + FormatNumber(v) + " is not a whole number from " +
                                  std::to_string(lo) + " to " + std::to_string(hi));
        return false;
      }
      values.push_back(static_cast<int>(v));
    }
    return true;
  }

  static std::string FormatNumber(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  }

  const std::string &Name() const { return m_strFileName; }

 private:
  std::string m_strFileName;
  // A reference to the caller's map, not a copy.
  const nuqEntries &m_Entries;
};

// ITK's rotation matrices (about y the sine above the diagonal sits at
// (0, 2), which the cyclic axis order gives); the Euler transform multiplies
// them in the order Z X Y (or Z Y X with ComputeZYX).
void Rotation(int axis, double angle, double r[9]) {
  const double c = std::cos(angle), s = std::sin(angle);
  for (int k = 0; k < 9; ++k) r[k] = (k % 4 == 0) ? 1.0 : 0.0;
  // a and b are the next two axes in cyclic order. For axis 1 that gives a=2 and b=0, so +s lands
  // at (0, 2) and -s at (2, 0).
  const int a = (axis + 1) % 3, b = (axis + 2) % 3;
  r[3 * a + a] = c;
  r[3 * a + b] = -s;
  r[3 * b + a] = s;
  r[3 * b + b] = c;
}

// The product goes into a temporary first, so out may be the same array as a or b, as ReadLinear's
// Multiply3(L, rx, L) needs.
void Multiply3(const double a[9], const double b[9], double out[9]) {
  double t[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
  std::memcpy(out, t, sizeof t);
}

// x -> L (x - c) + c + t in LPS, as a RAS 4x4: F M F with F = diag(-1, -1, 1, 1).
void MakeRasMatrix(const double L[9], const double c[3], const double t[3], double out[16]) {
  double M[16];
  for (int r = 0; r < 3; ++r) {
    // offset = c + t - L c. With L the identity this reduces to t, whatever the centre.
    double offset = c[r] + t[r];
    for (int k = 0; k < 3; ++k) {
      M[4 * r + k] = L[3 * r + k];
      offset -= L[3 * r + k] * c[k];
    }
    M[4 * r + 3] = offset;
  }
  M[12] = M[13] = M[14] = 0.0;
  M[15] = 1.0;
  // Multiplying by F on both sides flips the sign of each entry where exactly one of row and
  // column is x or y. For example, an LPS offset in row 0 becomes its negation, while M[0] keeps
  // its sign.
  const double f[4] = {-1, -1, 1, 1};
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) out[4 * r + k] = f[r] * M[4 * r + k] * f[k];
}

void Multiply4(const double a[16], const double b[16], double out[16]) {
  double t[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a[4 * r + k] * b[4 * k + c];
      t[4 * r + c] = s;
    }
  std::memcpy(out, t, sizeof t);
}

const char *const kKindsRead =
    "TranslationTransform, EulerTransform, SimilarityTransform, AffineTransform and "
    "BSplineTransform are read";

// ReadOwnStep has already checked that p holds exactly the count this kind needs, so fixed indices
// into p stay in range. L and t are built in LPS around the centre c, which defaults to the
// origin.
bool ReadLinear(const nuqElastixFile &f, const std::string &kind, const std::vector<double> &p,
                double out[16]) {
  double L[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double t[3] = {0, 0, 0};
  double c[3] = {0, 0, 0};
  std::vector<double> centre;
  // A translation skips the centre, since an identity L cancels it in MakeRasMatrix anyway.
  if (kind != "TranslationTransform" && f.Has("CenterOfRotationPoint")) {
    if (!f.Numbers("CenterOfRotationPoint", 3, centre)) return false;
    for (int k = 0; k < 3; ++k) c[k] = centre[k];
  }
  if (kind == "TranslationTransform") {
    for (int k = 0; k < 3; ++k) t[k] = p[k];
  } else if (kind == "EulerTransform") {
    double rx[9], ry[9], rz[9];
    Rotation(0, p[0], rx);
    Rotation(1, p[1], ry);
    Rotation(2, p[2], rz);
    // An absent key counts as "false"; any other text is refused below.
    const std::string zyx = f.Text("ComputeZYX", "false");
    if (zyx == "true") {
      // Gives L = Rz Ry Rx. Multiply3's temporary makes reusing L as both input and output work.
      Multiply3(rz, ry, L);
      Multiply3(L, rx, L);
    } else if (zyx == "false") {
      Multiply3(rz, rx, L);
      Multiply3(L, ry, L);
    } else {
      Refuse(f.Name(), "(ComputeZYX \"" + zyx + "\") is neither \"true\" nor \"false\"");
      return false;
    }
    for (int k = 0; k < 3; ++k) t[k] = p[3 + k];
  } else if (kind == "SimilarityTransform") {
    // A versor (the vector part of a unit quaternion), a translation and
    // one scale factor.
    const double x = p[0], y = p[1], z = p[2];
    // The strict test keeps 1 - norm2 positive for the square root, and w is taken as the
    // non-negative root. For example, versor (0, 0, 0) gives w = 1 and L = s times the identity.
    const double norm2 = x * x + y * y + z * z;
    if (!(norm2 < 1.0)) {
      Refuse(f.Name(), "the versor (" + nuqElastixFile::FormatNumber(x) + ", " +
                           nuqElastixFile::FormatNumber(y) + ", " + nuqElastixFile::FormatNumber(z) +
                           ") of the SimilarityTransform is not shorter than 1");
      return false;
    }
    const double w = std::sqrt(1.0 - norm2);
    const double s = p[6];
    // The standard unit-quaternion rotation matrix, scaled by s afterwards.
    L[0] = 1 - 2 * (y * y + z * z);
    L[1] = 2 * (x * y - z * w);
    L[2] = 2 * (x * z + y * w);
    L[3] = 2 * (x * y + z * w);
    L[4] = 1 - 2 * (x * x + z * z);
    L[5] = 2 * (y * z - x * w);
    L[6] = 2 * (x * z - y * w);
    L[7] = 2 * (y * z + x * w);
    L[8] = 1 - 2 * (x * x + y * y);
    for (double &v : L) v *= s;
    for (int k = 0; k < 3; ++k) t[k] = p[3 + k];
  } else {  // AffineTransform: the matrix row by row, then the translation
    // p[0..8] is the row-major matrix and p[9..11] is the translation.
    for (int k = 0; k < 9; ++k) L[k] = p[k];
    for (int k = 0; k < 3; ++k) t[k] = p[9 + k];
  }
  MakeRasMatrix(L, c, t, out);
  return true;
}

bool ReadBSpline(const nuqElastixFile &f, const std::vector<double> &p, nuqElastixBSpline &b) {
  std::vector<int> order;
  // An absent order is accepted and read as cubic.
  if (f.Has("BSplineTransformSplineOrder")) {
    if (!f.Integers("BSplineTransformSplineOrder", 1, INT_MIN, INT_MAX, order)) return false;
    if (order[0] != 3) {
      Refuse(f.Name(), "BSplineTransformSplineOrder " + std::to_string(order[0]) +
                           " is not read (only cubic B-splines, order 3)");
      return false;
    }
  }
  // Any value other than "false", including text such as "False", is refused.
  if (f.Text("UseCyclicTransform", "false") != "false") {
    Refuse(f.Name(), "a cyclic BSplineTransform (UseCyclicTransform \"true\") is not read");
    return false;
  }
  std::vector<int> size, index;
  std::vector<double> origin, spacing, direction;
  if (!f.Integers("GridSize", 3, 1, 100000, size)) return false;
  if (!f.Integers("GridIndex", 3, -100000, 100000, index)) return false;
  if (!f.Numbers("GridOrigin", 3, origin) || !f.Numbers("GridSpacing", 3, spacing)) return false;
  // Without GridDirection, b.dDirection keeps its identity default.
  if (f.Has("GridDirection") && !f.Numbers("GridDirection", 9, direction)) return false;
  for (int k = 0; k < 3; ++k) {
    if (!(spacing[k] > 0.0)) {
      Refuse(f.Name(), "GridSpacing " + nuqElastixFile::FormatNumber(spacing[k]) + " is not positive");
      return false;
    }
  }
  // The product is taken in double so large sizes cannot overflow an int. For example, a 4x4x4
  // grid needs 192 parameters.
  const double nodes = double(size[0]) * size[1] * size[2];
  if (nodes * 3 != double(p.size())) {
    Refuse(f.Name(), "TransformParameters holds " + std::to_string(p.size()) +
                         " values, a GridSize of " + std::to_string(size[0]) + "x" +
                         std::to_string(size[1]) + "x" + std::to_string(size[2]) + " needs " +
                         nuqElastixFile::FormatNumber(nodes * 3));
    return false;
  }
  for (int k = 0; k < 3; ++k) {
    b.iSize[k] = size[k];
    b.iIndex[k] = index[k];
    b.dOrigin[k] = origin[k];
    b.dSpacing[k] = spacing[k];
  }
  // elastix lists the direction column by column.
  if (!direction.empty())
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) b.dDirection[3 * r + c] = direction[3 * c + r];
  // The coefficients are copied unchanged, in elastix's layout of all x, then all y, then all z.
  b.adCoefficients = p;
  return true;
}

// One file's own transform (without its initial transform).
bool ReadOwnStep(const nuqElastixFile &f, nuqElastixStep &step) {
  // The name is set first, so the step carries it even when reading fails.
  step.strFileName = f.Name();
  if (!f.Has("Transform")) {
    Refuse(f.Name(), "(Transform ...) is missing");
    return false;
  }
  const std::string kind = f.Text("Transform");
  // Stays -1 only for BSplineTransform, whose count is checked against its GridSize in
  // ReadBSpline.
  int expected = -1;
  if (kind == "TranslationTransform") expected = 3;
  else if (kind == "EulerTransform") expected = 6;
  else if (kind == "SimilarityTransform") expected = 7;
  else if (kind == "AffineTransform") expected = 12;
  else if (kind != "BSplineTransform") {
    Refuse(f.Name(), "transform kind " + kind + " is not read (" + kKindsRead + ")");
    return false;
  }
  std::vector<int> dims;
  // Both dimension keys are optional; when present, each must be 3.
  for (const char *key : {"FixedImageDimension", "MovingImageDimension"}) {
    if (!f.Has(key)) continue;
    if (!f.Integers(key, 1, INT_MIN, INT_MAX, dims)) return false;
    if (dims[0] != 3) {
      Refuse(f.Name(), std::string("(") + key + " " + std::to_string(dims[0]) +
                           "): only 3-D elastix transforms are read");
      return false;
    }
  }
  std::vector<double> p;
  if (!f.Numbers("TransformParameters", -1, p)) return false;
  if (expected >= 0 && static_cast<int>(p.size()) != expected) {
    Refuse(f.Name(), "TransformParameters holds " + std::to_string(p.size()) + " values, a 3-D " +
                         kind + " has " + std::to_string(expected));
    return false;
  }
  std::vector<int> count;
  // NumberOfParameters is optional and is used only as a cross-check.
  if (f.Has("NumberOfParameters")) {
    if (!f.Integers("NumberOfParameters", 1, 0, INT_MAX, count)) return false;
    if (count[0] != static_cast<int>(p.size())) {
      Refuse(f.Name(), "NumberOfParameters " + std::to_string(count[0]) + " but TransformParameters holds " +
                           std::to_string(p.size()) + " values");
      return false;
    }
  }
  if (kind == "BSplineTransform") {
    // A B-spline step keeps the identity adMatrix.
    step.bBSpline = true;
    return ReadBSpline(f, p, step.bspline);
  }
  return ReadLinear(f, kind, p, step.adMatrix);
}

bool ReadWholeFile(const std::string &strFileName, std::string &strText) {
  std::ifstream file;
  // A non-empty reason from OpenForReading means the file was not opened for reading.
  const std::string reason = OpenForReading(file, strFileName);
  if (!reason.empty() || !file) {
    std::cerr << "error: elastix parameter file " << strFileName << " cannot be opened"
              << (reason.empty() ? UnreadableFileSuffix(strFileName) : reason) << "\n";
    return false;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // The size is checked before any allocation; the limit is 2^30 bytes.
  if (size < 0 || size > kMaxParameterFileBytes) {
    Refuse(strFileName, "the file is larger than 1 GiB");
    return false;
  }
  file.seekg(0, std::ios::beg);
  // An empty file yields empty text. That parses as no entries, and ReadOwnStep then refuses it
  // for its missing Transform.
  strText.assign(static_cast<size_t>(size), '\0');
  if (size > 0 && !file.read(&strText[0], size)) {
    Refuse(strFileName, "reading the file failed");
    return false;
  }
  return true;
}

bool IsReadable(const std::string &strFileName) { return DescribeUnreadableFile(strFileName).empty(); }

// The other place an initial transform is looked for: its path relative to
// the folder of the file naming it (empty when that is the same place).
std::string BesideNamingFile(const std::string &strWritten, const std::string &strNamingFile) {
  // An absolute path, or a naming file without a slash, has no second place to look. For example,
  // "a/T.txt" named by "/d/e/P.txt" gives "/d/e/a/T.txt".
  if (strWritten.empty() || strWritten[0] == '/') return "";
  const size_t slash = strNamingFile.find_last_of('/');
  if (slash == std::string::npos) return "";
  return strNamingFile.substr(0, slash + 1) + strWritten;
}

// The path as written, else relative to the folder of the file naming it.
std::string FindInitialFile(const std::string &strWritten, const std::string &strNamingFile) {
  // The written path is tried first, relative to the current directory.
  if (IsReadable(strWritten)) return strWritten;
  const std::string beside = BesideNamingFile(strWritten, strNamingFile);
  if (!beside.empty() && IsReadable(beside)) return beside;
  return "";
}

std::string CanonicalName(const std::string &strFileName) {
  // With a null buffer, realpath allocates the result, which is released with free. When a name
  // cannot be resolved, the name as given is used, so loops are then found only between identical
  // spellings.
  char *resolved = realpath(strFileName.c_str(), nullptr);
  if (resolved == nullptr) return strFileName;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool ReadChain(const std::string &strFileName, std::vector<nuqElastixStep> &steps,
               std::set<std::string> &visiting, int depth) {
  // Depth 0 is the top file, so at most 65 files are read.
  if (depth > kMaxChainLength) {
    Refuse(strFileName, "more than " + std::to_string(kMaxChainLength) + " nested initial transforms");
    return false;
  }
  const std::string canonical = CanonicalName(strFileName);
  // Names are never removed on return. A chain has one initial transform per file, so any repeated
  // name is a loop.
  if (!visiting.insert(canonical).second) {
    Refuse(strFileName, "the chain of initial transforms comes back to this file (a loop)");
    return false;
  }
  std::string text;
  if (!ReadWholeFile(strFileName, text)) return false;
  nuqEntries entries;
  std::string why;
  if (!ParseEntries(text, entries, why)) {
    Refuse(strFileName, why);
    return false;
  }
  nuqElastixFile f(strFileName, entries);
  nuqElastixStep own;
  if (!ReadOwnStep(f, own)) return false;

  // "NoInitialTransform", or an empty value, ends the chain at this file.
  const std::string initial = f.Text("InitialTransformParametersFileName", "NoInitialTransform");
  if (initial == "NoInitialTransform" || initial.empty()) {
    steps.push_back(own);
    return true;
  }
  // This key is checked only when an initial transform exists.
  const std::string combine = f.Text("HowToCombineTransforms", "Compose");
  if (combine != "Compose" && combine != "Add") {
    Refuse(strFileName, "HowToCombineTransforms \"" + combine + "\" is not read (Compose and Add are)");
    return false;
  }
  const std::string found = FindInitialFile(initial, strFileName);
  if (found.empty()) {
    const std::string beside = BesideNamingFile(initial, strFileName);
    Refuse(strFileName, "its initial transform file " + initial + " is not found" + UnreadableFileSuffix(initial) +
                            (beside.empty() ? "" : ", nor as " + beside + UnreadableFileSuffix(beside)));
    return false;
  }
  std::vector<nuqElastixStep> inner;
  if (!ReadChain(found, inner, visiting, depth + 1)) return false;
  // With Compose, the inner steps (innermost first) come before this file's own step, giving the
  // order in which they act on a reference point.
  if (combine == "Compose") {
    steps.insert(steps.end(), inner.begin(), inner.end());
    steps.push_back(own);
    return true;
  }
  // Add: T(x) = T_own(x) + T_initial(x) - x, exact only between matrices.
  bool linear = !own.bBSpline;
  // linear is true only when this file's own step and every inner step are matrices.
  for (const nuqElastixStep &s : inner) linear = linear && !s.bBSpline;
  if (!linear) {
    Refuse(strFileName, "HowToCombineTransforms \"Add\" with a BSplineTransform is not read (only "
                        "\"Compose\" is, or \"Add\" of linear transforms)");
    return false;
  }
  double product[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Each Multiply4 left-multiplies, so product ends as the last inner step times ... times the
  // first, the whole inner chain.
  for (const nuqElastixStep &s : inner) Multiply4(s.adMatrix, product, product);
  // k % 5 == 0 picks the diagonal entries 0, 5, 10 and 15. The bottom row stays 0 0 0 1. For
  // example, translations t1 (own) and t2 (inner) give the identity with offset t1 + t2.
  for (int k = 0; k < 16; ++k) own.adMatrix[k] += product[k] - ((k % 5 == 0) ? 1.0 : 0.0);
  steps.push_back(own);
  return true;
}

}  // namespace

// Looks only at the first 4096 bytes. "(Transform" is 10 characters, and the character after it
// must be a space or a tab, so "(Transform" at the very end of the head, or followed by a newline,
// does not count.
bool LooksLikeElastixParameterFile(const std::string &strFileName) {
  if (!DescribeUnreadableFile(strFileName).empty()) return false;
  std::ifstream file(strFileName, std::ios::binary);
  if (!file) return false;
  std::string head(4096, '\0');
  file.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(file.gcount()));
  // "(Transform" followed by a blank, so that (TransformParameters ...) alone
  // does not count.
  for (size_t at = head.find("(Transform"); at != std::string::npos; at = head.find("(Transform", at + 1)) {
    const size_t next = at + 10;
    if (next < head.size() && (head[next] == ' ' || head[next] == '\t')) return true;
  }
  return false;
}

bool ReadElastixTransformChain(const std::string &strFileName, std::vector<nuqElastixStep> &steps) {
  // Steps are added only on success, so after a failure steps is left empty. Each call starts a
  // fresh loop-detection set.
  steps.clear();
  std::set<std::string> visiting;
  return ReadChain(strFileName, steps, visiting, 0);
}
