/*
 * Reads and writes 4x4 affine matrices kept as text, and turns a matrix between two images' scaled
 * voxel coordinates into a world-to-world matrix. ReadTextMatrix4x4 parses a file into a row-major
 * double[16] whose last row is always forced to 0 0 0 1, printing one error line on any refusal.
 * MakeWorldMatrixFromFlirt builds each image's voxel-to-world and scaled-voxel matrices from its
 * nuqImageInfo, inverts the ones it needs with InvertAffine, and chains them with Multiply.
 * IsInvertibleMatrix4x4 is the singularity test that InvertAffine runs before dividing by the
 * determinant.
 */
#include "transform/nuqPeerMatrixIO.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "common/nuqFileReason.h"
#include "image/nuqImageInfo.h"

namespace {

void Refuse(const std::string &strFileName, const std::string &strWhy) {
  std::cerr << "error: matrix file " << strFileName << ": " << strWhy << "\n";
}

// Determinant of the upper 3x3 block, with rows stride entries apart, by cofactor expansion along
// the first row; the identity gives 1 and swapping two axes gives -1.
double Det3(const double *m, int stride) {
  auto a = [&](int r, int c) { return m[stride * r + c]; };
  return a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) - a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
         a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
}

// Inverse of an affine 4x4 (last row 0 0 0 1); false when singular.
bool InvertAffine(const double m[16], double out[16]) {
  if (!IsInvertibleMatrix4x4(m)) return false;
  // The 3x3 inverse is the adjugate divided by this determinant, which the check above keeps away
  // from zero relative to the block's size.
  const double det = Det3(m, 4);
  double inv[9];
  auto a = [&](int r, int c) { return m[4 * r + c]; };
  inv[0] = (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) / det;
  inv[1] = (a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2)) / det;
  inv[2] = (a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)) / det;
  inv[3] = (a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2)) / det;
  inv[4] = (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) / det;
  inv[5] = (a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2)) / det;
  inv[6] = (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0)) / det;
  inv[7] = (a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1)) / det;
  inv[8] = (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) / det;
  // The inverse translation is minus the inverse block times the old translation column: scaling 2
  // with translation 4 on x inverts to 0.5 with translation -2.
  for (int r = 0; r < 3; ++r) {
    double t = 0.0;
    for (int c = 0; c < 3; ++c) {
      out[4 * r + c] = inv[3 * r + c];
      t -= inv[3 * r + c] * m[4 * c + 3];
    }
    out[4 * r + 3] = t;
  }
  // The input's last row is never read, so the result is affine whatever it held.
  out[12] = out[13] = out[14] = 0.0;
  out[15] = 1.0;
  return true;
}

void Multiply(const double a[16], const double b[16], double out[16]) {
  // The product goes to a temporary first, so out may be the same array as a or b;
  // MakeWorldMatrixFromFlirt relies on this when it chains products into adWorld.
  double t[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a[4 * r + k] * b[4 * k + c];
      t[4 * r + c] = s;
    }
  std::memcpy(out, t, sizeof t);
}

// FSL's scaled-voxel coordinates of a voxel index: index times voxel size,
// the first index counted from the other end when the voxel-to-world matrix
// keeps handedness (positive determinant).
void ScaledVoxelMatrix(const nuqImageInfo &info, double out[16]) {
  double world[16];
  for (int k = 0; k < 16; ++k) world[k] = info.GetImageToWorld()[k];
  // k % 5 == 0 picks entries 0, 5, 10 and 15, the diagonal of a row-major 4x4.
  for (int k = 0; k < 16; ++k) out[k] = (k % 5 == 0) ? 1.0 : 0.0;
  for (int d = 0; d < 3; ++d) out[5 * d] = std::fabs(info.GetSpacing(d));
  // With a positive determinant the first coordinate becomes (size - 1) * spacing - index *
  // spacing: with 10 voxels of 2, index 0 maps to 18 and index 9 maps to 0.
  if (Det3(world, 4) > 0.0) {
    out[0] = -out[0];
    out[3] = (info.GetSize(0) - 1) * std::fabs(info.GetSpacing(0));
  }
}

void WorldMatrix(const nuqImageInfo &info, double out[16]) {
  for (int k = 0; k < 16; ++k) out[k] = info.GetImageToWorld()[k];
  out[12] = out[13] = out[14] = 0.0;
  out[15] = 1.0;
}

}  // namespace

bool IsInvertibleMatrix4x4(const double m[16]) {
  // The test is scale-free: the determinant is compared with 1e-12 times the cube of the largest
  // entry, so a diagonal of 1000s (det 1e9) faces a bound of 1e-3. An all-zero block or a
  // non-finite determinant fails.
  double norm = 0.0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) norm = std::fmax(norm, std::fabs(m[4 * r + c]));
  const double det = Det3(m, 4);
  return std::isfinite(det) && norm > 0.0 && std::fabs(det) > 1e-12 * norm * norm * norm;
}

