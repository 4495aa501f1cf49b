// Image volume: a voxel buffer of T (short, float or char) with its header.
//
// Voxel (x, y, z, t) sits at x + y*nx + z*nx*ny + t*nx*ny*nz (x fastest).
// Sizes beyond the dimension are 1. The volume owns its buffer. Its data type
// code (a GIPL code, see nuqImageInfo.h) names the file type the voxels came
// from or will be written as; a new volume carries 15, 64 or 7.
//
// Direct reads (GetPixelGreyscale, ...ByIndex) do no checks: they are the
// inner loop of every resampling. Callers test with InsideGrid first. The
// class is final and has no virtual members, so calls through a volume
// pointer are never dispatched at run time.
//
// Volumes move (the buffer changes hands; the moved-from volume is left
// released, as after ReleaseImage) but do not copy implicitly: Clone makes
// the deep copy.
#pragma once

#include <memory>
#include <string>

#include "image/nuqImageInfo.h"

template <class T>
class nuqImageDataT final {
 public:
  nuqImageDataT();
  nuqImageDataT(const nuqImageDataT &) = delete;
  nuqImageDataT &operator=(const nuqImageDataT &) = delete;
  nuqImageDataT(nuqImageDataT &&other);
  nuqImageDataT &operator=(nuqImageDataT &&other);
  ~nuqImageDataT();

