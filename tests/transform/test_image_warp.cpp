// Warping an image model's volume through transforms: the warp family with
// and without a transform (background, negative values, clamping, mirroring,
// inverse), the storing rule, chains of transforms, refusals and warping a
// volume into itself.
#include <gtest/gtest.h>

#include <string>

#include "image/nuqImageData.h"
#include "image/nuqImageInfo.h"
#include "image/nuqImageModeling.h"
#include "transform/nuqImageWarp.h"
#include "transform/nuqTransformBase.h"

namespace {

// A volume of the given grid at index 0 = world 0, axis-aligned.
template <class T>
void MakeVolume(nuqImageDataT<T> &v, int dimension, int nx, int ny, int nz, int nt) {
  const int size[4] = {nx, ny, nz, nt};
  const float one[4] = {1, 1, 1, 1};
  nuqImageInfo placement;
  // ASSERT_TRUE returns only from this helper, so a failed NewImage is recorded but the calling
  // test carries on with an unfilled volume.
  ASSERT_TRUE(v.NewImage(dimension, size, one, &placement));
}

// Translation by a fixed world vector; its inverse subtracts it.
class TranslationForTest : public nuqTransformBase {
 public:
  // The shift has only three spatial components, so the dimension is set to 3 to match them.
  TranslationForTest(float x, float y, float z) : m_fShift{x, y, z} { SetDimension(3); }
  void TransformWorldToWorld(const float *in, float *out) const override {
    for (int d = 0; d < 3; ++d) out[d] = in[d] + m_fShift[d];
  }
  void InverseTransformWorldToWorld(const float *in, float *out) const override {
    // Subtracting the shift lets the same class check the inverse warps: inverting a shift of -2
    // reads the source at x + 2, exactly as a forward shift of 2 does.
    for (int d = 0; d < 3; ++d) out[d] = in[d] - m_fShift[d];
  }
  bool SetIdentity() override {
    m_fShift[0] = m_fShift[1] = m_fShift[2] = 0;
    return true;
  }
  int GetNumberOfParameters() const override { return 3; }
  float GetParameterValue(int i) const override { return m_fShift[i]; }
  bool SetParameterValue(int i, float v) override {
    m_fShift[i] = v;
    return true;
  }

 private:
  float m_fShift[3];
};

struct WarpCase {
  const char *name;
  float shiftX;   // world translation of the transform (none when 0 and !useTransform)
  bool useTransform;
  // Selects the call in the switch below; the expected rows for 3 and 4 match reading the source
  // at the inverse-transformed point.
  int operation;  // 0 WarpImage, 1 Clamped, 2 Mirrored, 3 Inverse, 4 InverseClamped
  short expected[6];
};

// Source row x = 0..5 holds 10x - 20 (negative values included), spacing 1.
TEST(ModelWarp, FamilyWithAndWithoutTransform) {
  // The source row is -20, -10, 0, 10, 20, 30. A shift of 2 reads output x at source x + 2, so x =
  // 0..3 give 0..30. For x = 4 and 5 the read falls outside: it gives the source minimum -20, or
  // the last value 30 when clamped, or 20 and 10 when mirrored about x = 5. Inverting -1.5 reads
  // at x + 1.5, so x = 0 lies halfway between -10 and 0 and gives -5.
  const WarpCase cases[] = {
      {"identity copies negatives", 0, false, 0, {-20, -10, 0, 10, 20, 30}},
      {"shift 2 background is the minimum", 2, true, 0, {0, 10, 20, 30, -20, -20}},
      {"shift 2 clamped", 2, true, 1, {0, 10, 20, 30, 30, 30}},
      {"shift 2 mirrored", 2, true, 2, {0, 10, 20, 30, 20, 10}},
      {"inverse of shift -2", -2, true, 3, {0, 10, 20, 30, -20, -20}},
      {"inverse clamped of shift 1.5", -1.5f, true, 4, {-5, 5, 15, 25, 30, 30}},
  };
  nuqImageDataT<short> source;
  // Only x is shifted, so the row checked at y = 1, z = 1 tests interpolation along one axis
  // alone.
  MakeVolume(source, 3, 6, 2, 2, 1);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 6; ++x) source.SetPixelByGreyscale(x, y, z, 0, short(10 * x - 20));
  // The source never changes, so one linear model serves every case.
  nuqImageModelingLinearT<short, float> linear(&source);
  for (const WarpCase &c : cases) {
    SCOPED_TRACE(c.name);
    nuqImageDataT<short> out;
    // A fresh output for each case keeps one case's values from showing through in the next.
    MakeVolume(out, 3, 6, 2, 2, 1);
    TranslationForTest shift(c.shiftX, 0, 0);
    // Only the identity case passes no transform, and it must copy the source voxels unchanged,
    // negatives included.
    nuqTransformBase *t = c.useTransform ? &shift : nullptr;
    bool ok = false;
    switch (c.operation) {
      case 0: ok = WarpImage(linear, &out, t); break;
      case 1: ok = WarpImageClamped(linear, &out, t); break;
      case 2: ok = WarpImageMirrored(linear, &out, t); break;
      case 3: ok = WarpImageInverse(linear, &out, t); break;
      default: ok = WarpImageInverseClamped(linear, &out, t); break;
    }
    ASSERT_TRUE(ok);
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out.GetPixelGreyscale(x, 1, 1, 0), c.expected[x]) << x;
  }
}

