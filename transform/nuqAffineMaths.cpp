/*
 * Implements the affine maths on row-major float arrays. It builds a 4x4 affine from rotation,
 * scale, skew, centre and translation, and inverts it. It decomposes a matrix back into 18
 * parameters by Gram-Schmidt. It also takes square roots of 3x3 blocks and of whole affines.
 * ComputeSquareRootOfAffineMatrix calls ComputeSquareRootOfMatrix3D, which relies on
 * ComputeInvertOfMatrix3D and through it on Invert3x3, using nuqMatrixT wrappers. The other
 * functions work on raw arrays. The only shared state is the file's angle constants.
 */
#include "transform/nuqAffineMaths.h"

#include <cmath>
#include <iostream>

#include "image/nuqMatrix.h"

namespace {

// 180 / pi with pi taken as the single-precision 3.14159.
const double kSinglePi = 3.141590118408203;

// Dot3 and Norm3 work on three doubles; the Gram-Schmidt steps use them for projections and column
// lengths.
double Dot3(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double Norm3(const double *a) { return std::sqrt(Dot3(a, a)); }

// Frobenius norm of Y * Y - A.
float SquareResidual(const nuqMatrixT<float> &Y, const nuqMatrixT<float> &A) {
  // Only the nine entries of D's data are summed, so Y and A must both be 3x3; squares are
  // accumulated in double.
  const nuqMatrixT<float> D = Y * Y - A;
  double dSum = 0;
  for (int i = 0; i < 9; ++i) dSum += double(D.GetMatrixData()[i]) * D.GetMatrixData()[i];
  return float(std::sqrt(dSum));
}

// Guards the nuqMatrixT entry points: a null pointer or any shape other than 3x3 is refused.
bool IsMatrix3x3(const nuqMatrixT<float> *pMatrix) {
  return pMatrix != nullptr && pMatrix->GetRows() == 3 && pMatrix->GetColumns() == 3;
}

nuqMatrixT<float> Identity3() {
  nuqMatrixT<float> I(3, 3);
  static_cast<void>(SetSquareMatrixToIdentity(&I));  // a 3x3 matrix is square
  return I;
}

}  // namespace

bool UpdateParameter(float *pOut, const float *pMatrix, const float *pCentre, float fTolerance) {
  if (pOut == nullptr || pMatrix == nullptr || pCentre == nullptr) return false;
  // pOut is cleared before any check on the columns, so on a false return all 18 outputs are zero.
  for (int i = 0; i < 18; ++i) pOut[i] = 0;
  // Views pMatrix as rows of four floats; only rows 0 to 2 are read, so the fourth row is ignored.
  const float(*M)[4] = reinterpret_cast<const float(*)[4]>(pMatrix);
  double X[3], Y[3], Z[3];
  for (int r = 0; r < 3; ++r) {
    X[r] = M[r][0];
    Y[r] = M[r][1];
    Z[r] = M[r][2];
  }
  // Gram-Schmidt on the columns: scales, then the upper-triangular shears.
  double sx = Norm3(X);
  if (sx == 0) return false;
  for (double &v : X) v /= sx;
  // o is Y's component along the unit X; after Y is normalised it gives the x-y shear as atan(o /
  // sy).
  const double o = Dot3(X, Y);
  for (int r = 0; r < 3; ++r) Y[r] -= o * X[r];
  double sy = Norm3(Y);
  if (sy == 0) return false;
  for (double &v : Y) v /= sy;
  // g and j remove from Z its parts along X and along the new unit Y, which leaves the z shears.
  const double g = Dot3(X, Z);
  for (int r = 0; r < 3; ++r) Z[r] -= g * X[r];
  const double j = Dot3(Y, Z);
  for (int r = 0; r < 3; ++r) Z[r] -= j * Y[r];
  double sz = Norm3(Z);
  if (sz == 0) return false;
  for (double &v : Z) v /= sz;

  // Slots 13, 14 and 17 are skews 1, 2 and 5, the upper-triangular entries that BuildAffineMatrix
  // puts at (0,1), (1,2) and (0,2). Example: columns X = (1,0,0) and Y = (1,1,0) give o = 1, sy =
  // 1 and a skew of about 45 degrees.
  pOut[12 + 1] = float(std::atan(o / sy) * 180.0 / kSinglePi);
  pOut[12 + 2] = float(std::atan(j / sz) * 180.0 / kSinglePi);
  pOut[12 + 5] = float(std::atan(g / sz) * 180.0 / kSinglePi);

  // A reflection is carried by three negative scale factors.
  const double afCross[3] = {Y[1] * Z[2] - Y[2] * Z[1], Y[2] * Z[0] - Y[0] * Z[2], Y[0] * Z[1] - Y[1] * Z[0]};
  // A negative X·(Y×Z) means a left-handed frame. Negating all three columns and scales makes R a
  // rotation. Example: diag(-1,1,1) becomes scales -1,-1,-1 and a 180 degree rotation about x.
  if (Dot3(X, afCross) < 0) {
    for (int r = 0; r < 3; ++r) {
      X[r] = -X[r];
      Y[r] = -Y[r];
      Z[r] = -Z[r];
    }
    sx = -sx;
    sy = -sy;
    sz = -sz;
  }

  // R has the columns X, Y, Z: R(r, c) is component r of column c.
  double dSinRy = -Z[0];
  if (dSinRy > 1) dSinRy = 1;
  if (dSinRy < -1) dSinRy = -1;
  // fRy is rounded to float here; the cosine test and the stored angle both use that rounded
  // value.
  const float fRy = float(std::asin(dSinRy));
  double rx = 0, rz = 0;
  // When cos(ry) is at or below fTolerance, both atan2 pairs lose their common factor cos(ry), so
  // the other branch is used.
  if (std::fabs(std::cos(fRy)) > fTolerance) {
    rx = std::atan2(Z[1], Z[2]);
    rz = std::atan2(Y[0], X[0]);
  } else {
    // Gimbal lock: the whole rotation about x.
    const double dSin = std::sin(fRy);
    // With sin(ry) at about ±1, multiplying by it orients the x angle for either pole.
    rx = std::atan2(dSin * X[1], dSin * X[2]);
    rz = 0;
  }
  pOut[0] = float(rx * kAffineRadianToDegree);
  pOut[1] = float(fRy * kAffineRadianToDegree);
  pOut[2] = float(rz * kAffineRadianToDegree);

  // The centre goes to slots 3 to 5. The translation is M applied to the centre, minus the centre,
  // because the build gives M c = c + t. Example: for a shift of (2,0,0) with centre (1,0,0), the
  // mapped x is 3 and t is 2.
  for (int r = 0; r < 3; ++r) pOut[3 + r] = pCentre[r];
  for (int r = 0; r < 3; ++r) {
    const double dMapped = double(M[r][0]) * pCentre[0] + double(M[r][1]) * pCentre[1] +
                           double(M[r][2]) * pCentre[2] + double(M[r][3]);
    pOut[6 + r] = float(dMapped - pCentre[r]);
  }
  // The scales are signed and are all negative after a reflection.
  pOut[9] = float(sx);
  pOut[10] = float(sy);
  pOut[11] = float(sz);
  return true;
}

// Computes the adjugate over the determinant. The determinant is summed by the rule of Sarrus in
// float.
bool Invert3x3(float *pOut, const float *pIn) {
  const auto a = [pIn](int r, int c) { return pIn[r * 3 + c]; };
  const float fDet = a(0, 0) * a(1, 1) * a(2, 2) + a(0, 1) * a(1, 2) * a(2, 0) + a(0, 2) * a(1, 0) * a(2, 1) -
                     a(2, 0) * a(1, 1) * a(0, 2) - a(1, 0) * a(0, 1) * a(2, 2) - a(2, 1) * a(1, 2) * a(0, 0);
  // Written as a negated >= so that a NaN determinant also fails.
  if (!(std::fabs(fDet) >= 1e-20f)) {
    std::cerr << "error: can not invert a matrix with zero determinant, ComputeInvertOfMatrix3D failed\n";
    return false;
  }
  // Into a temporary first: pOut may be pIn.
  const float afInverse[9] = {(a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) / fDet,
                              (a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2)) / fDet,
                              (a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)) / fDet,
                              (a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2)) / fDet,
                              (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) / fDet,
                              (a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2)) / fDet,
                              (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0)) / fDet,
                              (a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1)) / fDet,
                              (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) / fDet};
  for (int i = 0; i < 9; ++i) pOut[i] = afInverse[i];
  return true;
}

