#include "app/nuqActionSqrt.h"

#include "app/nuqRun.h"
#include "field/nuqTransformFieldLogEuclidean.h"

int ComputeSquareRootTransform(nuqImageDataT<short> &referenceImage, nuqTransformBase *pTransform,
                                int nTimes, const std::string &strOutputPrefix) {
  nuqTransformFieldLogEuclidean root;
  static_cast<void>(root.SetImages(&referenceImage, &referenceImage));  // both given
  root.SetTransform(pTransform);
  if (!root.ComputeSquareRootNTimes(nTimes)) return kRunOk;
  // The writers print why a file was not saved.
  return root.SaveToFile(strOutputPrefix) ? kRunOk : kRunOutputUnwritable;
}
