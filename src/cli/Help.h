// The help of tavisker-cli (--help) and of each command (COMMAND --help),
// laid out by the parser from the texts of the command table.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "Arguments.h"

class THelpFormatter : public CLI::Formatter {
 public:
  explicit THelpFormatter(std::vector<const TCommand*> Commands) : FCommands(std::move(Commands)) {}

  std::string make_help(const CLI::App* App, std::string Name, CLI::AppFormatMode Mode) const override;
  std::string make_subcommand(const CLI::App* Sub) const override;
  std::string make_option(const CLI::Option* Option, bool IsPositional) const override;
  std::string make_option_opts(const CLI::Option* Option) const override;
  std::string make_option_desc(const CLI::Option* Option) const override;

 private:
  const TCommand* CommandNamed(const std::string& Name) const;
  std::string ProgramHelp(const CLI::App* App) const;
  std::string CommandHelp(const CLI::App* App, const TCommand& Command, const std::string& Name) const;

  std::vector<const TCommand*> FCommands;
};

// Text as lines of at most 79 characters, each after Indent spaces; a blank
// line in Text starts a new paragraph.
std::string WrapText(const std::string& Text, size_t Indent);
