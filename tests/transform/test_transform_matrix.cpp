// Matrix algebra of the affine family and the matrix transform: the
// decomposition into affine parameters, inversion, square roots, the matrix
// file and the save rules.
#include <gtest/gtest.h>

#include <cmath>

#include "image/nuqMatrix.h"
#include "nuqTestSupport.h"
#include "transform/nuqTransformMatrix.h"

namespace {

// Rotations are in degrees, as the 90 and 40 degree cases show. The six skews are set as the XY,
// YZ and ZX pairs.
struct AffineParams {
  float rotation[3];
  float scaling[3];
  float translation[3];
  float centre[3];
  float skew[6];
};

// Every setter must succeed. The centre is set before the rotation and the other parameters.
nuqTransformAffine MakeAffine(const AffineParams &p) {
  nuqTransformAffine a;
  a.SetDimension(3);
  EXPECT_TRUE(a.SetRotationCentre(p.centre));
  EXPECT_TRUE(a.SetRotation(p.rotation));
  EXPECT_TRUE(a.SetScaling(p.scaling));
  EXPECT_TRUE(a.SetTranslation(p.translation));
  EXPECT_TRUE(a.SetSkewXY(&p.skew[0]));
  EXPECT_TRUE(a.SetSkewYZ(&p.skew[2]));
  EXPECT_TRUE(a.SetSkewZX(&p.skew[4]));
  return a;
}

// Rebuilds a matrix from 18 decomposed values through the affine's own
// construction.
void MatrixFromValues(const float *v, float *m) {
  // Layout of the 18 values as UpdateParameter fills them: 0–2 rotation, 3–5 centre, 6–8
  // translation, 9–11 scaling, 12–17 skew.
  AffineParams p;
  for (int i = 0; i < 3; ++i) {
    p.rotation[i] = v[i];
    p.centre[i] = v[3 + i];
    p.translation[i] = v[6 + i];
    p.scaling[i] = v[9 + i];
  }
  for (int i = 0; i < 6; ++i) p.skew[i] = v[12 + i];
  MakeAffine(p).GetMatrix(m);
}

// Entry-wise tolerance over all 16 entries, bottom row included.
void ExpectMatrixNear(const float *a, const float *b, float tol) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], tol) << "entry " << i;
}

// UpdateParameter decomposes a matrix about the given centre. The rebuilt matrix must match within
// 1e-4 in every case. The parameters themselves return only when the lower skews (slots 12, 15 and
// 16) are zero and the rotation is away from ry = 90.
TEST(MatrixDecomposition, UpdateParameterRoundTrips) {
  struct Case {
    const char *name;
    AffineParams p;
    bool parametersBack;  // false: only the matrix is reproduced
  } cases[] = {
      {"identity", {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {4, -5, 6}, {0, 0, 0, 0, 0, 0}}, true},
      {"rotation, scaling and upper shears",
       {{10, 20, 30}, {1, 2, 3}, {5, -6, 7}, {1, 2, 3}, {0, 8, -12, 0, 0, 15}},
       true},
      {"lower shears come back as other values", {{10, 20, 30}, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}, {9, 0, 0, -7, 5, 0}},
       false},
      {"ry of 90 degrees", {{0, 90, 0}, {1, 1, 1}, {1, 2, 3}, {0, 0, 0}, {0, 0, 0, 0, 0, 0}}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    float m[16];
    MakeAffine(c.p).GetMatrix(m);
    float v[18];
    ASSERT_TRUE(UpdateParameter(v, m, c.p.centre, 1e-7f));
    float rebuilt[16];
    MatrixFromValues(v, rebuilt);
    ExpectMatrixNear(rebuilt, m, 1e-4f);
    // The skews in slots 12, 15 and 16 are always returned as zero. The "lower shears" case
    // therefore gets its matrix back through different values.
    EXPECT_EQ(v[12], 0);
    EXPECT_EQ(v[15], 0);
    EXPECT_EQ(v[16], 0);
    // The centre is passed through unchanged, not estimated.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v[3 + i], c.p.centre[i]);
    if (c.parametersBack) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(v[i], c.p.rotation[i], 2e-4) << "rotation " << i;
        EXPECT_NEAR(v[6 + i], c.p.translation[i], 2e-4) << "translation " << i;
        EXPECT_NEAR(v[9 + i], c.p.scaling[i], 1e-5) << "scaling " << i;
      }
      for (int i = 0; i < 6; ++i) EXPECT_NEAR(v[12 + i], c.p.skew[i], 2e-4) << "skew " << i;
    }
  }
}

