#include "backend/crawler/render/supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/crawler/render/client.h"
#include "backend/crawler/render/sidecar_http.h"
#include "backend/project/config.h"

extern char** environ;

namespace brightwren::render {
namespace {

using namespace std::chrono_literals;

constexpr int kHealthChecks = 30;
constexpr auto kHealthInterval = 200ms;
constexpr auto kHealthTimeout = 400ms;
constexpr int kHealthAttempts = 3;
constexpr auto kStopGrace = 3s;
// After SIGKILL the exit is a matter of the kernel's scheduling; the bound
// only keeps a wedged wait from hanging the caller.
constexpr auto kKillWait = 5s;

// One spawned sidecar process, shared by its supervisor and its watcher.
// The watcher waits for the exit without reaping, then marks it exited and
// reaps it under mu; signals are sent under mu only while it has not exited,
// so a signal never reaches a process that reused the pid.
struct SidecarProcess {
  pid_t pid = 0;
  std::mutex mu;  // Guards exited and the pid's validity for signals.
  std::condition_variable cv;
  bool exited = false;

  bool Signal(int sig) {
    std::scoped_lock lock(mu);
    return !exited && ::kill(pid, sig) == 0;
  }
  // True when the process exited within timeout.
  bool WaitExit(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return exited; });
  }
  bool Exited() {
    std::scoped_lock lock(mu);
    return exited;
  }
};

struct Supervisor {
  std::shared_ptr<SidecarProcess> cmd;
  int64_t port = 0;
  std::string token;
};

// The supervisor lock and what it guards. Never destroyed: exit watchers
// are detached threads that may still take the lock while the process ends.
struct SupervisorState {
  std::mutex mu;  // Guards current and sidecarDir.
  std::optional<Supervisor> current;
  std::filesystem::path sidecarDir;  // Set by SetSidecarDir; empty: the usual search.
};

SupervisorState& state() {
  static auto* s = new SupervisorState;
  return *s;
}

std::string newToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Where the sidecar's script is looked for, in order. The working directory
// is never one of them: a program started from an untrusted folder must not
// run a script found there.
std::vector<std::filesystem::path> sidecarCandidates(const std::filesystem::path& override) {
  if (!override.empty()) return {override};
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    std::filesystem::path dir = exe.parent_path();
    out.push_back(dir / "backend" / "sidecar");
    out.push_back((dir / ".." / "Resources" / "sidecar").lexically_normal());
  }
#ifdef BRIGHTWREN_SIDECAR_DEV_DIR
  // The source tree the program was built from, for development builds.
  out.push_back(BRIGHTWREN_SIDECAR_DEV_DIR);
#endif
  return out;
}

std::filesystem::path scriptOf(const std::filesystem::path& dir) { return dir / "dist" / "server.js"; }

// The first candidate holding the script; the first candidate when none does.
std::filesystem::path findSidecarDirLocked() {
  std::vector<std::filesystem::path> candidates = sidecarCandidates(state().sidecarDir);
  for (const std::filesystem::path& dir : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(scriptOf(dir), ec)) return dir;
  }
  return candidates.empty() ? std::filesystem::path("backend/sidecar") : candidates.front();
}

// node from PATH, only through absolute entries: an empty or relative entry
// would resolve against the working directory.
Result<std::string> findNode() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate = std::string(entry) + "/node";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Error("node not found in an absolute PATH entry");
}

// The program's environment without the sidecar's own variables, then
// those, so an inherited value never shadows ours.
std::vector<std::string> childEnvironment(int64_t port, int64_t concurrency, const std::string& token) {
  const std::string_view ours[] = {"PORT=", "MAX_RENDER_CONCURRENCY=", "BRIGHTWREN_RENDERER_TOKEN="};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool shadowed = false;
    for (std::string_view prefix : ours) shadowed = shadowed || entry.starts_with(prefix);
    if (!shadowed) env.emplace_back(entry);
  }
  env.push_back(fmt::format("PORT={}", port));
  env.push_back(fmt::format("MAX_RENDER_CONCURRENCY={}", concurrency));
  env.push_back(fmt::format("{}={}", kRendererTokenEnv, token));
  return env;
}