// Inverts into a local array before SetMatrix, so pOut may be the same object as pIn (the affine
// square root relies on this). SetMatrix's result is returned.
bool ComputeInvertOfMatrix3D(nuqMatrixT<float> *pOut, const nuqMatrixT<float> *pIn) {
  if (pOut == nullptr || !IsMatrix3x3(pIn)) return false;
  float afInverse[9];
  if (!Invert3x3(afInverse, pIn->GetMatrixData())) return false;
  return pOut->SetMatrix(afInverse, 3, 3);
}

bool SetSquareMatrixToIdentity(nuqMatrixT<float> *pMatrix) {
  // Null, empty and non-square matrices are refused with an "error: " line.
  if (pMatrix == nullptr || pMatrix->GetRows() < 1 || pMatrix->GetRows() != pMatrix->GetColumns()) {
    std::cerr << "error: SetSquareMatrixToIdentity fail\n";
    return false;
  }
  const int n = pMatrix->GetRows();
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) (*pMatrix)(r, c) = (r == c) ? 1.0f : 0.0f;
  }
  return true;
}

bool ComputeSquareRootOfMatrix3D(nuqMatrixT<float> *pOut, const nuqMatrixT<float> *pIn, float fTolerance) {
  if (pOut == nullptr || !IsMatrix3x3(pIn)) return false;
  const nuqMatrixT<float> &A = *pIn;
  const int kMaxIterations = 1024;
  nuqMatrixT<float> Y = Identity3();
  nuqMatrixT<float> YInverse(3, 3);
  // Measured before any iteration, so the failure message has a value even when neither loop runs.
  float fResidual = SquareResidual(Y, A);

  // A singular block is refused before Newton: started from the identity,
  // Newton would shrink Y towards a root of the zero block and report it.
  const bool bInvertible = ComputeInvertOfMatrix3D(&YInverse, &A);

  // Newton: Y := (Y + A Y^-1) / 2 from the identity.
  for (int k = 0; bInvertible && k < kMaxIterations; ++k) {
    // If Y cannot be inverted, Newton stops and the Denman-Beavers loop takes over.
    if (!ComputeInvertOfMatrix3D(&YInverse, &Y)) break;
    Y = (Y + A * YInverse) * 0.5f;
    fResidual = SquareResidual(Y, A);
    // Success needs a residual strictly below the tolerance, so a NaN residual never passes.
    if (fTolerance > fResidual) {
      *pOut = Y;
      return true;
    }
  }

  // Denman-Beavers: Y -> sqrt(A), Z -> sqrt(A)^-1.
  Y = A;
  // Z starts at the identity and tends to the inverse root; its inverse feeds the Y update.
  nuqMatrixT<float> Z = Identity3();
  nuqMatrixT<float> ZInverse(3, 3);
  for (int k = 0; k < kMaxIterations; ++k) {
    if (!ComputeInvertOfMatrix3D(&YInverse, &Y) || !ComputeInvertOfMatrix3D(&ZInverse, &Z)) break;
    // Both updates use inverses taken at the start of the step, so Y and Z advance together.
    const nuqMatrixT<float> YNext = (Y + ZInverse) * 0.5f;
    Z = (Z + YInverse) * 0.5f;
    Y = YNext;
    fResidual = SquareResidual(Y, A);
    if (fTolerance > fResidual) {
      *pOut = Y;
      return true;
    }
  }
  // Reports the last residual that was computed, from whichever loop ran last.
  std::cerr << "error: square root affine transformation fail due to the estimated error " << fResidual << " > "
            << fTolerance << " of tollerance\n";
  return false;
}

