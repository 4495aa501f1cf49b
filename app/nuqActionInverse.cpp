/*
 * Carries out the inverse action. It first picks the transform to invert: the single loaded one,
 * or, when several are loaded, a field built from their joint displacement field. By mode it then
 * inverts a lone affine as a matrix, or inverts by fixed-point iteration, or by iterative
 * interpolation (plain or scattered-data). Each path reports consistency through ShowConsistency,
 * which records the figures for a -stats file even when nothing is printed. The results are then
 * saved. Every path returns kRunOk, kRunOutputUnwritable or kRunFailed.
 */
#include "app/nuqActionInverse.h"

#include <cmath>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "app/nuqActionCompare.h"
#include "app/nuqActionField.h"
#include "app/nuqActionPicture.h"
#include "common/nuqConsole.h"
#include "image/nuqMatrix.h"
#include "app/nuqRun.h"
#include "field/nuqInverseConsistency.h"
#include "field/nuqInverseFixedPoint.h"
#include "field/nuqTransformFields.h"
#include "field/nuqTransformIterateInverse.h"
#include "field/nuqTransformIterateInverseSDI.h"
#include "field/nuqVectorFields.h"
#include "transform/nuqTransformMatrix.h"

namespace {

// Singular 3x3 blocks below this determinant have no usable inverse.
const float kMinAffineDeterminant = 1e-20f;

// Whole seconds of wall clock since start.
long SecondsSince(std::time_t start) { return long(std::time(nullptr) - start); }

// -inverr: TI(T(p)) - p images under the prefix + "ic". False when they
// were not all written.
bool SaveInverseError(nuqRun &run, nuqTransformBase *forward, nuqTransformBase *inverse) {
  // The error images go under the output prefix with "ic" appended.
  const std::string prefix = run.settings.strOutputPrefix + "ic";
  if (IsSuccessShown()) std::cout << "success: computing the inverse-consistency \n";
  // Timing is in whole seconds of wall clock.
  const std::time_t start = std::time(nullptr);
  const bool written =
      ComputeInverseError(run.referenceImage, forward, inverse, prefix, run.settings.nVectorFormats);
  if (IsSuccessShown()) std::cout << "success: used " << SecondsSince(start) << " seconds \n";
  return written;
}

// The consistency line every inverse prints after its run time, at
// verbosity 1 or more; measure(figures) fills the figures. A -stats record
// takes them at any verbosity.
template <class Measure>
void ShowConsistency(nuqRun &run, long long unconverged, Measure measure) {
  // A stats file makes the figures be computed even when success lines are hidden.
  const bool recorded = !run.settings.strStatsFile.empty();
  if (!IsSuccessShown() && !recorded) return;
  nuqInverseConsistency figures;
  // When measure fails, nothing is recorded or printed.
  if (!measure(figures)) return;
  if (recorded) {
    run.stats.consistency = figures;
    run.stats.unconverged = unconverged;
  }
  if (!IsSuccessShown()) return;
  std::cout << "success: inverse consistency mean p99 max = ";
  PrintInverseConsistency(std::cout, figures);
  std::cout << " unconverged " << unconverged << "\n";
}

// The result field under the prefix, its vector images and -inverr.
int SaveInverseField(nuqRun &run, nuqTransformBase *forward, nuqTransformFields &inverse) {
  const nuqRunSettings &s = run.settings;
  // Each output is still attempted after an earlier one fails; any failure gives
  // kRunOutputUnwritable.
  bool saved = inverse.SaveToFile(s.strOutputPrefix);
  if (!SaveVectorFields(inverse.GetTransformFields(), inverse.GetDimension(), s.strOutputPrefix,
                        s.nVectorFormats))
    saved = false;
  // With -inverr, the error measures the field just saved as the inverse.
  if (s.bInverseError && !SaveInverseError(run, forward, &inverse)) saved = false;
  if (!PictureFileName(s).empty() && !SaveInversePicture(run, &inverse)) saved = false;
  return saved ? kRunOk : kRunOutputUnwritable;
}

// -invfp on anything but a lone affine.
int InvertByFixedPoint(nuqRun &run, nuqTransformBase *forward) {
  const std::time_t start = std::time(nullptr);
  nuqTransformFields inverse;
  nuqFixedPointResult result;
  // On failure the run stops before printing or saving anything.
  if (!ComputeInverseByFixedPoint(forward, run.referenceImage.GetInfo(),
                                  run.settings.nInverseIterations, inverse, result))
    return kRunFailed;
  if (IsSuccessShown()) {
    // Voxels counted as converged are the total less the unconverged ones.
    std::cout << "success: fixed-point inverse converged at " << result.voxels - result.unconverged
              << " of " << result.voxels << " voxels within " << run.settings.nInverseIterations
              << " steps\n";
    std::cout << "success: run time for computing the inverse " << SecondsSince(start)
              << " seconds\n";
  }
  ShowConsistency(run, result.unconverged, [&](nuqInverseConsistency &figures) {
    return MeasureInverseConsistency(forward, inverse, figures);
  });
  return SaveInverseField(run, forward, inverse);
}

// One affine: its inverse matrix, saved as a matrix transform.
int InvertAffine(nuqRun &run, nuqTransformBase *forward) {
  if (IsSuccessShown()) std::cout << "success: inverting affine transformation \n";
  // The type string alone is not trusted; the object must actually be an affine for GetMatrix.
  nuqTransformAffine *affine = dynamic_cast<nuqTransformAffine *>(forward);
  if (!affine) {
    std::cerr << "error: the transformation of type AFF is not an affine transformation\n";
    return kRunFailed;
  }
  float m[16];
  affine->GetMatrix(m);
  // Determinant of the upper 3x3 block of the 4x4 matrix.
  const float det = Determinant3x3(m, 4);
  // Written as a negated >= so that a not-a-number determinant is rejected too.
  if (!(std::fabs(det) >= kMinAffineDeterminant)) {
    std::cerr << "error: the affine transformation " << forward->GetTransformFileName()
              << " is singular (determinant " << det << ") and has no inverse\n";
    return kRunFailed;
  }
  nuqTransformMatrix inverse;
  nuqTransformBase *target = &inverse;
  // The local matrix is passed as the clone target, so it takes forward's data before
  // SetToInverseOf replaces its matrix.
  forward->CloneTo(target);
  if (!inverse.SetToInverseOf(affine)) {
    std::cerr << "error: cannot invert the affine transformation "
              << forward->GetTransformFileName() << "\n";
    return kRunFailed;
  }
  // An exact matrix: no voxel is left without a value.
  ShowConsistency(run, 0, [&](nuqInverseConsistency &figures) {
    return MeasureInverseConsistency(forward, &inverse, run.referenceImage.GetInfo(), figures);
  });
  bool saved = inverse.SaveToFile(run.settings.strOutputPrefix);
  // Only a warning; it does not change the return value.
  if (run.settings.nVectorFormats != 0)
    std::cerr << "warning: the inverse of an affine transformation is saved as a matrix; -vec "
                 "writes no vector image for it\n";
  // The error images measure the matrix just saved, not an uncomputed
  // field: the matrix is the inverse the user gets.
  if (run.settings.bInverseError && !SaveInverseError(run, forward, &inverse)) saved = false;
  if (!PictureFileName(run.settings).empty() && !SaveInversePicture(run, &inverse)) saved = false;
  return saved ? kRunOk : kRunOutputUnwritable;
}

}  // namespace

