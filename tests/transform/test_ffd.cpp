// Free-form deformation: evaluation, analytic Jacobian, FFD text, control
// grid placement, invertibility bound, refinement, fitting and masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/nuqConsole.h"
#include "image/nuqImageData.h"
#include "image/nuqImageInfo.h"
#include "nuqTestSupport.h"
#include "transform/nuqTransformFFD.h"

namespace {

// A rotated, mirrored grid placement away from the origin.
nuqImageInfo ObliquePlacement() {
  nuqImageInfo info;
  info.SetDimension(3);
  // qfac -1 makes the frame mirrored and nonzero b, c, d rotate it, so no grid axis lines up with
  // a world axis and axis mix-ups show in the results.
  info.m_fQuaternQf = -1.0f;
  info.m_fQuaternB = 0.2f;
  info.m_fQuaternC = -0.3f;
  info.m_fQuaternD = 0.1f;
  info.m_fQuaternOffset[0] = -12.5f;
  info.m_fQuaternOffset[1] = 7.25f;
  info.m_fQuaternOffset[2] = 3.0f;
  // UpdateOrientation(-2) rebuilds the matrices from the fields above; the same method code is
  // read back from saved and image-derived grids below.
  info.UpdateOrientation(-2);
  return info;
}

std::unique_ptr<nuqTransformFFD> MakeFFD(int n, float spacing,
                                         const nuqImageInfo *pPlacement = nullptr) {
  // A cube of n nodes per axis at one spacing with a time size of 1. EXPECT is used because a
  // helper that returns a value cannot use ASSERT. Without a placement the grid is axis-aligned
  // with node 0 at world 0, which UnitOffsetAtNodeAndSupport relies on.
  auto ffd = std::make_unique<nuqTransformFFD>();
  ffd->SetDimension(3);
  EXPECT_TRUE(ffd->MallocForControlPoints(n, spacing, n, spacing, n, spacing, 1, 1.0f));
  if (pPlacement != nullptr) ffd->SetControlGridOrientation(pPlacement);
  return ffd;
}

// Deterministic offsets in [-amplitude, amplitude].
void FillOffsets(nuqTransformFFDBase &ffd, float amplitude, unsigned seed = 12345u) {
  const int n = ffd.GetNumberOfParameters();
  for (int i = 0; i < n; ++i) {
    // Linear congruential step; bits 8 to 23 are scaled to u in [0, 1] and mapped to [-amplitude,
    // amplitude], so one seed gives the same offsets on every run.
    seed = seed * 1103515245u + 12345u;
    const float u = static_cast<float>((seed >> 8) & 0xFFFF) / 65535.0f;
    ffd.SetParameterValue(i, amplitude * (2.0f * u - 1.0f));
  }
}

void NodeToWorld(nuqTransformFFDBase &ffd, float x, float y, float z, float *w) {
  // Fractional grid indices are accepted; w[3] is zeroed so the fourth component is defined before
  // GridToWorld.
  w[0] = x;
  w[1] = y;
  w[2] = z;
  w[3] = 0.0f;
  ffd.GetControlGridInfo()->GridToWorld(w);
}

// Direction matrix (grid axis c -> world) of the control grid: the
// grid-to-world block with the spacing divided out.
void Directions(nuqTransformFFDBase &ffd, float R[3][3]) {
  const nuqImageInfo *g = ffd.GetControlGridInfo();
  const float *M = g->GetImageToWorld();
  // Dividing column c by spacing c leaves unit columns; spacing 5 with column (0, 5, 0) gives (0,
  // 1, 0).
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R[r][c] = M[r * 4 + c] / g->m_fSpacing[c];
}

// Identity-derived linear map y = L x + t, used as an independent target.
class LinearMap : public nuqGradientBase {
 public:
  // Starts as the identity, so fitting sees zero displacement until a test overwrites L and t; the
  // fourth component passes through unchanged.
  float L[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  float t[3] = {0, 0, 0};
  void TransformWorldToWorld(const float *in, float *out) const override {
    const float p[4] = {in[0], in[1], in[2], in[3]};
    for (int r = 0; r < 3; ++r) out[r] = L[r][0] * p[0] + L[r][1] * p[1] + L[r][2] * p[2] + t[r];
    out[3] = p[3];
  }
  // A target with no parameters: SetParameterValue refuses and every value reads as 0.
  bool SetIdentity() override { return true; }
  int GetNumberOfParameters() const override { return 0; }
  float GetParameterValue(int) const override { return 0; }
  bool SetParameterValue(int, float) override { return false; }
};

std::string FFDHeader(int dim, const std::vector<std::string> &sizes,
                      const std::vector<std::string> &spacings) {
  // Sections come in the order the reader expects, one value per line. Rows are appended by the
  // caller, so sizes, spacings and rows may disagree on purpose.
  std::string text = "#dimension#\n" + std::to_string(dim) + "\n#one to one#\n1\n";
  text += "#control grid size#\n";
  for (const auto &s : sizes) text += s + "\n";
  text += "#control grid spacing#\n";
  for (const auto &s : spacings) text += s + "\n";
  text += "#offsets of the control points#\n";
  return text;
}

// nRows rows of nPerRow "0.5" values each.
std::string Rows(int nRows, int nPerRow) {
  std::string text;
  for (int r = 0; r < nRows; ++r) {
    // Each value is followed by a space, so every row ends with a trailing blank before its
    // newline.
    for (int i = 0; i < nPerRow; ++i) text += "0.5 ";
    text += "\n";
  }
  return text;
}

}  // namespace

TEST(FFDEvaluation, ZeroOffsetsAreIdentityWithIdentityJacobian) {
  const nuqImageInfo placement = ObliquePlacement();
  auto ffd = MakeFFD(6, 4.0f, &placement);
  // Fractional positions up to 4.99, just inside the last interval of a 6-node grid, so points
  // near the upper edge are covered too.
  for (const float g : {0.0f, 1.3f, 2.5f, 4.99f}) {
    float w[4];
    NodeToWorld(*ffd, g, 5.0f - g, 0.5f * g, w);
    float y[4];
    ffd->TransformWorldToWorld(w, y);
    // Exact equality: zero offsets must return the input unchanged, not merely close to it.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(y[c], w[c]);
    const float grid[4] = {g, 5.0f - g, 0.5f * g, 0.0f};
    float J[16];
    ASSERT_TRUE(ffd->GetJacobianMatrixAtControlGrid(grid, J));
    // i % 5 == 0 picks 0, 5, 10 and 15, the diagonal of a row-major 4x4 matrix.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(J[i], (i % 5 == 0) ? 1.0f : 0.0f) << i;
  }
  // A deformation without control points also maps points to themselves.
  nuqTransformFFD empty;
  const float p[4] = {3, -4, 5, 0};
  float q[4];
  // With no grid allocated, evaluation still has to return the point as it is.
  empty.TransformWorldToWorld(p, q);
  EXPECT_EQ(q[0], 3.0f);
  EXPECT_EQ(q[1], -4.0f);
  EXPECT_EQ(q[2], 5.0f);
}

TEST(FFDEvaluation, UnitOffsetAtNodeAndSupport) {
  auto ffd = MakeFFD(5, 1.0f);  // axis-aligned, index 0 at world 0
  // Offset (1, 0, 0) at node (2, 2, 2): index (2 + 2*5 + 2*25) * 3.
  ASSERT_TRUE(ffd->SetParameterValue((2 + 2 * 5 + 2 * 25) * 3, 1.0f));
  // The displacement is the product of three cubic B-spline weights: 4/6 at the node, 1/6 one
  // spacing away, 23/48 at half a spacing ((4 - 1.5 + 0.375) / 6), and 0 from two spacings on; y
  // and z stay on the node, so each adds a factor of 4/6.
  struct Case {
    const char *name;
    float p[3];
    float dx;
  } cases[] = {
      {"at the node", {2, 2, 2}, std::pow(4.0f / 6.0f, 3.0f)},
      {"one node along x", {3, 2, 2}, (1.0f / 6.0f) * (4.0f / 6.0f) * (4.0f / 6.0f)},
      {"half a spacing off", {2.5f, 2, 2}, (23.0f / 48.0f) * (4.0f / 6.0f) * (4.0f / 6.0f)},
      {"two spacings away", {4, 2, 2}, 0.0f},
      {"beyond two spacings", {-0.5f, 2, 2}, 0.0f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const float p[4] = {c.p[0], c.p[1], c.p[2], 0};
    float q[4];
    ffd->TransformWorldToWorld(p, q);
    // Only the x component of the offset is nonzero, so y and z must come back exactly as given.
    EXPECT_NEAR(q[0] - p[0], c.dx, 1e-6f);
    EXPECT_EQ(q[1], p[1]);
    EXPECT_EQ(q[2], p[2]);
  }
}

TEST(FFDEvaluation, PointsTwoSpacingsOutsideTheGridAreNotDisplaced) {
  const nuqImageInfo placement = ObliquePlacement();
  auto ffd = MakeFFD(4, 3.0f, &placement);
  FillOffsets(*ffd, 2.0f);
  // With 4 nodes (indices 0 to 3), a point moves only while it is less than two spacings from some
  // node. -2 and 5 sit exactly on that edge, where the weight is 0; -1.5 and 4.5 still lie inside.
  struct Case {
    float g[3];
    bool moved;
  } cases[] = {
      {{-2.0f, 1.5f, 1.5f}, false}, {{-2.5f, 1.5f, 1.5f}, false}, {{1.5f, 5.0f, 1.5f}, false},
      {{1.5f, 1.5f, 7.0f}, false},  {{-1.5f, 1.5f, 1.5f}, true},  {{1.5f, 4.5f, 1.5f}, true},
  };
  for (const auto &c : cases) {
    // The trace packs the three grid coordinates into one number so that a failing case can be
    // identified.
    SCOPED_TRACE(c.g[0] + 10 * c.g[1] + 100 * c.g[2]);
    float w[4];
    NodeToWorld(*ffd, c.g[0], c.g[1], c.g[2], w);
    float y[4];
    ffd->TransformWorldToWorld(w, y);
    const float d = std::fabs(y[0] - w[0]) + std::fabs(y[1] - w[1]) + std::fabs(y[2] - w[2]);
    if (c.moved) {
      EXPECT_GT(d, 1e-4f);
    } else {
      // Outside the support the result must be exact, not just small.
      EXPECT_EQ(d, 0.0f);
    }
  }
  // Not-a-number input is treated as outside, not indexed.
  const float nan = std::nanf("");
  // For the point only the absence of a crash is checked; the Jacobian at a NaN grid position must
  // still succeed and start with the identity's 1.
  const float p[4] = {nan, 0, 0, 0};
  float q[4];
  ffd->TransformWorldToWorld(p, q);
  float J[16];
  const float gnan[4] = {nan, 1, 1, 0};
  EXPECT_TRUE(ffd->GetJacobianMatrixAtControlGrid(gnan, J));
  EXPECT_EQ(J[0], 1.0f);
}

TEST(FFDJacobian, AnalyticMatchesCentralDifferencesOnObliqueGrid) {
  const nuqImageInfo placement = ObliquePlacement();
  auto ffd = std::make_unique<nuqTransformFFD>();
  ffd->SetDimension(3);
  // A different spacing on each axis makes a spacing used on the wrong axis show up in the
  // comparison.
  ASSERT_TRUE(ffd->MallocForControlPoints(6, 5.0f, 6, 4.0f, 6, 6.0f, 1, 1.0f));
  ffd->SetControlGridOrientation(&placement);
  FillOffsets(*ffd, 1.5f);
  float R[3][3];
  Directions(*ffd, R);
  // Step of 0.05 mm for central differences; the overall tolerance of 1e-3 below allows for the
  // float error of the differences.
  const float h = 0.05f;
  const float points[][3] = {{2.2f, 2.7f, 1.1f}, {0.3f, 4.6f, 3.9f}, {3.5f, 0.25f, 2.0f},
                             {-0.7f, 2.0f, 5.4f}};
  float maxDiff = 0.0f;
  for (const auto &g : points) {
    float w[4];
    NodeToWorld(*ffd, g[0], g[1], g[2], w);
    // World Jacobian by central differences.
    float Jw[3][3];
    // Column c of the world Jacobian is the difference of the outputs at w plus and minus h along
    // world axis c, divided by 2h.
    for (int c = 0; c < 3; ++c) {
      float a[4] = {w[0], w[1], w[2], 0}, b[4] = {w[0], w[1], w[2], 0};
      a[c] += h;
      b[c] -= h;
      float ya[4], yb[4];
      ffd->TransformWorldToWorld(a, ya);
      ffd->TransformWorldToWorld(b, yb);
      for (int r = 0; r < 3; ++r) Jw[r][c] = (ya[r] - yb[r]) / (2 * h);
    }
    // Into the grid's own axes: Jg = R^T Jw R.
    float Jg[3][3];
    // GetJacobianMatrixAtControlGrid works in the grid's own axes, so the world Jacobian is turned
    // into them with R. R has orthonormal columns, so R^T is its inverse.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        float s = 0;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) s += R[i][r] * Jw[i][j] * R[j][c];
        Jg[r][c] = s;
      }
    const float grid[4] = {g[0], g[1], g[2], 0};
    float J[16];
    ASSERT_TRUE(ffd->GetJacobianMatrixAtControlGrid(grid, J));
    bool nonTrivial = false;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        maxDiff = std::max(maxDiff, std::fabs(J[r * 4 + c] - Jg[r][c]));
        // nonTrivial stops a vacuous pass: at least one entry must differ from the identity by
        // more than 0.01, proving the offsets deform the map at that point.
        if (std::fabs(J[r * 4 + c] - (r == c ? 1.0f : 0.0f)) > 1e-2f) nonTrivial = true;
      }
    EXPECT_TRUE(nonTrivial);
    // J is a row-major 4x4; entry 15 is the homogeneous corner.
    EXPECT_EQ(J[15], 1.0f);
  }
  EXPECT_LT(maxDiff, 1e-3f);
}

