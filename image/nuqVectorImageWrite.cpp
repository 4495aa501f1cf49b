// Writing vector images: one float32 NIfTI-1 file holding every component.
#include <nifti1_io.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/nuqSafeOutput.h"
#include "image/nuqGzipMembers.h"
#include "image/nuqImageIO.h"
#include "image/nuqRawImageFile.h"
#include "image/nuqVectorImageBlocks.h"
#include "image/nuqVectorImageIO.h"

namespace {

using nuqfile::EndsWith;

constexpr int kHeaderBytes = 352;  // the 348-byte header and 4 zero extension bytes
// Sizes are stored as 16-bit integers.
constexpr int kLargestAxis = std::numeric_limits<short>::max();

// Every refusal in this file goes through here, so each one is a single stderr line that starts
// with "error:" and names the file, as the header's contract promises.
void Refuse(const std::string &fileName, const std::string &why) {
  std::cerr << "error: cannot save vector image " << fileName << ": " << why << "\n";
}

// An errno of 0 means the stream failed without the C library recording a reason, so a generic
// text is printed instead of strerror's message for no error.
std::string ReasonOf(int err) { return err != 0 ? std::strerror(err) : "write failed"; }

// The placement of two components may differ by the rounding of separate
// computations, not by a voxel.
bool SamePlacement(const nuqImageInfo &a, const nuqImageInfo &b) {
  // Each of the 12 placement entries must agree within 1e-5 * (1 + |x|). The test is absolute near
  // zero and relative for large offsets; for example, x = 100 allows a difference of about
  // 0.00101. The test is written as !(... <= ...), so a NaN on either side counts as a difference.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      const float x = a.m_fImageToWorld[r][c], y = b.m_fImageToWorld[r][c];
      if (!(std::fabs(x - y) <= 1e-5f * (1.0f + std::fabs(x)))) return false;
    }
  return true;
}

// Only the three spatial sizes are shown, so a 4-D grid appears without its frame count.
std::string SizeText(const nuqImageInfo &info) {
  return std::to_string(info.m_iSize[0]) + "x" + std::to_string(info.m_iSize[1]) + "x" +
         std::to_string(info.m_iSize[2]);
}

// Checks the arguments; on success `voxels` is the count of one component.
bool CheckVectorArguments(const nuqImageDataT<float> *const volumes[], int components,
                          const std::string &fileName, std::size_t blockBytes, long long &voxels) {
  // Both suffixes are tested because ".nii.gz" does not end with ".nii". The length tests refuse a
  // name that is only the suffix, with no stem before it.
  if (!(EndsWith(fileName, ".nii") && fileName.size() > 4) &&
      !(EndsWith(fileName, ".nii.gz") && fileName.size() > 7)) {
    Refuse(fileName, "a vector image is written as .nii or .nii.gz");
    return false;
  }
  // The count is checked before any volumes[c] is touched, so no later loop reads past the 3-entry
  // arrays of nuqVectorValues.
  if (components < 2 || components > kMaxVectorComponents) {
    Refuse(fileName, std::to_string(components) + " components (2 or 3 are written)");
    return false;
  }
  // Whole floats per block are needed because nuqVectorValues::Bytes turns byte ranges into float
  // ranges by dividing by 4. A block of 6 bytes would split a value.
  if (blockBytes < 4 || blockBytes % 4 != 0 || blockBytes > kLargestGzipBlockBytes) {
    Refuse(fileName, "block size " + std::to_string(blockBytes) + " is not a multiple of 4 up to 1 GiB");
    return false;
  }
  // The null checks come before any dereference. A null or empty component refuses the whole file,
  // since nothing partial is written.
  if (volumes == nullptr) {
    Refuse(fileName, "no components given");
    return false;
  }
  for (int c = 0; c < components; ++c) {
    if (volumes[c] == nullptr || volumes[c]->IsEmpty()) {
      Refuse(fileName, "component " + std::to_string(c) + " has no voxels");
      return false;
    }
  }
  const nuqImageInfo &grid = *volumes[0]->GetInfo();
  const int dimension = grid.m_iDimension;
  // A 4-D grid is accepted, but only the first three sizes are checked and counted, so only its
  // first frame reaches the file.
  if (dimension < 2 || dimension > 4) {
    Refuse(fileName, "its grid has dimension " + std::to_string(dimension) + " (2 or 3 are written)");
    return false;
  }
  for (int d = 0; d < 3; ++d) {
    // NIfTI-1 stores each size as a 16-bit integer, so each spatial axis must be 1 to 32767.
    if (grid.m_iSize[d] < 1 || grid.m_iSize[d] > kLargestAxis) {
      Refuse(fileName, "grid " + SizeText(grid) + " does not fit a NIfTI-1 header");
      return false;
    }
  }
  for (int c = 1; c < components; ++c) {
    const nuqImageInfo &other = *volumes[c]->GetInfo();
    // Later components may differ from component 0 in dimension (3 against 4, say) but not in
    // spatial size or placement.
    bool same = other.m_iDimension >= 2 && other.m_iDimension <= 4;
    for (int d = 0; d < 3; ++d) same = same && other.m_iSize[d] == grid.m_iSize[d];
    if (!same || !SamePlacement(grid, other)) {
      Refuse(fileName, "component " + std::to_string(c) + " (grid " + SizeText(other) +
                           ") is not on the grid of component 0 (" + SizeText(grid) + ")");
      return false;
    }
  }
  // The count is computed in 64 bits because three axes of up to 32767 overflow int. For example,
  // 64 x 64 x 40 gives 163840 voxels per component.
  voxels = static_cast<long long>(grid.m_iSize[0]) * grid.m_iSize[1] * grid.m_iSize[2];
  return true;
}