TEST(MatrixDecomposition, GimbalLockPutsTheRotationIntoX) {
  // ry = 90 exactly, rx = 25, rz = 10: only rx - rz = 15 can be told, so
  // rz comes back 0 and rx carries 15.
  const double d = 3.14159265358979 / 180, s = std::sin(15 * d), c = std::cos(15 * d);
  // Row-major rotation with ry = 90 and rx - rz = 15, with zero translation.
  const float m[16] = {0, 0, -1, 0, float(s), float(c), 0, 0, float(c), float(-s), 0, 0, 0, 0, 0, 1};
  float v[18];
  const float centre[3] = {0, 0, 0};
  ASSERT_TRUE(UpdateParameter(v, m, centre, 1e-7f));
  EXPECT_EQ(v[2], 0);
  EXPECT_NEAR(v[1], 90, 1e-3);
  EXPECT_NEAR(v[0], 15, 1e-3);
  float rebuilt[16];
  MatrixFromValues(v, rebuilt);
  ExpectMatrixNear(rebuilt, m, 1e-5f);
}

// A single flip of the x axis (-2) comes back as three negative scales. The rotation absorbs the
// rest, and the magnitudes still multiply to 2·3·4 = 24.
TEST(MatrixDecomposition, ReflectionGivesThreeNegativeScales) {
  const float m[16] = {-2, 0, 0, 1, 0, 3, 0, 2, 0, 0, 4, 3, 0, 0, 0, 1};
  float v[18];
  const float centre[3] = {1, 1, 1};
  ASSERT_TRUE(UpdateParameter(v, m, centre, 1e-7f));
  for (int i = 0; i < 3; ++i) EXPECT_LT(v[9 + i], 0) << i;
  EXPECT_NEAR(std::fabs(v[9]) * std::fabs(v[10]) * std::fabs(v[11]), 24, 1e-4);
  float rebuilt[16];
  MatrixFromValues(v, rebuilt);
  ExpectMatrixNear(rebuilt, m, 1e-5f);
}

