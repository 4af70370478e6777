/*
 * Builds the command-line help text by taking over CLI11's formatter. The program page and the
 * page and summary of each command found in FCommands are built from the command table's synopsis
 * and description; any other command gets CLI11's default output. Synopses are split into words
 * that keep bracketed groups whole, prose is split into paragraphs, and both are laid out by
 * FillLines within 79 columns. Option lines put their descriptions at column 24. The program page
 * ends with a table of the registered file formats and what each can do.
 */
#include "Help.h"

#include <algorithm>
#include <sstream>

#include "Imaging.h"

using namespace imaging;

namespace {

// A line is broken before a word would take it past this width; a single longer word still stands
// alone on its own line.
constexpr size_t kLineWidth = 79;
constexpr size_t kOptionColumn = 24;

const char* const kProgramDescription =
    "The texture repair and inspection commands without a window, for scripts and for repairing many textures "
    "at once.";

const char* const kProgramFooter =
    "Outputs are written under a temporary name beside them and moved into place only when complete; a failure "
    "leaves no partial file. A link at an output name is never written through: --force replaces the link "
    "itself.\n\n"
    "Exit status: 0 on success, 1 on failure (with the reason on stderr), 2 on a usage error.";

// The words of Text, a bracketed group such as "[--format NAME]" kept whole.
std::vector<std::string> SynopsisWords(const std::string& Text) {
  // Depth counts the brackets still open, so spaces inside them do not split a word. For example,
  // "fix FILE [-o OUT]" gives "fix", "FILE" and "[-o OUT]". Doubled spaces leave empty words,
  // which are removed at the end.
  std::vector<std::string> Words;
  int Depth = 0;
  for (char C : Text) {
    if (C == ' ' && Depth == 0) {
      Words.emplace_back();
      continue;
    }
    if (Words.empty()) Words.emplace_back();
    Words.back() += C;
    Depth += C == '[' ? 1 : C == ']' ? -1 : 0;
  }
  Words.erase(std::remove(Words.begin(), Words.end(), std::string()), Words.end());
  return Words;
}

// Words after Prefix on the first line, after Indent spaces on the others.
std::string FillLines(const std::vector<std::string>& Words, const std::string& Prefix, size_t Indent) {
  // Line tracks only the current line's width for the wrap test. Because LineEmpty starts true,
  // the first word always follows Prefix, however long it is. With no words the result is Prefix
  // and a newline.
  std::string Text = Prefix, Line = Prefix;
  bool LineEmpty = true;
  for (const std::string& Word : Words) {
    if (!LineEmpty && Line.size() + 1 + Word.size() > kLineWidth) {
      Text += "\n";
      Line = std::string(Indent, ' ');
      Text += Line;
      LineEmpty = true;
    }
    const std::string Piece = (LineEmpty ? "" : " ") + Word;
    Text += Piece;
    Line += Piece;
    LineEmpty = false;
  }
  return Text + "\n";
}

// One line per form of the command, each after Prefix (or as many spaces).
std::string SynopsisLines(const std::string& Synopsis, const std::string& Prefix) {
  // Each line of Synopsis is one form of the command. Later forms replace Prefix with as many
  // spaces so they line up under the first, and wrapped lines indent four columns further.
  std::string Text;
  std::istringstream Forms(Synopsis);
  std::string Form;
  for (bool First = true; std::getline(Forms, Form); First = false)
    Text += FillLines(SynopsisWords(Form), First ? Prefix : std::string(Prefix.size(), ' '), Prefix.size() + 4);
  return Text;
}

std::string FormatsText() {
  // Two passes: the first finds the widest extension list, the second pads each list to that width
  // plus two spaces so the capability and name columns line up.
  std::vector<std::string> Names;
  size_t Width = 0;
  for (int32_t I = 0, N = FileFormatCount(); I < N; ++I) {
    std::string Exts;
    for (const std::string& E : FileFormatAt(I)->Extensions()) Exts += (Exts.empty() ? "" : ", ") + E;
    Names.push_back(Exts);
    Width = std::max(Width, Exts.size());
  }
  std::string Text = WrapText("File formats (detected by content when reading, chosen by extension when writing):", 0);
  for (int32_t I = 0, N = FileFormatCount(); I < N; ++I) {
    const TImageFileFormat& F = *FileFormatAt(I);
    std::string Line = "  " + Names[size_t(I)] + std::string(Width - Names[size_t(I)].size() + 2, ' ');
    Line += F.CanLoad() && F.CanSave() ? "read, write  " : F.CanLoad() ? "read         " : "write        ";
    Text += Line + F.Name() + "\n";
  }
  return Text;
}

}  // namespace

