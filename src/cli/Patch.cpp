// patch FILE WIDTH HEIGHT -o OUT
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "Arguments.h"
#include "Commands.h"
#include "Dds.h"
#include "Info.h"
#include "Loading.h"
#include "Patch.h"

using namespace imaging;

namespace {

struct TPatchArguments {
  std::string In, Width, Height, Out;
};

int RunPatch(const TPatchArguments& A, TMemoryBudget& Budget) {
  const std::string& In = A.In;
  const int32_t Width = ParseDimension(A.Width, "WIDTH");
  const int32_t Height = ParseDimension(A.Height, "HEIGHT");
  const std::string& Out = A.Out;

  const std::string Reason = OpenForReadingError(In);
  if (!Reason.empty()) throw EFailure("cannot open " + In + ": " + Reason);
  std::error_code Ec;
  if (!std::filesystem::is_regular_file(In, Ec)) throw EFailure("cannot open " + In + ": not a file");
  if (PathEntryExists(Out)) throw EFailure(Out + " exists");
  // Bytes 12 to 19 are the size only in a DDS header; in any other file the
  // patch would silently change pixels or structure.
  if (dynamic_cast<const TDDSFileFormat*>(DetectReadableFormat(In)) == nullptr)
    throw EFailure(In + " is not a DDS texture");

  // The patched copy is written and loaded under a temporary name; only a
  // copy that loads is moved to OUT, and never over anything that appeared
  // there meanwhile.
  TFileDescription Description;
  try {
    TAtomicOutput Output(Out, rmCreateNew);
    if (!CopyFileContents(In, Output.TempName()))
      throw EFailure("cannot copy " + In + " to " + Out + ": " + std::strerror(errno));
    PatchDdsResolution(Output.TempName(), Width, Height);
    TImagingContext Context;
    Context.Budget = &Budget;
    TLoadedFile Loaded;
    LoadFile(Context, Output.TempName(), Loaded);
    Description = DescribeLoaded(Loaded);
    Output.Commit();
  } catch (const EFailure&) {
    throw;
  } catch (const std::exception& E) {
    throw EFailure(E.what());
  }
  PrintInfo(Out, Description, false);
  return ExitOk;
}

TCommandRun DeclarePatch(CLI::App& Parser) {
  auto A = std::make_shared<TPatchArguments>();
  Parser.add_option("FILE", A->In, "The DDS texture to copy; never written.")->required();
  Parser.add_option("WIDTH", A->Width, "The width written at byte 16.")->required();
  Parser.add_option("HEIGHT", A->Height, "The height written at byte 12.")->required();
  Parser.add_option("-o", A->Out, "The patched copy; must not exist.")->type_name("OUT")->required();
  return [A](TMemoryBudget& Budget) { return RunPatch(*A, Budget); };
}

}  // namespace

const TCommand PatchCommand = {
    "patch",
    "patch FILE WIDTH HEIGHT -o OUT",
    "Copies the DDS texture FILE to OUT (which must not exist), writes HEIGHT at byte 12 and WIDTH at byte 16 as "
    "32-bit little-endian numbers, changes no other byte, and keeps OUT only when it then loads; prints its info. "
    "FILE is never written.",
    nullptr,
    DeclarePatch,
};
