// Dimension counts held to the four axes (x, y, z, t) every grid and
// transform stores.
#pragma once

// A dimension held inside [0, 4].
inline int ClampDimension(int dimension) {
  return dimension < 0 ? 0 : (dimension > 4 ? 4 : dimension);
}
