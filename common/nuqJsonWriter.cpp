/*
 * Builds JSON text one call at a time. Every key and value passes through BeforeItem, which reads
 * a stack of open levels, each with an item count, to choose the separator and indentation. Key
 * sets a flag so that the value after it gets no separator and is not counted a second time. Begin
 * calls push a level and End calls pop one, so each End must match an earlier Begin. Strings pass
 * through JsonQuote, which escapes them and keeps the output valid UTF-8.
 */
#include "common/nuqJsonWriter.h"

#include <cmath>

#include "common/nuqFormatText.h"

namespace {

// Length of the valid UTF-8 sequence starting at text[i], 0 when invalid
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(const std::string &text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  unsigned minimum = 0, code = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // A lead byte whose continuation bytes would run past the end of the text is invalid.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds its low six bits to the code point.
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms decode below their length's minimum: C0 80 gives code 0, which is less than
  // 0x80, so it is rejected.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string JsonQuote(const std::string &text) {
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          quoted += FormatText("\\u%04x", unsigned(c));
        } else if (c >= 0x80) {
          const size_t length = Utf8SequenceLength(text, i);
          if (length == 0) {
            // One replacement per invalid byte, and scanning resumes at the next byte, so valid
            // text that follows is kept.
            quoted += "\\ufffd";
            ++i;
          } else {
            quoted.append(text, i, length);
            i += length;
          }
          // i has already moved past the sequence, so the shared ++i below is skipped.
          continue;
        } else {
          quoted += char(c);
        }
    }
    ++i;
  }
  return quoted + "\"";
}

void nuqJsonWriter::BeforeItem() {
  // The key already wrote its separator and counted the member.
  if (m_bAfterKey) {
    m_bAfterKey = false;
    return;
  }
  // With no open level this is the outermost value, which has nothing before it.
  if (m_aLevels.empty()) return;
  Level &level = m_aLevels.back();
  // Inside the outermost container each item starts a new line indented by two spaces: the first
  // gets "\n  " and later ones get ",\n  ".
  if (m_aLevels.size() == 1) {
    m_strText += level.items ? ",\n  " : "\n  ";
  } else if (level.items) {
    m_strText += ", ";
  }
  ++level.items;
}

void nuqJsonWriter::Raw(const std::string &text) {
  BeforeItem();
  m_strText += text;
}

void nuqJsonWriter::BeginObject() {
  Raw("{");
  m_aLevels.push_back({true, 0});
}

void nuqJsonWriter::BeginArray() {
  Raw("[");
  m_aLevels.push_back({false, 0});
}

void nuqJsonWriter::EndObject() {
  const bool top = m_aLevels.size() == 1;
  const bool empty = m_aLevels.back().items == 0;
  m_aLevels.pop_back();
  // Only a non-empty outermost object puts its closing brace on its own line; an empty one is
  // written as "{}".
  m_strText += top && !empty ? "\n}" : "}";
  // Closing the outermost value ends the text with a line end.
  if (m_aLevels.empty()) m_strText += "\n";
}

void nuqJsonWriter::EndArray() {
  m_aLevels.pop_back();
  // Arrays close on the same line as their last item, even at the top level.
  m_strText += "]";
  if (m_aLevels.empty()) m_strText += "\n";
}

void nuqJsonWriter::Key(const std::string &name) {
  BeforeItem();
  m_strText += JsonQuote(name) + ": ";
  m_bAfterKey = true;
}

void nuqJsonWriter::String(const std::string &text) { Raw(JsonQuote(text)); }

void nuqJsonWriter::Float(float value) {
  Raw(std::isfinite(value) ? FormatText("%.9g", double(value)) : std::string("null"));
}

void nuqJsonWriter::Double(double value) {
  Raw(std::isfinite(value) ? FormatText("%.17g", value) : std::string("null"));
}

void nuqJsonWriter::Integer(long long value) { Raw(FormatText("%lld", value)); }

void nuqJsonWriter::Null() { Raw("null"); }

void nuqJsonWriter::Fixed(double value, int decimals) {
  // Fixed(1.23456, 2) writes 1.23.
  Raw(std::isfinite(value) ? FormatText("%.*f", decimals, value) : std::string("null"));
}