TEST(FFDJacobian, TwoDimensionsAndUnsupportedDimensions) {
  nuqTransformFFD ffd;
  ffd.SetDimension(2);
  ASSERT_TRUE(ffd.MallocForControlPoints(5, 2.0f, 5, 2.0f, 9, 1.0f, 1, 1.0f));
  EXPECT_EQ(ffd.GetNumberOfParameters(), 5 * 5 * 2);  // z size forced to 1
  // Offset (0, 1) at node (2, 2), looked at from node (2, 1): along y the
  // node is the next-but-one, weight derivative B'(1, 0) = 1/2; along x the
  // weight is B(0, 0) = 4/6 with derivative 0.
  ffd.SetParameterValue((2 + 2 * 5) * 2 + 1, 1.0f);
  const float g[4] = {2, 1, 0, 0};  // one node below along y
  float J[16];
  ASSERT_TRUE(ffd.GetJacobianMatrixAtControlGrid(g, J));
  // d(dy)/dPy = 4/6 * 1/2 over the spacing 2.
  EXPECT_NEAR(J[5], 1.0f + 0.5f * (4.0f / 6.0f) / 2.0f, 1e-6f);
  // J[4] is row 1, column 0, the x derivative of the y offset; it is zero because at x = 2 the
  // weight's slope is zero.
  EXPECT_NEAR(J[4], 0.0f, 1e-7f);
  // In two dimensions the z diagonal stays at 1.
  EXPECT_EQ(J[10], 1.0f);
  EXPECT_EQ(J[15], 1.0f);

  nuqTransformFFD four;
  four.SetDimension(4);
  ASSERT_TRUE(four.MallocForControlPoints(3, 1, 3, 1, 3, 1, 3, 1));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(four.GetJacobianMatrixAtControlGrid(g, J));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " not finish for 4 dimension yet \n");
  // J still held the 2-D result (J[0] about 1) before this call, so 0 shows that the refused call
  // cleared the matrix.
  EXPECT_EQ(J[0], 0.0f);
}