TEST(ModelWarp, BackgroundIsZeroForNonNegativeSources) {
  nuqImageDataT<float> source;
  MakeVolume(source, 2, 4, 4, 1, 1);
  for (int i = 0; i < 16; ++i) source.SetPixelGreyscaleByIndex(i, 5.0f + i);
  nuqImageModelingBaseT<float, float> nearest(&source);
  // A shift of 10 along y moves every sampled point outside the 4x4 grid, so every voxel is
  // background. The 99s show that each voxel was written, and 0 rather than the minimum 5 shows
  // the background rule for non-negative data.
  TranslationForTest shift(0, 10, 0);
  nuqImageDataT<float> out;
  MakeVolume(out, 2, 4, 4, 1, 1);
  for (int i = 0; i < 16; ++i) out.SetPixelGreyscaleByIndex(i, 99.0f);
  ASSERT_TRUE(WarpImage(nearest, &out, &shift));
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(out.GetPixelGreyscaleByIndex(i), 0.0f);
}

// Values between integers are rounded half away from zero for integer
// voxels; a float volume keeps them whatever its data type code.
TEST(ModelWarp, StoringRule) {
  nuqImageDataT<short> shorts;
  MakeVolume(shorts, 2, 3, 1, 1, 1);
  const short row[3] = {-5, 0, 5};
  for (int x = 0; x < 3; ++x) shorts.SetPixelGreyscaleByIndex(x, row[x]);
  nuqImageModelingLinearT<short, float> linear(&shorts);
  // A half-voxel shift reads midway between neighbours. x = 0 gives (-5 + 0) / 2 = -2.5 and x = 1
  // gives 2.5, while x = 2 reads at 2.5, past the end, and clamps to 5.
  TranslationForTest half(0.5f, 0, 0);
  nuqImageDataT<short> out;
  MakeVolume(out, 2, 3, 1, 1, 1);
  ASSERT_TRUE(WarpImageClamped(linear, &out, &half));
  EXPECT_EQ(out.GetPixelGreyscaleByIndex(0), -3);  // -2.5
  EXPECT_EQ(out.GetPixelGreyscaleByIndex(1), 3);   // 2.5
  EXPECT_EQ(out.GetPixelGreyscaleByIndex(2), 5);
  // A float-coded short source is truncated toward zero.
  shorts.SetDataType(GIPL_FLOAT);
  // The model and the output are the same as before and only the source's data type code changed;
  // the midpoints now store as -2 and 2.
  ASSERT_TRUE(WarpImageClamped(linear, &out, &half));
  EXPECT_EQ(out.GetPixelGreyscaleByIndex(0), -2);
  EXPECT_EQ(out.GetPixelGreyscaleByIndex(1), 2);

  nuqImageDataT<float> floats;
  MakeVolume(floats, 2, 3, 1, 1, 1);
  // A short code on a float volume does not make its output round, so the midpoints stay -2.5 and
  // 2.5.
  floats.SetDataType(GIPL_SHORT);
  for (int x = 0; x < 3; ++x) floats.SetPixelGreyscaleByIndex(x, row[x]);
  nuqImageModelingLinearT<float, float> linearF(&floats);
  nuqImageDataT<float> outF;
  MakeVolume(outF, 2, 3, 1, 1, 1);
  ASSERT_TRUE(WarpImageClamped(linearF, &outF, &half));
  EXPECT_FLOAT_EQ(outF.GetPixelGreyscaleByIndex(0), -2.5f);
  EXPECT_FLOAT_EQ(outF.GetPixelGreyscaleByIndex(1), 2.5f);
}

