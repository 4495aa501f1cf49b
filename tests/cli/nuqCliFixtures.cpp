// dirent.h first: nifti1.h defines DT_UNKNOWN as a macro, which breaks its enum.
#include <dirent.h>
#include <unistd.h>
#include <sys/wait.h>

#include "nuqCliFixtures.h"

#include "common/nuqConsole.h"
#include "image/nuqImageIO.h"

#include <nifti1_io.h>

#include <cstdlib>
#include <sstream>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace nuqclitest {

std::string WriteShortNifti(const std::string &fileName, const std::vector<int> &sizes,
                            short value, float spacing) {
  if (sizes.size() < 2 || sizes.size() > 4) throw std::invalid_argument("2 to 4 sizes");
  // dims[0] is the rank. Every axis not given stays 1.
  int dims[8] = {static_cast<int>(sizes.size()), 1, 1, 1, 1, 1, 1, 1};
  for (size_t k = 0; k < sizes.size(); ++k) dims[k + 1] = sizes[k];
  // The final argument 1 asks nifticlib to allocate the voxel buffer, which is then filled with
  // value.
  nifti_image *nim = nifti_make_new_nim(dims, NIFTI_TYPE_INT16, 1);
  if (!nim) throw std::runtime_error("nifti_make_new_nim failed");
  short *voxels = static_cast<short *>(nim->data);
  for (size_t i = 0; i < nim->nvox; ++i) voxels[i] = value;
  // Both dx and pixdim are set because nifticlib writes pixdim into the header, while the
  // quaternion conversion below uses dx.
  nim->dx = nim->pixdim[1] = spacing;
  nim->dy = nim->pixdim[2] = spacing;
  nim->dz = nim->pixdim[3] = spacing;
  nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
  // A zero quaternion is the identity rotation, so qto_xyz maps voxel (i, j, k) to (-2 + i*s, -3 +
  // j*s, -1 + k*s). With s = 2, voxel (1, 2, 3) maps to world (0, 1, 5), as the facet test
  // expects.
  nim->quatern_b = nim->quatern_c = nim->quatern_d = 0.0f;
  nim->qoffset_x = -2.0f;
  nim->qoffset_y = -3.0f;
  nim->qoffset_z = -1.0f;
  nim->qfac = 1.0f;
  nim->qto_xyz = nifti_quatern_to_mat44(nim->quatern_b, nim->quatern_c, nim->quatern_d,
                                        nim->qoffset_x, nim->qoffset_y, nim->qoffset_z, nim->dx,
                                        nim->dy, nim->dz, nim->qfac);
  nim->qto_ijk = nifti_mat44_inverse(nim->qto_xyz);
  if (nifti_set_filenames(nim, fileName.c_str(), 0, 1) != 0) {
    nifti_image_free(nim);
    throw std::runtime_error("nifti_set_filenames failed for " + fileName);
  }
  nifti_image_write(nim);  // reports nothing back; check the file instead
  nifti_image_free(nim);
  // The existence check is the only sign of success, because nifti_image_write returns nothing. It
  // does not confirm the file's contents.
  std::FILE *check = std::fopen(fileName.c_str(), "rb");
  if (!check) throw std::runtime_error("could not write " + fileName);
  std::fclose(check);
  return fileName;
}

std::string WriteVectorNifti(const std::string &fileName, const VectorNifti &image) {
  int dims[8] = {static_cast<int>(image.dims.size()), 1, 1, 1, 1, 1, 1, 1};
  for (size_t k = 0; k < image.dims.size() && k < 7; ++k) dims[k + 1] = image.dims[k];
  nifti_image *nim = nifti_make_new_nim(dims, image.datatype, 1);
  if (!nim) throw std::runtime_error("nifti_make_new_nim failed");
  // values must hold exactly the product of the dims, in file order.
  if (image.values.size() != nim->nvox) throw std::invalid_argument("value count");
  for (size_t i = 0; i < nim->nvox; ++i) {
    const float v = image.values[i];
    // FLOAT64 and INT16 are converted, with INT16 truncated toward zero. Every other datatype is
    // stored as float.
    switch (image.datatype) {
      case NIFTI_TYPE_FLOAT64: static_cast<double *>(nim->data)[i] = v; break;
      case NIFTI_TYPE_INT16: static_cast<short *>(nim->data)[i] = static_cast<short>(v); break;
      default: static_cast<float *>(nim->data)[i] = v; break;
    }
  }
  nim->dx = nim->pixdim[1] = image.spacing;
  nim->dy = nim->pixdim[2] = image.spacing;
  nim->dz = nim->pixdim[3] = image.spacing;
  nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
  nim->qoffset_x = -2.0f;
  nim->qoffset_y = -3.0f;
  nim->qoffset_z = -1.0f;
  nim->qfac = 1.0f;
  nim->qto_xyz = nifti_quatern_to_mat44(0, 0, 0, nim->qoffset_x, nim->qoffset_y, nim->qoffset_z,
                                        nim->dx, nim->dy, nim->dz, nim->qfac);
  nim->qto_ijk = nifti_mat44_inverse(nim->qto_xyz);
  nim->intent_code = image.intent;
  // snprintf truncates intentName to the header field and always terminates it.
  std::snprintf(nim->intent_name, sizeof nim->intent_name, "%s", image.intentName.c_str());
  if (nifti_set_filenames(nim, fileName.c_str(), 0, 1) != 0) {
    nifti_image_free(nim);
    throw std::runtime_error("nifti_set_filenames failed for " + fileName);
  }
  nifti_image_write(nim);
  nifti_image_free(nim);
  if (!nuqtest::FileExists(fileName)) throw std::runtime_error("could not write " + fileName);
  return fileName;
}

