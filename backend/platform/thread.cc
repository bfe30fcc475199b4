#include "backend/platform/thread.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace brightwren::platform {

void LowerThisThreadsPriority() {
#if defined(__linux__)
  // On Linux a thread's nice value is its own, set through its thread id. At
  // 10 it gets about a tenth of a core that others want.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
}

}  // namespace brightwren::platform
