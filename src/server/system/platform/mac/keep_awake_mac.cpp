// macOS keep-awake: named power assertions that keep the display and the system awake while
// a viewer is connected; the name is what Activity Monitor and `pmset -g assertions` show.
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <memory>
#include <optional>

#include "server/system/power_assertion.h"

namespace veralume {
namespace {

class PowerAssertionShimMac final : public PowerAssertionShim {
 public:
  std::optional<std::uint32_t> take(Kind kind) override {
    const CFStringRef type = kind == Kind::DisplayAwake ? kIOPMAssertionTypePreventUserIdleDisplaySleep
                                                        : kIOPMAssertionTypePreventUserIdleSystemSleep;
    IOPMAssertionID id = 0;
    if (IOPMAssertionCreateWithName(type, kIOPMAssertionLevelOn, CFSTR("Veralume is sharing the screen"), &id) !=
        kIOReturnSuccess)
      return std::nullopt;
    return id;
  }
  void release(std::uint32_t id) override { IOPMAssertionRelease(id); }
};

}  // namespace

std::unique_ptr<KeepAwake> make_keep_awake() {
  return std::make_unique<AssertionKeepAwake>(std::make_shared<PowerAssertionShimMac>());
}

}  // namespace veralume
