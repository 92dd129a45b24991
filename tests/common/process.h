#pragma once
// Runs a shell command line and collects what it prints on stdout.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace cr::test {

struct CommandResult {
  int exit_code = -1;  // -1 when the command did not exit normally
  std::string out;
};

CommandResult RunCommand(const std::string& command_line);

// `text` as one shell word: in single quotes, a quote inside written '\''.
std::string Quote(const std::string& text);

// The whole content of a file; "" when it cannot be read.
std::string ReadTextFile(const std::filesystem::path& path);

// Asks `done` every 50 ms until it answers true or `limit` has passed;
// returns its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace cr::test
