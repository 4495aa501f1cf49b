// Displacement fields built from roots of the local affines of a locally
// affine transform, sampled on the grid of an image (its spacing, physical
// extent and orientation). Each returns null on failure, after an "error: "
// line when a local affine has no root.
//
// The transform is used as it is, except that ComposeSquaredField changes
// its locals while it samples and, before it returns, puts copies of the
// locals as they were in their places.
#pragma once

#include <memory>

#include "field/nuqTransformFields.h"
#include "image/nuqImageData.h"
#include "transform/nuqTransformLocalAffines.h"

// F1 = T' then T', F(k+1) = F(k) then F(k) for k < n, where T' is the
// transform with every local replaced by its 2^n-th root (and inverted when
// bInverse). n >= 1.
[[nodiscard]]
std::unique_ptr<nuqTransformFields> ComposeSquaredField(nuqTransformLocalAffines &transform,
                                                        nuqImageDataT<short> *pImage, int n,
                                                        bool bInverse);
// The 2^n steps of the 2^n-th roots R_j of the locals, step s with every
// region warped by the inverse of R_j^s, composed in order. 1 <= n <= 30.
[[nodiscard]]
std::unique_ptr<nuqTransformFields> ComposeSquareRootField(nuqTransformLocalAffines &transform,
                                                           nuqImageDataT<short> *pImage, int n);
// The same with the 2^n-th roots of the inverse locals, step s with every
// region warped by R_j^(2^n - s). 0 <= n <= 30.
[[nodiscard]]
std::unique_ptr<nuqTransformFields> ComposeInverseSquareRootField(
    nuqTransformLocalAffines &transform, nuqImageDataT<short> *pImage, int n);