// The 352 bytes before the voxels, through nifticlib's own header mapping.
bool BuildVectorHeader(const nuqImageInfo &grid, int components, nuqVectorLayout layout,
                       unsigned char header[kHeaderBytes]) {
  // A copy is reduced to one 3-D float frame with identity scaling, so ImageInfoToNifti describes
  // a single plain component. The component axis is then set by hand below.
  nuqImageInfo info;
  grid.Clone(&info);
  info.m_iDimension = 3;
  info.m_iSize[3] = 1;
  info.m_usDataType = GIPL_FLOAT;
  info.m_fSlope = 1.0f;
  info.m_fIntercept = 0.0f;
  nifti_image nim;
  std::memset(&nim, 0, sizeof(nim));
  if (!ImageInfoToNifti(&info, &nim)) return false;

  const bool fifth = layout == nuqVectorLayout::kFifthDimension;
  // With 3 components, kFifthDimension gives dim = {5, nx, ny, nz, 1, 3, 1, 1} and
  // kFourthDimension gives {4, nx, ny, nz, 3, 1, 1, 1}. In both, nvox is nx * ny * nz * 3.
  nim.ndim = nim.dim[0] = fifth ? 5 : 4;
  nim.nt = nim.dim[4] = fifth ? 1 : components;
  nim.nu = nim.dim[5] = fifth ? components : 1;
  nim.nv = nim.dim[6] = 1;
  nim.nw = nim.dim[7] = 1;
  nim.nvox = static_cast<size_t>(nim.nx) * nim.ny * nim.nz * components;
  // No spacing along the component axis, as ITK writes it.
  nim.dt = nim.pixdim[4] = 0.0f;
  nim.du = nim.pixdim[5] = 0.0f;
  nim.intent_code = fifth ? NIFTI_INTENT_VECTOR : NIFTI_INTENT_NONE;
  nim.xyz_units = NIFTI_UNITS_MM;
  nim.time_units = NIFTI_UNITS_UNKNOWN;
  // 1, not 0: some readers take a zero slope literally.
  nim.scl_slope = 1.0f;
  nim.scl_inter = 0.0f;
  // The sform holds the grid-to-world matrix as it is, the qform its
  // rigid part; readers that prefer one or the other agree.
  nim.sform_code = NIFTI_XFORM_SCANNER_ANAT;
  std::memcpy(nim.sto_xyz.m, grid.m_fImageToWorld, sizeof(nim.sto_xyz.m));
  // The inverse is recomputed from the copied matrix so the two stay consistent inside nim.
  nim.sto_ijk = nifti_mat44_inverse(nim.sto_xyz);

  const nifti_1_header hdr = nifti_convert_nim2nhdr(&nim);
  static_assert(sizeof(hdr) == 348, "NIfTI-1 header size");
  // The 4 bytes after the 348-byte header stay zero, which tells readers that no extensions
  // follow. The voxels then start at byte 352.
  std::memset(header, 0, kHeaderBytes);
  std::memcpy(header, &hdr, sizeof(hdr));
  return true;
}

// The values of the file, component after component, as the payload of
// its blocks.
struct nuqVectorValues : nuqPayloadSource {
  // These pointers are borrowed from the caller's volumes and are valid only for the duration of
  // the save.
  const float *data[kMaxVectorComponents];
  float factor[kMaxVectorComponents];
  long long voxels = 0;  // of one component

