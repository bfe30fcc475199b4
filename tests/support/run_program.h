#pragma once

// Runs the brightwren executable as a child process for the command-line
// tests: its own application-data folder, standard input from a string,
// standard output and error captured in files.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brightwren::testing {

struct ProgramResult {
  int ExitCode = -1;  // -1 when it did not exit in time (it is then killed).
  std::string Out;
  std::string Err;
};

struct ProgramOptions {
  std::string Input;            // Standard input.
  int InputFd = -1;             // When 0 or above, standard input instead of Input (the caller keeps its own copy).
  bool ErrOnTerminal = false;  // Standard error is a pseudo-terminal rather than a file.
  std::vector<std::string> Env;  // "NAME=value" entries replacing or added to the inherited environment.
  // When above 0, no file the child writes may grow past this many bytes
  // (RLIMIT_FSIZE, with SIGXFSZ ignored): writes beyond fail as on a full disk.
  uint64_t FileSizeLimit = 0;
};

// A started child; killed and reaped when it dies unfinished.
class Program {
 public:
  Program(const std::filesystem::path& dataDir, const std::vector<std::string>& args,
          const ProgramOptions& options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // What it has written to standard output and standard error so far.
  std::string OutSoFar() const;
  std::string ErrSoFar() const;
  // Waits at most `timeout` for the exit.
  ProgramResult Wait(std::chrono::seconds timeout = std::chrono::seconds(120));

 private:
  void readTerminal();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int terminal_ = -1;  // The pseudo-terminal's controlling side, when used.
  std::thread reader_;
  mutable std::mutex mu;  // Guards terminalText_.
  std::string terminalText_;
};

// Starts the program and waits for it.
ProgramResult RunProgram(const std::filesystem::path& dataDir, const std::vector<std::string>& args,
                         const ProgramOptions& options = {});

}  // namespace brightwren::testing
