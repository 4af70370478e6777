// What every command of tavisker-cli shares: the exit statuses, the two
// kinds of error a command raises, the entry in the command table, and the
// checks of argument values that the parser takes as plain text.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "Memory.h"
#include "Types.h"

namespace CLI {
class App;
}

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;  // some input failed or was left alone
constexpr int ExitUsage = 2;

// The command line is wrong: exit status 2 and a hint at --help.
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An input could not be handled: exit status 1.
class EFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs a command once its arguments are parsed; Budget is the one memory
// budget of the whole command, in force on the calling thread. Returns the
// exit status or raises EUsage or another exception (exit status 1).
using TCommandRun = std::function<int(imaging::TMemoryBudget& Budget)>;

// One row of the command table: how the command is written, what it does,
// and how its options are declared on its parser.
struct TCommand {
  const char* Name;
  const char* Synopsis;     // one line per form, without the program's name
  const char* Description;  // paragraphs separated by a blank line
  // The help lines that follow the description (the option names of
  // convert); null for none.
  std::string (*Details)();
  // Declares the command's options on Parser and returns the run that
  // reads their values.
  TCommandRun (*Declare)(CLI::App& Parser);
};

// One line for stderr: library messages can carry line breaks, and texts
// quoted from files must not reach the terminal as control characters.
std::string OneLine(std::string Text);

// A message for a result line: line breaks become spaces (the file name
// beside it keeps its own, escaped when the line is printed).
std::string WithoutLineBreaks(std::string Text);

// "4G", "512M", "65536": bytes, with an optional binary suffix (and "B" or
// "iB" after it). Raises EUsage.
int64_t ParseMemorySize(const std::string& Text);

// A width or height given on the command line: 1 to 2^31-1. Raises EUsage
// naming What.
int32_t ParseDimension(const std::string& Text, const char* What);

// The pixel format with this display name, any letter case ("A8R8G8B8",
// "dxt1"); ifUnknown when there is none.
imaging::TImageFormat PixelFormatNamed(const std::string& Name);

// The number of files a command works on at once: Requested, or one per
// core when it is 0.
unsigned WorkerCount(unsigned Requested);
