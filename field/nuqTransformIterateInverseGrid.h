// Voxel arithmetic shared by the two inverse methods (internal to field/).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "image/nuqImageData.h"

namespace nuqinverse {

// The result grid as the inner loops need it. floorBelow: a mapped index
// c in (-1, 0) lies in cell -1 (its roles are voxels -1 and 0); otherwise
// the index is truncated toward zero and such a c counts as cell 0, the
// rule the scattered-data method keeps.
struct Grid {
  int n[4];
  float h[3];
  int slice;
  int volume;
  bool floorBelow;
};

inline Grid MakeGrid(const nuqImageDataT<float> &image, bool floorBelow) {
  Grid g;
  g.floorBelow = floorBelow;
  for (int d = 0; d < 4; ++d) g.n[d] = image.GetSizeArray()[d] > 0 ? image.GetSizeArray()[d] : 1;
  for (int d = 0; d < 3; ++d) g.h[d] = image.GetSpacingArray()[d];
  g.slice = g.n[0] * g.n[1];
  g.volume = g.slice * g.n[2];
  return g;
}

// Cell of c (floor, or integer part toward zero unless floorBelow) plus
// offset when that is a voxel index of an axis of n voxels; -1 otherwise.
// Tested in float first, so non-finite or far-away indices never reach an
// integer conversion.
inline int RoleAxis(float c, int offset, int n, bool floorBelow) {
  float cell = std::trunc(c);
  if (floorBelow && cell > c) cell -= 1.0f;
  const float v = cell + float(offset);
  if (!(v >= 0.0f && v <= float(n - 1))) return -1;
  return int(v);
}

// Voxel of corner role (cx, cy, cz) for a mapped sample with continuous
// index idx: its linear index (false when outside the grid) and the squared
// distance in mm^2 from the voxel to the mapped sample.
inline bool RoleVoxel(const Grid &g, const float *idx, int cx, int cy, int cz, int &linear,
                      float &d2) {
  const int vx = RoleAxis(idx[0], cx, g.n[0], g.floorBelow);
  const int vy = RoleAxis(idx[1], cy, g.n[1], g.floorBelow);
  const int vz = RoleAxis(idx[2], cz, g.n[2], g.floorBelow);
  // The t index is never a cell corner: truncated as before in both modes.
  const int vt = RoleAxis(idx[3], 0, g.n[3], false);
  if (vx < 0 || vy < 0 || vz < 0 || vt < 0) return false;
  const float ex = (float(vx) - idx[0]) * g.h[0];
  const float ey = (float(vy) - idx[1]) * g.h[1];
  const float ez = (float(vz) - idx[2]) * g.h[2];
  d2 = ex * ex + ey * ey + ez * ez;
  linear = vx + vy * g.n[0] + vz * g.slice + vt * g.volume;
  return true;
}

// The forward pass splits its updates between threads by blocks of voxel
// rows: share `part` of `parts` owns the voxels whose y index lies in a block
// numbered part modulo parts, so every voxel sees its updates in sample order
// whatever the thread count. Blocks of several rows let a thread pass over
// most samples of the other threads after one look at their row.
struct Share {
  int part = 0;
  int parts = 1;
  bool Owns(int vy) const { return parts == 1 || (vy >> 4) % parts == part; }
};

// The 8 corner roles of one mapped sample at once: what RoleVoxel gives for
// each role, with the per-axis work (truncation, bounds, squared distance
// terms) done once per axis instead of once per role.
struct Corners {
  int linear[8];
  float d2[8];
};

// Fills the roles of voxels in the grid that the share owns and returns
// them as a bit set (bit k for role k); the other entries are 0.
inline unsigned CornerVoxels(const Grid &g, const float *idx, const Share &share, Corners &out) {
  int v[3][2];
  for (int c = 0; c < 2; ++c) {
    v[1][c] = RoleAxis(idx[1], c, g.n[1], g.floorBelow);
    if (v[1][c] >= 0 && !share.Owns(v[1][c])) v[1][c] = -1;
  }
  if (v[1][0] < 0 && v[1][1] < 0) return 0;
  const int vt = RoleAxis(idx[3], 0, g.n[3], false);
  if (vt < 0) return 0;
  for (int c = 0; c < 2; ++c) {
    v[0][c] = RoleAxis(idx[0], c, g.n[0], g.floorBelow);
    v[2][c] = RoleAxis(idx[2], c, g.n[2], g.floorBelow);
  }
  float e2[3][2];
  for (int a = 0; a < 3; ++a)
    for (int c = 0; c < 2; ++c) {
      const float e = v[a][c] >= 0 ? (float(v[a][c]) - idx[a]) * g.h[a] : 0.0f;
      e2[a][c] = e * e;
    }
  unsigned roles = 0;
  for (int k = 0; k < 8; ++k) {
    const int cx = k & 1, cy = (k >> 1) & 1, cz = (k >> 2) & 1;
    out.d2[k] = 0;
    out.linear[k] = 0;
    if (v[0][cx] < 0 || v[1][cy] < 0 || v[2][cz] < 0) continue;
    roles |= 1u << k;
    // Summed in the order of RoleVoxel, so the distances are the same.
    out.d2[k] = e2[0][cx] + e2[1][cy] + e2[2][cz];
    out.linear[k] = v[0][cx] + v[1][cy] * g.n[0] + v[2][cz] * g.slice + vt * g.volume;
  }
  return roles;
}

// Sub-sampling of a source cell. The step along an axis is the spacing times
// the sampling factor divided by a count n = ceil(r) (r from the Jacobian
// diagonal; at most 100 counts); a transform that folds the cell (a
// diagonal entry not above 0) gets 1 mm along every axis. The counts fit in
// a byte, code 0 for the fold, so a cell's steps can be kept and rebuilt.
inline void SamplingStepCodes(std::uint8_t *code, const float *J) {
  if (!(J[0] > 0) || !(J[1] > 0) || !(J[2] > 0)) {
    code[0] = code[1] = code[2] = 0;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    const float a = J[(i + 1) % 3], b = J[(i + 2) % 3];
    float r = 1.0f;
    if (J[i] + 1 > r) r = J[i] + 1;
    if (J[i] / a + 1 > r) r = J[i] / a + 1;
    if (J[i] / b + 1 > r) r = J[i] / b + 1;
    const float n = std::ceil(r);
    // 1/n at or below 0.01 is taken as 0.01 below, as 1/100 is.
    code[i] = n < 100.0f ? std::uint8_t(n) : std::uint8_t(100);
  }
}

// The steps (mm) of the codes; factor is the sampling factor, clamped the
// way a computation would refuse.
inline void StepsFromCodes(float *out, const std::uint8_t *code, const float *spacing,
                           float factor, float minFactor) {
  out[3] = 0;
  if (code[0] == 0) {
    out[0] = out[1] = out[2] = 1.0f;
    return;
  }
  if (!std::isfinite(factor)) factor = 1.0f;
  if (factor < minFactor) factor = minFactor;
  for (int i = 0; i < 3; ++i) {
    float fraction = 1.0f / float(code[i]);
    if (!(fraction > 0.01f)) fraction = 0.01f;
    out[i] = fraction * spacing[i] * factor;
  }
}

// A forward sample as an integer: its cell's linear index in the sampled
// region, then its sub-sample index along x, y and z (bits[0], bits[1],
// bits[2] bits). The sample position is rebuilt by the same float steps
// that made it, so it comes back bit for bit. Used only when it all fits in
// 32 bits.
struct SampleCode {
  int bits[3] = {0, 0, 0};
  std::uint32_t Pack(long long cell, std::uint32_t i, std::uint32_t j, std::uint32_t k) const {
    return ((std::uint32_t(cell) << bits[0] | i) << bits[1] | j) << bits[2] | k;
  }
  void Unpack(std::uint32_t code, long long &cell, std::uint32_t *sub) const {
    for (int a = 2; a >= 0; --a) {
      sub[a] = code & ((std::uint32_t(1) << bits[a]) - 1);
      code >>= bits[a];
    }
    cell = code;
  }
};

// Codes kept in float volumes (the working volumes are float images): the
// bits are copied, never converted.
inline std::uint32_t LoadCode(const float *at) {
  std::uint32_t code;
  std::memcpy(&code, at, sizeof code);
  return code;
}
inline void StoreCode(float *at, std::uint32_t code) { std::memcpy(at, &code, sizeof code); }

}  // namespace nuqinverse