TEST(FFDGrid, MallocRulesAndRefusals) {
  nuqTransformFFD ffd;
  testing::internal::CaptureStderr();
  // Allocation before SetDimension is refused with a message and leaves no parameters.
  EXPECT_FALSE(ffd.MallocForControlPoints(4, 1, 4, 1, 4, 1, 1, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: use nuqTransformFFDBase::MallocForControlPoints should set dimension first \n");
  EXPECT_EQ(ffd.GetNumberOfParameters(), 0);

  ffd.SetDimension(3);
  // A size of 0 is raised to 1 and a negative spacing becomes 0; in 3-D the time size of 7 counts
  // as 1, giving 1*3*2 nodes times 3 components, 18 parameters.
  ASSERT_TRUE(ffd.MallocForControlPoints(0, -2.0f, 3, 1.5f, 2, 1.0f, 7, 1.0f));
  const nuqImageInfo *g = ffd.GetControlGridInfo();
  EXPECT_EQ(g->m_iSize[0], 1);
  EXPECT_EQ(g->m_iSize[3], 1);
  EXPECT_EQ(g->m_fSpacing[0], 0.0f);
  EXPECT_EQ(ffd.GetNumberOfParameters(), 1 * 3 * 2 * 3);
  // Reading one past the end returns 0 rather than reading out of range; a negative index is
  // refused when written.
  EXPECT_EQ(ffd.GetParameterValue(ffd.GetNumberOfParameters()), 0.0f);
  EXPECT_FALSE(ffd.SetParameterValue(-1, 1.0f));

  // A grid whose offsets cannot be indexed is refused and the old one kept.
  testing::internal::CaptureStderr();
  // 100000 * 100000 * 100 nodes times 3 components is far beyond int, so the request fails and the
  // 18 parameters above remain.
  EXPECT_FALSE(ffd.MallocForControlPoints(100000, 1, 100000, 1, 100, 1, 1, 1));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  EXPECT_EQ(ffd.GetNumberOfParameters(), 1 * 3 * 2 * 3);

  // Another dimension does not reinterpret offsets laid out for this one.
  ffd.SetDimension(3);
  EXPECT_EQ(ffd.GetNumberOfParameters(), 1 * 3 * 2 * 3);
  ffd.SetDimension(4);
  EXPECT_EQ(ffd.GetNumberOfParameters(), 0);
}

TEST(FFDFile, TextRoundTripKeepsOffsetsAndPlacement) {
  nuqtest::TempDir dir;
  const nuqImageInfo placement = ObliquePlacement();
  nuqTransformFFD ffd;
  ffd.SetDimension(3);
  ASSERT_TRUE(ffd.MallocForControlPoints(4, 2.5f, 3, 3.0f, 2, 4.0f, 1, 1.0f));
  ffd.SetControlGridOrientation(&placement);
  FillOffsets(ffd, 3.0f);
  // SetOneToOne(false) makes the flag line read 0, which the header check below expects.
  ffd.SetOneToOne(false);
  ASSERT_TRUE(ffd.SaveToFile(dir.File("warp.FFD")));
  const std::string text = nuqtest::ReadWholeFile(dir.File("warp.FFD"));
  // rfind at position 0 is a starts-with test; each spacing is printed right-aligned with six
  // decimals.
  EXPECT_EQ(text.rfind("#dimension#\n3\n#one to one#\n0\n#control grid size#\n4\n3\n2\n"
                       "#control grid spacing#\n       2.500000\n       3.000000\n"
                       "       4.000000\n#offsets of the control points#\n",
                       0),
            0u);
  // Three rows per slice, then an empty line; one tab after every point.
  const std::size_t body = text.find("points#\n") + 8;
  const std::size_t quat = text.find("#quaternion qf,qb,qc,qd,qx,qy,qz#\n");
  ASSERT_NE(quat, std::string::npos);
  const std::string rows = text.substr(body, quat - body);
  // nx = 4, ny = 3, nz = 2: three rows in each of two slices, plus one empty line per slice, gives
  // 8 newlines.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3 * 2 + 2);
  // One tab after each of the 4*3*2 = 24 points.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\t'), 4 * 3 * 2);
  EXPECT_NE(rows.find("\n\n"), std::string::npos);

  nuqTransformFFD back;
  // A clean read prints nothing on standard error.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(back.ReadFromFile(dir.File("warp.FFD")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(back.GetDimension(), 3);
  EXPECT_FALSE(back.IsOneToOne());
  ASSERT_EQ(back.GetNumberOfParameters(), ffd.GetNumberOfParameters());
  for (int i = 0; i < ffd.GetNumberOfParameters(); ++i) {
    EXPECT_NEAR(back.GetParameterValue(i), ffd.GetParameterValue(i), 1e-6f) << i;
  }
  const nuqImageInfo *a = ffd.GetControlGridInfo();
  const nuqImageInfo *b = back.GetControlGridInfo();
  EXPECT_EQ(b->GetOrientationMethod(), -2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b->m_fSpacing[i], a->m_fSpacing[i]);
  // The first 12 entries are the top three rows of the 4x4 grid-to-world matrix.
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(b->GetImageToWorld()[i], a->GetImageToWorld()[i], 1e-5f);
  float w[4], ya[4], yb[4];
  NodeToWorld(ffd, 1.3f, 0.7f, 0.4f, w);
  ffd.TransformWorldToWorld(w, ya);
  back.TransformWorldToWorld(w, yb);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(ya[c], yb[c], 1e-4f);
  // The sample point has to be displaced, so the match above cannot come from two identity maps.
  EXPECT_GT(std::fabs(ya[0] - w[0]) + std::fabs(ya[1] - w[1]), 1e-3f);
}

TEST(FFDFile, MissingQuaternionWarnsAndTakesTestImagePlacement) {
  nuqtest::TempDir dir;
  // Spacing 0 along y is filled from the test image's extent.
  const std::string text = FFDHeader(3, {"2", "3", "2"}, {"5", "0", "6"}) + Rows(3, 6) + "\n" +
                           Rows(3, 6) + "   \n\n";
  nuqtest::WriteWholeFile(dir.File("noq.ffd"), text);
  nuqTransformFFD ffd;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ffd.ReadFromFile(dir.File("noq.ffd")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: FFD without orientation info\n");
  // Until images are given, the grid has orientation method 0.
  EXPECT_EQ(ffd.GetControlGridInfo()->GetOrientationMethod(), 0);

  const nuqImageInfo placement = ObliquePlacement();
  nuqImageDataT<short> image;
  const int size[4] = {11, 21, 9, 1};
  const float spacing[4] = {1.0f, 2.0f, 1.5f, 1.0f};
  ASSERT_TRUE(image.NewImage(3, size, spacing, &placement));
  // The missing placement and the zero spacing are filled from the image passed here.
  ASSERT_TRUE(ffd.SetImages(&image, &image));
  const nuqImageInfo *g = ffd.GetControlGridInfo();
  EXPECT_EQ(g->GetOrientationMethod(), -2);
  EXPECT_EQ(g->m_fSpacing[0], 5.0f);
  EXPECT_EQ(g->m_fSpacing[1], 40.0f / 2.0f);  // extent 20 * 2 over 2 intervals
  EXPECT_EQ(g->m_fSpacing[2], 6.0f);
  const nuqImageInfo *im = image.GetInfo();
  EXPECT_EQ(g->m_fQuaternQf, im->m_fQuaternQf);
  EXPECT_EQ(g->m_fQuaternB, im->m_fQuaternB);
  EXPECT_EQ(g->m_fQuaternC, im->m_fQuaternC);
  EXPECT_EQ(g->m_fQuaternD, im->m_fQuaternD);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g->m_fQuaternOffset[i], im->m_fQuaternOffset[i]);
  // Index 0 of the control grid sits on index 0 of the image.
  float p[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
  // With index 0 of both mapped to world, the grid origin must coincide with the image origin.
  g->GridToWorld(p);
  image.GridToWorld(q);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], q[i], 1e-5f);
}

TEST(FFDFile, MalformedFilesFailWithTheReaderMessage) {
  nuqtest::TempDir dir;
  // 16400 blanks go past the longest line the reader accepts.
  const std::string longRow(16400, ' ');
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"row with too few numbers", FFDHeader(3, {"2", "2", "2"}, {"1", "1", "1"}) + Rows(3, 6) + "0 0 0 0 0\n"},
      {"rows missing", FFDHeader(3, {"2", "2", "2"}, {"1", "1", "1"}) + Rows(3, 6)},
      {"size 0", FFDHeader(3, {"2", "0", "2"}, {"1", "1", "1"}) + Rows(4, 6)},
      {"negative size", FFDHeader(3, {"2", "2", "-3"}, {"1", "1", "1"}) + Rows(4, 6)},
      {"sizes overflow", FFDHeader(3, {"2", "65536", "65536"}, {"1", "1", "1"}) + Rows(4, 6)},
      {"size product beyond int", FFDHeader(3, {"2", "2147483647", "2"}, {"1", "1", "1"}) + Rows(4, 6)},
      {"row wider than a line", FFDHeader(3, {"3000", "1", "1"}, {"1", "1", "1"}) + Rows(1, 9000)},
      {"line too long", FFDHeader(2, {"2", "1"}, {"1", "1"}) + longRow + "1 2 3 4\n"},
      {"dimension 1", FFDHeader(1, {"2"}, {"1"}) + Rows(1, 2)},
      {"spacing missing", FFDHeader(3, {"2", "2", "2"}, {"1", "1"})},
      {"not a number", FFDHeader(2, {"2", "1"}, {"1", "1"}) + "0 nan 0 0\n"},
      {"bad quaternion line", FFDHeader(2, {"2", "1"}, {"1", "1"}) + "0 0 0 0\n1 0 0\n"},
      {"header only", "#dimension#\n3\n"},
  };
  // Each case must print the reader's message and leave no parameters, whatever part of the file
  // is broken.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir.File("bad.FFD");
    nuqtest::WriteWholeFile(name, c.text);
    nuqTransformFFD ffd;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ffd.ReadFromFile(name));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: Open FFD Transformation Failed in reading base stream!\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(ffd.GetNumberOfParameters(), 0);
  }
  // A row of exactly 16383 characters is still accepted.
  std::string row = "1 2 3 4";
  // Padding to 16383 characters puts the row exactly at the accepted length, just below the 16400
  // refused above.
  row += std::string(16383 - row.size(), ' ');
  // Two nodes in 2-D give one row of 4 values, followed by a 7-value quaternion line.
  nuqtest::WriteWholeFile(dir.File("wide.FFD"), FFDHeader(2, {"2", "1"}, {"1", "1"}) + row + "\n" +
                                                     "1 0 0 0 0 0 0\n");
  nuqTransformFFD ffd;
  ASSERT_TRUE(ffd.ReadFromFile(dir.File("wide.FFD")));
  // Index 3 is the y component of node 1, the fourth number of the row.
  EXPECT_EQ(ffd.GetParameterValue(3), 4.0f);
}

