/*
 * Builds the -png picture's file name from the run settings, checks before the action that the
 * reference can be laid out, and renders the field, Jacobian or inverse-displacement picture under
 * a title naming the transform chain. The field picture is only drawn here and handed back; the
 * Jacobian and inverse pictures are drawn and then written by SavePicture. SavePicture and each
 * drawing function get the file name again from PictureFileName. Every drawing failure goes
 * through ReportFailure, which prints one error line naming the file and returns false.
 */
#include "app/nuqActionPicture.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "app/nuqRun.h"
#include "common/nuqConsole.h"
#include "common/nuqParallel.h"
#include "image/nuqPngWrite.h"
#include "transform/nuqTransformBase.h"

namespace {

// File names of the transforms ("a.FFD, b.FFD"; "a.FFD + b.FFD" with -sum)
// and of the reference.
std::string ChainTitle(const nuqRun &run) {
  // Each name falls back from the file-name part to the full file name, then to the transform
  // type, so a transform with no file still appears in the title.
  std::string names;
  for (int i = 0; i < run.nTransformsRead; ++i) {
    const nuqTransformBase *t = run.apTransforms[i].get();
    // Null entries are skipped, which is why the separator test looks at whether names is still
    // empty rather than at the index.
    if (!t) continue;
    std::string name = GetFileNamePart(t->GetTransformFileName());
    if (name.empty()) name = t->GetTransformFileName();
    if (name.empty()) name = t->GetTransformType();
    if (!names.empty()) names += run.settings.bSum ? " + " : ", ";
    names += name;
  }
  std::string reference = GetFileNamePart(run.strReferenceName);
  if (reference.empty()) reference = run.strReferenceName;
  return names + " on " + reference;
}

// It returns false so that callers can write return ReportFailure(...) in one step.
bool ReportFailure(const std::string &fileName, const std::string &reason) {
  std::cerr << "error: cannot draw the picture " << fileName << " (" << reason << ")\n";
  return false;
}

}  // namespace

std::string PictureFileName(const nuqRunSettings &s) {
  // The tests run in order: -matrix or -diff gives no picture even with -jac, and -jac wins over
  // -ic, -sqrt and the inverse modes. For example, "-o out" with an inverse mode gives
  // "out_inv.png", and with none of these options it gives "out_field.png".
  if (!s.bPng || s.strOutputPrefix.empty()) return "";
  if (s.bMatrix || s.bDiff) return "";
  if (s.bJac) {
    // The map's prefix may name its file ("-o jac.nii"): the picture goes
    // beside it as jac_jac.png, not jac.nii_jac.png.
    std::string extension = GetExtension(s.strOutputPrefix);
    ToLowerCase(extension);
    const bool image = extension == "nii" || extension == "nii.gz" || extension == "gipl" ||
                       extension == "hdr" || extension == "img";
    return (image ? GetNameWithoutExtension(s.strOutputPrefix) : s.strOutputPrefix) + "_jac.png";
  }
  if (s.bIc || s.bSqrt) return "";
  if (s.eInverseMode != nuqInverseMode::Off) return s.strOutputPrefix + "_inv.png";
  return s.strOutputPrefix + "_field.png";
}

// Warnings still return kRunOk; only a reference that MakePictureLayout rejects stops the run.
int CheckPictureRequest(const nuqRun &run) {
  const nuqRunSettings &s = run.settings;
  if (!s.bPng) return kRunOk;
  const std::string name = PictureFileName(s);
  if (name.empty()) {
    if (s.strOutputPrefix.empty())
      std::cerr << "warning: -png without -o writes no picture\n";
    else
      std::cerr << "warning: -png draws the field, -jac and inverse results only; this run "
                   "writes no picture\n";
    return kRunOk;
  }
  nuqPictureLayout layout;
  std::string reason;
  // The layout is built only as a test and then discarded; the drawing functions are given the
  // reference again later.
  if (!MakePictureLayout(*run.referenceImage.GetInfo(), layout, reason)) {
    ReportFailure(name, reason);
    return kRunFailed;
  }
  return kRunOk;
}

bool DrawFieldPicture(const nuqRun &run, nuqRgbImage &picture) {
  const std::string name = PictureFileName(run.settings);
  std::string reason;
  if (!RenderDisplacementPicture(run.referenceImage, run.componentImages, run.magnitudeImage,
                                 ChainTitle(run), picture, reason))
    return ReportFailure(name, reason);
  return true;
}

bool SaveJacobianPicture(const nuqRun &run, const std::vector<unsigned char> &shown) {
  const std::string name = PictureFileName(run.settings);
  nuqRgbImage picture;
  std::string reason;
  if (!RenderJacobianPicture(run.referenceImage, run.jacobianImage, &shown, ChainTitle(run),
                             picture, reason))
    return ReportFailure(name, reason);
  return SavePicture(run, picture);
}

bool SaveInversePicture(const nuqRun &run, nuqTransformBase *inverse) {
  const std::string name = PictureFileName(run.settings);
  const nuqImageInfo *grid = run.referenceImage.GetInfo();
  // At most three components are sampled, so a 2-D reference fills only components[0] and
  // components[1].
  const int count = std::min(run.referenceImage.GetDimension(), 3);
  nuqImageDataT<float> components[3], magnitude;
  for (int k = 0; k < count; ++k)
    if (!components[k].NewImage(grid)) return ReportFailure(name, "out of memory");
  if (!magnitude.NewImage(grid)) return ReportFailure(name, "out of memory");

  // The inverse's displacement at the voxels of the first volume; rows
  // write distinct voxels.
  const int nx = grid->m_iSize[0], ny = grid->m_iSize[1], nz = grid->m_iSize[2];
  float *out[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < count; ++k) out[k] = components[k].GetImageData();
  float *length = magnitude.GetImageData();
  // Each row is one (y, z) pair, with row = z * ny + y, so row * nx + x is the linear index of
  // voxel (x, y, z) in the first volume (t = 0).
  ParallelFor((long long)ny * nz, [&](long long row) {
    const int y = int(row % ny), z = int(row / ny);
    for (int x = 0; x < nx; ++x) {
      float p[4] = {float(x), float(y), float(z), 0};
      grid->GridToWorld(p);
      float q[4] = {p[0], p[1], p[2], p[3]};
      // The displacement is q - p in world coordinates. For example, p = (10, 0, 0) mapped to q =
      // (12, 1, 0) gives d = (2, 1, 0) and a magnitude of sqrt(5), about 2.24.
      inverse->TransformWorldToWorld(p, q);
      const long long index = row * nx + x;
      float squares = 0;
      for (int k = 0; k < count; ++k) {
        const float d = q[k] - p[k];
        out[k][index] = d;
        squares += d * d;
      }
      length[index] = std::sqrt(squares);
    }
  });

  nuqRgbImage picture;
  std::string reason;
  if (!RenderDisplacementPicture(run.referenceImage, components, magnitude,
                                 "inverse of " + ChainTitle(run), picture, reason))
    return ReportFailure(name, reason);
  return SavePicture(run, picture);
}

bool SavePicture(const nuqRun &run, const nuqRgbImage &picture) {
  const std::string name = PictureFileName(run.settings);
  // The success line is printed only after WritePngFile reports that the write worked.
  if (!WritePngFile(picture, name)) return false;
  if (IsSuccessShown()) std::cout << "success: saved " << name << " \n";
  return true;
}
