// elastix TransformParameters files: the parameters of one transform as
// "(Key value ...)" entries, and an optional initial transform in another
// such file. elastix works in ITK's LPS world and maps fixed (reference)
// points to moving points; the steps read here are turned into our RAS world
// (x and y negated), in the order they act on a reference point.
#pragma once

#include <string>
#include <vector>

// A cubic B-spline of elastix, still in its own LPS terms.
struct nuqElastixBSpline {
  int iSize[3] = {0, 0, 0};        // GridSize
  int iIndex[3] = {0, 0, 0};       // GridIndex
  double dOrigin[3] = {0, 0, 0};   // GridOrigin (LPS), the position of index 0
  double dSpacing[3] = {0, 0, 0};  // GridSpacing
  double dDirection[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major, LPS
  // All x coefficients (x index fastest), then all y, then all z; LPS.
  std::vector<double> adCoefficients;
};

// One transform of a chain: a 4x4 RAS matrix (row-major, column vectors) or
// a B-spline, whose displacement is added to the point it receives.
struct nuqElastixStep {
  bool bBSpline = false;
  double adMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  nuqElastixBSpline bspline;
  std::string strFileName;  // the parameter file it came from
};

// Whether the first bytes of the file hold a "(Transform " entry.
bool LooksLikeElastixParameterFile(const std::string &strFileName);

// Reads the file and its chain of initial transforms into steps, in the
// order they are applied to a reference point (the innermost initial
// transform first). Linear "Add" combinations are resolved into one matrix.
// On failure prints "error: " lines naming the file and returns false.
[[nodiscard]] bool ReadElastixTransformChain(const std::string &strFileName,
                                             std::vector<nuqElastixStep> &steps);
