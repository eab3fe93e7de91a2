// Keep-awake by named power assertions: the display and the system stay awake while the
// assertions are held, and the system's own tools show the name as the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "server/system/keep_awake.h"

namespace veralume {

// The system's power assertions (IOPMAssertionCreateWithName / IOPMAssertionRelease on macOS).
class PowerAssertionShim {
 public:
  enum class Kind { DisplayAwake, SystemAwake };
  virtual ~PowerAssertionShim() = default;
  // Takes an assertion of that kind under the process's reason text; nothing on failure.
  virtual std::optional<std::uint32_t> take(Kind kind) = 0;
  virtual void release(std::uint32_t id) = 0;
};

class AssertionKeepAwake final : public KeepAwake {
 public:
  explicit AssertionKeepAwake(std::shared_ptr<PowerAssertionShim> shim) : _shim(std::move(shim)) {}
  ~AssertionKeepAwake() override { stop(); }

  // Holds both assertions; a second start holds nothing more. When one cannot be taken,
  // what was taken is let go again and the start fails.
  void start() override {
    if (!_held.empty()) return;
    for (auto kind : {PowerAssertionShim::Kind::DisplayAwake, PowerAssertionShim::Kind::SystemAwake}) {
      auto id = _shim->take(kind);
      if (!id) {
        stop();
        throw std::runtime_error("the system refused to keep the display awake");
      }
      _held.push_back(*id);
    }
  }
  void stop() noexcept override {
    for (auto it = _held.rbegin(); it != _held.rend(); ++it) _shim->release(*it);
    _held.clear();
  }

 private:
  std::shared_ptr<PowerAssertionShim> _shim;
  std::vector<std::uint32_t> _held;
};

}  // namespace veralume
