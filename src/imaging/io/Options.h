// Numbered options: integer settings that formats and the library bind to
// ids. The process-wide table is the default context's settings; every load
// and save copies the values in force when it starts (TOptionValues), so
// changing them later, or on another thread, never reaches an operation that
// is running.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace imaging {

constexpr int32_t OptionQuantizeMask = 128;  // 0..255, default 255
constexpr int32_t OptionLoadFormat = 129;    // a pixel format or 0 (default)
constexpr int32_t OptionSaveFormat = 130;    // a pixel format or 0 (default)
constexpr int32_t OptionFilterIndex = 131;   // 0..9, default 1; stored only
constexpr int32_t OptionUnknownValue = -2147483647;

// The option values one operation works with.
class TOptionValues {
 public:
  // OptionUnknownValue for an id no format or library setting binds.
  int32_t Get(int32_t Id) const {
    return Id >= 0 && size_t(Id) < FValues.size() && FBound[size_t(Id)] ? FValues[size_t(Id)] : OptionUnknownValue;
  }
  bool Has(int32_t Id) const { return Id >= 0 && size_t(Id) < FBound.size() && FBound[size_t(Id)]; }
  // Sets a bound id (the library's own settings clamped as SetOptionValue
  // clamps them); false for an id nothing binds.
  bool Set(int32_t Id, int32_t Value);
  // Adds or replaces Id without any check (for building a set of values).
  void Put(int32_t Id, int32_t Value);

 private:
  std::vector<int32_t> FValues;
  std::vector<bool> FBound;
};

// Binds Id to Variable (not null); false for a negative Id. A format binds
// its fields in its constructor; the binding goes away with the format.
bool DeclareOption(int32_t Id, int32_t* Variable);
bool SetOptionValue(int32_t Id, int32_t Value);
int32_t GetOptionValue(int32_t Id);
// Saves / restores the values of all bound options; eight levels.
bool PushOptionValues();
bool PopOptionValues();
// The values of every bound option now: what a new context starts from.
TOptionValues CurrentOptionValues();
// Runs Body while the option table is locked, for a format that stores in its
// bound fields what a load through the default context learned.
void WithOptionTableLocked(const std::function<void()>& Body);

// For TImageFileFormat: a format object whose fields are bound to options
// registers itself, so that its bindings go when it does.
void AddOptionOwner(const void* Owner);
void ReleaseOptionsOf(const void* Owner);

}  // namespace imaging
