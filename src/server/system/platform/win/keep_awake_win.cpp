// Windows keep-awake: the thread execution state. The controller starts and stops it on the
// server thread, so the state is set and cleared by the same thread.
#include <windows.h>

#include "server/system/keep_awake.h"

namespace veralume {

namespace {

class ExecutionStateKeepAwake final : public KeepAwake {
 public:
  ~ExecutionStateKeepAwake() override { stop(); }
  void start() override {
    // ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED
    SetThreadExecutionState(static_cast<EXECUTION_STATE>(0x80000003u));
    _awake = true;
  }
  void stop() noexcept override {
    if (!_awake) return;
    SetThreadExecutionState(static_cast<EXECUTION_STATE>(0x80000000u));  // ES_CONTINUOUS
    _awake = false;
  }

 private:
  bool _awake = false;
};

}  // namespace

std::unique_ptr<KeepAwake> make_keep_awake() { return std::make_unique<ExecutionStateKeepAwake>(); }

}  // namespace veralume