// Paragraphs are separated by "\n\n"; inside one, every run of whitespace, single newlines
// included, becomes one space. Paragraphs come out with a blank line between them. Because the
// loop runs while Start <= size, an empty Text still yields one line holding only the indent.
std::string WrapText(const std::string& Text, size_t Indent) {
  std::string Result;
  for (size_t Start = 0; Start <= Text.size();) {
    size_t End = Text.find("\n\n", Start);
    if (End == std::string::npos) End = Text.size();
    std::istringstream In(Text.substr(Start, End - Start));
    std::vector<std::string> Words;
    for (std::string Word; In >> Word;) Words.push_back(Word);
    if (!Result.empty()) Result += "\n";
    Result += FillLines(Words, std::string(Indent, ' '), Indent);
    Start = End + 2;
  }
  return Result;
}

const TCommand* THelpFormatter::CommandNamed(const std::string& Name) const {
  for (const TCommand* C : FCommands)
    if (Name == C->Name) return C;
  return nullptr;
}

// The root app, which has no parent, gets the program page; a command in the table gets its own
// page; anything else falls back to CLI11.
std::string THelpFormatter::make_help(const CLI::App* App, std::string Name, CLI::AppFormatMode Mode) const {
  if (App->get_parent() == nullptr) return ProgramHelp(App);
  const TCommand* Command = CommandNamed(App->get_name());
  return Command != nullptr ? CommandHelp(App, *Command, Name) : CLI::Formatter::make_help(App, Name, Mode);
}

std::string THelpFormatter::ProgramHelp(const CLI::App* App) const {
  std::string Text = SynopsisLines("[--limit-memory SIZE] COMMAND [ARGUMENTS]\nCOMMAND --help", "Usage: " + App->get_name() + " ");
  Text += "\n" + WrapText(kProgramDescription, 0);
  Text += "\nCommands:\n";
  // The empty filter lists every subcommand, each laid out by the make_subcommand below.
  for (const CLI::App* Sub : App->get_subcommands({})) Text += make_subcommand(Sub);
  Text += "\nOptions for every command:\n";
  for (const CLI::Option* Option : App->get_options()) Text += make_option(Option, false);
  Text += "\n" + WrapText(kProgramFooter, 0);
  return Text + "\n" + FormatsText();
}

std::string THelpFormatter::CommandHelp(const CLI::App* App, const TCommand& Command, const std::string& Name) const {
  // Name holds the command's full path, and only the part up to the last space is kept because
  // Synopsis begins with the command's own name. For example, "prog fix" gives "Usage: prog "
  // followed by "fix FILE...". A Name without a space gives an empty prefix.
  std::string Text = SynopsisLines(Command.Synopsis, "Usage: " + Name.substr(0, Name.rfind(' ') + 1));
  Text += "\n" + WrapText(Command.Description, 0);
  if (Command.Details != nullptr) Text += Command.Details();
  // Positional options are listed under Arguments, and every other option under Options.
  const auto Positionals = App->get_options([](const CLI::Option* O) { return O->get_positional(); });
  if (!Positionals.empty()) {
    Text += "\nArguments:\n";
    for (const CLI::Option* Option : Positionals) Text += make_option(Option, true);
  }
  Text += "\nOptions:\n";
  for (const CLI::Option* Option : App->get_options([](const CLI::Option* O) { return O->nonpositional(); }))
    Text += make_option(Option, false);
  // App has a parent here, since make_help sends only subcommands to CommandHelp.
  return Text + "\n" + WrapText("--limit-memory SIZE, before or after the command, limits the memory of every "
                                "command; see " + App->get_parent()->get_name() + " --help.",
                                0);
}

std::string THelpFormatter::make_subcommand(const CLI::App* Sub) const {
  const TCommand* Command = CommandNamed(Sub->get_name());
  if (Command == nullptr) return CLI::Formatter::make_subcommand(Sub);
  // In the program's command list the synopsis is indented two columns and the description six.
  std::string Text = SynopsisLines(Command->Synopsis, "  ");
  Text += WrapText(Command->Description, 6);
  if (Command->Details != nullptr) Text += Command->Details();
  return Text;
}

std::string THelpFormatter::make_option(const CLI::Option* Option, bool IsPositional) const {
  std::string Name = "  " + make_option_name(Option, IsPositional) + make_option_opts(Option);
  const std::string Description = WrapText(make_option_desc(Option), kOptionColumn);
  // A name reaching column 23 puts the description on the next line. Otherwise the description's
  // first Name.size() indent spaces are swapped for the name, so the text still starts at column
  // 24: "  --force", 9 characters, keeps 15 of the 24 spaces.
  if (Name.size() + 1 >= kOptionColumn) return Name + "\n" + Description;
  return Name + Description.substr(Name.size());
}

std::string THelpFormatter::make_option_opts(const CLI::Option* Option) const {
  // A positional that takes more than one item shows "...".
  if (Option->get_positional()) return Option->get_items_expected_max() > 1 ? "..." : "";
  // Flags take no value and show nothing; other options show the type name, such as " OUT" for -o.
  return Option->get_type_size() == 0 ? "" : " " + Option->get_type_name();
}

std::string THelpFormatter::make_option_desc(const CLI::Option* Option) const {
  std::string Text = Option->get_description();
  // Each option this one needs is named after its description.
  for (const CLI::Option* Needed : Option->get_needs()) Text += " Only with " + Needed->get_name() + ".";
  return Text;
}
