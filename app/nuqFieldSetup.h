// Creation of a displacement-field transform from component images (-d).
#pragma once

#include <memory>

class nuqTransformBase;

// Creates a nuqTransformFields in entry, sets its dimension (2 or 3; the
// caller refuses others) and reads the first `dimension` component images
// from names (x, y, z), checking that they share one geometry. Prints its own
// reasons; the caller adds the -d message and status. Whatever was created
// stays in entry, in place of what entry held before.
bool CreateFieldTransformFromImages(std::unique_ptr<nuqTransformBase> &entry, int dimension,
                                    const char *const *names);