// A zero second column and a second column parallel to the first both fail, as does a null matrix.
TEST(MatrixDecomposition, DegenerateColumnsFail) {
  const float centre[3] = {0, 0, 0};
  const float zeroColumn[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float dependent[16] = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float v[18];
  EXPECT_FALSE(UpdateParameter(v, zeroColumn, centre, 1e-7f));
  EXPECT_FALSE(UpdateParameter(v, dependent, centre, 1e-7f));
  EXPECT_FALSE(UpdateParameter(v, nullptr, centre, 1e-7f));
  // The affine then keeps its parameters (only the dimension becomes 3).
  nuqTransformAffine a;
  a.SetDimension(2);
  const float t[2] = {4, 5};
  EXPECT_TRUE(a.SetTranslation(t));
  EXPECT_FALSE(a.SetFromMatrix(zeroColumn, nullptr, 1e-7f));
  // Parameter 0 is the x translation, so a value of 4 shows the failed SetFromMatrix kept the
  // earlier parameters.
  EXPECT_EQ(a.GetDimension(), 3);
  EXPECT_EQ(a.GetParameterValue(0), 4);
}

// Treats m as row-major with translation in column 3. The point's fourth component is ignored, so
// this is w = 1.
void Apply(const float *m, const float *p, float *out) {
  for (int r = 0; r < 3; ++r) out[r] = m[r * 4] * p[0] + m[r * 4 + 1] * p[1] + m[r * 4 + 2] * p[2] + m[r * 4 + 3];
}

// Sums are accumulated in double so that rounding in the helper stays below the test tolerances.
void Product(const float *a, const float *b, float *out) {  // out = a * b
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += double(a[r * 4 + k]) * b[k * 4 + c];
      out[r * 4 + c] = float(sum);
    }
}

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Concatenating an affine with its inverse must give the identity within 2e-5. A clone inverted in
// place must then undo the original transform point by point.
TEST(MatrixInverse, InverseUndoesTheAffine) {
  nuqTransformAffine a = MakeAffine({{10, -20, 30}, {1.5f, 2, 0.5f}, {3, 4, 5}, {1, 1, 1}, {0, 5, 6, 0, 0, 7}});
  nuqTransformMatrix inverse;
  ASSERT_TRUE(inverse.SetToInverseOf(&a));
  nuqTransformMatrix chain;
  ASSERT_TRUE(chain.SetToConcatenation(&a, &inverse));
  float m[16];
  chain.GetMatrix(m);
  ExpectMatrixNear(m, kIdentity, 2e-5f);

  nuqTransformBase *pCopy = nullptr;
  a.CloneTo(pCopy);
  auto *b = static_cast<nuqTransformAffine *>(pCopy);
  ASSERT_TRUE(b->Invert());
  const float p[4] = {7, -3, 12, 0};
  float q[4], back[4];
  a.TransformWorldToWorld(p, q);
  b->TransformWorldToWorld(q, back);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], p[i], 1e-3) << i;
  EXPECT_FLOAT_EQ(b->GetParameterValue(12), 1);  // inverted about the same centre
  delete pCopy;
}

// A pure translation (2,-4,6) has the root (1,-2,3), and parameter 8 stays 1. A 40-degree rotation
// about z has the 20-degree rotation as its root.
TEST(MatrixSquareRoot, TranslationAndRotationHalve) {
  nuqTransformAffine t = MakeAffine({{0, 0, 0}, {1, 1, 1}, {2, -4, 6}, {0, 0, 0}, {0, 0, 0, 0, 0, 0}});
  ASSERT_TRUE(t.SquareRoot());
  EXPECT_NEAR(t.GetParameterValue(0), 1, 1e-5);
  EXPECT_NEAR(t.GetParameterValue(1), -2, 1e-5);
  EXPECT_NEAR(t.GetParameterValue(2), 3, 1e-5);
  EXPECT_NEAR(t.GetParameterValue(8), 1, 1e-5);

  float rotation40[16], rotation20[16], root[16];
  MakeAffine({{0, 0, 40}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 0, 0, 0}}).GetMatrix(rotation40);
  MakeAffine({{0, 0, 20}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 0, 0, 0}}).GetMatrix(rotation20);
  ASSERT_TRUE(ComputeSquareRootOfAffineMatrix(root, rotation40, 1e-5f));
  ExpectMatrixNear(root, rotation20, 1e-5f);

  // A general affine: the root applied twice gives it back.
  float m[16], twice[16];
  MakeAffine({{10, 20, 30}, {1, 2, 3}, {4, 5, 6}, {1, 2, 3}, {0, 8, -12, 0, 0, 15}}).GetMatrix(m);
  ASSERT_TRUE(ComputeSquareRootOfAffineMatrix(root, m, 1e-5f));
  // Squaring the root with the double-precision Product must give the original matrix within 1e-4.
  Product(root, root, twice);
  ExpectMatrixNear(twice, m, 1e-4f);
}

// With a zero 3x3 block, the inversion step reports the zero determinant. Stderr then ends with
// the estimated error compared to the tolerance, which prints as 1e-05.
TEST(MatrixSquareRoot, ZeroBlockHasNoRootAndSaysSo) {
  const float zero[16] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1};
  float root[16];
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ComputeSquareRootOfAffineMatrix(root, zero, 1e-5f));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: can not invert a matrix with zero determinant, ComputeInvertOfMatrix3D failed\n"),
            std::string::npos);
  const std::string tail = "estimated error 1.73205 > 1e-05 of tollerance\n";
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  EXPECT_NE(err.find("error: square root affine transformation fail due to the estimated error "), std::string::npos);

}