TEST(FFDFile, ControlPointImageRoundTripAndComponentCheck) {
  const nuqImageInfo placement = ObliquePlacement();
  nuqTransformFFD ffd;
  ffd.SetDimension(3);
  ASSERT_TRUE(ffd.MallocForControlPoints(4, 2.0f, 3, 3.0f, 5, 2.5f, 1, 1.0f));
  ffd.SetControlGridOrientation(&placement);
  FillOffsets(ffd, 2.0f);
  nuqImageDataT<float> image;
  // false writes the control points into the image: a 4-D volume whose fourth axis holds the 3
  // components.
  ASSERT_TRUE(ffd.ConvertControlPointsWithImage(&image, false));
  EXPECT_EQ(image.GetDimension(), 4);
  EXPECT_EQ(image.GetSizeArray()[3], 3);
  // Voxel (x, y, z, c) holds component c of node (x, y, z).
  EXPECT_EQ(image.GetPixelGreyscale(3, 1, 2, 1), ffd.GetParameterValue((3 + 1 * 4 + 2 * 12) * 3 + 1));

  nuqTransformFFD back;
  // true reads them back, taking dimension, offsets and placement from the image.
  ASSERT_TRUE(back.ConvertControlPointsWithImage(&image, true));
  EXPECT_EQ(back.GetDimension(), 3);
  ASSERT_EQ(back.GetNumberOfParameters(), ffd.GetNumberOfParameters());
  for (int i = 0; i < ffd.GetNumberOfParameters(); ++i) {
    ASSERT_EQ(back.GetParameterValue(i), ffd.GetParameterValue(i)) << i;
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_NEAR(back.GetControlGridInfo()->GetImageToWorld()[i],
                ffd.GetControlGridInfo()->GetImageToWorld()[i], 1e-5f);
  }

  // A plain volume (one component) is not a set of control points.
  nuqImageDataT<float> plain;
  const int size[4] = {4, 4, 4, 1};
  const float spacing[4] = {1, 1, 1, 1};
  ASSERT_TRUE(plain.NewImage(3, size, spacing, &placement));
  nuqTransformFFD other;
  testing::internal::CaptureStderr();
  // An image with one component cannot hold offsets; the call is refused with a message and
  // allocates nothing.
  EXPECT_FALSE(other.ConvertControlPointsWithImage(&plain, true));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  EXPECT_EQ(other.GetNumberOfParameters(), 0);
  nuqImageDataT<float> empty;
  // An image with no data is refused in both directions.
  EXPECT_FALSE(other.ConvertControlPointsWithImage(&empty, true));
  EXPECT_FALSE(other.ConvertControlPointsWithImage(&empty, false));  // no control points
}