  // Adopts `data` (info's voxel count); takes dimension, sizes, spacings and
  // placement from info, not its file name, type or scaling.
  [[nodiscard]] bool SetImageData(std::unique_ptr<T[]> data, const nuqImageInfo *info);
  // Hands the buffer over; the volume is left released (as ReleaseImage).
  std::unique_ptr<T[]> TakeImageData();
  [[nodiscard]] bool NewImage(const nuqImageInfo *info);
  // A zero volume of the given grid placed with orientation's quaternion at
  // its own spacing. All four size entries are read. False (with an
  // "error: " line) when the voxel count overflows or allocation fails.
  [[nodiscard]] bool NewImage(int dimension, const int *size, const float *spacing,
                              const nuqImageInfo *orientation);
  void SetDataType(short code);
  short GetDataType() const;
  // Deep copy into target; returns target.
  nuqImageDataT *Clone(nuqImageDataT *target) const;
  // Deep copy into a new volume.
  std::unique_ptr<nuqImageDataT> Clone() const;
  // Deep copy of source; false for a null source.
  [[nodiscard]] bool CloneFrom(const nuqImageDataT *source);
  // Writes without a bounds check; with no buffer the process ends (status 1).
  bool SetPixelByGreyscale(int x, int y, int z, int t, T value);
  // Indices clamped into the grid.
  T GetPixelGreyscaleClosest(int x, int y) const;
  T GetPixelGreyscaleClosest(int x, int y, int z) const;
  T GetPixelGreyscaleClosest(int x, int y, int z, int t) const;
  // Indices reflected about the first and last voxel.
  T GetPixelGreyscaleMirror(int x, int y, int z, int t) const;
  // Reads by dimension 2, 3 or 4; other dimensions print and give 0.
  T GetPixelGreyscale(const int *index) const;
  // Coordinates rounded half away from zero, no bounds check.
  T GetPixelGreyscaleNearest(float x, float y, float z, float t) const;
  T GetPixelGreyscale(int x, int y, int z, int t) const {
    return m_pImageData[x + y * m_ImageInfo.m_iSize[0] + z * m_iSliceSize + t * m_iVolumeSize];
  }
  T GetPixelGreyscale(int x, int y, int z) const {
    return m_pImageData[x + y * m_ImageInfo.m_iSize[0] + z * m_iSliceSize];
  }
  T GetPixelGreyscale(int x, int y) const {
    return m_pImageData[x + y * m_ImageInfo.m_iSize[0]];
  }
  // The buffer, still owned by the volume.
  T *GetImageData() { return m_pImageData.get(); }
  const T *GetImageData() const { return m_pImageData.get(); }
  T GetPixelGreyscaleByIndex(int i) const { return m_pImageData[i]; }
  void SetPixelGreyscaleByIndex(int i, T value) { m_pImageData[i] = value; }
  T GetMaxGreyscale() const;
  T GetMinGreyscale() const;
  int GetDimension() const { return m_ImageInfo.m_iDimension; }
  void SetDimension(int dimension) { m_ImageInfo.m_iDimension = dimension; }
  void GetImageSize(int &nx, int &ny, int &nz, int &nt) const;
  // nt * nx * ny * nz with a buffer, else 0.
  int GetNumberOfPixels() const;
  void GetImageSpacing(float &sx, float &sy, float &sz, float &st) const;
  void GetWorldBoundingBox(float *minimum, float *maximum) const;
  void GetPhysicalExtent(float *extent) const;
  // Releases the buffer; sizes, slice and volume size become 0.
  void ReleaseImage();
  bool IsEmpty() const { return m_pImageData == nullptr; }
  void ImageToWorld(float *p) const { m_ImageInfo.GridToWorld(p); }
  void WorldToImage(float *p) const { m_ImageInfo.WorldToGrid(p); }
  void GridToWorld(float &x, float &y, float &z, float &t) const;
  void GridToWorld(float *p) const { m_ImageInfo.GridToWorld(p); }
  void WorldToGrid(float &x, float &y, float &z, float &t) const;
  void WorldToGrid(float *p) const { m_ImageInfo.WorldToGrid(p); }
  void ComputeSizeFromExtent(const float *extent, int *size) const;
  void ComputeSizeForSpacing(const float *spacing, int *size) const;
  // 0 <= p[d] <= size d - 1 for d below the dimension (no buffer check).
  bool InsideGrid(const float *p) const;
  // A buffer exists and every index lies in the grid.
  bool InsideGrid(int x, int y, int z, int t) const;
  bool InsideGrid(float x, float y, float z, float t) const;
  // Inside with a tolerance of spacing * 0.001 per axis; needs a buffer.
  bool InsideGridTolerant(float x, float y, float z, float t) const;
  void ClampToGrid(float &x, float &y, float &z, float &t) const;
  bool InsideWorld(const float *p) const;
  bool InsideWorld(float x, float y, float z, float t) const;
  // Grey-weighted centre in grid coordinates, computed once unless forced.
  bool ComputeGreyCentroid(bool force);
  void GetGreyCentroid(float &x, float &y, float &z, float &t) const;
  // Takes other's orientation at own spacing and matches a reference point:
  // mode 1 grid centres, mode 2 last indices, otherwise index 0.
  void AlignGridTo(const nuqImageInfo *other, int mode);
  void CopyIntensityScalingFrom(const nuqImageInfo *source);
  void GetOrientationInfo(nuqImageInfo *target) const;
  bool IsSameGrid(const nuqImageDataT *other) const;
  void SetGiplTag(int tag) { m_iGiplTag = tag; }
  int GetGiplTag() const { return m_iGiplTag; }
  short GetGiplFlags() const { return m_sGiplFlags; }
  void SetGiplFlags(short flags) { m_sGiplFlags = flags; }
  void SetFileName(const std::string &name) { m_ImageInfo.m_strFileName = name; }
  std::string GetFileName() const { return m_ImageInfo.m_strFileName; }
  // Copies the whole header into out.
  void GetImageInfo(nuqImageInfo *out) const;
  // Replaces the whole header by a copy of in (which must describe this grid).
  void SetImageInfo(const nuqImageInfo *in);
  void SetTimeSpacing(float spacing) { m_ImageInfo.m_fSpacing[3] = spacing; }
  // Entries with |value| > 1e-20 replace the spacing; no matrix update.
  // False for a null spacing.
  [[nodiscard]] bool SetImageSpacing(const float *spacing);

  nuqImageInfo *GetInfo() { return &m_ImageInfo; }
  const nuqImageInfo *GetInfo() const { return &m_ImageInfo; }
  const int *GetSizeArray() const { return m_ImageInfo.m_iSize; }
  const float *GetSpacingArray() const { return m_ImageInfo.m_fSpacing; }
  int GetSliceSize() const { return m_iSliceSize; }
  int GetVolumeSize() const { return m_iVolumeSize; }

 private:
  void ResetVolumeFields();
  void UpdateStrides();

  std::unique_ptr<T[]> m_pImageData;
  int m_iSliceSize = 1;
  int m_iVolumeSize = 1;
  float m_fGreyCentroid[4];
  nuqImageInfo m_ImageInfo;
  short m_sGiplFlags = 0;
  int m_iGiplTag = 815;
};

using nuqImageDataS = nuqImageDataT<short>;
using nuqImageDataF = nuqImageDataT<float>;
using nuqImageDataC = nuqImageDataT<char>;

extern template class nuqImageDataT<short>;
extern template class nuqImageDataT<float>;
extern template class nuqImageDataT<char>;
