// tavisker-cli run as a real process, in a temporary folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace clitest {

// One word for sh: in single quotes, a quote inside closed, escaped and
// opened again.
inline std::string Quote(const std::string& S) {
  std::string R = "'";
  for (char C : S) R += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return R + "'";
}

inline std::string Slurp(const std::filesystem::path& P) {
  std::ifstream F(P, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(F), {});
}

class TCliProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(CLI_PATH).empty()) GTEST_SKIP() << "tavisker-cli is not built";
    std::random_device Rd;
    FDir = std::filesystem::temp_directory_path() / ("tavisker-cli-test-" + std::to_string(Rd()));
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override {
    std::error_code Ec;
    if (!FDir.empty()) std::filesystem::remove_all(FDir, Ec);
  }

  // Runs the tool with Args (each quoted), after Prefix (a command it runs
  // under, with its own quoting); returns the exit status.
  int Run(const std::vector<std::string>& Args, const std::string& Prefix = "") {
    std::string Cmd = Prefix + Quote(CLI_PATH);
    for (const std::string& A : Args) Cmd += " " + Quote(A);
    return Shell(Cmd);
  }

  // Runs a shell command line; Out and Err hold what it printed.
  int Shell(const std::string& Command) {
    const std::string Cmd = Command + " >" + Quote(P("stdout")) + " 2>" + Quote(P("stderr"));
    const int Status = std::system(Cmd.c_str());
    Out = Slurp(FDir / "stdout");
    Err = Slurp(FDir / "stderr");
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

  std::string P(const std::string& Name) const { return (FDir / Name).string(); }

  std::filesystem::path FDir;
  std::string Out, Err;
};

}  // namespace clitest
