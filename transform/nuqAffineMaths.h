// The 3x3 and 4x4 affine maths shared by the affine and matrix transforms:
// the matrix of a parameter set, its inverse, the decomposition of a matrix
// back into parameters and matrix square roots.
//
// Matrices are plain float arrays, row-major: a 4x4 affine is 16 floats
// (element (r, c) at 4r + c, fourth row 0 0 0 1), a 3x3 block 9 floats.
// Angles are degrees with pi taken as the single-precision 3.14159. The
// arithmetic (grouping, float or double) is part of the results: the
// transforms' outputs depend on it bit for bit.
#pragma once

template <class T> class nuqMatrixT;

// Degrees to radians and back, pi = 3.14159 in single precision.
constexpr double kAffineDegreeToRadian = 0.017453278435601127;
constexpr double kAffineRadianToDegree = 57.29582574928754;

// out := a * b, 3x3 float products (out must not alias a or b).
void MultiplyAffine3x3(float *pOut, const float *pA, const float *pB);

// Forward matrix x -> L (x - c) + c + t with L = R * (((Kyz * Kzx) * Kxy) * S):
// R from three rotation angles, K from six skew angles (x-y, y-x, y-z, z-y,
// z-x, x-z), S from three scale factors. Writes all 16 entries.
void BuildAffineMatrix(float *pMatrix, const float *pRotation, const float *pScaling,
                       const float *pSkew, const float *pCentre, const float *pTranslation);

// Inverse of a 4x4 affine by cofactors of its 3x3 block, without a
// determinant test (a singular block gives non-finite entries); the fourth
// row is 0 0 0 1/m33. pInverse must not alias pMatrix.
void InvertAffineMatrix(float *pInverse, const float *pMatrix);

// Decomposes the upper three rows of M (fourth row taken as 0 0 0 1) into
// 18 values: rotation (3, degrees), centre (3), translation (3), scaling (3),
// skews (6, degrees; only 1, 2 and 5 non-zero), such that
// x -> L (x - c) + c + t reproduces M for the given centre. Computed in
// double precision; false for a zero column or dependent columns.
[[nodiscard]] bool UpdateParameter(float *pOut, const float *pMatrix, const float *pCentre, float fTolerance);

// 3x3 inverse with a determinant test (|det| < 1e-20 fails with an "error: "
// line); pOut may be pIn.
[[nodiscard]] bool Invert3x3(float *pOut, const float *pIn);
[[nodiscard]] bool ComputeInvertOfMatrix3D(nuqMatrixT<float> *pOut, const nuqMatrixT<float> *pIn);
[[nodiscard]] bool SetSquareMatrixToIdentity(nuqMatrixT<float> *pMatrix);
// Newton iteration, then Denman-Beavers when Newton does not converge.
[[nodiscard]] bool ComputeSquareRootOfMatrix3D(nuqMatrixT<float> *pOut, const nuqMatrixT<float> *pIn,
                                 float fTolerance);
// Square root (B, s) of the 4x4 affine (A, t): B = sqrt(A), s = (B + I)^-1 t.
[[nodiscard]] bool ComputeSquareRootOfAffineMatrix(float *pOut, const float *pMatrix, float fTolerance);
// out := b * a for 4x4 matrices (a applied first); out may alias a or b.
void ConcatenateAffineMatrices(float *pOut, const float *pA, const float *pB);
