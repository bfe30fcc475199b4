/*
 * Starts the brightwren executable as a child process with its own data folder and environment,
 * feeds standard input from a string or a caller's descriptor, and captures standard output in a
 * file and standard error in a file or a pseudo-terminal. The constructor does every allocation
 * before fork, so the child only duplicates descriptors, sets a file size limit and calls execve.
 * When standard error is a terminal, a reader thread copies its output into terminalText_ under
 * mu. Wait polls for the exit until a deadline and then kills the child. The destructor kills and
 * reaps a child that is still running, joins the reader and deletes the capture folder.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/test_support.h"

namespace brightwren::testing {

namespace {

// The process id and a per-process counter make each folder name distinct, so parallel test
// binaries and successive Programs in one binary never share capture files.
std::filesystem::path newCaptureDir() {
  static int n = 0;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("brightwren-cli-" + std::to_string(getpid()) + "-" + std::to_string(++n));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

Program::Program(const std::filesystem::path& dataDir, const std::vector<std::string>& args,
                 const ProgramOptions& options)
    : dir_(newCaptureDir()) {
  // Input is written to a file before the fork so the child can open it as standard input, which
  // also gives it a clean end of file.
  std::ofstream(dir_ / "in") << options.Input;
  std::vector<std::string> argv = {BRIGHTWREN_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Everything the child needs is prepared here: between fork and exec it
  // may only make async-signal-safe calls, since other test threads run.
  std::vector<std::string> env;
  // An inherited variable is dropped when its "NAME=" prefix matches the data-folder variable or
  // any entry of options.Env. Because the '=' is part of the prefix, an entry "PATH=x" removes
  // "PATH=..." but not "PATHEXT=...".
  auto overridden = [&](std::string_view kv) {
    if (kv.starts_with("BRIGHTWREN_DATA_DIR=")) return true;
    for (const std::string& e : options.Env)
      if (kv.starts_with(std::string_view(e).substr(0, e.find('=') + 1))) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (overridden(kv)) continue;
    env.emplace_back(kv);
  }
  env.push_back("BRIGHTWREN_DATA_DIR=" + dataDir.string());
  env.insert(env.end(), options.Env.begin(), options.Env.end());
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // The caller's descriptor is duplicated at 3 or above with close-on-exec, so the caller keeps
  // its own copy and the child gets only the dup2 copy on descriptor 0.
  int fdIn = options.InputFd >= 0 ? fcntl(options.InputFd, F_DUPFD_CLOEXEC, 3) : open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int fdOut = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int fdErr = -1;
  if (options.ErrOnTerminal) {
    // The child writes to the pseudo-terminal's other end; terminal_ is kept and read here.
    if (openpty(&terminal_, &fdErr, nullptr, nullptr, nullptr) == 0) {
      fcntl(terminal_, F_SETFD, FD_CLOEXEC);
      fcntl(fdErr, F_SETFD, FD_CLOEXEC);
    } else {
      terminal_ = fdErr = -1;
    }
  } else {
    fdErr = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves close-on-exec clear on descriptors 0, 1 and 2, so they survive execve while
    // every original descriptor opened above closes.
    dup2(fdIn, 0);
    dup2(fdOut, 1);
    dup2(fdErr, 2);
    if (options.FileSizeLimit > 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGXFSZ, &ignore, nullptr);
      struct rlimit limit {options.FileSizeLimit, options.FileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails; 127 is the exit code Wait then reports.
    _exit(127);
  }
  // The parent closes its copies of the child's ends; without this, the terminal would never
  // report end of input and readTerminal would not return.
  close(fdIn);
  close(fdOut);
  close(fdErr);
  if (terminal_ >= 0) reader_ = std::thread([this] { readTerminal(); });
}

void Program::readTerminal() {
  // Ends when the child and everything it started have closed the terminal.
  char buf[4096];
  for (;;) {
    ssize_t n = read(terminal_, buf, sizeof buf);
    if (n <= 0) return;
    std::scoped_lock lock(mu);
    terminalText_.append(buf, static_cast<size_t>(n));
  }
}

Program::~Program() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (terminal_ >= 0) close(terminal_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Program::OutSoFar() const { return ReadFile(dir_ / "out"); }

std::string Program::ErrSoFar() const {
  if (terminal_ < 0) return ReadFile(dir_ / "err");
  std::scoped_lock lock(mu);
  return terminalText_;
}

ProgramResult Program::Wait(std::chrono::seconds timeout) {
  ProgramResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (pid_ > 0) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // A signal becomes 128 plus its number, as shells report it: a child killed by SIGKILL (9)
      // gives 137.
      r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // On timeout the child is killed and reaped, and ExitCode keeps its default.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joining first means terminalText_ holds everything the child wrote before ErrSoFar reads it.
  if (reader_.joinable()) reader_.join();
  r.Out = ReadFile(dir_ / "out");
  r.Err = ErrSoFar();
  return r;
}

ProgramResult RunProgram(const std::filesystem::path& dataDir, const std::vector<std::string>& args,
                         const ProgramOptions& options) {
  return Program(dataDir, args, options).Wait();
}

}  // namespace brightwren::testing