TEST(FFDParameters, ConstrainToInvertibleScalesOnePoint) {
  auto ffd = MakeFFD(4, 2.0f);
  FillOffsets(*ffd, 0.2f);  // |offset / spacing| <= 0.1, well inside
  // Node (1, 2, 3) in the 4x4x4 grid.
  const int iPoint = 1 + 2 * 4 + 3 * 16;
  // Spacing 2: -1.6 is -0.8 and 0.4 is 0.2 of the spacing, far beyond the 0.1 of every other node.
  ffd->SetParameterValue(iPoint * 3 + 1, -1.6f);  // 0.8 of the spacing
  ffd->SetParameterValue(iPoint * 3 + 2, 0.4f);
  std::vector<float> before(ffd->GetNumberOfParameters());
  for (int i = 0; i < ffd->GetNumberOfParameters(); ++i) before[i] = ffd->GetParameterValue(i);
  EXPECT_FLOAT_EQ(ffd->ConstrainToInvertible(), 1.0f / 64.0f);
  // Only the node at iPoint is scaled, all three components by 0.4033116 / 0.8, bringing its
  // largest relative offset of 0.8 down to 0.4033116; every other parameter is unchanged.
  const float f = 0.4033116f / 0.8f;
  for (int i = 0; i < ffd->GetNumberOfParameters(); ++i) {
    EXPECT_FLOAT_EQ(ffd->GetParameterValue(i), i / 3 == iPoint ? before[i] * f : before[i]) << i;
  }
  ffd->SetOneToOne(false);
  // -1 when the map is not marked one-to-one or has no control points.
  EXPECT_EQ(ffd->ConstrainToInvertible(), -1.0f);
  nuqTransformFFD empty;
  EXPECT_EQ(empty.ConstrainToInvertible(), -1.0f);
}

