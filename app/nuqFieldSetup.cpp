/*
 * Replaces a transform slot with a new displacement field of the given dimension, then reads its
 * component images. The slot keeps the field even when reading fails.
 */
#include "app/nuqFieldSetup.h"

#include <memory>

#include "field/nuqTransformFields.h"

bool CreateFieldTransformFromImages(std::unique_ptr<nuqTransformBase> &entry, int dimension,
                                    const char *const *names) {
  // The old entry goes before the field is created.
  entry.reset();
  auto owned = std::make_unique<nuqTransformFields>();
  nuqTransformFields *field = owned.get();
  entry = std::move(owned);
  field->SetDimension(dimension);
  return field->SetTransformFieldsByFileNameList(names);
}