TEST(ModelWarp, ByTransformsChainsAndFillsOutside) {
  nuqImageDataT<short> source;
  MakeVolume(source, 3, 6, 1, 1, 1);
  for (int x = 0; x < 6; ++x) source.SetPixelGreyscaleByIndex(x, short(10 * x + 1));
  nuqImageModelingLinearT<short, float> linear(&source);
  TranslationForTest a(1, 0, 0), b(2, 0, 0);
  // The null entry is passed over, so the chain shifts by 1 + 2 = 3. Output x reads source x + 3,
  // which gives 31, 41, 51 for x = 0..2, and the reads for the remaining voxels fall outside the
  // six source voxels.
  nuqTransformBase *chain[3] = {&a, nullptr, &b};
  nuqImageDataT<short> out;
  MakeVolume(out, 3, 6, 1, 1, 1);
  out.SetDataType(GIPL_SHORT);
  // With the flag true, points outside the source take the given value -7.
  ASSERT_TRUE(WarpImageByTransforms(linear, &out, chain, 3, true, -7));
  const short withValue[6] = {31, 41, 51, -7, -7, -7};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(out.GetPixelGreyscaleByIndex(x), withValue[x]) << x;
  // With the flag false, -7 is not used and outside points take the edge voxel 51.
  ASSERT_TRUE(WarpImageByTransforms(linear, &out, chain, 3, false, -7));
  const short nearest[6] = {31, 41, 51, 51, 51, 51};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(out.GetPixelGreyscaleByIndex(x), nearest[x]) << x;
  // No transforms: the identity.
  ASSERT_TRUE(WarpImageByTransforms(linear, &out, nullptr, 0, true, -7));
  // A null chain with a count of 0 leaves the points unmoved, which restores 10x + 1.
  for (int x = 0; x < 6; ++x) EXPECT_EQ(out.GetPixelGreyscaleByIndex(x), short(10 * x + 1));
}

TEST(ModelWarp, RefusalsAndInPlace) {
  nuqImageDataT<short> source;
  MakeVolume(source, 3, 5, 1, 1, 1);
  for (int x = 0; x < 5; ++x) source.SetPixelGreyscaleByIndex(x, short(x * x));
  nuqImageModelingBaseT<short, float> nearest(&source);
  nuqImageDataT<short> empty;
  // A null output, and an output that was never given an image by NewImage, are both refused.
  EXPECT_FALSE(WarpImage(nearest, static_cast<nuqImageDataT<short> *>(nullptr)));
  EXPECT_FALSE(WarpImage(nearest, &empty));
  nuqImageModelingBaseT<short, float> unbound;
  nuqImageDataT<short> out;
  MakeVolume(out, 3, 5, 1, 1, 1);
  testing::internal::CaptureStderr();
  // A model built with no source is refused with a message on stderr containing "error: ";
  // capturing stderr lets the test check that message.
  EXPECT_FALSE(WarpImage(unbound, &out));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
  // Warping a volume into itself reads the original voxels only.
  TranslationForTest shift(1, 0, 0);
  // The source values are x*x = 0, 1, 4, 9, 16. A clamped shift of 1 gives 1, 4, 9, 16 and repeats
  // 16 at the end, which is the result of reading only the original voxels.
  ASSERT_TRUE(WarpImageClamped(nearest, &source, &shift));
  const short expected[5] = {1, 4, 9, 16, 16};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(source.GetPixelGreyscaleByIndex(x), expected[x]) << x;
}

}  // namespace