// Splits the upper three rows into the block A and the translation t; any fourth row in the input
// is ignored.
bool ComputeSquareRootOfAffineMatrix(float *pOut, const float *pMatrix, float fTolerance) {
  if (pOut == nullptr || pMatrix == nullptr) return false;
  nuqMatrixT<float> A(3, 3);
  float afT[3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) A(r, c) = pMatrix[r * 4 + c];
    afT[r] = pMatrix[r * 4 + 3];
  }
  nuqMatrixT<float> B(3, 3);
  if (!ComputeSquareRootOfMatrix3D(&B, &A, fTolerance)) return false;
  // (B, s) applied twice gives (B^2, B s + s): s = (B + I)^-1 t.
  nuqMatrixT<float> C = B + Identity3();
  if (!ComputeInvertOfMatrix3D(&C, &C)) return false;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) pOut[r * 4 + c] = B(r, c);
    pOut[r * 4 + 3] = C(r, 0) * afT[0] + C(r, 1) * afT[1] + C(r, 2) * afT[2];
  }
  // The fourth row is always written as 0 0 0 1.
  pOut[12] = pOut[13] = pOut[14] = 0;
  pOut[15] = 1;
  return true;
}

// Computes a plain row-major product in float; each sum runs k = 0, 1, 2.
void MultiplyAffine3x3(float *pOut, const float *pA, const float *pB) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      float fSum = 0;
      for (int k = 0; k < 3; ++k) fSum += pA[r * 3 + k] * pB[k * 3 + c];
      pOut[r * 3 + c] = fSum;
    }
  }
}

