// Host integration of the tray application: the machine's addresses, Tailscale, the
// login item, the Dock icon, bringing the app to the front and the privacy panes.
//
// This header is free of Qt so that the thin OS layers (platform/<os>/) can include it;
// the Windows layer compiles with nothing but <windows.h> and this file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veralume::app {

// (interface label, IPv4 address in dotted-decimal text).
struct AddressPair {
  std::string label;
  std::string ip;
  friend bool operator==(const AddressPair&, const AddressPair&) = default;
};

// A write the user asked for (the login item) failed; what() is the text for the dialog.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char LOGIN_AGENT_LABEL[] = "com.veralume.app";
inline constexpr char LOGIN_AGENT_FILE[] = "com.veralume.app.plist";
inline constexpr char OLD_LOGIN_AGENT_FILE[] = "com.quillet.server.app.plist";
inline constexpr char MAC_TAILSCALE_APP_CLI[] = "/Applications/Tailscale.app/Contents/MacOS/Tailscale";
inline constexpr char AUTOSTART_FILE[] = "veralume.desktop";

// --- The operations the application uses --------------------------------------------------

// The machine's IPv4 addresses, in the order the system reports them (loopback left out).
std::vector<AddressPair> local_addresses();
// True when `ip` is an IPv4 address inside 100.64.0.0/10.
bool is_tailscale(const std::string& ip);
// The machine's Tailscale IPv4 address: from the interfaces, else from the Tailscale tool.
std::optional<std::string> tailscale_ip();
bool is_open_at_login();
// Creates or removes the login item; throws HostError.
void set_open_at_login(bool enabled);
void hide_dock_icon();
void bring_to_front();
// "Accessibility" or "ScreenCapture".
void open_privacy_settings(const std::string& pane);

// --- Building blocks, portable so that every platform's logic is tested everywhere --------

// Runs a program with arguments and gives its standard output, or nothing when it cannot
// be started or is still running after `timeout_ms` (it is then killed). A negative
// time-out waits without limit. The exit status is ignored.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       int timeout_ms);

// The Tailscale command candidates: "tailscale" on the search path, then the macOS app's tool.
std::vector<std::string> tailscale_cli_candidates();
// tailscale_ip over a given address list and given command candidates (each tried only when
// it is an existing file or a program found on the search path).
std::optional<std::string> tailscale_ip_from(const std::vector<AddressPair>& addresses,
                                             const std::vector<std::string>& candidates);

// macOS: the (label, address) pairs of an "ifconfig" listing.
std::vector<AddressPair> parse_ifconfig(const std::string& output);
// macOS: runs "ifconfig" (5 s) and parses it; empty when it cannot run.
std::vector<AddressPair> mac_local_addresses();

// macOS LaunchAgent property list (XML, plist 1.0, keys in alphabetical order).
std::string launch_agent_plist(const std::vector<std::string>& program_arguments,
                               const std::optional<std::string>& working_directory);
// The nearest ancestor folder of `executable` whose name ends in ".app".
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& executable);
struct LoginProgram {
  std::vector<std::string> arguments;
  std::optional<std::string> working_directory;
};
// Inside a bundle: open -a BUNDLE; otherwise the executable itself with --background.
LoginProgram login_program_for(const std::filesystem::path& executable);
std::filesystem::path login_agent_path(const std::filesystem::path& home);
std::filesystem::path old_login_agent_path(const std::filesystem::path& home);
// The app itself as a login item of the system (SMAppService.mainAppService, macOS 13 and
// later). The user can switch it off in System Settings > General > Login Items; status()
// says what the system will do.
class LoginItemService {
 public:
  enum class Status { NotRegistered, Enabled, RequiresApproval, NotFound };
  virtual ~LoginItemService() = default;
  virtual Status status() = 0;
  // SMAppService statusForLegacyURL: what the system does with a LaunchAgent file.
  virtual Status legacy_status(const std::filesystem::path& plist) = 0;
  // registerAndReturnError / unregisterAndReturnError: nothing, or the system's error text.
  virtual std::optional<std::string> enable() = 0;
  virtual std::optional<std::string> disable() = 0;
  // openSystemSettingsLoginItems.
  virtual void open_login_items_settings() = 0;
};

// Without a service (macOS 12), or where the system does not find the app as a bundle
// (status NotFound, a bare executable): the LaunchAgent file under `home`, the former agent
// removed first. With one, the service, and the agent files of earlier versions go away
// so that the app is not opened twice. Throws HostError, also when the system wants the
// user's approval (the Login Items settings are then opened).
void mac_set_open_at_login(const std::filesystem::path& home, bool enabled, const LoginProgram& program,
                           LoginItemService* service = nullptr);
// The real state: the service's Enabled (RequiresApproval opens nothing at login), or for a
// LaunchAgent file left by an earlier version what the system says of that file. Without a
// service: the file exists.
bool mac_is_open_at_login(const std::filesystem::path& home, LoginItemService* service = nullptr);
// Opens a pane of Privacy & Security with "open" and waits for it.
void mac_open_privacy_settings(const std::string& pane);

// Linux: the XDG autostart entry that starts `executable --background` at login.
std::string autostart_desktop_entry(const std::filesystem::path& executable);
// $XDG_CONFIG_HOME/autostart/veralume.desktop (or ~/.config/autostart/...).
std::filesystem::path autostart_path();
// Writes or removes the autostart entry; throws HostError.
void xdg_set_open_at_login(const std::filesystem::path& entry, bool enabled,
                           const std::filesystem::path& executable);

// The running program's full path with links resolved (empty when unknown).
std::filesystem::path executable_path();
// The user's home folder.
std::filesystem::path home_folder();

}  // namespace veralume::app
