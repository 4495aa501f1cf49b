/*
 * Computes exponentials and logarithms of m_pTransform as displacement fields on the grid of this
 * object's field images. An exponential samples the transform, divides it by 2^b and composes the
 * result with itself a times. A logarithm takes n square roots through ComputeSquareRoot, then
 * multiplies by 2^n. During a computation m_pTransform points at an intermediate field and is set
 * back to the caller's transform before returning, and PrepareGrid must succeed before any grid is
 * read.
 */
#include "field/nuqTransformFieldLogEuclidean.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <utility>

#include "common/nuqConsole.h"

nuqTransformFieldLogEuclidean::nuqTransformFieldLogEuclidean() : m_iNumberOfSquarings(8) {}

nuqTransformFieldLogEuclidean::~nuqTransformFieldLogEuclidean() = default;

nuqTransformBase *nuqTransformFieldLogEuclidean::CloneTo(nuqTransformBase *&target) const {
  // CloneTo's contract: a null target is created here, owned by the caller.
  if (!target) target = new nuqTransformFieldLogEuclidean();
  // Base settings and fields come first; the squaring count is copied only to a real log-Euclidean
  // target other than this one.
  nuqTransformIterateSquareRoot::CloneTo(target);
  auto *log = dynamic_cast<nuqTransformFieldLogEuclidean *>(target);
  if (log && log != this) log->m_iNumberOfSquarings = m_iNumberOfSquarings;
  return target;
}

bool nuqTransformFieldLogEuclidean::SampleTransformToGrid() {
  if (!PrepareGrid()) return false;
  nuqImageInfo grid;
  m_aFieldImages[0].GetInfo()->Clone(&grid);
  // Samples m_pTransform at the voxels of the first component's grid into this object's fields.
  return SetTransformFieldsFromTransform(m_pTransform, &grid);
}

// After a passes the result is the transform composed with itself 2^a times; for example, a = 3
// gives an eight-fold composition.
bool nuqTransformFieldLogEuclidean::ComputePowerBySquaring(int a) {
  if (a < 1 || !PrepareGrid()) return false;
  nuqImageInfo grid;
  m_aFieldImages[0].GetInfo()->Clone(&grid);
  const int dim = UsedComponents();
  float extent[4] = {0, 0, 0, 0};
  // With 100 voxels of 2 mm, the extent is 198 + 0.02 = 198.02 mm.
  for (int d = 0; d < dim; ++d)
    // A hundredth of a voxel more, so that the composed grid keeps every
    // voxel however the extent rounds.
    extent[d] = (grid.m_iSize[d] - 1) * grid.m_fSpacing[d] + 0.01f * grid.m_fSpacing[d];
  nuqTransformBase *power = m_pTransform;
  std::unique_ptr<nuqTransformFields> squared;
  for (int i = 0; i < a; ++i) {
    nuqTransformBase *chain[2] = {power, power};
    std::unique_ptr<nuqTransformFields> next =
        ComposeTransformsToField(chain, 2, dim, grid.m_fSpacing, extent, nullptr, nullptr, &grid);
    if (!next) return false;
    squared = std::move(next);  // frees the previous square, no longer needed
    power = squared.get();
  }
  nuqImageDataT<float> *c = squared->GetTransformFields();
  // The first three components go in through SetTransformFields; a fourth is cloned separately and
  // only then checked.
  if (!SetTransformFields(&c[0], dim > 1 ? &c[1] : nullptr, dim > 2 ? &c[2] : nullptr))
    return false;
  if (dim == 4) {
    SetDimension(4);
    c[3].Clone(&m_aFieldImages[3]);
    m_aFieldModels[3].SetImage(&m_aFieldImages[3]);
    return CheckFieldImages();
  }
  return true;
}

bool nuqTransformFieldLogEuclidean::ComputeSquareRootNTimes(int n) {
  if (n < 1) return false;
  // The caller's transform, restored on every exit.
  nuqTransformBase *const target = m_pTransform;
  std::unique_ptr<nuqTransformFields> previous;
  for (int i = 1; i <= n; ++i) {
    if (!ComputeSquareRoot()) {
      m_pTransform = target;
      std::cerr << "error: compute square root transformation (1/2)^" << i << " of (1/2)^" << n
                << "\n";
      return false;
    }
    if (IsSuccessShown())
      std::cout << "success: compute square root transformation (1/2)^" << i << " of (1/2)^" << n
                << "\n";
    // No copy is made after the last pass, because the result is already in this object's fields.
    if (i == n) break;
    // The next pass takes the root of this result, on the same grid.
    auto copy = std::make_unique<nuqTransformFields>();
    // A local name for CloneTo's reference argument; the outer target is left untouched.
    nuqTransformBase *target = copy.get();
    nuqTransformFields::CloneTo(target);
    // The previous copy is freed only here, after its successor is made and after the pass that
    // read it.
    previous = std::move(copy);
    m_pTransform = previous.get();
  }
  m_pTransform = target;
  return true;
}

bool nuqTransformFieldLogEuclidean::ComputeExponential(int a, int b, bool useTransformAsIs) {
  if (b < 1 || !PrepareGrid()) return false;
  // The as-is path skips sampling and scaling, yet b must still be at least 1.
  if (useTransformAsIs) return ComputePowerBySquaring(a);
  nuqImageInfo grid;
  m_aFieldImages[0].GetInfo()->Clone(&grid);
  nuqTransformFields velocity;
  if (!velocity.SetTransformFieldsFromTransform(m_pTransform, &grid)) return false;
  // Divides by 2^b, so b = 8 scales by 1/256; ComputeExponentialBySquaring passes the same n for
  // both a and b.
  static_cast<void>(velocity.Scale(1.0f / std::exp(float(b) * std::log(2.0f))));  // no operand
  nuqTransformBase *const target = m_pTransform;
  // The velocity exists only in this call, so m_pTransform must be set back before returning.
  m_pTransform = &velocity;
  const bool ok = ComputePowerBySquaring(a);
  m_pTransform = target;
  return ok;
}

bool nuqTransformFieldLogEuclidean::ComputeExponentialBySquaring(int n, bool useTransformAsIs) {
  return ComputeExponential(n, n, useTransformAsIs);
}

bool nuqTransformFieldLogEuclidean::ComputeLogarithm(int n, bool keepRoot) {
  if (!ComputeSquareRootNTimes(n)) return false;
  // Multiplies the n-th root by 2^n, for example by 8 when n = 3; with keepRoot the root itself is
  // kept.
  if (!keepRoot) (void)Scale(std::exp(float(n) * std::log(2.0f)));
  return true;
}

bool nuqTransformFieldLogEuclidean::SetNumberOfSquarings(int n) {
  // A count of zero or below leaves the previous count, which starts at 8.
  if (n <= 0) return false;
  m_iNumberOfSquarings = n;
  return true;
}

int nuqTransformFieldLogEuclidean::GetNumberOfSquarings() const { return m_iNumberOfSquarings; }