void BuildAffineMatrix(float *pMatrix, const float *pRotation, const float *pScaling,
                       const float *pSkew, const float *pCentre, const float *pTranslation) {
  const float cx = float(std::cos(pRotation[0] * kAffineDegreeToRadian));
  const float sx = float(std::sin(pRotation[0] * kAffineDegreeToRadian));
  const float cy = float(std::cos(pRotation[1] * kAffineDegreeToRadian));
  const float sy = float(std::sin(pRotation[1] * kAffineDegreeToRadian));
  const float cz = float(std::cos(pRotation[2] * kAffineDegreeToRadian));
  const float sz = float(std::sin(pRotation[2] * kAffineDegreeToRadian));
  float afTan[6];
  // The skew angles are in degrees, and a skew near ±90 degrees gives a huge tangent.
  for (int i = 0; i < 6; ++i) afTan[i] = float(std::tan(pSkew[i] * kAffineDegreeToRadian));

  const float afR[9] = {cy * cz,
                        cy * sz,
                        -sy,
                        sx * sy * cz - cx * sz,
                        sx * sy * sz + cx * cz,
                        sx * cy,
                        cx * sy * cz + sx * sz,
                        cx * sy * sz - sx * cz,
                        cx * cy};
  const float afS[9] = {pScaling[0], 0, 0, 0, pScaling[1], 0, 0, 0, pScaling[2]};
  // Each shear takes two of the six tangents. Kxy places skew 1 at (0,1) and skew 0 at (1,0). Kyz
  // places skews 2 and 3 at (1,2) and (2,1). Kzx places skews 5 and 4 at (0,2) and (2,0).
  const float afKxy[9] = {1, afTan[1], 0, afTan[0], 1, 0, 0, 0, 1};
  const float afKyz[9] = {1, 0, 0, 0, 1, afTan[2], 0, afTan[3], 1};
  const float afKzx[9] = {1, 0, afTan[5], 0, 1, 0, afTan[4], 0, 1};

  // L = R * (((Kyz * Kzx) * Kxy) * S), in this grouping.
  float afA[9], afB[9], afC[9], afL[9];
  // The pairing of these products is fixed; regrouping would change the float results.
  MultiplyAffine3x3(afA, afKyz, afKzx);
  MultiplyAffine3x3(afB, afA, afKxy);
  MultiplyAffine3x3(afC, afB, afS);
  MultiplyAffine3x3(afL, afR, afC);

  const float *c = pCentre;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) pMatrix[r * 4 + k] = afL[r * 3 + k];
    const float fLc = afL[r * 3 + 0] * c[0] + afL[r * 3 + 1] * c[1] + afL[r * 3 + 2] * c[2];
    // t + c - L c makes the centre map to c + t and the rotation act about c.
    pMatrix[r * 4 + 3] = pTranslation[r] + c[r] - fLc;
  }
  pMatrix[12] = pMatrix[13] = pMatrix[14] = 0;
  pMatrix[15] = 1;
}

void InvertAffineMatrix(float *pInverse, const float *pMatrix) {
  // Reads the block and the translation with a row stride of four.
  const float(*m)[4] = reinterpret_cast<const float(*)[4]>(pMatrix);
  // Expanded along the first row; Invert3x3 groups its determinant otherwise
  // and the two are kept apart because their results differ in the last bit.
  const float fDet = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  float afInv[3][3];
  afInv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / fDet;
  afInv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / fDet;
  afInv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / fDet;
  afInv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / fDet;
  afInv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / fDet;
  afInv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / fDet;
  afInv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / fDet;
  afInv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / fDet;
  afInv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / fDet;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) pInverse[r * 4 + k] = afInv[r][k];
    // The inverse translation is -L^-1 t.
    pInverse[r * 4 + 3] = -(afInv[r][0] * m[0][3] + afInv[r][1] * m[1][3] + afInv[r][2] * m[2][3]);
  }
  pInverse[12] = pInverse[13] = pInverse[14] = 0;
  // When the usual fourth row has m33 = 1, this gives 1.
  pInverse[15] = 1.0f / m[3][3];
}

// Rows of B are taken times columns of A, so A acts first. Example: A shifts by t and B scales by
// s, giving x -> s(x + t).
void ConcatenateAffineMatrices(float *pOut, const float *pA, const float *pB) {
  float afProduct[16];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float fSum = 0;
      for (int k = 0; k < 4; ++k) fSum += pB[r * 4 + k] * pA[k * 4 + c];
      afProduct[r * 4 + c] = fSum;
    }
  }
  // The product goes through afProduct first, so pOut may be pA or pB.
  for (int i = 0; i < 16; ++i) pOut[i] = afProduct[i];
}