// Starts `node dist/server.js` in dir without a shell. The child gets no
// descriptor of ours beyond the standard three, default signal handling and
// a process group of its own (a terminal's Ctrl-C reaches the program, which
// stops the sidecar itself).
Result<pid_t> spawnSidecar(const std::filesystem::path& dir, const std::vector<std::string>& env) {
  Result<std::string> node = findNode();
  if (!node.ok()) return node.error();
  const std::string script = (std::filesystem::path("dist") / "server.js").string();
  std::vector<char*> argv = {node->data(), const_cast<char*>(script.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, node->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Errorf("{}: {}", *node, std::strerror(rc));
  return pid;
}

// Waits for the sidecar to exit, then clears it if it is still current. A
// sidecar replaced in the meantime is left alone.
void watch(std::shared_ptr<SidecarProcess> cmd, int64_t port) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(cmd->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::scoped_lock lock(cmd->mu);
    cmd->exited = true;
    int status = 0;
    ::waitpid(cmd->pid, &status, 0);
  }
  cmd->cv.notify_all();

  SupervisorState& s = state();
  std::scoped_lock lock(s.mu);
  if (s.current && s.current->cmd == cmd) {
    std::fprintf(stderr, "[RENDERER SUPERVISOR] Sidecar process exited on port %lld\n", static_cast<long long>(port));
    s.current.reset();
  }
}

// REQUIRES: the supervisor lock. SIGINT, up to 3 s for the exit (the
// watcher thread does the waiting), then SIGKILL.
void stopProcessLocked(const std::shared_ptr<SidecarProcess>& cmd) {
  if (!cmd || cmd->pid <= 0) return;
  if (cmd->Signal(SIGINT) && cmd->WaitExit(kStopGrace)) return;
  cmd->Signal(SIGKILL);
  cmd->WaitExit(kKillWait);
}

// REQUIRES: the supervisor lock. A sidecar is unhealthy when its process
// has exited or it misses kHealthAttempts checks in a row: a single check
// missed under a heavy load must not end every other worker's render.
bool healthyLocked(const Supervisor& sidecar) {
  for (int i = 0; i < kHealthAttempts; ++i) {
    if (sidecar.cmd->Exited()) return false;
    if (isHealthy(sidecar.port, sidecar.token)) return true;
  }
  return false;
}

void stopCurrentLocked() {
  SupervisorState& s = state();
  if (!s.current) return;
  stopProcessLocked(s.current->cmd);
  s.current.reset();
}

}  // namespace

Error StartSupervisor() {
  SupervisorState& s = state();
  std::scoped_lock lock(s.mu);
  if (s.current && healthyLocked(*s.current)) return Error();
  stopCurrentLocked();

  // No fixed port to fall back on: whatever listens there would be taken
  // for the sidecar.
  Result<int64_t> free = findFreePort();
  if (!free.ok()) return Wrap(free.error(), "failed to spawn node sidecar");
  const int64_t port = *free;

  const std::filesystem::path dir = findSidecarDirLocked();
  const std::filesystem::path script = scriptOf(dir);
  std::error_code ec;
  if (!std::filesystem::exists(script, ec) && !ec) {
    return Errorf(
        "renderer sidecar script not found at '{}'. Please run 'npm install && npm run build' inside the "
        "'renderer' directory",
        script.string());
  }

  const std::string token = newToken();
  if (token.empty()) return Error("failed to spawn node sidecar: no random token could be made");
  int64_t concurrency = project::CurrentConfig()->MaxRenderConcurrency;
  if (concurrency <= 0) concurrency = 4;
  Result<pid_t> pid = spawnSidecar(dir, childEnvironment(port, concurrency, token));
  if (!pid.ok()) return Wrap(pid.error(), "failed to spawn node sidecar");

  auto cmd = std::make_shared<SidecarProcess>();
  cmd->pid = *pid;
  try {
    std::thread(watch, cmd, port).detach();
  } catch (const std::system_error& e) {
    // Unwatched, its exit could never be seen: take it down at once.
    ::kill(cmd->pid, SIGKILL);
    ::waitpid(cmd->pid, nullptr, 0);
    return Errorf("failed to spawn node sidecar: no watcher thread: {}", e.what());
  }
  s.current = Supervisor{cmd, port, token};

  bool healthy = false;
  for (int i = 0; i < kHealthChecks && !healthy; ++i) {
    std::this_thread::sleep_for(kHealthInterval);
    // A sidecar that has exited will not answer; stop waiting for it.
    if (cmd->Exited()) break;
    healthy = isHealthy(port, token);
  }
  if (!healthy) {
    stopProcessLocked(cmd);
    if (s.current && s.current->cmd == cmd) s.current.reset();
    return Errorf("node sidecar failed healthcheck on port {} within timeout", port);
  }
  RendererClient().SetEndpoint(fmt::format("http://127.0.0.1:{}", port), token);
  return Error();
}

Error EnsureSupervisor() {
  bool needed = false;
  {
    SupervisorState& s = state();
    std::scoped_lock lock(s.mu);
    needed = !s.current || !healthyLocked(*s.current);
  }
  return needed ? StartSupervisor() : Error();
}

Error RestartSupervisor() {
  StopSupervisor();
  return StartSupervisor();
}

void StopSupervisor() {
  std::scoped_lock lock(state().mu);
  stopCurrentLocked();
}

bool isHealthy(int64_t port, const std::string& token) {
  if (port <= 0) return false;
  SidecarReply reply =
      CallSidecar(fmt::format("http://127.0.0.1:{}/health", port), token, "", false, kHealthTimeout, 64 * 1024);
  return reply.Received && reply.StatusCode == 200;
}

Result<int64_t> findFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("failed opening a TCP listener: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  Error err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    err = Errorf("failed opening a TCP listener on 127.0.0.1:0: {}", std::strerror(errno));
  }
  ::close(fd);
  if (err) return err;
  return static_cast<int64_t>(ntohs(addr.sin_port));
}

std::optional<SidecarInfo> CurrentSidecar() {
  SupervisorState& s = state();
  std::scoped_lock lock(s.mu);
  if (!s.current) return std::nullopt;
  return SidecarInfo{s.current->cmd->pid, s.current->port, s.current->token};
}

void SetSidecarDir(std::filesystem::path dir) {
  SupervisorState& s = state();
  std::scoped_lock lock(s.mu);
  s.sidecarDir = std::move(dir);
}

}  // namespace brightwren::render
