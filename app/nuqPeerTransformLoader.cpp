/*
 * Turns a -t file written by another toolkit into one entry of the transform list.
 * ReadPeerTransform picks the reader from what the command line said: a FLIRT matrix with its two
 * -flirt images, a MRtrix3 or NiftyReg text matrix, or an elastix parameter file recognised by its
 * content. Anything else gives kNotPeer, and the caller reads the file by its extension. Every
 * matrix path ends in MakeMatrixTransform and every B-spline step in MakeFfdFromElastix. pEntry is
 * assigned only once the whole file has converted, so a failure leaves it as it was.
 */
#include "app/nuqPeerTransformLoader.h"

#include <cmath>
#include <iostream>
#include <vector>

#include "common/nuqConsole.h"
#include "image/nuqImageData.h"
#include "image/nuqImageIO.h"
#include "transform/nuqElastixTransformIO.h"
#include "transform/nuqItkBSpline.h"
#include "transform/nuqPeerMatrixIO.h"
#include "transform/nuqTransformChain.h"
#include "transform/nuqTransformFFD.h"
#include "transform/nuqTransformMatrix.h"

namespace {

// Image files are never matrices; a matrix convention before one is a
// mistake of the command line, not a text file to parse.
bool IsImageName(const std::string &strFileName) {
  std::string ext = GetExtension(strFileName);
  ToLowerCase(ext);
  return ext == "nii" || ext == "nii.gz" || ext == "mha" || ext == "mhd" || ext == "hdr" ||
         ext == "img" || ext == "gipl" || ext == "hdr.gz" || ext == "img.gz";
}

// The checks run in this order: every entry must survive narrowing to float (a double of 1e300
// becomes inf and is rejected), then the double matrix must be invertible, and then SetFromMatrix
// must accept the float copy.
bool MakeMatrixTransform(std::unique_ptr<nuqTransformBase> &pEntry, const double adMatrix[16],
                         const std::string &strFileName) {
  float afMatrix[16];
  for (int k = 0; k < 16; ++k) {
    afMatrix[k] = static_cast<float>(adMatrix[k]);
    if (!std::isfinite(afMatrix[k])) {
      std::cerr << "error: the matrix of " << strFileName << " holds a value beyond single precision\n";
      return false;
    }
  }
  if (!IsInvertibleMatrix4x4(adMatrix)) {
    std::cerr << "error: the matrix of " << strFileName
              << " cannot be inverted (its 3x3 block is singular)\n";
    return false;
  }
  auto matrix = std::make_unique<nuqTransformMatrix>();
  if (!matrix->SetFromMatrix(afMatrix, nullptr, 1e-7f)) {
    std::cerr << "error: the matrix of " << strFileName << " cannot be decomposed into an affine\n";
    return false;
  }
  float afRows[4][4];
  // The flat array is row-major, so k = 6 lands in row 1, column 2 of the debug print.
  for (int k = 0; k < 16; ++k) afRows[k / 4][k % 4] = afMatrix[k];
  PrintAffineMatrixDebug(strFileName, afRows);
  pEntry = std::move(matrix);
  return true;
}

// MakeWorldMatrixFromFlirt turns the FLIRT matrix into a world matrix from the geometry of both
// -flirt images. Only their info headers are used after reading.
bool ReadFlirt(std::unique_ptr<nuqTransformBase> &pEntry, const std::string &strFileName,
               const nuqPeerTransformFormat &format) {
  double flirt[16];
  if (!ReadTextMatrix4x4(strFileName, flirt)) return false;
  nuqImageDataT<short> source, reference;
  // Reads the source and then the reference, each paired with its file name. The first unreadable
  // image stops the load.
  for (const auto &image : {std::make_pair(&source, &format.strFlirtSource),
                            std::make_pair(&reference, &format.strFlirtReference)}) {
    if (!ReadImageFile(image.first, *image.second)) {
      std::cerr << "error: -flirt image " << *image.second << " of the FLIRT matrix " << strFileName
                << " cannot be read\n";
      return false;
    }
  }
  double world[16];
  std::string why;
  if (!MakeWorldMatrixFromFlirt(flirt, *source.GetInfo(), *reference.GetInfo(), world, why)) {
    std::cerr << "error: FLIRT matrix " << strFileName << ": " << why << "\n";
    return false;
  }
  if (!MakeMatrixTransform(pEntry, world, strFileName)) return false;
  if (IsSuccessShown())
    std::cout << "success: read FLIRT matrix " << strFileName << " from " << format.strFlirtSource
              << " onto " << format.strFlirtReference << "\n";
  return true;
}

bool ReadConventionMatrix(std::unique_ptr<nuqTransformBase> &pEntry, const std::string &strFileName,
                          const std::string &strConvention) {
  // Only an image named under -tfmt niftyreg reaches this test. ReadPeerTransform sends an mrtrix
  // image on to kNotPeer before calling here.
  if (IsImageName(strFileName)) {
    std::cerr << "error: -tfmt " << strConvention << " names a 4x4 matrix convention, " << strFileName
              << " is an image\n";
    return false;
  }
  double matrix[16];
  if (!ReadTextMatrix4x4(strFileName, matrix)) return false;
  if (!MakeMatrixTransform(pEntry, matrix, strFileName)) return false;
  if (IsSuccessShown())
    std::cout << "success: read " << strConvention << " matrix " << strFileName << "\n";
  return true;
}

// Our world is the elastix world with x and y negated.
bool MakeFfdFromElastix(const nuqElastixStep &step, std::unique_ptr<nuqTransformBase> &pMember) {
  // Sizes, spacing, direction and coefficients are copied as they stand. Only the origin is
  // recomputed.
  const nuqElastixBSpline &b = step.bspline;
  nuqItkBSplineGrid grid;
  for (int k = 0; k < 3; ++k) {
    grid.aiSize[k] = b.iSize[k];
    grid.adSpacing[k] = b.dSpacing[k];
    // GridIndex shifts the first node along the grid's axes.
    grid.adOrigin[k] = b.dOrigin[k];
    // The origin moves to node iIndex as origin + direction·(spacing·index). For example, with an
    // identity direction, x spacing 2 and x index -1, the x origin moves by -2.
    for (int j = 0; j < 3; ++j) grid.adOrigin[k] += b.dDirection[3 * k + j] * b.dSpacing[j] * b.iIndex[j];
  }
  std::copy(b.dDirection, b.dDirection + 9, grid.adDirection);
  grid.adCoefficients = b.adCoefficients;
  auto ffd = std::make_unique<nuqTransformFFD>();
  std::string why;
  if (!MakeFfdFromItkBSpline(grid, *ffd, why)) {
    std::cerr << "error: elastix parameter file " << step.strFileName << ": its BSplineTransform " << why
              << "\n";
    return false;
  }
  // pMember is set only after the FFD has been built.
  pMember = std::move(ffd);
  return true;
}

bool ReadElastix(std::unique_ptr<nuqTransformBase> &pEntry, const std::string &strFileName) {
  std::vector<nuqElastixStep> steps;
  if (!ReadElastixTransformChain(strFileName, steps)) return false;
  // Consecutive matrices fold into one; the reference point meets the first
  // step first.
  std::vector<std::unique_ptr<nuqTransformBase>> members;
  double product[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  bool pending = false;  // product holds matrices not yet made a member
  for (const nuqElastixStep &step : steps) {
    // A B-spline step first flushes the matrices folded so far as their own member. This keeps the
    // FFD in its place within the order of application.
    if (step.bBSpline) {
      if (pending) {
        members.emplace_back();
        if (!MakeMatrixTransform(members.back(), product, strFileName)) return false;
        for (int k = 0; k < 16; ++k) product[k] = (k % 5 == 0) ? 1.0 : 0.0;
        pending = false;
      }
      members.emplace_back();
      if (!MakeFfdFromElastix(step, members.back())) return false;
      continue;
    }
    double next[16];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        double s = 0.0;
        // next = step · product, so the later step multiplies on the left. Steps A then B fold to
        // B·A, and a point meets A first.
        for (int k = 0; k < 4; ++k) s += step.adMatrix[4 * r + k] * product[4 * k + c];
        next[4 * r + c] = s;
      }
    std::copy(next, next + 16, product);
    pending = true;
  }
  if (pending) {
    members.emplace_back();
    if (!MakeMatrixTransform(members.back(), product, strFileName)) return false;
  }
  // A file that converts to a single member is returned bare rather than wrapped in a one-member
  // chain.
  if (members.size() == 1) {
    pEntry = std::move(members[0]);
  } else {
    // One file stays one entry of the transform list.
    auto chain = std::make_unique<nuqTransformChain>();
    for (std::unique_ptr<nuqTransformBase> &member : members) chain->Append(std::move(member));
    pEntry = std::move(chain);
  }
  if (IsSuccessShown())
    std::cout << "success: read elastix parameter file " << strFileName << " (" << steps.size()
              << (steps.size() == 1 ? " transform)\n" : " transforms in its chain)\n");
  return true;
}

}  // namespace

bool IsMatrixConvention(const std::string &strConvention) {
  return strConvention == "mrtrix" || strConvention == "niftyreg";
}

nuqPeerLoad ReadPeerTransform(std::unique_ptr<nuqTransformBase> &pEntry, const std::string &strFileName,
                              const nuqPeerTransformFormat &format) {
  bool ok;
  // -flirt wins over any -tfmt. niftyreg always goes to the matrix reader, mrtrix only for
  // non-image names. The content test for elastix is tried only on non-image names.
  if (format.bFlirt) {
    ok = ReadFlirt(pEntry, strFileName, format);
  } else if (format.strConvention == "niftyreg" ||
             (format.strConvention == "mrtrix" && !IsImageName(strFileName))) {
    ok = ReadConventionMatrix(pEntry, strFileName, format.strConvention);
  } else if (!IsImageName(strFileName) && LooksLikeElastixParameterFile(strFileName)) {
    ok = ReadElastix(pEntry, strFileName);
  } else {
    return nuqPeerLoad::kNotPeer;
  }
  return ok ? nuqPeerLoad::kRead : nuqPeerLoad::kFailed;
}
