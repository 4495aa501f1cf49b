// What the gradients of the transforms need from a similarity measure: the
// transform being optimised, the value at its current parameters, and the
// test and reference masks (a local affine restricts each local's
// evaluations to its region through the test mask). The registration
// metrics implement it; transforms see no more of them than this.
#pragma once

#include "transform/nuqTransformBase.h"

class nuqCostFunction {
 public:
  virtual ~nuqCostFunction() = default;

  // The transform whose parameters the value depends on; not owned.
  virtual nuqTransformBase *GetTransform() const = 0;
  // Returns the number of samples; the value is written into `value`.
  virtual int GetValue(double &value) = 0;
  virtual nuqImageDataT<short> *GetTestMaskImage() const = 0;
  virtual nuqImageDataT<short> *GetRefMaskImage() const = 0;
  virtual void SetMaskImages(nuqImageDataT<short> *pTestMask, nuqImageDataT<short> *pRefMask) = 0;

  // Finite-difference gradients work in single precision.
  int GetValue(float &value) {
    double d = 0;
    const int count = GetValue(d);
    value = static_cast<float>(d);
    return count;
  }
};

// The one central-difference loop of the gradients. For k = iFirst, ...,
// iFirst + iCount - 1 in this order, with h the parameter k of pStep (1
// without a step transform) and p_k parameter k of the cost's transform:
//   g = value(p_k + h) - value(p_k - h)   (single precision, not divided by
//                                          2h: only the direction matters)
// and 0 where h is not positive; p_k is restored before store(k - iFirst, g)
// is called. The cost's transform must be set.
template <class Store>
void ComputeCentralDifferences(nuqCostFunction &cost, const nuqTransformBase *pStep, int iFirst,
                               int iCount, Store store) {
  nuqTransformBase *pTransform = cost.GetTransform();
  for (int j = 0; j < iCount; ++j) {
    const int k = iFirst + j;
    const float fStep = pStep != nullptr ? pStep->GetParameterValue(k) : 1.0f;
    float fGradient = 0;
    if (fStep > 0) {
      const float fValue = pTransform->GetParameterValue(k);
      float fPlus = 0;
      float fMinus = 0;
      pTransform->SetParameterValue(k, fValue + fStep);
      cost.GetValue(fPlus);
      pTransform->SetParameterValue(k, fValue - fStep);
      cost.GetValue(fMinus);
      pTransform->SetParameterValue(k, fValue);
      fGradient = fPlus - fMinus;
    }
    store(j, fGradient);
  }
}