TEST(FFDParameters, AlgebraNormaliseAndClone) {
  auto a = MakeFFD(3, 1.0f);
  auto b = MakeFFD(3, 1.0f);
  FillOffsets(*a, 1.0f, 1u);
  FillOffsets(*b, 1.0f, 2u);
  nuqTransformFFD sum;
  nuqTransformBase *pSum = &sum;
  // CloneTo fills an existing FFD object here; with a null pointer below it allocates one, which
  // the test then owns.
  a->CloneTo(pSum);
  ASSERT_TRUE(sum.Add(b.get()));
  EXPECT_FLOAT_EQ(sum.GetParameterValue(7), a->GetParameterValue(7) + b->GetParameterValue(7));
  auto other = MakeFFD(4, 1.0f);
  // Add refuses a grid of another size.
  EXPECT_FALSE(sum.Add(other.get()));  // different grid
  EXPECT_EQ(sum.CountParametersNotBelow(sum.GetMaxAbsParameter()), 0);  // strict

  nuqTransformBase *pClone = nullptr;
  a->SetMaskMagnitudePortion(0.25f);
  a->CloneTo(pClone);
  std::unique_ptr<nuqTransformBase> clone(pClone);
  auto *ffdClone = dynamic_cast<nuqTransformFFD *>(pClone);
  ASSERT_NE(ffdClone, nullptr);
  EXPECT_EQ(ffdClone->GetTransformType(), "FFD");
  EXPECT_EQ(ffdClone->GetMaskMagnitudePortion(), 0.25f);
  a->SetParameterValue(0, 99.0f);
  // Changing the source after cloning must leave the clone unchanged.
  EXPECT_NE(ffdClone->GetParameterValue(0), 99.0f);  // deep copy

  const float m = b->GetMaxControlPointMagnitude();
  EXPECT_GT(m, 0.0f);
  // Normalise(false) divides every offset by the largest node magnitude and returns that
  // magnitude.
  EXPECT_FLOAT_EQ(b->Normalise(false), m);
  EXPECT_FLOAT_EQ(b->GetMaxControlPointMagnitude(), 1.0f);
  // Normalise(true) scales each node to unit length; node 1 (parameters 3 to 5) is checked.
  b->Normalise(true);
  const float v[3] = {b->GetParameterValue(3), b->GetParameterValue(4), b->GetParameterValue(5)};
  EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0f, 1e-5f);
  b->SetIdentity();
  testing::internal::CaptureStderr();
  // All offsets zero: nothing to divide by, so it returns 0 and warns.
  EXPECT_EQ(b->Normalise(false), 0.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: FFD magnitude 0\n");
}

