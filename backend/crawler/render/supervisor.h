#pragma once

// The renderer sidecar's supervisor: finds the sidecar's script, starts it
// with node on a free port of 127.0.0.1, waits for its health check, watches
// it and stops it. At most one sidecar is current; the supervisor lock
// serialises every start, stop and health decision.
//
// The sidecar renders whatever it is asked to, so it must answer only this
// process: each launch gets a random token in BRIGHTWREN_RENDERER_TOKEN,
// which every request carries in kRendererTokenHeader (client.h), and the
// sidecar also refuses a Host other than 127.0.0.1:PORT.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/error.h"

namespace brightwren::render {

inline constexpr const char* kRendererTokenEnv = "BRIGHTWREN_RENDERER_TOKEN";

// A sidecar is healthy while its process runs and it answers at least one of
// three health checks in a row (isHealthy); one missed answer under a heavy
// load is not enough to replace it.
//
// Starts the sidecar unless a healthy one is current; an unhealthy one is
// stopped first. Holds the supervisor lock throughout, so concurrent callers
// queue behind a start and then find its sidecar healthy. On success the
// process-wide renderer client points at the new sidecar.
Error StartSupervisor();

// Starts a sidecar when none is current or the current one is unhealthy.
Error EnsureSupervisor();

// StopSupervisor, then StartSupervisor.
Error RestartSupervisor();

// Stops the current sidecar, if any: SIGINT, then SIGKILL when it has not
// exited after 3 s.
void StopSupervisor();

// True when the sidecar on port answers GET /health with 200 within 400 ms;
// the request carries the sidecar's token.
bool isHealthy(int64_t port, const std::string& token);

// A port on 127.0.0.1 that was free a moment ago.
Result<int64_t> findFreePort();

// The current sidecar, for diagnostics and tests.
struct SidecarInfo {
  pid_t Pid = 0;
  int64_t Port = 0;
  std::string Token;
};
std::optional<SidecarInfo> CurrentSidecar();

// Makes dir the only place the sidecar is looked for (dir/dist/server.js);
// an empty path restores the usual search: beside the executable
// (backend/sidecar, then ../Resources/sidecar), then the source tree the
// program was built from.
void SetSidecarDir(std::filesystem::path dir);

}  // namespace brightwren::render
