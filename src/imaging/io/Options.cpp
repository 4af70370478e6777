// The numbered options: the process-wide table (the default context's
// settings) with its stack, and the option values an operation carries.
#include "Options.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "Context.h"
#include "FileFormat.h"
#include "Pixels.h"

namespace imaging {

namespace {

const char* const UnitName = "Imaging";

int32_t& LoadFormatOption() {
  static int32_t V = 0;
  return V;
}

int32_t& SaveFormatOption() {
  static int32_t V = 0;
  return V;
}

int32_t& FilterIndexOption() {
  static int32_t V = 1;
  return V;
}

// One binding of an option id to a variable. A variable inside a file format
// object remembers that object, so the binding disappears with it and an
// older binding of the same id (if any) applies again.
struct TOptionBinding {
  int32_t Id;
  int32_t* Variable;
  const void* Owner;
};

struct TOptionState {
  // The table and everything below are read and changed by any thread.
  std::recursive_mutex Lock;
  std::vector<int32_t*> Table;           // the option table, by id
  std::vector<TOptionBinding> Bindings;  // in declaration order
  std::array<std::vector<int32_t>, 8> Stack;
  int32_t Position = -1;
  std::set<const void*> LiveFormats;
};

TOptionState& Options() {
  // Outlives the registry, whose formats release their options as they go.
  static TOptionState* S = new TOptionState;
  return *S;
}

void EnsureOptionTable(TOptionState& S) {
  if (S.Table.empty()) S.Table.assign(256, nullptr);
}

// The format object whose storage holds Variable, if any: the live format
// with the greatest address not above it, within a format object's size.
const void* OwnerOf(const int32_t* Variable) {
  const auto& Live = Options().LiveFormats;
  auto It = Live.upper_bound(static_cast<const void*>(Variable));
  if (It == Live.begin()) return nullptr;
  --It;
  const auto Distance = reinterpret_cast<const char*>(Variable) - static_cast<const char*>(*It);
  return Distance >= 0 && Distance < 65536 ? *It : nullptr;
}

bool IsValidPixelFormat(int32_t Value) {
  return Value >= 0 && Value <= kImageFormatMax && FormatInfoTable()[Value] != nullptr;
}

int32_t ClampOptionValue(int32_t Id, int32_t Value) {
  switch (Id) {
    case OptionQuantizeMask: return std::clamp(Value, 0, 255);
    case OptionLoadFormat:
    case OptionSaveFormat: return IsValidPixelFormat(Value) ? Value : 0;
    case OptionFilterIndex: return std::clamp(Value, 0, 9);
    default: return Value;
  }
}

}  // namespace

// The library's own settings, bound by the start-up.
void DeclareLibraryOptions() {
  DeclareOption(OptionQuantizeMask, &QuantizeMaskOption());
  DeclareOption(OptionLoadFormat, &LoadFormatOption());
  DeclareOption(OptionSaveFormat, &SaveFormatOption());
  DeclareOption(OptionFilterIndex, &FilterIndexOption());
}

// ---------------------------------------------------------------------------
// The values of one operation

bool TOptionValues::Set(int32_t Id, int32_t Value) {
  if (!Has(Id)) return false;
  FValues[size_t(Id)] = ClampOptionValue(Id, Value);
  return true;
}

void TOptionValues::Put(int32_t Id, int32_t Value) {
  if (Id < 0) return;
  if (size_t(Id) >= FValues.size()) {
    FValues.resize(size_t(Id) + 1, OptionUnknownValue);
    FBound.resize(size_t(Id) + 1, false);
  }
  FValues[size_t(Id)] = Value;
  FBound[size_t(Id)] = true;
}

TOptionValues CurrentOptionValues() {
  InitImaging();
  TOptionState& S = Options();
  std::lock_guard<std::recursive_mutex> Guard(S.Lock);
  TOptionValues Values;
  for (size_t Id = 0; Id < S.Table.size(); ++Id)
    if (S.Table[Id] != nullptr) Values.Put(int32_t(Id), *S.Table[Id]);
  return Values;
}

TImagingContext::TImagingContext() : Options(CurrentOptionValues()) {}

void WithOptionTableLocked(const std::function<void()>& Body) {
  std::lock_guard<std::recursive_mutex> Guard(Options().Lock);
  Body();
}

// ---------------------------------------------------------------------------
// The process-wide table

void AddOptionOwner(const void* Owner) {
  TOptionState& S = Options();
  std::lock_guard<std::recursive_mutex> Guard(S.Lock);
  S.LiveFormats.insert(Owner);
}

void ReleaseOptionsOf(const void* Owner) {
  TOptionState& S = Options();
  std::lock_guard<std::recursive_mutex> Guard(S.Lock);
  S.LiveFormats.erase(Owner);
  std::set<int32_t> Ids;
  for (auto It = S.Bindings.begin(); It != S.Bindings.end();) {
    if (It->Owner == Owner) {
      Ids.insert(It->Id);
      It = S.Bindings.erase(It);
    } else {
      ++It;
    }
  }
  for (int32_t Id : Ids) {
    if (Id >= static_cast<int32_t>(S.Table.size())) continue;
    S.Table[Id] = nullptr;
    for (const auto& B : S.Bindings)
      if (B.Id == Id) S.Table[Id] = B.Variable;
  }
}

bool DeclareOption(int32_t Id, int32_t* Variable) {
  IMAGING_ASSERT(Variable != nullptr, UnitName, "DeclareOption: variable is nil");
  InitImaging();
  TOptionState& S = Options();
  std::lock_guard<std::recursive_mutex> Guard(S.Lock);
  EnsureOptionTable(S);
  if (Id < 0) return false;
  if (Id >= static_cast<int32_t>(S.Table.size())) S.Table.resize(static_cast<size_t>(Id) + 256, nullptr);
  S.Table[Id] = Variable;
  S.Bindings.push_back({Id, Variable, OwnerOf(Variable)});
  return true;
}

bool SetOptionValue(int32_t Id, int32_t Value) {
  InitImaging();
  TOptionState& S = Options();
  std::lock_guard<std::recursive_mutex> Guard(S.Lock);
  if (Id < 0 || Id >= static_cast<int32_t>(S.Table.size()) || !S.Table[Id]) return false;
  *S.Table[Id] = ClampOptionValue(Id, Value);
  return true;
}

int32_t GetOptionValue(int32_t Id) {
  InitImaging();
  TOptionState& S = Options();
  std::lock_guard<std::recursive_mutex> Guard(S.Lock);
  if (Id < 0 || Id >= static_cast<int32_t>(S.Table.size()) || !S.Table[Id]) return OptionUnknownValue;
  return *S.Table[Id];
}

bool PushOptionValues() {
  InitImaging();
  TOptionState& S = Options();
  std::lock_guard<std::recursive_mutex> Guard(S.Lock);
  EnsureOptionTable(S);
  if (S.Position >= 7) return false;
  ++S.Position;
  std::vector<int32_t>& Slot = S.Stack[S.Position];
  Slot.assign(S.Table.size(), 0);
  for (size_t I = 0; I < S.Table.size(); ++I)
    if (S.Table[I]) Slot[I] = *S.Table[I];
  return true;
}

bool PopOptionValues() {
  InitImaging();
  TOptionState& S = Options();
  std::lock_guard<std::recursive_mutex> Guard(S.Lock);
  if (S.Position < 0) return false;
  std::vector<int32_t>& Slot = S.Stack[S.Position];
  // Bindings made after the push (a larger table) stay bound; only the saved
  // values come back.
  const size_t N = std::min(Slot.size(), S.Table.size());
  for (size_t I = 0; I < N; ++I)
    if (S.Table[I]) *S.Table[I] = Slot[I];
  Slot.clear();
  --S.Position;
  return true;
}

}  // namespace imaging