TEST(FFDRefine, FourCubedKeepsTheDeformationInsideTheGrid) {
  const nuqImageInfo placement = ObliquePlacement();
  auto ffd = MakeFFD(4, 6.0f, &placement);
  FillOffsets(*ffd, 2.0f);
  nuqTransformBase *pOld = nullptr;
  ffd->CloneTo(pOld);
  std::unique_ptr<nuqTransformBase> old(pOld);
  // Refining halves the spacing: 4 nodes at 6 mm become 2*(4-1)+1 = 7 nodes at 3 mm.
  ASSERT_TRUE(ffd->RefineControlGrid());
  const nuqImageInfo *g = ffd->GetControlGridInfo();
  EXPECT_EQ(g->m_iSize[0], 7);
  EXPECT_EQ(g->m_iSize[1], 7);
  EXPECT_EQ(g->m_iSize[2], 7);
  EXPECT_EQ(g->m_fSpacing[0], 3.0f);
  // Samples from one new spacing inside the border (new index 1 .. 5).
  float maxInside = 0.0f, maxBorder = 0.0f;
  // Sampled in the refined grid's indices 0 to 6 in steps of 0.5.
  for (float z = 0.0f; z <= 6.0f; z += 0.5f)
    for (float y = 0.0f; y <= 6.0f; y += 0.5f)
      for (float x = 0.0f; x <= 6.0f; x += 0.5f) {
        float w[4];
        NodeToWorld(*ffd, x, y, z, w);
        float ya[4], yb[4];
        old->TransformWorldToWorld(w, ya);
        ffd->TransformWorldToWorld(w, yb);
        const float d = std::fabs(ya[0] - yb[0]) + std::fabs(ya[1] - yb[1]) + std::fabs(ya[2] - yb[2]);
        const bool inside = x >= 1 && x <= 5 && y >= 1 && y <= 5 && z >= 1 && z <= 5;
        (inside ? maxInside : maxBorder) = std::max(inside ? maxInside : maxBorder, d);
      }
  // Inside one new spacing from the border the refined map must match the old one; near the border
  // it must differ.
  EXPECT_LT(maxInside, 1e-4f);
  EXPECT_GT(maxBorder, 1e-3f);  // outer nodes were dropped
}

