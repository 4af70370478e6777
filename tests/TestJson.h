// JSON as the tests read it: a strict check of one line, and the string
// values of a line's keys. Written out here so that the tests do not share
// the tool's own routines.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

// A strict JSON check (RFC 8259) of one value plus a final line feed: strings
// must be valid UTF-8 without raw control characters.
class TJsonCheck {
 public:
  explicit TJsonCheck(const std::string& Text) : S(Text) {}
  bool Valid() {
    if (!Value()) return false;
    Space();
    return P == S.size();
  }

 private:
  int At() const { return P < S.size() ? static_cast<unsigned char>(S[P]) : -1; }
  void Space() {
    while (At() == ' ' || At() == '\t' || At() == '\n' || At() == '\r') ++P;
  }
  bool Literal(const char* Word) {
    const size_t N = std::strlen(Word);
    if (S.compare(P, N, Word) != 0) return false;
    P += N;
    return true;
  }
  bool Digits() {
    const size_t From = P;
    while (At() >= '0' && At() <= '9') ++P;
    return P > From;
  }
  bool Number() {
    if (At() == '-') ++P;
    if (At() == '0')
      ++P;
    else if (!Digits())
      return false;
    if (At() == '.' && (++P, !Digits())) return false;
    if (At() == 'e' || At() == 'E') {
      ++P;
      if (At() == '+' || At() == '-') ++P;
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    if (At() != '"') return false;
    for (++P;;) {
      const int C = At();
      if (C < 0x20) return false;  // the end, or a raw control character
      ++P;
      if (C == '"') return true;
      if (C == '\\') {
        const int E = At();
        ++P;
        if (E == 'u') {
          for (int K = 0; K < 4; ++K, ++P)
            if (!std::isxdigit(At())) return false;
        } else if (std::strchr("\"\\/bfnrt", E) == nullptr || E == 0) {
          return false;
        }
      } else if (C >= 0x80) {
        const int More = C >= 0xF5 ? -1 : C >= 0xF0 ? 3 : C >= 0xE0 ? 2 : C >= 0xC2 ? 1 : -1;
        if (More < 0) return false;
        uint32_t Code = uint32_t(C) & (0x3Fu >> More);
        for (int K = 0; K < More; ++K, ++P) {
          if ((At() & 0xC0) != 0x80) return false;
          Code = Code << 6 | (uint32_t(At()) & 0x3F);
        }
        if ((More == 2 && (Code < 0x800 || (Code >= 0xD800 && Code <= 0xDFFF))) ||
            (More == 3 && (Code < 0x10000 || Code > 0x10FFFF)))
          return false;
      }
    }
  }
  template <typename F>
  bool List(char Close, F Item) {
    ++P;
    Space();
    if (At() == Close) return ++P, true;
    for (;;) {
      if (!Item()) return false;
      Space();
      if (At() == Close) return ++P, true;
      if (At() != ',') return false;
      ++P;
    }
  }
  bool Value() {
    Space();
    switch (At()) {
      case '{':
        return List('}', [&] {
          Space();
          if (!String()) return false;
          Space();
          if (At() != ':') return false;
          ++P;
          return Value();
        });
      case '[': return List(']', [&] { return Value(); });
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  const std::string& S;
  size_t P = 0;
};

inline bool IsJsonLine(const std::string& Text) {
  return !Text.empty() && Text.back() == '\n' && std::count(Text.begin(), Text.end(), '\n') == 1 &&
         TJsonCheck(Text).Valid();
}

// The string value of the first "Key": in Line, unescaped (\uXXXX up to
// U+FFFF); "" when the key is missing or its value is not a string.
inline std::string JsonString(const std::string& Line, const std::string& Key) {
  const std::string Start = "\"" + Key + "\":\"";
  size_t P = Line.find(Start);
  if (P == std::string::npos) return "";
  std::string Value;
  for (P += Start.size(); P < Line.size() && Line[P] != '"'; ++P) {
    if (Line[P] != '\\') {
      Value += Line[P];
      continue;
    }
    const char E = Line[++P];
    if (E == 'u') {
      const uint32_t Code = uint32_t(std::stoul(Line.substr(P + 1, 4), nullptr, 16));
      P += 4;
      if (Code < 0x80) {
        Value += char(Code);
      } else if (Code < 0x800) {
        Value += char(0xC0 | Code >> 6);
        Value += char(0x80 | (Code & 0x3F));
      } else {
        Value += char(0xE0 | Code >> 12);
        Value += char(0x80 | (Code >> 6 & 0x3F));
        Value += char(0x80 | (Code & 0x3F));
      }
    } else {
      Value += E == 'n' ? '\n' : E == 't' ? '\t' : E == 'r' ? '\r' : E;
    }
  }
  return Value;
}
