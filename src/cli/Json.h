// The one JSON writer of tavisker-cli: every --json output is built with it,
// so no command can print text that a JSON reader refuses.
//
//   TJson J;
//   J.Object().Key("file").String(Name).Key("images").Array();
//   ... J.End().End();
//   std::cout << J.Line();
//
// Commas come by themselves. Strings are always valid UTF-8: a byte that is
// not part of valid UTF-8 (file names are bytes) becomes U+FFFD, and control
// characters are escaped. Numbers that are not finite are written as null.
#pragma once

#include <cstdint>
#include <string>

class TJson {
 public:
  TJson& Object();
  TJson& Array();
  TJson& End();  // closes the innermost object or array
  TJson& Key(const std::string& Name);
  TJson& String(const std::string& Text);
  TJson& Integer(int64_t Value);
  TJson& Fixed(double Value, int Decimals);  // always with a "." and Decimals digits after it
  TJson& Bool(bool Value);
  TJson& Null();

  // The text so far with a line feed.
  std::string Line() const { return FText + "\n"; }

 private:
  void BeforeValue();

  std::string FText;
  std::string FClosers;  // '}' or ']' for each open level, innermost last
  bool FFirst = true;    // the open level holds nothing yet
  bool FAfterKey = false;
};

// Text as a JSON string, quotes included.
std::string JsonString(const std::string& Text);