// [[2,0,0],[0,4,0],[1,0,8]] is inverted with source and destination the same. The entry (2,0) of
// the inverse is -1/(2·8) = -1/16.
TEST(MatrixSquareRoot, SmallMatrixRoutines) {
  nuqMatrixT<float> m(3, 3);
  const float values[9] = {2, 0, 0, 0, 4, 0, 1, 0, 8};
  ASSERT_TRUE(m.SetMatrix(values, 3, 3));
  ASSERT_TRUE(ComputeInvertOfMatrix3D(&m, &m));  // in place
  EXPECT_FLOAT_EQ(m(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(m(1, 1), 0.25f);
  EXPECT_FLOAT_EQ(m(2, 0), -1.0f / 16);
  nuqMatrixT<float> rect(2, 3);
  // A 2x3 destination is refused. SetSquareMatrixToIdentity also refuses it, and prints a line.
  EXPECT_FALSE(ComputeInvertOfMatrix3D(&m, &rect));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(SetSquareMatrixToIdentity(&rect));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: SetSquareMatrixToIdentity fail\n");
  nuqMatrixT<float> root(3, 3);
  nuqMatrixT<float> diag(3, 3);
  const float d[9] = {4, 0, 0, 0, 9, 0, 0, 0, 16};
  ASSERT_TRUE(diag.SetMatrix(d, 3, 3));
  // The root of diag(4,9,16) must be diag(2,3,4).
  ASSERT_TRUE(ComputeSquareRootOfMatrix3D(&root, &diag, 1e-5f));
  EXPECT_NEAR(root(0, 0), 2, 1e-5);
  EXPECT_NEAR(root(1, 1), 3, 1e-5);
  EXPECT_NEAR(root(2, 2), 4, 1e-5);
}

// The parameters are the twelve entries of the top three rows, row-major. Index 12 reads as 0 and
// cannot be set. The affine text still shows the decomposition: scaling (1,2,3) from the diagonal,
// and the translation column.
TEST(MatrixTransform, KeepsItsMatrixAndDecomposesIt) {
  const float m[16] = {1, 0.5f, 0, 10, 0, 2, 0, -4, 0, 0, 3, 2, 0, 0, 0, 1};
  nuqTransformMatrix t;
  ASSERT_TRUE(t.SetFromMatrix(m, nullptr, 1e-7f));
  EXPECT_EQ(t.GetDimension(), 3);
  EXPECT_EQ(t.GetNumberOfParameters(), 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(t.GetParameterValue(i), m[i]) << i;
  EXPECT_EQ(t.GetParameterValue(12), 0);
  EXPECT_FALSE(t.SetParameterValue(12, 1));
  // The affine parameters hold the decomposition: scaling, shear, translation.
  EXPECT_NE(t.GetTransformText().find("#scaling#\n1.000000\t2.000000\t3.000000\t"), std::string::npos)
      << t.GetTransformText();
  EXPECT_NE(t.GetTransformText().find("#translation#\n10.000000\t-4.000000\t2.000000\t"), std::string::npos);

  // Changing entry 3 moves the origin to x = 20 and must also refresh the decomposed text.
  ASSERT_TRUE(t.SetParameterValue(3, 20));
  float p[4] = {0, 0, 0, 0}, q[4];
  t.TransformWorldToWorld(p, q);
  EXPECT_EQ(q[0], 20);
  EXPECT_NE(t.GetTransformText().find("#translation#\n20.000000\t"), std::string::npos);

  // Element-wise operations on the twelve entries.
  nuqTransformMatrix u;
  ASSERT_TRUE(u.SetToScaled(&t, 2));
  // 2·0.5 = 1 at entry 1, and 2·2 = 4 at entry 11 (written 15 - 4).
  EXPECT_EQ(u.GetParameterValue(1), 1);
  EXPECT_EQ(u.GetParameterValue(15 - 4), 4);
  // 2t - t leaves u equal to t entry by entry, so the dot product of u with t equals the squared
  // magnitude of u.
  ASSERT_TRUE(u.Subtract(&t));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(u.GetParameterValue(i), t.GetParameterValue(i)) << i;
  EXPECT_FLOAT_EQ(u.DotProduct(&t), u.GetMagnitude() * u.GetMagnitude());

  // Product: A applied first, then B.
  const float a[16] = {0, -1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float b[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 5, 0, 0, 0, 1};
  nuqTransformMatrix ab;
  ASSERT_TRUE(ab.SetToMatrixProduct(a, b));
  const float x[4] = {1, 2, 3, 0};
  float viaA[4], expected[4], got[4];
  Apply(a, x, viaA);
  Apply(b, viaA, expected);
  ab.TransformWorldToWorld(x, got);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << i;
  ASSERT_TRUE(ab.SetIdentity());
  ab.TransformWorldToWorld(x, got);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], x[i]);
}

// Every operation that changes the twelve entries leaves an inverse that
// undoes the new matrix, also those that change it by scaling or by a
// product with another matrix.
TEST(MatrixTransform, InverseFollowsEveryAlgebraChange) {
  // f has non-zero entries throughout its top three rows, so a product with it changes every entry
  // of m.
  const float m[16] = {1, 0.2f, 0, 10, 0, 2, 0.3f, -4, 0.1f, 0, 3, 2, 0, 0, 0, 1};
  const float f[16] = {1.5f, 1, 1, 2, 1, 0.5f, 1, 1, 1, 1, 2, 1, 0, 0, 0, 1};
  nuqTransformMatrix factor;
  ASSERT_TRUE(factor.SetFromMatrix(f, nullptr, 1e-7f));
  struct Case {
    const char *name;
    bool (*apply)(nuqTransformMatrix &t, nuqTransformMatrix &source, nuqTransformMatrix &factor);
  } cases[] = {
      {"Scale", [](nuqTransformMatrix &t, nuqTransformMatrix &, nuqTransformMatrix &) {
         return t.Scale(2);
       }},
      {"SetToScaled", [](nuqTransformMatrix &t, nuqTransformMatrix &s, nuqTransformMatrix &) {
         return t.SetToScaled(&s, 0.5f);
       }},
      {"Multiply", [](nuqTransformMatrix &t, nuqTransformMatrix &, nuqTransformMatrix &k) {
         return t.Multiply(&k);
       }},
      {"SetToProduct", [](nuqTransformMatrix &t, nuqTransformMatrix &s, nuqTransformMatrix &k) {
         return t.SetToProduct(&s, &k);
       }},
  };
  for (const Case &c : cases) {
    nuqTransformMatrix t, source;
    ASSERT_TRUE(t.SetFromMatrix(m, nullptr, 1e-7f));
    ASSERT_TRUE(source.SetFromMatrix(m, nullptr, 1e-7f));
    ASSERT_TRUE(c.apply(t, source, factor)) << c.name;
    const float points[3][4] = {{0, 0, 0, 0}, {7, -3, 12, 0}, {-20, 5, 1, 0}};
    for (const auto &p : points) {
      float q[4], back[4], before[4];
      t.TransformWorldToWorld(p, q);
      source.TransformWorldToWorld(p, before);
      // The operation moved the point, and the inverse brings it back.
      EXPECT_GT(std::fabs(q[0] - before[0]) + std::fabs(q[1] - before[1]) + std::fabs(q[2] - before[2]),
                1e-3f)
          << c.name;
      t.InverseTransformWorldToWorld(q, back);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], p[i], 1e-3f) << c.name << " axis " << i;
    }
  }
}

