// Keeping the machine and its display awake while viewers watch. The controller starts it on
// the server thread when the first viewer is connected and undoes it on the same thread when
// the last one goes (or the thread ends). Standard library only, so every platform layer can
// include it.
#pragma once

#include <memory>

namespace veralume {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual void start() = 0;
  // Undoes start(); does nothing when nothing was started. Never throws.
  virtual void stop() noexcept = 0;
};

// Does nothing (keep-awake switched off, or a system without a way to do it).
class NoKeepAwake final : public KeepAwake {
 public:
  void start() override {}
  void stop() noexcept override {}
};

// The host's keep-awake (defined by the platform layer chosen at build time).
std::unique_ptr<KeepAwake> make_keep_awake();

}  // namespace veralume
