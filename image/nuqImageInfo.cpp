/*
 * Implements the grid and world placement of an image volume, plus the mapping between GIPL and
 * NIfTI type codes. The NIfTI library does the matrix work: quaternion to matrix, matrix to
 * quaternion, and the inverse. Values pass to it through ToMat44 and come back through FromMat44.
 * UpdateOrientation is the hub: callers change one form of the placement and then call it, and it
 * rebuilds the others from that one. ResetOrientation, SetSpacingAndResize, ExtendROI and
 * ReadQuaternionText end with that call themselves. The remaining methods read the fields to
 * derive extents, sizes, boxes and text.
 */
#include "image/nuqImageInfo.h"

#include <nifti1_io.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>

#include "image/nuqMatrix.h"

int GiplCodeByteWidth(int code) {
  switch (code) {
    case GIPL_CHAR:
    case GIPL_U_CHAR:
      return 1;
    case GIPL_SHORT:
    case GIPL_U_SHORT:
      return 2;
    case GIPL_U_INT:
    case GIPL_INT:
    case GIPL_FLOAT:
      return 4;
    case GIPL_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// Binary, float and double codes are all false here.
bool IsIntegerGiplCode(int code) {
  return code == GIPL_CHAR || code == GIPL_U_CHAR || code == GIPL_SHORT || code == GIPL_U_SHORT ||
         code == GIPL_U_INT || code == GIPL_INT;
}

// This switch and NiftiFromGiplCode pair the same nine codes one to one, so a round trip keeps any
// of them; any other code becomes 0 in either direction.
int GiplCodeFromNifti(int datatype) {
  switch (datatype) {
    case DT_BINARY: return GIPL_BINARY;
    case DT_UINT8: return GIPL_U_CHAR;
    case DT_INT16: return GIPL_SHORT;
    case DT_INT32: return GIPL_INT;
    case DT_FLOAT32: return GIPL_FLOAT;
    case DT_FLOAT64: return GIPL_DOUBLE;
    case DT_INT8: return GIPL_CHAR;
    case DT_UINT16: return GIPL_U_SHORT;
    case DT_UINT32: return GIPL_U_INT;
    default: return 0;
  }
}

int NiftiFromGiplCode(int code) {
  switch (code) {
    case GIPL_BINARY: return DT_BINARY;
    case GIPL_U_CHAR: return DT_UINT8;
    case GIPL_SHORT: return DT_INT16;
    case GIPL_INT: return DT_INT32;
    case GIPL_FLOAT: return DT_FLOAT32;
    case GIPL_DOUBLE: return DT_FLOAT64;
    case GIPL_CHAR: return DT_INT8;
    case GIPL_U_SHORT: return DT_UINT16;
    case GIPL_U_INT: return DT_UINT32;
    default: return 0;
  }
}

namespace {

// Element-by-element copy between the float array and the NIfTI mat44 struct; both are indexed
// [row][column], so the layout is kept.
mat44 ToMat44(const float m[4][4]) {
  mat44 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.m[i][j] = m[i][j];
  return r;
}

void FromMat44(const mat44 &r, float m[4][4]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = r.m[i][j];
}

}  // namespace

// Starts with size 1 and spacing 1 on every axis, zero origin and offset, and identity rotation
// and matrices. With the in-class quaternion (qf 1, b = c = d = 0), all four forms agree even
// though the method stays 0.
nuqImageInfo::nuqImageInfo() {
  for (int d = 0; d < 4; ++d) {
    m_fSpacing[d] = 1.0f;
    m_iSize[d] = 1;
    m_fOrigin[d] = 0.0f;
  }
  // Overrides the loop's 1 for the time axis only; the 4x4 matrices never use it, only the t step
  // of GridToWorld and WorldToGrid.
  m_fSpacing[3] = 1.0f / 60.0f;
  SetIdentityMatrix(&m_fRotationMatrix[0][0], 3);
  for (float &v : m_fQuaternOffset) v = 0.0f;
  SetIdentityMatrix(&m_fImageToWorld[0][0], 4);
  SetIdentityMatrix(&m_fWorldToImage[0][0], 4);
}

nuqImageInfo::~nuqImageInfo() = default;

// Copy assignment takes every field, strings included. Self-copy and a null target are skipped,
// and the target is returned as given.
nuqImageInfo *nuqImageInfo::Clone(nuqImageInfo *target) const {
  if (target != nullptr && target != this) *target = *this;
  return target;
}

std::unique_ptr<nuqImageInfo> nuqImageInfo::Clone() const {
  auto target = std::make_unique<nuqImageInfo>();
  Clone(target.get());
  return target;
}

// The -2 rebuild turns the identity quaternion and zero offset into diag(spacing) with no
// translation. The origin becomes spacing times the grid centre. Since that call records -2, the
// method is set back to 0 afterwards.
void nuqImageInfo::ResetOrientation() {
  m_fQuaternQf = 1.0f;
  m_fQuaternB = m_fQuaternC = m_fQuaternD = 0.0f;
  for (float &v : m_fQuaternOffset) v = 0.0f;
  UpdateOrientation(-2);
  m_iOrientationMethod = 0;
}

bool nuqImageInfo::CopyOrientationFrom(const nuqImageInfo *source) {
  if (source == nullptr) {
    std::cerr << "error: image info source is null in \n";
    return false;
  }
  // Method and dimension are taken only when this object has none (0, or outside 1..4); otherwise
  // its own values stay.
  if (m_iOrientationMethod == 0) m_iOrientationMethod = source->m_iOrientationMethod;
  if (m_iDimension < 1 || m_iDimension > 4) m_iDimension = source->m_iDimension;
  // Spacing and size are not copied, so the copied matrices still carry the source's spacing until
  // a rebuild such as CopyOrientationAndUpdate.
  std::memcpy(m_fOrigin, source->m_fOrigin, sizeof(m_fOrigin));
  std::memcpy(m_fRotationMatrix, source->m_fRotationMatrix, sizeof(m_fRotationMatrix));
  m_fQuaternQf = source->m_fQuaternQf;
  m_fQuaternB = source->m_fQuaternB;
  m_fQuaternC = source->m_fQuaternC;
  m_fQuaternD = source->m_fQuaternD;
  std::memcpy(m_fQuaternOffset, source->m_fQuaternOffset, sizeof(m_fQuaternOffset));
  std::memcpy(m_fImageToWorld, source->m_fImageToWorld, sizeof(m_fImageToWorld));
  std::memcpy(m_fWorldToImage, source->m_fWorldToImage, sizeof(m_fWorldToImage));
  return true;
}

bool nuqImageInfo::CopyIntensityScalingFrom(const nuqImageInfo *source) {
  if (source == nullptr) {
    std::cerr << "error: image info source is null in \n";
    return false;
  }
  m_fSlope = source->m_fSlope;
  m_fIntercept = source->m_fIntercept;
  return true;
}

bool nuqImageInfo::CopyOrientationAndUpdate(const nuqImageInfo *source) {
  const bool ok = CopyOrientationFrom(source);
  // Runs even when the copy failed, in which case the placement is rebuilt from this object's own
  // quaternion.
  UpdateOrientation(-2);
  return ok;
}

// World position of the grid centre: m_fImageToWorld applied to (g, 1).
void nuqImageInfo::OriginFromImageToWorld() {
  float g[3];
  // Example: size 5 gives centre 2; with matrix diag(2,2,2) and zero translation the origin is 4
  // on that axis.
  for (int d = 0; d < 3; ++d) g[d] = (m_iSize[d] - 1) * 0.5f;
  for (int i = 0; i < 3; ++i)
    m_fOrigin[i] = m_fImageToWorld[i][0] * g[0] + m_fImageToWorld[i][1] * g[1] +
                   m_fImageToWorld[i][2] * g[2] + m_fImageToWorld[i][3];
}

void nuqImageInfo::QuaternionFromImageToWorld() {
  float dx, dy, dz;
  // The library also returns the column lengths as spacing; they go to locals and are dropped, so
  // m_fSpacing stays as set.
  nifti_mat44_to_quatern(ToMat44(m_fImageToWorld), &m_fQuaternB, &m_fQuaternC, &m_fQuaternD,
                         &m_fQuaternOffset[0], &m_fQuaternOffset[1], &m_fQuaternOffset[2], &dx,
                         &dy, &dz, &m_fQuaternQf);
}

void nuqImageInfo::InverseFromImageToWorld() {
  FromMat44(nifti_mat44_inverse(ToMat44(m_fImageToWorld)), m_fWorldToImage);
}

void nuqImageInfo::UpdateOrientation(int method) {
  switch (method) {
    // Matrix from the quaternion, offset, own spacing and qfac, then the inverse, then the
    // rotation and the grid-centre origin read back from the matrix.
    case -2: {
      FromMat44(nifti_quatern_to_mat44(m_fQuaternB, m_fQuaternC, m_fQuaternD, m_fQuaternOffset[0],
                                       m_fQuaternOffset[1], m_fQuaternOffset[2], m_fSpacing[0],
                                       m_fSpacing[1], m_fSpacing[2], m_fQuaternQf),
                m_fImageToWorld);
      InverseFromImageToWorld();
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m_fRotationMatrix[i][j] = m_fImageToWorld[i][j] / m_fSpacing[j];
      OriginFromImageToWorld();
      break;
    }
    // Pure scaling with zero translation: index 0 at world 0. Case 3 then derives everything else
    // from it.
    case 1: {
      SetIdentityMatrix(&m_fImageToWorld[0][0], 4);
      for (int d = 0; d < 3; ++d) m_fImageToWorld[d][d] = m_fSpacing[d];
      UpdateOrientation(3);
      break;
    }
    case 2: {
      // T(origin) x R x S x T(-g): column j is R's column j times spacing j;
      // the translation puts the grid centre g at the origin.
      float g[3];
      // Example: 256 voxels give centre 127.5, so index 127.5 lands exactly on m_fOrigin.
      for (int d = 0; d < 3; ++d) g[d] = (m_iSize[d] - 1) * 0.5f;
      SetIdentityMatrix(&m_fImageToWorld[0][0], 4);
      for (int i = 0; i < 3; ++i) {
        float t = m_fOrigin[i];
        for (int j = 0; j < 3; ++j) {
          m_fImageToWorld[i][j] = m_fRotationMatrix[i][j] * m_fSpacing[j];
          // Subtracting R S g from the origin makes the translation the world position of index 0.
          t -= m_fImageToWorld[i][j] * g[j];
        }
        m_fImageToWorld[i][3] = t;
      }
      InverseFromImageToWorld();
      QuaternionFromImageToWorld();
      break;
    }
    // Derives the rotation, origin, quaternion and inverse from a matrix that the caller has
    // already filled.
    case 3: {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m_fRotationMatrix[i][j] = m_fImageToWorld[i][j] / m_fSpacing[j];
      OriginFromImageToWorld();
      QuaternionFromImageToWorld();
      InverseFromImageToWorld();
      break;
    }
    default:
      std::cerr << "error: undefined orientation method\n";
      break;
  }
  // Recorded after the switch, so the nested case-3 call from case 1 is overwritten by 1, and an
  // unknown method is stored as well.
  m_iOrientationMethod = method;
}

bool nuqImageInfo::SetSpacingAndResize(const float *spacing) {
  if (spacing == nullptr) return false;
  int size[4] = {1, 1, 1, 1};
  // Sizes come from the old spacing and size, so they must be computed before the fields change.
  // Example: 11 voxels at spacing 1 and new spacing 2 give ceil(10/2 + 1) = 6. Axes at or beyond
  // the dimension keep size 1.
  ComputeSizeForSpacing(spacing, size);
  for (int d = 0; d < 4; ++d) {
    m_fSpacing[d] = spacing[d];
    m_iSize[d] = size[d];
  }
  // The quaternion offset stays, so index 0 keeps its world position while the origin moves with
  // the new centre.
  UpdateOrientation(-2);
  return true;
}

bool nuqImageInfo::ExtendROI(const int *lower, const int *upper) {
  int size[4];
  for (int d = 0; d < 4; ++d) {
    // Example: size 10, lower 2, upper 3 gives 15. All four axes are checked before anything
    // changes, so a failure leaves the object untouched.
    size[d] = upper[d] + m_iSize[d] + lower[d];
    if (size[d] < 1) {
      std::cerr << "warning: size of dimension " << d
                << " will be less than 1 if extend ROI, hence not action be applied\n";
      return false;
    }
  }
  float p[4] = {-static_cast<float>(lower[0]), -static_cast<float>(lower[1]),
                -static_cast<float>(lower[2]), -static_cast<float>(lower[3])};
  // The new index 0 is the old index -lower; its world position becomes the translation column.
  GridToWorld(p);
  for (int i = 0; i < 3; ++i) m_fImageToWorld[i][3] = p[i];
  for (int d = 0; d < 4; ++d) m_iSize[d] = size[d];
  // Dimension from the new sizes: 4 if the time size is not 1, else 3 if z is not 1, else 2.
  m_iDimension = size[3] != 1 ? 4 : (size[2] != 1 ? 3 : 2);
  UpdateOrientation(3);
  return true;
}

bool nuqImageInfo::IsSameGrid(const nuqImageInfo *other) const {
  // Exact float comparison, over the first m_iDimension axes only.
  if (other == nullptr || other->m_iDimension != m_iDimension) return false;
  for (int d = 0; d < m_iDimension && d < 4; ++d)
    if (m_fSpacing[d] != other->m_fSpacing[d] || m_iSize[d] != other->m_iSize[d]) return false;
  return true;
}

bool nuqImageInfo::IsSameQuaternion(const nuqImageInfo *other) const {
  if (other == nullptr) return false;
  // Exact equality of the seven quaternion values; spacing is not compared.
  return m_fQuaternOffset[0] == other->m_fQuaternOffset[0] &&
         m_fQuaternOffset[1] == other->m_fQuaternOffset[1] &&
         m_fQuaternOffset[2] == other->m_fQuaternOffset[2] && m_fQuaternB == other->m_fQuaternB &&
         m_fQuaternC == other->m_fQuaternC && m_fQuaternD == other->m_fQuaternD &&
         m_fQuaternQf == other->m_fQuaternQf;
}

void nuqImageInfo::GetWorldBoundingBox(float *minimum, float *maximum) const {
  for (int d = 0; d < 4; ++d) {
    minimum[d] = 0.0f;
    // Grid index 0 and the last index on each axis; both arrays need four entries.
    maximum[d] = static_cast<float>(m_iSize[d] - 1);
  }
  GridToWorld(minimum);
  GridToWorld(maximum);
  for (int d = 0; d < 4; ++d)
    if (minimum[d] > maximum[d]) std::swap(minimum[d], maximum[d]);
}

void nuqImageInfo::GetPhysicalExtent(float *extent) const {
  // Example: 256 voxels at 0.5 mm give 127.5 mm. Only the first m_iDimension entries are written.
  for (int d = 0; d < m_iDimension && d < 4; ++d) extent[d] = (m_iSize[d] - 1) * m_fSpacing[d];
}

float nuqImageInfo::GetPixelVolume() const {
  // Area for 2D, volume from 3D upward; the time spacing is never included.
  float v = m_fSpacing[0] * m_fSpacing[1];
  if (m_iDimension >= 3) v *= m_fSpacing[2];
  return v;
}

int nuqImageInfo::GetNumberOfPixels() const {
  // Int product of all four sizes; unused axes count as 1.
  return m_iSize[0] * m_iSize[1] * m_iSize[2] * m_iSize[3];
}

void nuqImageInfo::ComputeSizeFromExtent(const float *extent, int *size) const {
  for (int d = 0; d < m_iDimension && d < 4; ++d)
    size[d] = static_cast<int>(std::ceil(extent[d] / m_fSpacing[d] + 1.0f));
}

void nuqImageInfo::ComputeSizeForSpacing(const float *spacing, int *size) const {
  for (int d = 0; d < m_iDimension && d < 4; ++d)
    size[d] = static_cast<int>(std::ceil((m_iSize[d] - 1) * m_fSpacing[d] / spacing[d] + 1.0f));
}

std::string nuqImageInfo::GetInfoText() const {
  char buf[1024];
  std::string text = "filename:" + m_strFileName;
  std::snprintf(buf, sizeof(buf), "\nproblem of dimension: %d\n", m_iDimension);
  text += buf;
  std::snprintf(buf, sizeof(buf), "data type:%d ; byte of type: %d ; slope/intercept: %f/%f\n",
                m_usDataType, m_iByteOfDataType, m_fSlope, m_fIntercept);
  text += buf;
  // A negative determinant of the 3x3 part of the grid-to-world matrix is reported as left-handed.
  const bool left = Determinant3x3(&m_fImageToWorld[0][0], 4) < 0.0f;
  std::snprintf(buf, sizeof(buf), "orientation method: %d; %s \n", m_iOrientationMethod,
                left ? "Left hand coordinate" : "Right hand coordinate");
  text += buf;
  std::snprintf(buf, sizeof(buf),
                "spacing: (%.3f,%.3f,%.3f,%.3f); size: (%d,%d,%d,%d); origin: "
                "(%.3f,%.3f,%.3f,%.3f)\n",
                m_fSpacing[0], m_fSpacing[1], m_fSpacing[2], m_fSpacing[3], m_iSize[0], m_iSize[1],
                m_iSize[2], m_iSize[3], m_fOrigin[0], m_fOrigin[1], m_fOrigin[2], m_fOrigin[3]);
  text += buf;
  const float(*r)[3] = m_fRotationMatrix;
  std::snprintf(buf, sizeof(buf),
                "orientation rotation matrix:\n(%f\t%f\t%f)\n(%f\t%f\t%f)\n(%f\t%f\t%f)\n", r[0][0],
                r[0][1], r[0][2], r[1][0], r[1][1], r[1][2], r[2][0], r[2][1], r[2][2]);
  text += buf;
  std::snprintf(buf, sizeof(buf),
                "quatern parameters (qf, qb, qc, qd, qoffset[3]): %f; %f,%f,%f; %f,%f,%f. \n",
                m_fQuaternQf, m_fQuaternB, m_fQuaternC, m_fQuaternD, m_fQuaternOffset[0],
                m_fQuaternOffset[1], m_fQuaternOffset[2]);
  text += buf;
  // Prints only the three upper rows of a 4x4 matrix; each snprintf truncates at the buffer size.
  auto rows = [&buf](const char *title, const float(*m)[4]) {
    std::snprintf(buf, sizeof(buf),
                  "%s\n(%f\t%f\t%f\t%f)\n(%f\t%f\t%f\t%f)\n(%f\t%f\t%f\t%f)\n", title, m[0][0],
                  m[0][1], m[0][2], m[0][3], m[1][0], m[1][1], m[1][2], m[1][3], m[2][0], m[2][1],
                  m[2][2], m[2][3]);
    return std::string(buf);
  };
  text += rows("image grid to world coordinate matrix:", m_fImageToWorld);
  text += rows("world coordinate to image grid matrix:", m_fWorldToImage);
  return text;
}

std::string nuqImageInfo::GetQuaternionText() const {
  char buf[512];
  // The header line starts with '#', so ReadQuaternionText treats it as a comment and reads the
  // values line.
  std::snprintf(buf, sizeof(buf), "#quaternion qf,qb,qc,qd,qx,qy,qz#\n%f\t %f\t%f\t%f\t %f\t%f\t%f\n",
                m_fQuaternQf, m_fQuaternB, m_fQuaternC, m_fQuaternD, m_fQuaternOffset[0],
                m_fQuaternOffset[1], m_fQuaternOffset[2]);
  return buf;
}

bool nuqImageInfo::ReadQuaternionText(std::istream &input) {
  if (!input.good()) return false;
  std::string line;
  while (std::getline(input, line)) {
    // Each line uses only one comment marker: '#' if present, else '%', else '?'. Everything from
    // it on is dropped.
    if (line.size() > 1024) line.resize(1024);
    std::string::size_type cut = line.find('#');
    if (cut == std::string::npos) cut = line.find('%');
    if (cut == std::string::npos) cut = line.find('?');
    if (cut != std::string::npos) line.erase(cut);
    const std::string::size_type first = line.find_first_not_of(" \t\r\n\v\f");
    // Blank or comment-only lines are skipped; the first line with content must hold seven
    // numbers. Any tokens after them are ignored.
    if (first == std::string::npos) continue;
    std::istringstream values(line.substr(first));
    float q[7];
    for (float &v : q)
      if (!(values >> v)) return false;
    // Fields change only after all seven values have parsed, so a short line leaves the placement
    // as it was.
    m_fQuaternQf = q[0];
    m_fQuaternB = q[1];
    m_fQuaternC = q[2];
    m_fQuaternD = q[3];
    for (int i = 0; i < 3; ++i) m_fQuaternOffset[i] = q[4 + i];
    UpdateOrientation(-2);
    return true;
  }
  return false;
}

void nuqImageInfo::GetSpacingMatrix(float *m) const {
  for (int i = 0; i < 16; ++i) m[i] = 0.0f;
  // Row-major 4x4 with spacing on the diagonal for up to three axes, zeros elsewhere, and 1 in the
  // corner.
  for (int i = 0; i < m_iDimension && i < 3; ++i) m[i * 4 + i] = m_fSpacing[i];
  m[15] = 1.0f;
}

void nuqImageInfo::GetUnscaledImageToWorld(float *m) const {
  float d[16] = {0};
  d[15] = 1.0f;
  // n is the dimension capped at 3; d holds 1/spacing on those diagonal entries, 0 on any further
  // spatial axis, and 1 in the corner.
  const int n = m_iDimension == 4 ? 3 : (m_iDimension < 3 ? m_iDimension : 3);
  for (int i = 0; i < n; ++i) d[i * 4 + i] = 1.0f / m_fSpacing[i];
  MultiplyMatrix(m, &m_fImageToWorld[0][0], d, 4);
}

void nuqImageInfo::GridToPhysical(float *p) const {
  // Scales only the first m_iDimension entries, so the time entry is scaled only for 4D volumes.
  for (int d = 0; d < m_iDimension && d < 4; ++d) p[d] *= m_fSpacing[d];
}

void nuqImageInfo::PhysicalToGrid(float *p) const {
  for (int d = 0; d < m_iDimension && d < 4; ++d) p[d] /= m_fSpacing[d];
}
