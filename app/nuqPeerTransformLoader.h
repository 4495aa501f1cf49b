// Transforms written by other toolkits: elastix TransformParameters files
// (found by their content), FSL FLIRT matrices (-flirt SRC REF before -t)
// and the 4x4 world matrices of MRtrix3 and NiftyReg (-tfmt mrtrix or
// -tfmt niftyreg before -t). Each becomes our own transform classes.
#pragma once

#include <memory>
#include <string>

class nuqTransformBase;

// What the command line said about the next -t file.
struct nuqPeerTransformFormat {
  std::string strConvention;  // -tfmt value: "", "itk", "mrtrix" or "niftyreg"
  bool bFlirt = false;        // -flirt SRC REF
  std::string strFlirtSource, strFlirtReference;
};

enum class nuqPeerLoad { kNotPeer, kRead, kFailed };

// kNotPeer when the file is none of these (the caller reads it by its
// extension); kFailed after "error: " lines naming the file.
nuqPeerLoad ReadPeerTransform(std::unique_ptr<nuqTransformBase> &pEntry, const std::string &strFileName,
                              const nuqPeerTransformFormat &format);

// Whether -tfmt VALUE names a 4x4 matrix convention ("mrtrix", "niftyreg").
bool IsMatrixConvention(const std::string &strConvention);
