// The macOS layer of host integration: ifconfig, the LaunchAgent, the privacy panes, and
// NSApplication's activation policy and activation, sent through the Objective-C runtime so
// that this file stays plain C++.
#include <objc/message.h>
#include <objc/objc.h>
#include <objc/runtime.h>

#include "app/host.h"

namespace veralume::app {

namespace {

constexpr long NS_APPLICATION_ACTIVATION_POLICY_ACCESSORY = 1;

// NSApplication.sharedApplication, or nullptr when AppKit is not there.
id shared_application() {
  Class cls = objc_getClass("NSApplication");
  if (cls == nullptr) return nullptr;
  SEL shared = sel_registerName("sharedApplication");
  if (!class_respondsToSelector(object_getClass(reinterpret_cast<id>(cls)), shared)) return nullptr;
  return reinterpret_cast<id (*)(Class, SEL)>(objc_msgSend)(cls, shared);
}

}  // namespace

std::vector<AddressPair> local_addresses() { return mac_local_addresses(); }

bool is_open_at_login() { return mac_is_open_at_login(home_folder()); }

void set_open_at_login(bool enabled) {
  mac_set_open_at_login(home_folder(), enabled, login_program_for(executable_path()));
}

void hide_dock_icon() {
  id app = shared_application();
  SEL policy = sel_registerName("setActivationPolicy:");
  if (app == nullptr || !class_respondsToSelector(object_getClass(app), policy)) return;
  reinterpret_cast<BOOL (*)(id, SEL, long)>(objc_msgSend)(app, policy,
                                                          NS_APPLICATION_ACTIVATION_POLICY_ACCESSORY);
}

void bring_to_front() {
  id app = shared_application();
  if (app == nullptr) return;
  // From macOS 14 on: activate. Before it, the call that version deprecated.
  SEL activate = sel_registerName("activate");
  if (class_respondsToSelector(object_getClass(app), activate)) {
    reinterpret_cast<void (*)(id, SEL)>(objc_msgSend)(app, activate);
    return;
  }
  SEL older = sel_registerName("activateIgnoringOtherApps:");
  if (!class_respondsToSelector(object_getClass(app), older)) return;
  reinterpret_cast<void (*)(id, SEL, BOOL)>(objc_msgSend)(app, older, YES);
}

void open_privacy_settings(const std::string& pane) { mac_open_privacy_settings(pane); }

}  // namespace veralume::app