// The matrix text is four rows written in "%f", with a tab after every value including the last.
// The cases show the naming rules: a missing or unknown extension gets ".AFF", and ".aff" and
// ".mtx" are upper-cased and written as affine text. ".matrix" and ".Mat" keep their names and get
// the matrix rows.
TEST(MatrixFile, SaveToFileNaming) {
  nuqtest::TempDir dir;
  nuqTransformMatrix t;
  const float m[16] = {1, 0, 0, 1.5f, 0, 1, 0, 2, 0, 0, 1, -3, 0, 0, 0, 1};
  t.SetFromMatrix(m, nullptr, 1e-7f);
  const std::string matrixText =
      "1.000000\t0.000000\t0.000000\t1.500000\t\n"
      "0.000000\t1.000000\t0.000000\t2.000000\t\n"
      "0.000000\t0.000000\t1.000000\t-3.000000\t\n"
      "0.000000\t0.000000\t0.000000\t1.000000\t\n";
  EXPECT_EQ(t.GetMatrixText(), matrixText);
  struct Case {
    const char *given;
    const char *written;
    bool matrixLines;
  } cases[] = {{"a", "a.AFF", false},         {"b.AFF", "b.AFF", false},     {"c.aff", "c.AFF", false},
               {"x.mtx", "x.MTX", false},     {"x.matrix", "x.matrix", true}, {"y.Mat", "y.Mat", true},
               {"z.txt", "z.txt.AFF", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(t.SaveToFile(dir.File(c.given)));
    EXPECT_EQ(nuqtest::ReadWholeFile(dir.File(c.written)), c.matrixLines ? matrixText : t.GetTransformText());
  }
  EXPECT_FALSE(nuqtest::FileExists(dir.File("x.mtx")));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.SaveToFile(dir.File("none/x.mat")));
  // As in the base, this error text has no line break and ends with a space.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: save to file name " + dir.File("none/x.mat") + " fail! ");
}

