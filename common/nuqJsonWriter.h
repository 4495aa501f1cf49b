// A small writer of JSON text, value by value, for machine-readable records.
// The top-level object puts each member on its own line; nested objects and
// arrays stay on one line. Numbers keep their full precision: a float is
// written with "%.9g" and a double with "%.17g", so that reading the text
// back gives the same bits; NaN and infinities, which JSON lacks, are null.
#pragma once

#include <string>
#include <vector>

class nuqJsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the open object.
  void Key(const std::string &name);
  void String(const std::string &text);
  void Float(float value);
  void Double(double value);
  void Integer(long long value);
  void Null();
  // Text with a fixed number of decimals (a duration, say); null when not finite.
  void Fixed(double value, int decimals);

  // The text so far, ending with a line end once the top value is closed.
  const std::string &Text() const { return m_strText; }

 private:
  // Separator and indentation before a value or a key.
  void BeforeItem();
  void Raw(const std::string &text);

  struct Level {
    bool object;
    int items;
  };
  std::string m_strText;
  std::vector<Level> m_aLevels;
  bool m_bAfterKey = false;
};

// text as a JSON string literal, quotes included: '"', '\\' and control
// characters escaped (\n, \t, ... and \u00XX), bytes that are not UTF-8
// replaced by U+FFFD so that the text stays valid UTF-8.
std::string JsonQuote(const std::string &text);
