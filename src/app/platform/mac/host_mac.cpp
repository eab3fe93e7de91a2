// The macOS layer of host integration: ifconfig, the login item (SMAppService from macOS 13,
// the LaunchAgent before), the privacy panes, and NSApplication's activation policy and
// activation, sent through the Objective-C runtime so that this file stays plain C++.
#include <objc/message.h>
#include <objc/objc.h>
#include <objc/runtime.h>

#include <memory>
#include <optional>
#include <string>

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

bool responds(id object, SEL selector) {
  return object != nullptr && class_respondsToSelector(object_getClass(object), selector);
}

// [NSString stringWithUTF8String:].
id ns_string(const std::string& text) {
  Class cls = objc_getClass("NSString");
  if (cls == nullptr) return nullptr;
  return reinterpret_cast<id (*)(Class, SEL, const char*)>(objc_msgSend)(
      cls, sel_registerName("stringWithUTF8String:"), text.c_str());
}

// error.localizedDescription as UTF-8.
std::string error_text(id error) {
  if (error == nullptr) return "unknown error";
  id description = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(error, sel_registerName("localizedDescription"));
  if (description == nullptr) return "unknown error";
  const char* utf8 = reinterpret_cast<const char* (*)(id, SEL)>(objc_msgSend)(description, sel_registerName("UTF8String"));
  return utf8 ? std::string(utf8) : std::string("unknown error");
}

// SMAppService.mainAppService (ServiceManagement, macOS 13 and later). SMAppServiceStatus
// values: 0 not registered, 1 enabled, 2 requires approval, 3 not found.
class MainAppService final : public LoginItemService {
 public:
  // Nothing before macOS 13, where the class does not exist.
  static std::unique_ptr<MainAppService> make() {
    Class cls = objc_getClass("SMAppService");
    SEL main_app = sel_registerName("mainAppService");
    if (cls == nullptr || !class_respondsToSelector(object_getClass(reinterpret_cast<id>(cls)), main_app))
      return nullptr;
    id service = reinterpret_cast<id (*)(Class, SEL)>(objc_msgSend)(cls, main_app);
    if (service == nullptr) return nullptr;
    return std::unique_ptr<MainAppService>(new MainAppService(cls, service));
  }

  Status status() override {
    SEL selector = sel_registerName("status");
    if (!responds(_service, selector)) return Status::NotFound;
    return to_status(reinterpret_cast<long (*)(id, SEL)>(objc_msgSend)(_service, selector));
  }

  Status legacy_status(const std::filesystem::path& plist) override {
    Class url_class = objc_getClass("NSURL");
    SEL legacy = sel_registerName("statusForLegacyURL:");
    id path = ns_string(plist.string());
    if (url_class == nullptr || path == nullptr ||
        !class_respondsToSelector(object_getClass(reinterpret_cast<id>(_class)), legacy))
      return Status::Enabled;  // cannot be asked: the file counts, as on macOS 12
    id url = reinterpret_cast<id (*)(Class, SEL, id)>(objc_msgSend)(url_class, sel_registerName("fileURLWithPath:"),
                                                                     path);
    if (url == nullptr) return Status::Enabled;
    return to_status(reinterpret_cast<long (*)(Class, SEL, id)>(objc_msgSend)(_class, legacy, url));
  }

  std::optional<std::string> enable() override { return call("registerAndReturnError:"); }
  std::optional<std::string> disable() override { return call("unregisterAndReturnError:"); }

  void open_login_items_settings() override {
    SEL open = sel_registerName("openSystemSettingsLoginItems");
    if (class_respondsToSelector(object_getClass(reinterpret_cast<id>(_class)), open))
      reinterpret_cast<void (*)(Class, SEL)>(objc_msgSend)(_class, open);
  }

 private:
  MainAppService(Class cls, id service) : _class(cls), _service(service) {}

  static Status to_status(long value) {
    switch (value) {
      case 0: return Status::NotRegistered;
      case 1: return Status::Enabled;
      case 2: return Status::RequiresApproval;
      default: return Status::NotFound;
    }
  }

  std::optional<std::string> call(const char* name) {
    SEL selector = sel_registerName(name);
    if (!responds(_service, selector)) return std::string("not available on this system");
    id error = nullptr;
    BOOL done = reinterpret_cast<BOOL (*)(id, SEL, id*)>(objc_msgSend)(_service, selector, &error);
    if (done) return std::nullopt;
    return error_text(error);
  }

  Class _class;
  id _service;  // the shared main-app service, owned by the framework
};

}  // namespace

std::vector<AddressPair> local_addresses() { return mac_local_addresses(); }

// The system's login items know bundles only: a bare executable keeps the LaunchAgent file.
static std::unique_ptr<MainAppService> login_item_service() {
  return app_bundle_of(executable_path()) ? MainAppService::make() : nullptr;
}

bool is_open_at_login() {
  auto service = login_item_service();
  return mac_is_open_at_login(home_folder(), service.get());
}

void set_open_at_login(bool enabled) {
  auto service = login_item_service();
  mac_set_open_at_login(home_folder(), enabled, login_program_for(executable_path()), service.get());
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
