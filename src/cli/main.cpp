// tavisker-cli: the texture repair and inspection commands without a window,
// for scripts and for repairing many textures at once.
//
// Exit codes: 0 success, 1 failure (one line on stderr says why), 2 usage.
#include <CLI/CLI.hpp>
#include <malloc.h>

#include <iostream>
#include <memory>

#include "Arguments.h"
#include "Commands.h"
#include "Help.h"
#include "Imaging.h"
#include "Loading.h"

using namespace imaging;

namespace {

TCommandRun DeclareHelp(CLI::App& Parser) {
  // Not Program->help(), which would describe this command.
  const CLI::App* Program = Parser.get_parent();
  return [Program](TMemoryBudget&) {
    std::cout << Program->get_formatter()->make_help(Program, Program->get_name(), CLI::AppFormatMode::Normal)
              << std::flush;
    return ExitOk;
  };
}

const TCommand HelpCommand = {
    "help", "help", "Shows this text; COMMAND --help shows the arguments and options of one command.", nullptr,
    DeclareHelp};

// Every command in the order the help lists them.
const TCommand* const kCommands[] = {&InfoCommand,  &ConvertCommand, &CandidatesCommand,
                                     &PatchCommand, &FixCommand,     &ThumbnailCommand,
                                     &HelpCommand};

// Command is the one given, if any: its help is the one to read.
int Usage(const std::string& Message, const CLI::App* Command = nullptr) {
  std::cerr << "tavisker-cli: " << OneLine(Message) << "\n"
            << "Try 'tavisker-cli " << (Command != nullptr ? Command->get_name() + " " : "")
            << "--help' for more information.\n";
  return ExitUsage;
}

// The command the parser recognised; null when none was.
const CLI::App* GivenCommand(const CLI::App& Program) {
  const auto Given = Program.get_subcommands();
  return Given.empty() ? nullptr : Given.front();
}

}  // namespace

int main(int argc, char** argv) {
  // Worker threads allocate from arenas of their own, and by default each
  // file's buffers go back to the kernel when the file is done: in a process
  // of several threads every such release flushes the address translations
  // of every core the process runs on, which took a fifth of the time of a
  // batch of small textures. The heap keeps what it freed instead; image
  // blocks of 8 MiB and more are mapped and unmapped by the library itself.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  CLI::App Program("", "tavisker-cli");
  Program.formatter(std::make_shared<THelpFormatter>(
      std::vector<const TCommand*>(std::begin(kCommands), std::end(kCommands))));
  Program.set_help_flag("-h,--help", "Shows this text.");
  std::string LimitText;
  Program.add_option("--limit-memory", LimitText,
                     "The most pixel memory one command may hold at once (decoded images, conversions and the "
                     "writers' copies together, in every file it works on at once), in bytes or with a suffix K, "
                     "M, G or T (powers of 1024), for example 4G. Default 1G.")
      ->type_name("SIZE");
  bool Strict = false;
  Program.add_flag("--strict", Strict,
                   "Fails an input that loads only with a warning (data shorter than its header declares, the "
                   "missing part zero; an animation that is not valid): exit status 1, nothing written for it. "
                   "Without it each warning is a line on stderr.");
  // Options of the program may come after the command too.
  Program.fallthrough();
  Program.require_subcommand(1);
  std::vector<std::pair<CLI::App*, TCommandRun>> Runs;
  for (const TCommand* Command : kCommands) {
    CLI::App* Parser = Program.add_subcommand(Command->Name, Command->Description);
    Runs.emplace_back(Parser, Command->Declare(*Parser));
  }

  try {
    Program.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << Program.help() << std::flush;
    return ExitOk;
  } catch (const CLI::ParseError& E) {
    // Without a command the parser only says that one is missing.
    if (GivenCommand(Program) == nullptr) {
      const std::vector<std::string> Left = Program.remaining();
      if (argc < 2) return Usage("no command given");
      if (Left.empty()) return Usage(E.what());
      return Usage((Left.front()[0] == '-' ? "unknown option " : "unknown command ") + Left.front());
    }
    return Usage(E.what(), GivenCommand(Program));
  }

  try {
    // One budget for everything the command holds at once, on every thread
    // it works on. The default is set too, before any worker starts: readers
    // that size their codec's own buffers by it (JPEG) take the same limit.
    if (!LimitText.empty() || Program.count("--limit-memory") > 0)
      ReadBudget().MaxPixelMemory = ParseMemorySize(LimitText);
    SetStrictLoading(Strict);
    TMemoryBudget Budget(ReadBudget().MaxPixelMemory);
    TMemoryBudgetScope Scope(&Budget);
    for (auto& [Parser, Run] : Runs)
      if (Parser->parsed()) return Run(Budget);
    return Usage("no command given");
  } catch (const EUsage& E) {
    return Usage(E.what(), GivenCommand(Program));
  } catch (const std::exception& E) {
    std::cerr << "tavisker-cli: " << OneLine(E.what()) << "\n";
    return ExitFailure;
  }
}
