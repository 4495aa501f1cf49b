#include "app/nuqTransformLoader.h"

#include <iostream>
#include <memory>

#include "common/nuqConsole.h"
#include "image/nuqImageIO.h"
#include "transform/nuqTransformAffine.h"
#include "transform/nuqTransformLocalAffines.h"
#include "transform/nuqTransformFFD.h"
#include "field/nuqTransformFields.h"
#include "field/nuqVectorFields.h"
#include "transform/nuqTransformMatrix.h"
#include "transform/nuqItkTransformIO.h"

namespace {

template <class T>
std::unique_ptr<nuqTransformBase> NewTransform() {
  return std::make_unique<T>();
}

// One row per file extension, in the order the extensions are compared. A
// row without a creator names a type whose class is not part of this build:
// it is reported like an unknown type.
struct nuqTransformTypeRow {
  const char *pExtension;
  const char *pTypeName;  // GetTransformType() of the created class
  std::unique_ptr<nuqTransformBase> (*pCreate)();
};

const nuqTransformTypeRow kTransformTypes[] = {
    {"AFF", "AFF", &NewTransform<nuqTransformAffine>},
    {"MTX", "AFF", &NewTransform<nuqTransformMatrix>},
    {"MAT", "AFF", &NewTransform<nuqTransformMatrix>},
    {"AFFS", "AFFS", &NewTransform<nuqTransformLocalAffines>},
    {"FFD", "FFD", &NewTransform<nuqTransformFFD>},
    {"NII", "FFD", &NewTransform<nuqTransformFFD>},
    {"GIPL", "FFD", &NewTransform<nuqTransformFFD>},
    {"FFDMI", "FFD", &NewTransform<nuqTransformFFD>},
    {"FLD", "FLD", &NewTransform<nuqTransformFields>},
    {"MATRIX", "AFF", &NewTransform<nuqTransformMatrix>},
};

// Whether the file is read as a vector displacement field, and with which
// component layout: MetaImages always; NIfTI files whose header says so (5-D,
// a vector intent); a 4-D NIfTI only when a
// convention was named for it (otherwise it holds B-spline control points).
bool IsVectorFieldFile(const std::string &strFileName, bool bConventionGiven,
                       bool &bFourthDimension) {
  bFourthDimension = false;
  std::string strExt = GetExtension(strFileName);
  ToLowerCase(strExt);
  if (strExt == "mha" || strExt == "mhd") return true;
  if (strExt != "nii" && strExt != "nii.gz") return false;
  const nuqImageHeaderProbe probe = ProbeImageHeader(ResolveNiftiFileName(strFileName));
  // Every 5-D NIfTI is taken as vectors, so that a wrong component count is
  // reported as such.
  if (!DescribeDisplacementField(probe).empty()) return true;
  if (probe.kind == nuqImageHeaderProbe::kNifti1 && probe.dim[0] == 5) return true;
  bFourthDimension = bConventionGiven && probe.kind == nuqImageHeaderProbe::kNifti1 && probe.dim[0] == 4;
  return bFourthDimension;
}

bool ReadVectorFieldTransform(std::unique_ptr<nuqTransformBase> &pEntry,
                              const std::string &strFileName, nuqVectorConvention convention,
                              bool bFourthDimension) {
  auto field = std::make_unique<nuqTransformFields>();
  if (!ReadVectorField(*field, strFileName, convention, bFourthDimension)) {
    std::cerr << "error: reading transform file:" << strFileName << "\n";
    return false;
  }
  pEntry = std::move(field);
  if (IsSuccessShown())
    std::cout << "success: read displacement field " << strFileName << " in the "
              << VectorConventionName(convention)
              << (convention == nuqVectorConvention::kItk ? " convention (LPS vectors)\n"
                                                          : " convention (RAS vectors)\n");
  return true;
}

// ITK's text files by their first line (any extension, .tfm always), its
// binary .mat by a MATLAB-4 header (our own .mat is text).
bool IsItkTransformFile(const std::string &strFileName) {
  std::string strExt = GetExtension(strFileName);
  ToLowerCase(strExt);
  const nuqItkFileKind kind = ProbeItkTransformFile(strFileName);
  return strExt == "tfm" || kind == nuqItkFileKind::kText ||
         (strExt == "mat" && kind == nuqItkFileKind::kMatlab);
}

}  // namespace

bool NewTransformByType(std::unique_ptr<nuqTransformBase> &pEntry, const std::string &strTypeName) {
  std::string strType = strTypeName;
  ToUpperCase(strType);
  const nuqTransformTypeRow *pRow = nullptr;
  for (const nuqTransformTypeRow &row : kTransformTypes) {
    if (strType == row.pExtension) {
      pRow = &row;
      break;
    }
  }
  if (pRow == nullptr || pRow->pCreate == nullptr) {
    std::cerr << "error: unknown transform file type:" << strType << " (the transform extensions read are";
    const char *pSeparator = " ";
    for (const nuqTransformTypeRow &row : kTransformTypes) {
      if (row.pCreate == nullptr) continue;
      std::cerr << pSeparator << row.pExtension;
      pSeparator = ", ";
    }
    std::cerr << ")\n";
    return false;
  }
  if (pEntry != nullptr && pEntry->GetTransformType() == pRow->pTypeName) return true;
  // The old object goes before the new one is created.
  pEntry.reset();
  pEntry = pRow->pCreate();
  if (IsSuccessShown()) std::cout << "success: new transform " << strType << "\n";
  return true;
}

bool ReadTransformFile(std::unique_ptr<nuqTransformBase> &pEntry, const std::string &strFileName,
                       const nuqVectorConvention *pConvention) {
  if (IsItkTransformFile(strFileName)) {
    std::unique_ptr<nuqTransformBase> pItk = ReadItkTransformFile(strFileName);
    if (pItk == nullptr) {
      std::cerr << "error: reading transform file:" << strFileName << "\n";
      return false;
    }
    pEntry = std::move(pItk);
    return true;
  }
  bool bFourthDimension = false;
  if (IsVectorFieldFile(strFileName, pConvention != nullptr, bFourthDimension))
    return ReadVectorFieldTransform(pEntry, strFileName,
                                    pConvention ? *pConvention : nuqVectorConvention::kItk,
                                    bFourthDimension);
  if (!NewTransformByType(pEntry, GetExtension(strFileName))) {
    std::cerr << "error: unknown transform file:" << strFileName << "\n";
    return false;
  }
  if (!pEntry->ReadFromFile(strFileName)) {
    std::cerr << "error: reading transform file:" << strFileName << "\n";
    return false;
  }
  return true;
}
