/*
 * Forwards local-affine setup calls to the local-affine transform class. Each helper downcasts
 * with dynamic_cast and returns false, or 0 for the count, when the pointer is null or not a
 * local-affine transform.
 */
#include "app/nuqLocalAffineSetup.h"

#include <memory>

#include "transform/nuqTransformLocalAffines.h"

namespace {

nuqTransformLocalAffines *AsLocalAffines(nuqTransformBase *affs) {
  return dynamic_cast<nuqTransformLocalAffines *>(affs);
}

}  // namespace

bool CreateLocalAffines(std::unique_ptr<nuqTransformBase> &entry, int count) {
  // Created before the old entry goes.
  auto owned = std::make_unique<nuqTransformLocalAffines>();
  nuqTransformLocalAffines *affs = owned.get();
  // The move destroys the old entry only after the new object exists. affs stays valid because
  // entry now owns the object, so a refused count still leaves the new transform in the slot.
  entry = std::move(owned);
  affs->SetDimension(3);
  return affs->SetNumberOfLocalMatrices(count);
}

bool ReadLocalAffineFile(nuqTransformBase *affs, int k, const std::string &fileName) {
  nuqTransformLocalAffines *local = AsLocalAffines(affs);
  // k is checked against the transform's current count before GetLocal is called, and a null local
  // transform also gives false.
  if (!local || k < 0 || k >= local->GetNumberOfLocalAffines()) return false;
  nuqTransformAffine *transform = local->GetLocal(k);
  return transform && transform->ReadFromFile(fileName);
}

int GetLocalAffineCount(nuqTransformBase *affs) {
  nuqTransformLocalAffines *local = AsLocalAffines(affs);
  return local ? local->GetNumberOfLocalAffines() : 0;
}

bool SetLocalRegionFileNames(nuqTransformBase *affs, const std::string *names) {
  nuqTransformLocalAffines *local = AsLocalAffines(affs);
  return local && local->SetRegionFileNames(names);
}

bool HasLocalRegionFileNames(nuqTransformBase *affs) {
  nuqTransformLocalAffines *local = AsLocalAffines(affs);
  return local && local->HasRegionFileNames();
}

bool ReadLocalRegionImages(nuqTransformBase *affs) {
  nuqTransformLocalAffines *local = AsLocalAffines(affs);
  return local && local->ReadRegionImages();
}

bool SetLocalFacetAndPrecompute(nuqTransformBase *affs, const float from[4], const float to[4],
                                int dimension) {
  nuqTransformLocalAffines *local = AsLocalAffines(affs);
  if (!local) return false;
  local->SetFacet(from, to, dimension);
  // SetFacet returns nothing to check, so only the precomputation's result is returned.
  return local->PreComputeDistance2WeightAndSetModel();
}