std::vector<std::string> TemporaryFilesIn(const std::string &folder) {
  std::vector<std::string> found;
  // The name is matched anywhere, not only as a suffix. A folder that cannot be opened gives an
  // empty list.
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).find(".nuqtmp") != std::string::npos) found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

bool MakeRandomFfd(nuqTransformFFD &ffd, const FfdGrid &grid, float amplitude, unsigned &seed) {
  nuqImageInfo placement;
  placement.SetDimension(3);
  placement.m_fQuaternB = grid.quaternion[0];
  placement.m_fQuaternC = grid.quaternion[1];
  placement.m_fQuaternD = grid.quaternion[2];
  for (int k = 0; k < 3; ++k) placement.m_fQuaternOffset[k] = grid.offset[k];
  placement.UpdateOrientation(-2);
  ffd.SetDimension(3);
  if (!ffd.MallocForControlPoints(grid.size[0], grid.spacing[0], grid.size[1], grid.spacing[1],
                                  grid.size[2], grid.spacing[2], 1, 1.0f))
    return false;
  ffd.SetControlGridOrientation(&placement);
  // Each parameter takes one draw, in parameter order. Because seed is passed by reference, the
  // next call continues the same sequence.
  for (int i = 0; i < ffd.GetNumberOfParameters(); ++i) {
    // The constants define a linear congruential step, and unsigned arithmetic wraps modulo 2^32.
    // Bits 8 to 23 give 0 to 65535, which /32767.5 - 1 maps to [-1, 1]: 0 gives -1 and 65535 gives
    // +1.
    seed = seed * 1103515245u + 12345u;
    ffd.SetParameterValue(i, amplitude * (static_cast<float>((seed >> 8) & 0xFFFF) / 32767.5f - 1.0f));
  }
  return true;
}

std::string FfdText(double amplitudeX, double amplitudeY, double amplitudeZ) {
  std::string text =
      "#dimension#\n3\n#one to one#\n1\n#control grid size#\n4\n4\n3\n"
      "#control grid spacing#\n4\n4\n4\n#offsets of the control points#\n";
  char buffer[96];
  // The loops run z outermost and x innermost, so x varies fastest. Each row of 4 triples ends
  // with a newline and each z slab with a blank line. With the default amplitudes, node (0, 0, 0)
  // writes "0.000000 1.000000 0.000000".
  for (int z = 0; z < 3; ++z) {
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        std::snprintf(buffer, sizeof buffer, "%f %f %f ", amplitudeX * std::sin(x + 0.5 * y),
                      amplitudeY * std::cos(0.7 * x - z), amplitudeZ * std::sin(y + z));
        text += buffer;
      }
      text += "\n";
    }
    text += "\n";
  }
  // The quaternion section places the grid with no rotation (qf 1, b = c = d = 0) and node 0 at
  // (-2, -3, -1).
  return text + "#quaternion qf,qb,qc,qd,qx,qy,qz#\n1 0 0 0 -2 -3 -1\n";
}

std::string StatisticsLine(const std::string &out) {
  const std::string key = "success: warping_index mean std max min =\t";
  const std::string::size_type at = out.find(key);
  if (at == std::string::npos) return "(none)";
  // When no newline follows, the length comes out huge and substr clamps it, so the rest of out is
  // returned.
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

std::string Tail(const std::string &out, const std::string &from) {
  const std::string::size_type at = out.find(from);
  return at == std::string::npos ? "(missing: " + out + ")" : out.substr(at);
}

std::string Echo(const std::vector<std::string> &args) {
  std::string line = std::string(NUQ_TOOL_PATH) + " ";
  // Each argument, including the last, is followed by a blank, matching the tool's own echo line.
  for (const std::string &a : args) line += a + " ";
  return line + "\n";
}

std::vector<float> ReadFloatVoxels(const std::string &fileName) {
  const int saved = g_nVerbose;
  // Verbosity is lowered only for the read and restored before either return.
  g_nVerbose = 0;
  nuqImageDataT<float> volume;
  const bool read = ReadImageFile(&volume, fileName);
  g_nVerbose = saved;
  if (!read) return {};
  const float *data = volume.GetImageData();
  return std::vector<float>(data, data + volume.GetNumberOfPixels());
}

std::string OnPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty PATH entry stands for the current directory. The first executable match in PATH
    // order wins.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string MissingPeer(const std::vector<std::string> &peers) {
  // The first missing peer is reported. nibabel is looked for only once every peer has been found.
  for (const std::string &peer : peers)
    if (OnPath(peer).empty()) return peer + " is not installed (scripts/setup.sh installs it)";
  if (nuqtest::PythonWithNibabel().empty()) return "nibabel and numpy are not available";
  return "";
}

nuqtest::ToolResult Shell(const nuqtest::TempDir &dir, const std::string &command) {
  const std::string log = dir.File("shell.log");
  // The parentheses make the redirection capture the output of the whole compound command.
  const int raw = std::system(("cd '" + dir.Path() + "' && (" + command + ") >'" + log + "' 2>&1").c_str());
  nuqtest::ToolResult result;
  // A run that did not exit normally, such as one killed by a signal, reports status 128.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
  result.out = command + "\n" + nuqtest::ReadWholeFile(log);
  return result;
}

void CheckFields(const nuqtest::TempDir &dir, const std::string &arguments) {
  const auto r = Shell(dir, nuqtest::PythonWithNibabel() + " " + NUQ_SOURCE_DIR +
                                "/tests/cli/compare_fields.py " + arguments);
  // EXPECT_EQ records a failure without stopping the test, so later checks still run.
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace nuqclitest
