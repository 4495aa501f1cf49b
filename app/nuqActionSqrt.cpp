/*
 * Takes n successive square roots of one transform on the reference grid, then saves the resulting
 * field and its requested vector images under the prefix. A failed root returns kRunOk with
 * nothing saved, and any failed save returns kRunOutputUnwritable.
 */
#include "app/nuqActionSqrt.h"

#include "app/nuqRun.h"
#include "field/nuqTransformFieldLogEuclidean.h"
#include "field/nuqVectorFields.h"

int ComputeSquareRootTransform(nuqImageDataT<short> &referenceImage, nuqTransformBase *pTransform,
                                int nTimes, const std::string &strOutputPrefix,
                                unsigned vectorFormats) {
  nuqTransformFieldLogEuclidean root;
  static_cast<void>(root.SetImages(&referenceImage, &referenceImage));  // both given
  root.SetTransform(pTransform);
  if (!root.ComputeSquareRootNTimes(nTimes)) return kRunOk;
  // The writers print why a file was not saved.
  bool saved = root.SaveToFile(strOutputPrefix);
  // The vector images are still attempted when the field file could not be saved.
  if (!SaveVectorFields(root.GetTransformFields(), root.GetDimension(), strOutputPrefix,
                        vectorFormats))
    saved = false;
  return saved ? kRunOk : kRunOutputUnwritable;
}