// The first three non-comment rows must each hold four numbers, and any further row is ignored. A
// last row without a line break is accepted. Fewer rows, a short row or a text row fails with a
// message naming the file.
TEST(MatrixFile, ReadMatrixFileRowsAndFailures) {
  nuqtest::TempDir dir;
  struct Case {
    const char *name;
    const char *text;
    bool ok;
  } cases[] = {
      {"rows with comments, blank lines and a fourth row",
       "# forward matrix\n\n1 0.5 0 10 % row 0\n0 2 0 -4\n\n0 0 3 2\n9 9 9 9\n", true},
      {"last row without a line break", "1 0.5 0 10\n0 2 0 -4\n0 0 3 2", true},
      {"two rows only", "1 0.5 0 10\n0 2 0 -4\n", false},
      {"a row with three numbers", "1 0.5 0 10\n0 2 0\n0 0 3 2\n", false},
      {"a row that is text", "1 0.5 0 10\nrow\n0 0 3 2\n", false},
  };
  const float expected[12] = {1, 0.5f, 0, 10, 0, 2, 0, -4, 0, 0, 3, 2};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    nuqtest::WriteWholeFile(dir.File("m.mat"), c.text);
    nuqTransformMatrix t;
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.ReadFromFile(dir.File("m.mat")), c.ok);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.ok) {
      for (int i = 0; i < 12; ++i) EXPECT_EQ(t.GetParameterValue(i), expected[i]) << i;
      EXPECT_EQ(t.GetDimension(), 3);
      // An affine reads the same file and rebuilds the matrix from its
      // decomposition.
      nuqTransformAffine a;
      // Through the decomposition, the affine rebuilds the same twelve entries within 1e-5.
      ASSERT_TRUE(a.ReadFromFile(dir.File("m.mat")));
      float m[16];
      a.GetMatrix(m);
      for (int i = 0; i < 12; ++i) EXPECT_NEAR(m[i], expected[i], 1e-5) << i;
    } else {
      EXPECT_NE(err.find(dir.File("m.mat")), std::string::npos) << err;
    }
  }
  nuqTransformMatrix t;
  // This name was never written, so the read must fail.
  EXPECT_FALSE(t.ReadMatrixFile(dir.File("m.txt")));
  testing::internal::CaptureStderr();
  // The open failure appends the system error text after "Failed!".
  EXPECT_FALSE(t.ReadMatrixFile(dir.File("missing.matrix")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: Open matrix affine transformation:" + dir.File("missing.matrix") +
                " Failed! (No such file or directory)\n");
}

}  // namespace
