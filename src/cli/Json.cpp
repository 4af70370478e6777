/*
 * Builds JSON text in one string as the calls come. BeforeValue puts the comma between siblings,
 * and FClosers remembers which bracket each open level needs. JsonString turns any bytes into a
 * valid JSON string. Each Object or Array needs a matching End, and a Key needs exactly one value
 * after it, for the text to be well formed.
 */
#include "Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "Utility.h"

std::string JsonString(const std::string& Text) {
  std::string R = "\"";
  for (size_t I = 0; I < Text.size();) {
    uint32_t Code = 0;
    const int Length = imaging::Utf8SequenceAt(Text, I, Code);
    // A byte that starts no valid UTF-8 sequence becomes one U+FFFD, and decoding resumes at the
    // next byte.
    if (Length == 0) {
      R += "\\ufffd";
      ++I;
      continue;
    }
    if (Code == '"' || Code == '\\') {
      R += '\\';
      R += char(Code);
    } else if (Code == '\n') {
      R += "\\n";
    } else if (Code == '\r') {
      R += "\\r";
    } else if (Code == '\t') {
      R += "\\t";
    } else if (Code < 0x20 || (Code >= 0x7F && Code <= 0x9F)) {
      // C1 controls and DEL too: the output often ends up on a terminal.
      char Buf[8];
      std::snprintf(Buf, sizeof Buf, "\\u%04x", unsigned(Code));
      R += Buf;
    } else {
      // Other characters are copied as their original bytes.
      R.append(Text, I, size_t(Length));
    }
    I += size_t(Length);
  }
  return R + "\"";
}

void TJson::BeforeValue() {
  // No comma after a key or at the start of a level: Object, Key a, Integer 1, Key b gives
  // {"a":1,"b".
  if (!FAfterKey && !FFirst) FText += ',';
  FAfterKey = false;
  FFirst = false;
}

TJson& TJson::Object() {
  BeforeValue();
  FText += '{';
  FClosers += '}';
  FFirst = true;
  return *this;
}

TJson& TJson::Array() {
  BeforeValue();
  FText += '[';
  FClosers += ']';
  FFirst = true;
  return *this;
}

TJson& TJson::End() {
  // End with nothing open adds nothing.
  if (!FClosers.empty()) {
    FText += FClosers.back();
    FClosers.pop_back();
  }
  FFirst = false;
  return *this;
}

TJson& TJson::Key(const std::string& Name) {
  BeforeValue();
  FText += JsonString(Name) + ':';
  FAfterKey = true;
  return *this;
}

TJson& TJson::String(const std::string& Text) {
  BeforeValue();
  FText += JsonString(Text);
  return *this;
}

TJson& TJson::Integer(int64_t Value) {
  BeforeValue();
  FText += std::to_string(Value);
  return *this;
}

TJson& TJson::Fixed(double Value, int Decimals) {
  // to_chars, unlike printf, never writes a locale's decimal comma.
  char Buf[400];
  const auto Result = std::isfinite(Value)
                          ? std::to_chars(Buf, Buf + sizeof Buf, Value, std::chars_format::fixed, Decimals)
                          : std::to_chars_result{Buf, std::errc::invalid_argument};
  // A value that is not finite, or too long for the buffer with Decimals digits, is written as
  // null; Null puts its own comma.
  if (Result.ec != std::errc()) return Null();
  BeforeValue();
  FText.append(Buf, Result.ptr);
  return *this;
}

TJson& TJson::Bool(bool Value) {
  BeforeValue();
  FText += Value ? "true" : "false";
  return *this;
}

TJson& TJson::Null() {
  BeforeValue();
  FText += "null";
  return *this;
}
