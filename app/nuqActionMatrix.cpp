#include "app/nuqActionMatrix.h"

#include "common/nuqConsole.h"
#include "transform/nuqItkTransformIO.h"
#include "transform/nuqPeerMatrixIO.h"
#include "transform/nuqTransformMatrix.h"

int ConcatenateAffinesToMatrix(nuqTransformBase **ppTransforms, int iCount,
                               const std::string &strFileName, bool *pSaved,
                               const std::string &strTextConvention) {
  nuqTransformMatrix matrix;
  bool bFirst = true;
  for (int i = 0; ppTransforms != nullptr && i < iCount; ++i) {
    auto *pAffine = dynamic_cast<nuqTransformAffine *>(ppTransforms[i]);
    if (pAffine == nullptr) continue;
    std::string strType = pAffine->GetTransformType();
    ToUpperCase(strType);
    if (strType.find("AFF") == std::string::npos && strType.find("MTX") == std::string::npos) continue;
    if (bFirst) {
      matrix.SetDimension(pAffine->GetDimension());
      matrix.SetIdentity();
      bFirst = false;
    }
    float afCurrent[16];
    matrix.GetMatrix(afCurrent);
    // Row-major, Ti on the left: Ti is applied after the ones before it.
    // Both matrices are given, so the product is always taken.
    static_cast<void>(matrix.SetToMatrixProduct(afCurrent, pAffine->GetMatrixPointer()));
  }

  if (iCount == 1 && ppTransforms != nullptr) {
    auto *pAffine = dynamic_cast<nuqTransformAffine *>(ppTransforms[0]);
    if (pAffine != nullptr && pAffine->GetTransformType().find("AFF") != std::string::npos) {
      // Keep the affine's own parameters, not only its matrix. Arrays start
      // from the neutral values so that a lower-dimensional affine leaves
      // the remaining entries neutral.
      float afCentre[4] = {0, 0, 0, 0};
      float afRotation[4] = {0, 0, 0, 0};
      float afScaling[4] = {1, 1, 1, 1};
      float afTranslation[4] = {0, 0, 0, 0};
      float afSkewXY[2], afSkewYZ[2], afSkewZX[2];
      pAffine->GetRotationCentre(afCentre);
      pAffine->GetRotation(afRotation);
      pAffine->GetScaling(afScaling);
      pAffine->GetSkew(afSkewXY, afSkewYZ, afSkewZX);
      pAffine->GetTranslation(afTranslation);
      // A degenerate scaling keeps the matrix built so far; the file is
      // written either way.
      static_cast<void>(matrix.SetRotationCentre(afCentre));
      static_cast<void>(matrix.SetRotation(afRotation));
      static_cast<void>(matrix.SetScaling(afScaling));
      static_cast<void>(matrix.SetSkewXY(afSkewXY));
      static_cast<void>(matrix.SetSkewYZ(afSkewYZ));
      static_cast<void>(matrix.SetSkewZX(afSkewZX));
      static_cast<void>(matrix.SetTranslation(afTranslation));
    }
  }

  std::string strExtension = GetExtension(strFileName);
  ToLowerCase(strExtension);
  // An ITK name gets the product as ITK's affine (LPS), for ANTs and ITK
  // tools. MRtrix3 and NiftyReg keep our direction and world: M as it stands.
  bool bSaved;
  if (!strTextConvention.empty())
    bSaved = WriteTextFile(FormatTextMatrix4x4(matrix.GetMatrixPointer()), strFileName);
  else if (strExtension == "tfm")
    bSaved = WriteItkAffineFile(matrix.GetMatrixPointer(), strFileName);
  else
    bSaved = matrix.SaveToFile(strFileName);
  if (pSaved) *pSaved = bSaved;
  return iCount;
}