int RunInverseAction(nuqRun &run) {
  const nuqRunSettings &s = run.settings;
  const int referenceDimension = run.referenceImage.GetDimension();
  // Dimensions below three are refused before any transform is touched.
  if (referenceDimension < 3) {
    std::cerr << "error: the inverse needs a reference image with three spatial axes, "
              << run.strReferenceName << " has " << referenceDimension << "\n";
    return kRunFailed;
  }

  // The transform to invert: the only one, or the joint field of all.
  nuqTransformBase *forward = run.apTransforms[0].get();
  std::unique_ptr<nuqTransformFields> joint;
  if (run.nTransformsRead > 1) {
    // The joint field goes into the run's component images; the statistics it returns are not used
    // here.
    ComputeDisplacementField(run.referenceImage, run.TransformChain().data(), run.nTransformsRead,
                             s.bSum, run.maskImage, run.componentImages, run.magnitudeImage);
    joint = std::make_unique<nuqTransformFields>();
    // Only the first three components are handed to the field.
    const bool set = joint->SetTransformFields(&run.componentImages[0], &run.componentImages[1],
                                               &run.componentImages[2]);
    // The images are released before the result is checked, so they are freed on both paths.
    for (nuqImageDataT<float> &image : run.componentImages) image.ReleaseImage();
    run.magnitudeImage.ReleaseImage();
    if (!set) {
      std::cerr << "error: the joint field of the transformations cannot be inverted\n";
      return kRunFailed;
    }
    forward = joint.get();
  }
  // Returns kRunFailed when there is no transform to invert.
  if (!forward) return kRunFailed;

  if (s.eInverseMode == nuqInverseMode::FixedPoint) {
    if (forward->GetTransformType() == "AFF") return InvertAffine(run, forward);
    // The field action's images are not used here: their memory goes to
    // the result.
    for (nuqImageDataT<float> &image : run.componentImages) image.ReleaseImage();
    run.magnitudeImage.ReleaseImage();
    return InvertByFixedPoint(run, forward);
  }

  // The counting class computes exactly what its base does.
  std::unique_ptr<nuqTransformIterateInverse> inverse;
  // Non-owning pointer to the object that inverse owns, kept for its own count of voxels without
  // an estimate.
  nuqCountedIterateInverseSDI *scattered = nullptr;
  if (s.eInverseMode == nuqInverseMode::ScatteredData) {
    auto made = std::make_unique<nuqCountedIterateInverseSDI>();
    scattered = made.get();
    inverse = std::move(made);
  } else {
    inverse = std::make_unique<nuqTransformIterateInverse>();
  }
  inverse->SetTransform(forward);
  nuqImageInfo *grid = run.referenceImage.GetInfo();
  inverse->SetFieldGrid(forward->GetDimension(), grid->m_iSize, grid->m_fSpacing, grid);
  // The ROI is applied only when its first axis spans a nonempty range.
  if (s.iRoiFrom[0] < s.iRoiTo[0]) inverse->SetROI(forward->GetDimension(), s.iRoiFrom, s.iRoiTo);
  inverse->SetSamplingFactor(s.fInverseSamplingFactor);
  const std::time_t start = std::time(nullptr);

  // A lone affine is also inverted as a matrix here, before the iterative computation.
  if (forward->GetTransformType() == "AFF") return InvertAffine(run, forward);

  // This error goes to standard output, not standard error.
  if (!inverse->ComputeInverseByDistanceInterpolate()) {
    std::cout << "error: ComputeInverseByDistanceInterpolate\n";
    return kRunFailed;
  }
  if (IsSuccessShown())
    std::cout << "success: run time for computing the inverse " << SecondsSince(start)
              << " seconds\n";
  // The scattered-data object's own count is used when that mode was chosen.
  const long long unconverged = scattered ? scattered->GetVoxelsWithoutEstimate()
                                          : inverse->GetVoxelsWithoutEstimate();
  ShowConsistency(run, unconverged, [&](nuqInverseConsistency &figures) {
    return MeasureInverseConsistency(forward, *inverse, figures);
  });
  return SaveInverseField(run, forward, *inverse);
}
