// ITK transform files: the text form (".tfm", or any file starting with
// "#Insight Transform File") and the binary MATLAB level-4 ".mat" that ITK
// and ANTs write, read into this toolkit's transforms; and an affine matrix
// written back as ITK text.
//
// ITK points are LPS (x and y negated against our RAS world); like ours,
// ITK transforms map reference (fixed) points to source (moving) points.
// An affine kind x -> A (x - c) + c + t (c the FixedParameters' centre)
// becomes the RAS matrix S M S with S = diag(-1, -1, 1). The transforms of
// a file (a CompositeTransform, or several transforms one after the other)
// are applied last to first, as ITK applies a composite: the last one listed
// acts first on the point.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "transform/nuqItkBSpline.h"

class nuqTransformBase;

// One transform as the file lists it: its kind ("AffineTransform_double_3_3")
// and its two parameter lists.
struct nuqItkTransformEntry {
  std::string strKind;
  std::vector<double> adParameters;
  std::vector<double> adFixedParameters;
};

// The entry in this toolkit's terms: a RAS 4x4 matrix (row-major) or, for a
// B-spline, its grid.
struct nuqItkTransformPart {
  bool bBSpline = false;
  double adMatrix[16];
  double adCentre[3];  // RAS; where the kind has a centre, else 0
  nuqItkBSplineGrid bspline;
};

enum class nuqItkFileKind { kNone, kText, kMatlab };

// kText for a file whose first line starts with "#Insight Transform File",
// kMatlab for a MATLAB level-4 header (double or float, real, a named
// variable), kNone otherwise and for files that cannot be read.
nuqItkFileKind ProbeItkTransformFile(const std::string &strFileName);

// The entries of a text file or of a MATLAB-4 file's bytes, in the file's
// order (a CompositeTransform line itself is dropped). False with the reason.
bool ParseItkTransformText(std::istream &in, std::vector<nuqItkTransformEntry> &entries,
                           std::string &strWhy);
bool ParseItkMatlabBytes(const std::string &strBytes, std::vector<nuqItkTransformEntry> &entries,
                         std::string &strWhy);

// One entry converted; false with the reason for an unknown kind, another
// dimension, a B-spline order other than 3, wrong parameter counts or
// non-finite numbers.
bool ConvertItkTransformEntry(const nuqItkTransformEntry &entry, nuqItkTransformPart &part,
                              std::string &strWhy);

// Reads the file into a new transform: affines (and chains of them) become
// one matrix transform ("AFF"), a lone B-spline an FFD, a chain holding a
// B-spline a nuqTransformChain. Null after an "error: ITK transform file "
// line naming the file and the reason.
std::unique_ptr<nuqTransformBase> ReadItkTransformFile(const std::string &strFileName);

// Writes the RAS 4x4 (row-major) as an ITK AffineTransform_double_3_3 text
// file, centre 0, "%.17g" numbers; the file appears whole or not at all.
// False after an "error: save to file name " line.
bool WriteItkAffineFile(const float *pMatrix, const std::string &strFileName);
