#include "backend/storage/flush_hook.h"

#include <memory>
#include <mutex>
#include <utility>

namespace brightwren::storage {

namespace {

struct HookSlot {
  std::mutex mu;  // Guards hook.
  std::shared_ptr<const FlushHook> hook;
};

HookSlot& slot() {
  static HookSlot* s = new HookSlot;  // Never destroyed: flushes may run until exit.
  return *s;
}

}  // namespace

void SetFlushHook(FlushHook hook) {
  auto next = hook ? std::make_shared<const FlushHook>(std::move(hook)) : nullptr;
  HookSlot& s = slot();
  std::scoped_lock lock(s.mu);
  s.hook = std::move(next);
}

void FlushPendingWrites() {
  std::shared_ptr<const FlushHook> hook;
  {
    HookSlot& s = slot();
    std::scoped_lock lock(s.mu);
    hook = s.hook;
  }
  // Called outside the slot's lock: a flush is slow and may itself replace
  // the hook (a run ending).
  if (hook) (*hook)();
}

}  // namespace brightwren::storage
