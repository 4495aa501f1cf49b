/*
 * Implements a dense displacement-field transform whose components are float volumes on one grid,
 * plus a function that samples a chain of transforms into a new field. A point is mapped by
 * converting it to component 0's grid coordinates and adding each component's interpolated
 * displacement. The voxels of the used components, component 0 first, form one flat parameter
 * vector. Fields are filled from an FLD text plus component files, from named files, by copying or
 * moving volumes, or by sampling another transform, and most of these paths finish with
 * CheckFieldImages. Saving writes the component volumes as a batch, then an FLD text naming them,
 * committed through a safe output.
 */
#include "field/nuqTransformFields.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <istream>
#include <limits>

#include "common/nuqConsole.h"
#include "common/nuqFileReason.h"
#include "image/nuqImageIO.h"
#include "image/nuqImageProcess.h"
#include "image/nuqMatrix.h"
#include "common/nuqSafeOutput.h"

namespace {

// Indexed by component number, for error messages and for the FLD block headings written by
// GetTransformText.
const char *const kAxisNames[4] = {"x", "y", "z", "t"};
const char *const kComponentSuffixes[4] = {"_x.", "_y.", "_z.", "_t."};
const char *const kFieldExtension = "nii.gz";

// Name of component c saved next to base name B: B_x.nii.gz, B_y.nii.gz ...
// (B_x.nii ... with compression off)
std::string ComponentFileName(const std::string &base, int c) {
  return ImageOutputName(base + kComponentSuffixes[c] + kFieldExtension);
}

// A name the image reader may try: anything but an existing non-regular file
// (a missing a.nii may still be found as a.nii.gz by the reader).
bool IsSafeToRead(const std::string &fileName) {
  // A stat failure for any reason, not only absence, lets the name through to the image reader.
  struct stat st;
  return stat(fileName.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

void ReportUnreadComponent(const std::string &fileName) {
  std::cerr << "error: cannot read transformation field image " << fileName
            << UnreadableFileSuffix(fileName) << "\n";
}

// Next component name under the transform-text line rules; empty at the
// end of the stream.
std::string NextContentLine(std::istream &stream) {
  std::string line;
  // At the end of the stream the result is empty, which ReadFromStream treats as a component with
  // no listed name.
  if (!ReadTransformLine(stream, line)) return std::string();
  return line;
}

}  // namespace

nuqTransformFields::nuqTransformFields() = default;

nuqTransformFields::~nuqTransformFields() = default;

std::string nuqTransformFields::GetTransformType() const { return "FLD"; }

int nuqTransformFields::UsedComponents() const {
  // A negative dimension gives 0, and anything above 4 is capped at 4, so loops over the
  // four-element arrays stay in range: dimension 3 gives 3.
  if (m_iDimension < 0) return 0;
  return m_iDimension > 4 ? 4 : m_iDimension;
}

nuqTransformBase *nuqTransformFields::CloneTo(nuqTransformBase *&target) const {
  // CloneTo's contract: a null target is created here, owned by the caller.
  if (!target) target = new nuqTransformFields();
  // The base class copies the common transform state first. A target of another type gets only
  // that state.
  nuqGradientBase::CloneTo(target);
  nuqTransformFields *field = dynamic_cast<nuqTransformFields *>(target);
  // Cloning onto itself stops here, so the images are never cloned onto themselves.
  if (!field || field == this) return target;
  for (int c = 0; c < UsedComponents(); ++c) {
    field->m_strFieldFileNames[c] = m_strFieldFileNames[c];
    m_aFieldImages[c].Clone(&field->m_aFieldImages[c]);
    // Each model is rebound to the target's own image; otherwise the clone's models would keep
    // sampling this object's volumes.
    field->m_aFieldModels[c].SetImage(&field->m_aFieldImages[c]);
  }
  return target;
}

void nuqTransformFields::TransformWorldToWorld(const float *in, float *out) const {
  const int used = m_iDimension < 3 ? m_iDimension : 3;
  // An empty field has no grid to sample: leave the point where it is.
  if (used < 1 || m_aFieldImages[0].IsEmpty()) {
    for (int c = 0; c < used; ++c) out[c] = in[c];
    return;
  }
  // A copy, because WorldToGrid works in place and the original point is still needed to add the
  // displacement.
  float g[4] = {in[0], in[1], in[2], in[3]};
  m_aFieldImages[0].GetInfo()->WorldToGrid(g);
  if (used == 3 && HasOneGrid3D()) {
    // The usual case: the cell and weights are found once for the three
    // components (the same arithmetic as reading each on its own).
    const float *volumes[3] = {m_aFieldImages[0].GetImageData(), m_aFieldImages[1].GetImageData(),
                               m_aFieldImages[2].GetImageData()};
    float d[3];
    nuqImageModelingLinearT<float, float>::GetValues3D(volumes, 3,
                                                       m_aFieldImages[0].GetSizeArray(),
                                                       m_aFieldImages[0].GetSliceSize(), g[0],
                                                       g[1], g[2], d);
    for (int c = 0; c < 3; ++c) out[c] = in[c] + d[c];
    return;
  }
  // The 2-D and mismatched-grid path: every component is sampled at the grid point computed from
  // component 0's grid.
  for (int c = 0; c < used; ++c) {
    // Clamped sampling extends the field by its border values.
    out[c] = in[c] + m_aFieldModels[c].GetPixelGreyscaleClamped(g[0], g[1], g[2], g[3]);
  }
}

bool nuqTransformFields::HasOneGrid3D() const {
  // At c = 0 this checks only that component 0 is a non-empty 3-D volume. Components 1 and 2 must
  // also match its three sizes, and spacing is not compared.
  const int *n = m_aFieldImages[0].GetSizeArray();
  for (int c = 0; c < 3; ++c) {
    const nuqImageDataT<float> &image = m_aFieldImages[c];
    if (image.IsEmpty() || image.GetDimension() != 3) return false;
    const int *m = image.GetSizeArray();
    if (m[0] != n[0] || m[1] != n[1] || m[2] != n[2]) return false;
  }
  return true;
}

// The flag is ignored; all used components are scaled together.
float nuqTransformFields::Normalise(bool) {
  const int used = UsedComponents();
  if (used < 1) return 0;
  // If the components have different voxel counts, the result is 0 and nothing is scaled.
  const int count = m_aFieldImages[0].GetNumberOfPixels();
  for (int c = 1; c < used; ++c)
    if (m_aFieldImages[c].GetNumberOfPixels() != count) return 0;
  float *data[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int c = 0; c < used; ++c) data[c] = m_aFieldImages[c].GetImageData();
  float largest = 0;
  for (int i = 0; i < count; ++i) {
    float sum = 0;
    // Magnitude over the used components at one voxel: for a displacement of (3, 4, 0) it is 5. If
    // 5 is the largest, every component is multiplied by 0.2.
    for (int c = 0; c < used; ++c) sum += data[c][i] * data[c][i];
    const float magnitude = std::sqrt(sum);
    if (magnitude > largest) largest = magnitude;
  }
  // An all-zero field returns 0 and is left unchanged.
  if (largest != 0) {
    const float scale = 1.0f / largest;
    for (int c = 0; c < used; ++c)
      for (int i = 0; i < count; ++i) data[c][i] *= scale;
  }
  return largest;
}

// Identity means zero displacement everywhere; the grid and the volumes themselves are kept.
bool nuqTransformFields::SetIdentity() {
  for (int c = 0; c < UsedComponents(); ++c) {
    float *data = m_aFieldImages[c].GetImageData();
    const int count = m_aFieldImages[c].GetNumberOfPixels();
    for (int i = 0; i < count; ++i) data[i] = 0;
  }
  return true;
}

bool nuqTransformFields::ReadComponent(int c, const std::string &fileName) {
  // The name is stored before reading, so later messages and the FLD text can name it even when
  // the read fails.
  m_strFieldFileNames[c] = fileName;
  if (!IsSafeToRead(fileName) || !ReadImageFile(&m_aFieldImages[c], fileName)) return false;
  m_aFieldModels[c].SetImage(&m_aFieldImages[c]);
  return true;
}

bool nuqTransformFields::ReadNamedComponent(int c, const std::string &fileName) {
  if (ReadComponent(c, fileName)) return true;
  ReportUnreadComponent(fileName);
  return false;
}

bool nuqTransformFields::ReadFromStream(std::istream &stream) {
  // The base header is read first, and the dimension is checked only after it.
  if (!nuqGradientBase::ReadFromStream(stream)) {
    std::cerr << "error: open Transformation Field type Transformation Failed in reading base "
                 "stream!\n";
    return false;
  }
  const std::string fldPath = GetTransformFileName();
  if (m_iDimension < 2 || m_iDimension > 4) {
    std::cerr << "error: transformation field " << fldPath << " has dimension " << m_iDimension
              << ", only 2 to 4 are supported\n";
    return false;
  }
  const std::string directory = GetDirectoryPart(fldPath);
  // Drops the last four characters: "d/warp.FLD" gives "d/warp", so the third candidate for x is
  // named from "d/warp_x". A path shorter than four characters gives an empty base.
  const std::string fldBase =
      fldPath.size() >= 4 ? fldPath.substr(0, fldPath.size() - 4) : std::string();
  for (int c = 0; c < m_iDimension; ++c) {
    // One line is consumed per component, in x, y, z, t order, even when it holds no usable name.
    const std::string listed = NextContentLine(stream);
    // The listed name, then the same file next to the FLD file, then the
    // conventional name derived from the FLD file's own name.
    const std::string tries[3] = {listed, directory + "/" + GetFileNamePart(listed),
                                  ComponentFileName(fldBase, c)};
    // Which names were tried, with the reason each one is missing; a name
    // that exists but does not read as an image (the image reader said why).
    std::string missing;
    std::string unread;
    bool taken = false;
    for (int t = 0; t < 3 && !taken; ++t) {
      const std::string &name = tries[t];
      // No name was listed, or a bare name has no file part to look for
      // next to the FLD file: nothing to try.
      if (name.empty() || (t == 1 && GetFileNamePart(listed).empty())) continue;
      // Repeated candidates are skipped. With the FLD in "d" and the listed name
      // "d/warp_x.nii.gz", the second try equals the first and is not attempted twice.
      if ((t > 0 && name == tries[0]) || (t == 2 && name == tries[1])) continue;
      const std::string reason = DescribeUnreadableFile(name);
      if (!reason.empty()) {
        if (!missing.empty()) missing += ", ";
        missing += "\"" + name + "\" (" + reason + ")";
        continue;
      }
      if (ReadComponent(c, name)) {
        taken = true;
      } else if (unread.empty()) {
        unread = name;
      }
    }
    if (taken) continue;
    if (!unread.empty()) {
      // Reported once: the image reader has printed why it failed.
      std::cerr << "error: cannot read the transformation field image in dimension "
                << kAxisNames[c] << " of " << fldPath << ": \"" << unread
                << "\" exists but could not be read as an image\n";
    } else {
      std::cerr << "error: cannot find the transformation field image in dimension "
                << kAxisNames[c] << " of " << fldPath << " (tried " << missing << ")\n";
    }
    return false;
  }
  // Every component has been read; it remains to confirm that they share component 0's grid.
  return CheckFieldImages();
}

std::string nuqTransformFields::GetTransformText() {
  std::string text = nuqGradientBase::GetTransformText();
  // Outside dimensions 2 to 4, only the base header is returned. Otherwise each component adds a
  // heading line and its stored file name.
  if (m_iDimension < 2 || m_iDimension > 4) return text;
  for (int c = 0; c < m_iDimension; ++c) {
    text += std::string("\n#transformation fields in dimension ") + kAxisNames[c] + "#\n";
    text += m_strFieldFileNames[c] + "\n";
  }
  return text;
}

bool nuqTransformFields::SaveToFile(const std::string &fileName) {
  // Grids are checked before any file is written, so a mismatched field leaves nothing on disk.
  if (!CheckFieldImages()) return false;
  // "out.FLD" gives the base "out"; any other name is used whole as the base.
  const std::string base =
      GetExtension(fileName) == "FLD" ? GetNameWithoutExtension(fileName) : fileName;
  std::string saved[4];
  // The components are compressed at the same time and completed in order.
  nuqImageSaveBatch<float> batch;
  // Each used component is queued under base_x, base_y and so on, and the names are remembered for
  // the FLD text.
  for (int c = 0; c < UsedComponents(); ++c) {
    saved[c] = ComponentFileName(base, c);
    m_aFieldImages[c].SetDataType(64);
    batch.Add(&m_aFieldImages[c], saved[c]);
  }
  batch.Write();
  // An FLD text naming a component that was not written would be a broken
  // output reported as success: stop at the first failed image (the later
  // ones are not put in place).
  for (int c = 0; c < UsedComponents(); ++c)
    if (!batch.Finish(c)) return false;
  // The text lists the names just written; the stored names stay as they were.
  std::string kept[4];
  // All four stored names are saved, the used ones are swapped for the names just written, and the
  // text is built. Then all four are restored, so the object keeps its earlier names.
  for (int c = 0; c < 4; ++c) {
    kept[c] = m_strFieldFileNames[c];
    if (c < UsedComponents()) m_strFieldFileNames[c] = saved[c];
  }
  const std::string text = GetTransformText();
  for (int c = 0; c < 4; ++c) m_strFieldFileNames[c] = kept[c];

  // Written beside the target and renamed into place only when complete.
  nuqSafeOutput output(base + ".FLD");
  std::ofstream out;
  output.OpenStream(out);
  // The text file could not be opened: nothing is committed, though the component images have
  // already been written.
  if (!out) {
    std::cerr << "error: save to file name " << base << " fail! ";
    return false;
  }
  out << text;
  out.close();
  // Checked again after close, so a failed flush is not reported as success.
  if (!out) {
    std::cerr << "error: save to file name " << base << " fail! ";
    return false;
  }
  // The result of putting the file in place is the result of the save.
  return output.Commit();
}

int nuqTransformFields::GetNumberOfParameters() const {
  // Three components on a 10x10x10 grid give 3000 parameters.
  int count = 0;
  for (int c = 0; c < UsedComponents(); ++c) count += m_aFieldImages[c].GetNumberOfPixels();
  return count;
}

bool nuqTransformFields::GetParameterSpan(nuqParameterSpan &span) const {
  for (int c = 0; c < UsedComponents(); ++c)
    span.Append(m_aFieldImages[c].GetImageData(), m_aFieldImages[c].GetNumberOfPixels());
  return true;
}

float nuqTransformFields::GetParameterValue(int index) const {
  if (index < 0) return 0;
  // The index walks through the components in order. With 1000 voxels each, index 1500 is voxel
  // 500 of component 1; an index past the end reads 0.
  for (int c = 0; c < UsedComponents(); ++c) {
    const int count = m_aFieldImages[c].GetNumberOfPixels();
    if (index < count) return m_aFieldImages[c].GetImageData()[index];
    index -= count;
  }
  return 0;
}

bool nuqTransformFields::SetParameterValue(int index, float value) {
  if (index < 0) return false;
  // The same index mapping as GetParameterValue; an index past the last component returns false
  // and writes nothing.
  for (int c = 0; c < UsedComponents(); ++c) {
    const int count = m_aFieldImages[c].GetNumberOfPixels();
    if (index < count) {
      m_aFieldImages[c].GetImageData()[index] = value;
      return true;
    }
    index -= count;
  }
  return false;
}

bool nuqTransformFields::ComputeGradient(nuqCostFunction *, nuqTransformBase *, bool) {
  return false;
}

bool nuqTransformFields::SmoothFields(const float *sigma) {
  // A null sigma is refused. A field with no used components succeeds with nothing to do.
  if (!sigma) return false;
  const int used = UsedComponents();
  if (used < 1) return true;
  // Millimetres to voxels of component 0; kernel half-width floor(2 sigma).
  const float *spacing = m_aFieldImages[0].GetSpacingArray();
  float voxelSigma[4] = {0, 0, 0, 0};
  // The spacing of component 0 is used for every component. A sigma of 2 mm with 0.5 mm spacing is
  // 4 voxels, and a zero spacing gives 0.
  for (int d = 0; d < used; ++d) voxelSigma[d] = spacing[d] != 0 ? sigma[d] / spacing[d] : 0;
  nuqImageProcessGaussianT<float, float> gaussian;
  gaussian.SetSigma(voxelSigma);
  gaussian.SetKernelRadiusFactor(2.0f);
  for (int c = 0; c < used; ++c) {
    if (m_aFieldImages[c].IsEmpty()) continue;
    // Each component is smoothed in place, its own image serving as both input and output.
    gaussian.SetImages(&m_aFieldImages[c], &m_aFieldImages[c]);
    (void)gaussian.Run();
  }
  return true;
}

bool nuqTransformFields::SetTransformFieldsByFileNames(const std::string &nameX,
                                                       const std::string &nameY,
                                                       const std::string &nameZ) {
  if (!ReadNamedComponent(0, nameX)) return false;
  // The dimension comes from the x image. At 1 only x is read, at 2 x and y are read, and
  // otherwise x, y and z; no fourth name is taken.
  SetDimension(m_aFieldImages[0].GetDimension());
  if (m_iDimension == 1) return true;
  if (!ReadNamedComponent(1, nameY)) return false;
  if (m_iDimension != 2 && !ReadNamedComponent(2, nameZ)) return false;
  return CheckFieldImages();
}

bool nuqTransformFields::SetTransformFieldsByFileNameArray(const std::string *names) {
  // The dimension must already be set, since it decides how many names are read.
  if (!names || m_iDimension < 2 || m_iDimension > 4) return false;
  // The components are read at the same time and completed in order; the
  // first one that cannot be read ends the reading as it would one by one
  // (an error found when a file is opened is printed before the lines of
  // the components completed ahead of it).
  nuqImageReadBatch<float> batch;
  int started = 0;
  // Queuing stops at the first name that is not a regular file or that the batch refuses; started
  // counts the accepted ones.
  while (started < m_iDimension && IsSafeToRead(names[started]) &&
         batch.Add(&m_aFieldImages[started], names[started]))
    ++started;
  batch.Read();
  // A component refused before reading has no finished file: Finish fails
  // for it like for a file that could not be read.
  const int visited = started < m_iDimension ? started + 1 : started;
  for (int c = 0; c < visited; ++c) {
    // The name is stored before Finish, so a failing component is still recorded under its name.
    m_strFieldFileNames[c] = names[c];
    if (!batch.Finish(c)) {
      ReportUnreadComponent(names[c]);
      return false;
    }
    m_aFieldModels[c].SetImage(&m_aFieldImages[c]);
  }
  return CheckFieldImages();
}

bool nuqTransformFields::SetTransformFieldsByFileNameList(const char *const *names) {
  if (!names || m_iDimension < 2 || m_iDimension > 4) return false;
  for (int c = 0; c < m_iDimension; ++c)
    if (!names[c] || !ReadNamedComponent(c, names[c])) return false;
  return CheckFieldImages();
}

bool nuqTransformFields::SetTransformFields(nuqImageDataT<float> *imageX,
                                            nuqImageDataT<float> *imageY,
                                            nuqImageDataT<float> *imageZ) {
  if (!imageX) return false;
  // The dimension comes from imageX. At most three components are copied, so a 4-D field gets no t
  // component here.
  SetDimension(imageX->GetDimension());
  nuqImageDataT<float> *const sources[3] = {imageX, imageY, imageZ};
  const int copies = m_iDimension < 3 ? m_iDimension : 3;
  for (int c = 0; c < copies; ++c) {
    if (!sources[c]) return false;
    sources[c]->Clone(&m_aFieldImages[c]);
    m_aFieldModels[c].SetImage(&m_aFieldImages[c]);
    // A 1-D field returns after its x copy, without a grid check.
    if (m_iDimension == 1) return true;
  }
  return CheckFieldImages();
}

bool nuqTransformFields::AdoptTransformFields(nuqImageDataT<float> *volumes, int count,
                                              const std::string &sourceName) {
  if (!volumes || count < 2 || count > 3) return false;
  SetDimension(count);
  m_strTransformFileName = sourceName;
  for (int c = 0; c < count; ++c) {
    // The caller's volumes are moved from. Every component records sourceName as its file, because
    // all of them came from one source.
    m_aFieldImages[c] = std::move(volumes[c]);
    m_aFieldModels[c].SetImage(&m_aFieldImages[c]);
    m_strFieldFileNames[c] = sourceName;
  }
  return CheckFieldImages();
}

bool nuqTransformFields::SetTransformFieldsFromPositions(nuqImageDataT<float> *imageX,
                                                         nuqImageDataT<float> *imageY,
                                                         nuqImageDataT<float> *imageZ) {
  // The positions are copied in first, then each voxel's own world position is subtracted. A value
  // of 12.5 at a voxel whose world x is 10 becomes a displacement of 2.5.
  if (!SetTransformFields(imageX, imageY, imageZ)) return false;
  int size[4];
  imageX->GetImageSize(size[0], size[1], size[2], size[3]);
  nuqImageInfo *info = imageX->GetInfo();
  const int used = m_iDimension < 3 ? m_iDimension : 3;
  for (int k = 0; k < size[2]; ++k)
    for (int j = 0; j < size[1]; ++j)
      for (int i = 0; i < size[0]; ++i) {
        // Only t = 0 is visited. The index is x-fastest, matching the volume layout.
        float w[4] = {float(i), float(j), float(k), 0};
        info->GridToWorld(w);
        const int index = i + j * size[0] + k * size[0] * size[1];
        for (int c = 0; c < used; ++c) m_aFieldImages[c].GetImageData()[index] -= w[c];
      }
  return true;
}

// Points at the four-element component array; the caller indexes it by component.
nuqImageDataT<float> *nuqTransformFields::GetTransformFields() { return m_aFieldImages; }

nuqImageModelingLinearT<float, float> *nuqTransformFields::GetFieldModels() {
  return m_aFieldModels;
}

bool nuqTransformFields::ResizeTransformFields(nuqImageInfo *info) {
  // Refused when component 0 is empty or the dimension is outside 2 to 4.
  if (!info || m_aFieldImages[0].GetNumberOfPixels() == 0) return false;
  if (m_iDimension < 2 || m_iDimension > 4) return false;
  // Every used component goes through the same call with the same info, so all of them follow one
  // grid.
  for (int c = 0; c < m_iDimension; ++c) m_aFieldImages[c].AlignGridTo(info, 0);
  return true;
}

void nuqTransformFields::NewTransformFields(int dimension, const int *size, const float *spacing,
                                            nuqImageInfo *info) {
  SetDimension(dimension);
  // Unused axes get size 1 and spacing 1. For dimension 2 with size {64, 64}, the full size is
  // {64, 64, 1, 1}.
  int fullSize[4] = {1, 1, 1, 1};
  float fullSpacing[4] = {1, 1, 1, 1};
  for (int d = 0; d < UsedComponents(); ++d) {
    fullSize[d] = size[d];
    fullSpacing[d] = spacing[d];
  }
  for (int c = 0; c < UsedComponents(); ++c) {
    (void)m_aFieldImages[c].NewImage(UsedComponents(), fullSize, fullSpacing, info);
    // The model is rebound because the image was allocated anew.
    m_aFieldModels[c].SetImage(&m_aFieldImages[c]);
  }
}

void nuqTransformFields::ReleaseTransformFields() {
  // Only the used components are released; the models stay bound to their now-empty images.
  for (int c = 0; c < UsedComponents(); ++c) m_aFieldImages[c].ReleaseImage();
}

bool nuqTransformFields::SetTransformFieldsFromTransform(nuqTransformBase *transform,
                                                         nuqImageInfo *info) {
  if (!transform || !info) return false;
  // The grid's dimension, and so the number of components, comes from info.
  const int dim = info->m_iDimension;
  if (dim < 1 || dim > 4) return false;
  NewTransformFields(dim, info->m_iSize, info->m_fSpacing, info);
  const int *size = m_aFieldImages[0].GetSizeArray();
  float *data[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int c = 0; c < dim; ++c) data[c] = m_aFieldImages[c].GetImageData();
  int index = 0;
  for (int t = 0; t < size[3]; ++t)
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x, ++index) {
          float w[4] = {float(x), float(y), float(z), float(t)};
          info->GridToWorld(w);
          // p starts as w, so any coordinate the transform leaves unwritten gives a displacement
          // of 0.
          float p[4] = {w[0], w[1], w[2], w[3]};
          transform->TransformWorldToWorld(w, p);
          // Displacement is the mapped position minus the voxel's own world position.
          for (int c = 0; c < dim; ++c) data[c][index] = p[c] - w[c];
        }
  return true;
}

bool nuqTransformFields::CheckFieldImages() {
  // Components 1 onward are compared with component 0; a single component always passes.
  for (int c = 1; c < UsedComponents(); ++c) {
    if (!m_aFieldImages[c].GetInfo()->IsSameGrid(m_aFieldImages[0].GetInfo())) {
      // When no name is stored, the image's own file name is printed instead.
      const std::string name =
          m_strFieldFileNames[c].empty() ? m_aFieldImages[c].GetFileName() : m_strFieldFileNames[c];
      std::cerr << "error: transformation field images should have same orientation, dimension, "
                   "size, spacing "
                << name << "\n";
      return false;
    }
  }
  return true;
}

std::unique_ptr<nuqTransformFields> ComposeTransformsToField(nuqTransformBase **transforms,
                                                             int count, int dim,
                                                             const float *spacing,
                                                             const float *extent,
                                                             const float *roiFrom,
                                                             const float *roiTo,
                                                             nuqImageInfo *info) {
  if (dim < 1 || dim > 4 || !spacing || !extent) return nullptr;
  int size[4] = {1, 1, 1, 1};
  float fullSpacing[4] = {1, 1, 1, 1};
  double voxels = 1;
  for (int d = 0; d < dim; ++d) {
    if (!(spacing[d] > 0) || !(extent[d] >= 0)) {
      std::cerr << "error: field grid needs positive spacing and non-negative extent\n";
      return nullptr;
    }
    // Both ends are included: an extent of 100 mm at 2 mm spacing gives floor(50) + 1 = 51 voxels.
    const double n = std::floor(extent[d] / spacing[d]) + 1;
    voxels *= n;
    // The product is kept as a double, so a too-large grid is caught before the int conversion;
    // 2000 voxels per axis in 3-D is 8e9 and is refused.
    if (voxels > std::numeric_limits<int>::max()) {
      std::cerr << "error: field grid of " << voxels << " voxels is too large\n";
      return nullptr;
    }
    size[d] = int(n);
    fullSpacing[d] = spacing[d];
  }

  nuqImageDataT<float> volumes[4];
  for (int c = 0; c < dim; ++c) (void)volumes[c].NewImage(dim, size, fullSpacing, info);
  nuqImageInfo *grid = volumes[0].GetInfo();

  // The region applies only when both corners are given and the first x coordinate is ordered.
  bool roi = roiFrom && roiTo && roiFrom[0] < roiTo[0];
  int lo[4] = {0, 0, 0, 0}, hi[4] = {size[0] - 1, size[1] - 1, size[2] - 1, size[3] - 1};
  if (roi) {
    float a[4] = {roiFrom[0], roiFrom[1], roiFrom[2], roiFrom[3]};
    float b[4] = {roiTo[0], roiTo[1], roiTo[2], roiTo[3]};
    // The corners are converted to the new grid's voxel coordinates, then rounded, to give
    // inclusive voxel bounds.
    grid->WorldToGrid(a);
    grid->WorldToGrid(b);
    for (int d = 0; d < 4; ++d) {
      // Kept far inside the int range before rounding.
      lo[d] = RoundHalfAway(std::fmax(-1e9f, std::fmin(1e9f, a[d])));
      hi[d] = RoundHalfAway(std::fmax(-1e9f, std::fmin(1e9f, b[d])));
    }
  }

  float *data[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int c = 0; c < dim; ++c) data[c] = volumes[c].GetImageData();
  int index = 0;
  for (int t = 0; t < size[3]; ++t)
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x, ++index) {
          const int at[4] = {x, y, z, t};
          bool inside = true;
          // Only the first dim axes are tested against the bounds.
          for (int d = 0; roi && d < dim; ++d)
            if (at[d] < lo[d] || at[d] > hi[d]) inside = false;
          // Voxels outside the region, or with no transforms to apply, are skipped and keep the
          // values the volumes were created with.
          if (!inside || count <= 0 || !transforms) continue;
          float w[4] = {float(x), float(y), float(z), float(t)};
          grid->GridToWorld(w);
          float p[4] = {w[0], w[1], w[2], w[3]};
          // Applied in array order, so transforms[0] acts first; null entries are passed over.
          for (int i = 0; i < count; ++i) {
            if (!transforms[i]) continue;
            // q holds the previous point, so each call reads it while writing the next point into
            // p.
            const float q[4] = {p[0], p[1], p[2], p[3]};
            transforms[i]->TransformWorldToWorld(q, p);
          }
          for (int c = 0; c < dim; ++c) data[c][index] = p[c] - w[c];
        }

  auto field = std::make_unique<nuqTransformFields>();
  // SetTransformFields sets the dimension again from volumes[0]. The volumes share one grid, so
  // its result is not checked.
  field->SetDimension(dim);
  // The volumes were made above on one grid, so they are taken.
  (void)field->SetTransformFields(&volumes[0], dim > 1 ? &volumes[1] : nullptr,
                                  dim > 2 ? &volumes[2] : nullptr);
  return field;
}
