// Powers, roots, exponential and logarithm of a transform T as displacement
// fields on one grid (the log-Euclidean framework).
//
// - ComputeSquareRootNTimes(n): T^(1/2^n), n square roots in a row, each
//   taken of the previous result.
// - ComputePowerBySquaring(a): T composed with itself 2^a times, by a
//   squarings of the sampled field (P := P o P).
// - ComputeExponential(a, b): T's displacement v taken as a velocity,
//   scaled by 1/2^b and squared a times; a = b is scaling and squaring,
//   exp(v) ~ (id + v / 2^b)^(2^b).
// - ComputeLogarithm(n): 2^n times the displacement of T^(1/2^n), a
//   first-order logarithm of T (or the root itself with keepRoot).
#pragma once

#include "field/nuqTransformIterateSquareRoot.h"

class nuqTransformFieldLogEuclidean : public nuqTransformIterateSquareRoot {
 public:
  nuqTransformFieldLogEuclidean();
  ~nuqTransformFieldLogEuclidean() override;

  nuqTransformBase *CloneTo(nuqTransformBase *&target) const override;

  // This object becomes T's displacement sampled on its grid.
  [[nodiscard]] virtual bool SampleTransformToGrid();
  [[nodiscard]] virtual bool ComputePowerBySquaring(int a);
  [[nodiscard]] virtual bool ComputeSquareRootNTimes(int n);
  [[nodiscard]] virtual bool ComputeExponential(int a, int b, bool useTransformAsIs);
  [[nodiscard]] virtual bool ComputeExponentialBySquaring(int n, bool useTransformAsIs);
  [[nodiscard]] virtual bool ComputeLogarithm(int n, bool keepRoot);
  [[nodiscard]] virtual bool SetNumberOfSquarings(int n);
  virtual int GetNumberOfSquarings() const;

 protected:
  int m_iNumberOfSquarings;
};