TEST(FFDFit, IdentityStopsAtFirstIterationAndAffineFitsClosely) {
  const nuqImageInfo placement = ObliquePlacement();
  auto ffd = MakeFFD(8, 5.0f, &placement);
  FillOffsets(*ffd, 1.0f);  // fitting starts from zero offsets
  LinearMap identity;
  const int saved = g_nVerbose;
  // Verbose 1 makes the fit print the level and iteration lines checked below.
  g_nVerbose = 1;
  testing::internal::CaptureStdout();
  // An identity target with one level reaches zero error at once, and every offset stays 0.
  EXPECT_EQ(ffd->FitToTransform(&identity, 1, 0.01f), 0.0f);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("success: \t Level  1 of 1 Grid Spacing: 5x5x5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("success: \t\t mean error at iteration 0 is 0\n"), std::string::npos) << out;
  EXPECT_EQ(ffd->GetMaxAbsParameter(), 0.0f);

  // A small affine; a B-spline reproduces it exactly away from the border,
  // so the node error shrinks well below the displacement.
  LinearMap affine;
  affine.L[0][0] = 1.02f;
  affine.L[0][1] = 0.03f;
  affine.L[1][2] = -0.02f;
  affine.L[2][2] = 0.98f;
  affine.t[0] = 1.5f;
  affine.t[1] = -0.8f;
  g_nVerbose = 0;
  // Two levels refine once: 2*(8-1)+1 = 15 nodes.
  const float e = ffd->FitToTransform(&affine, 2, 1e-4f);
  g_nVerbose = saved;
  EXPECT_GT(e, 0.0f);
  EXPECT_LT(e, 0.05f);
  EXPECT_EQ(ffd->GetControlGridInfo()->m_iSize[0], 15);  // refined once
  float w[4], y[4], t[4];
  // Node 7 is the centre of the 15-node grid, far from the border.
  NodeToWorld(*ffd, 7.0f, 7.0f, 7.0f, w);
  ffd->TransformWorldToWorld(w, y);
  affine.TransformWorldToWorld(w, t);
  // The target moves this point by more than 0.5 mm, so the 0.05 match cannot pass with zero
  // offsets.
  EXPECT_GT(std::fabs(t[0] - w[0]), 0.5f);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(y[c], t[c], 0.05f);
}

TEST(FFDFit, RegridBySpacingCoversTheTestImage) {
  nuqImageDataT<short> image;
  const nuqImageInfo placement = ObliquePlacement();
  const int size[4] = {21, 21, 11, 1};
  const float spacing[4] = {1, 1, 2, 1};
  ASSERT_TRUE(image.NewImage(3, size, spacing, &placement));
  // The grid starts with 10 mm spacing; after SetImages the regrid covers the image.
  auto ffd = MakeFFD(3, 10.0f);
  ffd->SetImages(&image, &image);
  FillOffsets(*ffd, 0.5f);
  nuqTransformBase *pOld = nullptr;
  ffd->CloneTo(pOld);
  std::unique_ptr<nuqTransformBase> old(pOld);
  const float newSpacing[4] = {4.0f, 4.0f, 4.0f, 1.0f};
  const int saved = g_nVerbose;
  g_nVerbose = 0;
  // Verbose 0 keeps the fit's progress lines out of the output.
  ASSERT_TRUE(ffd->RegridBySpacing(newSpacing, 1, 1e-3f));
  g_nVerbose = saved;
  const nuqImageInfo *g = ffd->GetControlGridInfo();
  EXPECT_EQ(g->m_iSize[0], 6);  // ceil(20 / 4) + 1
  EXPECT_EQ(g->m_iSize[2], 6);
  EXPECT_EQ(g->m_fSpacing[1], 4.0f);
  float w[4], ya[4], yb[4];
  // An interior point of the new grid, where the refit should follow the old map within 0.05 mm.
  NodeToWorld(*ffd, 2.5f, 2.5f, 2.5f, w);
  old->TransformWorldToWorld(w, ya);
  ffd->TransformWorldToWorld(w, yb);
  EXPECT_GT(std::fabs(ya[0] - w[0]) + std::fabs(ya[1] - w[1]) + std::fabs(ya[2] - w[2]), 1e-3f);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(ya[c], yb[c], 0.05f);
}

TEST(FFDMask, MagnitudePortionAndPresetMasks) {
  auto ffd = MakeFFD(3, 2.0f);
  auto step = MakeFFD(3, 2.0f);
  // Every step parameter at 1 marks each point active before masking.
  step->SetAllParameters(1.0f);
  const int saved = g_nVerbose;
  g_nVerbose = 0;
  // Portion 0 or below: nothing changes.
  for (float portion : {0.0f, -1.0f}) {
    ffd->SetMaskMagnitudePortion(portion);
    // With a non-positive portion the mask is not changed and false is returned.
    EXPECT_FALSE(ffd->UpdateParameterMask(nullptr, step.get(), false));
    EXPECT_EQ(step->CountParametersNotBelow(0.5f), step->GetNumberOfParameters());
  }
  // Without a step there is nothing to mask.
  EXPECT_FALSE(ffd->UpdateParameterMask(nullptr, nullptr, false));

  // Only node 0 moves; every other active point is below half of its size.
  ffd->SetParameterValue(0, 3.0f);
  ffd->SetParameterValue(4, 1.0f);  // node 1: relative magnitude 1/3
  ffd->SetMaskMagnitudePortion(0.5f);
  EXPECT_TRUE(ffd->UpdateParameterMask(nullptr, step.get(), false));
  // A node at or above the portion keeps 1; below it all three components become -1, as node 26's
  // z component shows.
  EXPECT_EQ(step->GetParameterValue(0), 1.0f);
  EXPECT_EQ(step->GetParameterValue(3), -1.0f);
  EXPECT_EQ(step->GetParameterValue(26 * 3 + 2), -1.0f);
  // No active point at all.
  step->SetAllParameters(0.0f);
  testing::internal::CaptureStdout();
  // With every step value at 0 there is no active point; the warning goes to standard output.
  EXPECT_FALSE(ffd->UpdateParameterMask(nullptr, step.get(), false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning: no actived control point \n");

  // Preset: a mask covering x <= 2 mm activates those nodes (x = 0, 2 mm)
  // and switches off the nodes at x = 4 mm.
  nuqImageDataT<short> mask;
  const int size[4] = {5, 5, 5, 1};
  const float spacing[4] = {1, 1, 1, 1};
  nuqImageInfo axis;
  axis.SetDimension(3);
  axis.UpdateOrientation(-2);
  ASSERT_TRUE(mask.NewImage(3, size, spacing, &axis));
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x <= 2; ++x) mask.SetPixelByGreyscale(x, y, z, 0, 1);
  step->SetAllParameters(0.0f);
  step->SetParameterValue((2 + 0 * 3) * 3, 0.5f);  // node x = 4 mm, active before
  ffd->SetControlPointMasks(&mask, nullptr);
  g_nVerbose = 1;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ffd->UpdateParameterMask(nullptr, step.get(), true));
  // 18 = 2*9 nodes at x = 0 and 2 mm are activated, the 9 at x = 4 mm switched off, from 27 in
  // all.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "success: \t\t activated 18 points and inactivated 9 from 27points in masking FFD "
            "operation\n");
  g_nVerbose = saved;
  EXPECT_EQ(step->GetParameterValue(0), 1.0f);
  EXPECT_EQ(step->GetParameterValue(1 * 3 + 2), 1.0f);
  // Parameter 6 is the x component of node 2, at x = 4 mm; it becomes 0 even though it was 0.5
  // before.
  EXPECT_EQ(step->GetParameterValue(2 * 3), 0.0f);
}

TEST(FFDEvaluation, TwoDimensionalDeformationAndItsFile) {
  nuqtest::TempDir dir;
  nuqTransformFFD ffd;
  ffd.SetDimension(2);
  ASSERT_TRUE(ffd.MallocForControlPoints(5, 1.0f, 5, 1.0f, 1, 1.0f, 1, 1.0f));
  // Grid of 5x5 nodes at 1 mm, axis-aligned, so world (2, 2) is node (2, 2).
  ASSERT_TRUE(ffd.SetParameterValue((2 + 2 * 5) * 2 + 1, 1.0f));  // (0, 1) at node (2, 2)
  ASSERT_TRUE(ffd.SaveToFile(dir.File("flat.FFD")));
  nuqTransformFFD back;
  ASSERT_TRUE(back.ReadFromFile(dir.File("flat.FFD")));
  for (nuqTransformFFD *f : {&ffd, &back}) {
    const float p[4] = {2, 2, 0, 0};
    float q[4];
    f->TransformWorldToWorld(p, q);
    EXPECT_EQ(q[0], 2.0f);
    // At the node each of the two axes adds a weight of 4/6; in 2-D there is no third factor.
    EXPECT_NEAR(q[1] - 2.0f, (4.0f / 6.0f) * (4.0f / 6.0f), 1e-6f);
    EXPECT_EQ(q[2], 0.0f);
  }
}
