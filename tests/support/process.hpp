// Runs a program the way a user would, from a test: with pipes for its three streams, or with a
// pseudo-terminal as its controlling terminal. Every run has a deadline; a program still running
// at it is killed and the run reports it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korl_test {

struct RunOptions {
  // Changes to the test's own environment: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string stdin_text;  // written to standard input, which is then closed
  std::optional<std::filesystem::path> cwd;
  // Close the reading end of standard output before the program starts, as `| head` does once
  // it has read enough.
  bool stdout_reader_gone = false;
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
};

struct RunResult {
  // The exit status, or 128 plus the signal that ended the program.
  int status = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});
// The built korl with these arguments.
RunResult run_korl(const std::vector<std::string>& args, const RunOptions& options = {});

struct PtyResult {
  int status = -1;
  std::string text;  // everything the program wrote to the terminal, bytes unchanged
  bool timed_out = false;
};

// Runs the program with a fresh pseudo-terminal as its controlling terminal and all three
// streams, in raw mode so that the bytes read back are the bytes written. `stdin_text` is typed
// into the terminal.
PtyResult run_in_pty(const std::vector<std::string>& argv, const RunOptions& options = {});
PtyResult run_korl_in_pty(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace korl_test