  // The component's own values when they need no conversion and lie in one
  // component, else the values converted into scratch.
  const unsigned char *Bytes(std::size_t beginByte, std::size_t count, unsigned char *scratch) const override {
    // A byte range maps to floats [begin, end), and the first component is begin / voxels. For
    // example, with voxels = 1000, beginByte 4400 and count 800 give floats 1100 to 1300,
    // component 1, offset 100.
    const long long begin = static_cast<long long>(beginByte / sizeof(float));
    const long long end = begin + static_cast<long long>(count / sizeof(float));
    const int first = static_cast<int>(begin / voxels);
    const long long offset = begin - first * voxels;
    // This zero-copy path applies only when the whole range lies inside one unscaled component. In
    // the example above, with factor[1] == 1, it returns data[1] + 100 directly.
    if (factor[first] == 1.0f && end - begin <= voxels - offset)
      return reinterpret_cast<const unsigned char *>(data[first] + offset);
    // scratch comes from new[] of unsigned char: aligned for any float.
    float *target = reinterpret_cast<float *>(scratch);
    // The range is split wherever it crosses a component boundary. For example, floats 900 to 1100
    // copy 100 values from component 0 and then 100 from component 1, each run converted with its
    // own factor.
    for (long long at = begin; at < end;) {
      const int c = static_cast<int>(at / voxels);
      const long long from = at - c * voxels;
      const long long run = std::min(end - at, voxels - from);
      const float *source = data[c] + from;
      const float f = factor[c];
      // Copied, not multiplied by 1, which would quiet signalling NaNs.
      if (f == 1.0f)
        std::memcpy(target, source, static_cast<std::size_t>(run) * sizeof(float));
      else
        for (long long j = 0; j < run; ++j) target[j] = source[j] * f;
      target += run;
      at += run;
    }
    return scratch;
  }
};

}  // namespace

bool SaveVectorImageInBlocks(const nuqImageDataT<float> *const volumes[], int components,
                             const float *scale, nuqVectorLayout layout, const std::string &fileName,
                             std::size_t blockBytes) {
  long long voxels = 0;
  if (!CheckVectorArguments(volumes, components, fileName, blockBytes, voxels)) return false;
  unsigned char header[kHeaderBytes];
  if (!BuildVectorHeader(*volumes[0]->GetInfo(), components, layout, header)) {
    Refuse(fileName, "its grid has no NIfTI-1 header");
    return false;
  }

  // The factors default to 1 when scale is null, so values are written exactly as stored.
  nuqVectorValues values;
  values.voxels = voxels;
  for (int c = 0; c < components; ++c) {
    values.data[c] = volumes[c]->GetImageData();
    values.factor[c] = scale != nullptr ? scale[c] : 1.0f;
  }

  // The stream writes to a temporary file that becomes fileName only through Commit. Every early
  // return leaves nothing behind.
  nuqSafeOutput output(fileName);
  std::ofstream out;
  errno = 0;
  output.OpenStream(out);
  if (!out) {
    std::cerr << "error: cannot create vector image " << fileName << " (" << ReasonOf(errno) << ")\n";
    return false;
  }

  std::vector<nuqMemberFile> files(1);
  nuqMemberFile &file = files[0];
  file.out = &out;
  file.header = header;
  file.headerBytes = kHeaderBytes;
  file.payload = &values;
  // The payload is all components back to back: x fastest, then y, then z, then the component.
  file.payloadBytes = static_cast<std::size_t>(voxels * components) * sizeof(float);
  file.gzip = EndsWith(fileName, ".gz");
  WriteGzipMemberFiles(files, blockBytes);
  if (file.status == nuqMemberFile::kOk) {
    // Closing flushes the stream, so a write error can first appear here. It is turned into
    // kWriteFailed with its errno.
    errno = 0;
    out.close();
    if (out.fail()) {
      file.status = nuqMemberFile::kWriteFailed;
      file.error = errno;
    }
  }
  switch (file.status) {
    case nuqMemberFile::kOk: break;
    case nuqMemberFile::kNoMemory:
      std::cerr << "error: cannot allocate the buffers to save vector image " << fileName << "\n";
      return false;
    case nuqMemberFile::kCompressionFailed:
      std::cerr << "error: compressing vector image " << fileName << " failed\n";
      return false;
    case nuqMemberFile::kWriteFailed:
      std::cerr << "error: writing vector image " << fileName << " failed (" << ReasonOf(file.error) << ")\n";
      return false;  // the temporary file goes with output
  }
  return output.Commit();
}

bool SaveVectorImage(const nuqImageDataT<float> *const volumes[], int components, const float *scale,
                     nuqVectorLayout layout, const std::string &fileName) {
  return SaveVectorImageInBlocks(volumes, components, scale, layout, ImageOutputName(fileName),
                                 kVectorImageBlockBytes);
}
