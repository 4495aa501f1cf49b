// nuqJsonWriter: numbers that read back to the same bits, null for what
// JSON cannot hold, the record layout, and string escaping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "common/nuqJsonWriter.h"

namespace {

// A fresh writer per value, so Text() holds only that one number.
std::string FloatText(float value) {
  nuqJsonWriter json;
  json.Float(value);
  return json.Text();
}

std::string DoubleText(double value) {
  nuqJsonWriter json;
  json.Double(value);
  return json.Text();
}

}  // namespace

// Bits are compared with memcmp rather than ==, so a sign or denormal difference is caught. The
// list also reaches toward the float and double ranges' limits.
TEST(JsonWriter, NumbersReadBackToTheSameBits) {
  const float floats[] = {0.1f, 1.0f / 3.0f, 26.8650074f, -7.5e-12f, 3.0e38f,
                          std::numeric_limits<float>::denorm_min(), 0.0f};
  for (float value : floats) {
    SCOPED_TRACE(value);
    const float back = std::strtof(FloatText(value).c_str(), nullptr);
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << FloatText(value);
  }
  const double doubles[] = {0.1, 1.0 / 3.0, -0.018500089645385742, 1e-300, 1.7976931348623157e308};
  for (double value : doubles) {
    SCOPED_TRACE(value);
    const double back = std::strtod(DoubleText(value).c_str(), nullptr);
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << DoubleText(value);
  }
  // Floats take nine digits, not seventeen: 0.1f is not written as the double 0.1.
  EXPECT_EQ(FloatText(0.1f), "0.100000001");
  // A double needs seventeen significant digits to read back as 0.1 exactly.
  EXPECT_EQ(DoubleText(0.1), "0.10000000000000001");
}

// JSON has no literal for these values, so Float, Double and Fixed each write null instead of a
// number.
TEST(JsonWriter, NotANumberAndInfinitiesAreNull) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(FloatText(std::nanf("")), "null");
  EXPECT_EQ(FloatText(-inf), "null");
  EXPECT_EQ(DoubleText(std::nan("")), "null");
  EXPECT_EQ(DoubleText(double(inf)), "null");
  nuqJsonWriter json;
  json.Fixed(std::nan(""), 3);
  EXPECT_EQ(json.Text(), "null");
}

// Top-level members one per line, nested values on one line.
TEST(JsonWriter, RecordLayout) {
  // The nested array and object are built inside the top-level member "a", so they must come out
  // on that member's single line.
  nuqJsonWriter json;
  json.BeginObject();
  json.Key("a");
  json.BeginArray();
  json.String("x");
  json.BeginObject();
  json.Key("k");
  json.Integer(-3);
  json.Key("e");
  json.BeginArray();
  json.EndArray();
  json.EndObject();
  json.EndArray();
  json.Key("b");
  json.Null();
  json.Key("t");
  json.Fixed(1.23456, 3);
  json.EndObject();
  // Fixed(1.23456, 3) rounds to three decimals, giving 1.235. The whole record ends with a
  // newline.
  EXPECT_EQ(json.Text(), "{\n  \"a\": [\"x\", {\"k\": -3, \"e\": []}],\n  \"b\": null,\n  \"t\": 1.235\n}\n");
  // An object with no members closes on the same line: "{}" and a newline.
  nuqJsonWriter empty;
  empty.BeginObject();
  empty.EndObject();
  EXPECT_EQ(empty.Text(), "{}\n");
}

TEST(JsonWriter, StringsAreEscapedAndStayUtf8) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"plain/name.nii.gz", "\"plain/name.nii.gz\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Latin-1, a cut sequence, an overlong '/', a surrogate: not UTF-8.
      {"\xe9t\xc3", "\"\\ufffdt\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(JsonQuote(c.text), c.quoted);
  }
}