bool ReadTextMatrix4x4(const std::string &strFileName, double adMatrix[16]) {
  std::ifstream file;
  const std::string reason = OpenForReading(file, strFileName);
  if (!reason.empty() || !file) {
    Refuse(strFileName, "cannot be opened" + (reason.empty() ? UnreadableFileSuffix(strFileName) : reason));
    return false;
  }
  std::vector<std::vector<double>> rows;
  std::string line;
  int lineNumber = 0;
  while (std::getline(file, line)) {
    ++lineNumber;
    // Caps input at 1000 lines of 4096 characters, so a large unrelated file is refused early.
    if (lineNumber > 1000 || line.size() > 4096) {
      Refuse(strFileName, "not a matrix text (line " + std::to_string(lineNumber) + " is too long or too late)");
      return false;
    }
    // Text from '#' on is dropped and commas count as blanks, so '1, 0, 0, 0 # x' gives four
    // numbers.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    for (char &ch : line)
      if (ch == ',') ch = ' ';
    std::vector<double> row;
    const char *p = line.c_str();
    for (;;) {
      while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
      if (*p == '\0') break;
      char *end = nullptr;
      const double v = std::strtod(p, &end);
      // Refused when strtod reads nothing, reads an infinite or NaN value, or stops before a blank
      // or the line end, as in '1.5x'.
      if (end == p || !std::isfinite(v) || (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\r')) {
        Refuse(strFileName, "line " + std::to_string(lineNumber) + " holds something other than numbers");
        return false;
      }
      row.push_back(v);
      p = end;
    }
    if (row.empty()) continue;
    if (row.size() != 4) {
      Refuse(strFileName, "line " + std::to_string(lineNumber) + " holds " + std::to_string(row.size()) +
                              " numbers, a row of a 4x4 matrix has 4");
      return false;
    }
    rows.push_back(row);
    if (rows.size() > 4) {
      Refuse(strFileName, "more than 4 rows of numbers");
      return false;
    }
  }
  // Three rows are enough, because the fourth row is written as 0 0 0 1 below either way.
  if (rows.size() < 3) {
    Refuse(strFileName, std::to_string(rows.size()) + " rows of numbers, 3 or 4 expected");
    return false;
  }
  if (rows.size() == 4 && (rows[3][0] != 0 || rows[3][1] != 0 || rows[3][2] != 0 || rows[3][3] != 1)) {
    Refuse(strFileName, "the fourth row is not 0 0 0 1 (not an affine matrix)");
    return false;
  }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) adMatrix[4 * r + c] = rows[r][c];
  adMatrix[12] = adMatrix[13] = adMatrix[14] = 0.0;
  adMatrix[15] = 1.0;
  return true;
}

bool MakeWorldMatrixFromFlirt(const double adFlirt[16], const nuqImageInfo &source,
                              const nuqImageInfo &reference, double adWorld[16], std::string &strWhyNot) {
  // FLIRT maps source coordinates to reference ones; we need the way back:
  // world_ref -> voxel_ref -> scaled_ref -> scaled_src -> voxel_src -> world_src.
  double flirtInverse[16];
  if (!InvertAffine(adFlirt, flirtInverse)) {
    strWhyNot = "the FLIRT matrix cannot be inverted (its 3x3 block is singular)";
    return false;
  }
  double refWorld[16], refWorldInverse[16], refScaled[16], srcWorld[16], srcScaled[16], srcScaledInverse[16];
  WorldMatrix(reference, refWorld);
  WorldMatrix(source, srcWorld);
  ScaledVoxelMatrix(reference, refScaled);
  ScaledVoxelMatrix(source, srcScaled);
  // Only refWorld and srcScaled are used inverted; adWorld is untouched on either failure.
  if (!InvertAffine(refWorld, refWorldInverse) || !InvertAffine(srcScaled, srcScaledInverse)) {
    strWhyNot = "an image's voxel-to-world matrix or voxel size is degenerate";
    return false;
  }
  // Each Multiply puts the new step on the left, so adWorld ends as srcWorld * srcScaled^-1 *
  // adFlirt^-1 * refScaled * refWorld^-1, and refWorld^-1 acts first on a point.
  Multiply(refScaled, refWorldInverse, adWorld);
  Multiply(flirtInverse, adWorld, adWorld);
  Multiply(srcScaledInverse, adWorld, adWorld);
  Multiply(srcWorld, adWorld, adWorld);
  return true;
}

std::string FormatTextMatrix4x4(const float afMatrix[16]) {
  std::string text;
  char number[32];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      // Nine significant digits are enough for any float to read back unchanged; adding 0.0 turns
      // -0.0 into 0.0, so no '-0' is written.
      std::snprintf(number, sizeof number, "%.9g", static_cast<double>(afMatrix[4 * r + c]) + 0.0);
      text += number;
      text += c < 3 ? " " : "\n";
    }
  }
  return text;
}
