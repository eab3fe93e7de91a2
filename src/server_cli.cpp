// veralume-server: the headless host. Runs the server controller without a tray; flags
// override the stored settings, the password comes from the environment, a file or the
// credential store (never from a flag, never logged), the log goes to stderr, and SIGINT or
// SIGTERM stop the server cleanly.
//
// The main thread runs a QGuiApplication (the Linux clipboard and the capture-failure notice
// need one); a control thread starts the server, waits for a signal or for the server to end,
// and stops it.
#include <CLI/CLI.hpp>
#include <QAccessible>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "app/store.h"
#include "server/capture/grabber.h"
#include "server/controller.h"
#include "veralume/version.h"

namespace {

// Set by the signal handler, read by the control thread: a lock-free atomic is safe in both.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_signal(int number) { g_signal.store(number, std::memory_order_relaxed); }

std::mutex g_stderr_lock;

void print_line(const std::string& line) {
  std::lock_guard guard(g_stderr_lock);
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The machine's Tailscale address: the first IPv4 address in 100.64.0.0/10.
std::optional<std::string> tailscale_address() {
#ifndef _WIN32
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    std::uint32_t address = ntohl(in->sin_addr.s_addr);
    if ((address & 0xFFC00000u) == 0x64400000u) {  // 100.64.0.0/10
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
  }
  freeifaddrs(list);
  return found;
#else
  return std::nullopt;
#endif
}

// Every IP address of this machine's interfaces, as text.
std::vector<std::string> local_addresses() {
  std::vector<std::string> found;
#ifndef _WIN32
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (*text && std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
  }
  freeifaddrs(list);
#endif
  return found;
}

// The text for an address given to --listen, or why it cannot be listened on: it must be an
// IP address of this machine (or a wildcard).
std::optional<std::string> check_listen_address(const std::string& address) {
#ifndef _WIN32
  in6_addr v6{};
  in_addr v4{};
  const bool is_v4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && inet_pton(AF_INET6, address.c_str(), &v6) == 1;
  if (!is_v4 && !is_v6) {
    return "--listen " + address + ": not an IP address; use all, local, tailscale or an address of this machine";
  }
  if (address == "0.0.0.0" || address == "::") return std::nullopt;
  std::vector<std::string> mine = local_addresses();
  char canonical[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4 ? AF_INET : AF_INET6, is_v4 ? static_cast<const void*>(&v4) : &v6, canonical, sizeof canonical);
  if (std::find(mine.begin(), mine.end(), canonical) != mine.end()) return std::nullopt;
  std::string list;
  for (const auto& a : mine) list += (list.empty() ? "" : ", ") + a;
  return "--listen " + address + ": not an address of this machine (its addresses: " + list + ")";
#else
  (void)address;
  return std::nullopt;
#endif
}

// Why the display chosen with --display cannot be shared, if it cannot: the grabber lists the
// displays there are. A machine whose screen cannot be reached at all is not refused here:
// the server then shows viewers the capture-failure notice, which says why.
std::optional<std::string> check_display(int display) {
  std::vector<veralume::Monitor> monitors;
  try {
    monitors = veralume::make_screen_grabber()->monitors();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const int count = static_cast<int>(monitors.size()) - 1;
  if (count < 1 || display <= count) return std::nullopt;
  std::string text = "--display " + std::to_string(display) + ": this machine has " + std::to_string(count) +
                     (count == 1 ? " display" : " displays") + " (";
  for (int i = 1; i <= count; ++i) {
    const auto& m = monitors[static_cast<std::size_t>(i)];
    text += (i > 1 ? ", " : "") + std::to_string(i) + ": " + std::to_string(m.width) + " x " + std::to_string(m.height);
  }
  return text + "; 0 shares them all)";
}

// The password kept in the system credential store by the tray application, if any.
std::optional<std::string> stored_password() {
  QString password = veralume::app::load_password();
  if (password.isEmpty()) return std::nullopt;
  return password.toStdString();
}

// Whether the environment names a session bus. Without one there is no keyring to ask, and
// asking would start a bus (dbus-launch) that outlives the host.
bool session_bus_named() {
#if defined(_WIN32) || defined(__APPLE__)
  return true;
#else
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
#endif
}

// The first line of the file, without its line break.
std::optional<std::string> read_password_file(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    error = "read error";
    return std::nullopt;
  }
  std::string text = content.str();
  std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Values the flags may give; each one given replaces the stored setting (or its default).
  std::string listen = "all";
  std::string password_file;
  int port = 0, display = 0, web_port = 0;
  double scale = 0, fps = 0;
  bool view_only = false, no_clipboard = false, allow_insecure = false, swap = false, no_keep_awake = false,
       keys_by_position = false;
  std::optional<int> quality;
  bool no_discovery = false;

  CLI::App app{"veralume-server: share this machine's screen with VNC viewers (no tray)."};
  app.footer(
      "Flags override the settings stored by the Veralume app. The password comes from\n"
      "VERALUME_PASSWORD, else --password-file, else the credential store; it is never taken from\n"
      "a flag. The log goes to stderr. SIGINT and SIGTERM stop the server.");
  auto* port_opt = app.add_option("--port", port, "TCP port to listen on (default 5900)")->check(CLI::Range(1, 65535));
  auto* listen_opt = app.add_option("--listen", listen, "Interface: all, local, tailscale or an IP address (default all)");
  auto* display_opt =
      app.add_option("--display", display, "Display to share: 1 is the first (default 1), 0 shares all displays together")
          ->check(CLI::Validator(
              [](std::string& value) -> std::string {
                int number = -1;
                const char* end = value.data() + value.size();
                auto [at, ec] = std::from_chars(value.data(), end, number);
                if (ec == std::errc() && at == end && number >= 0) return {};
                return value + " is not a display number: 1 is the first display, 0 shares them all";
              },
              "NUMBER"));
  auto* scale_opt = app.add_option("--scale", scale, "Resolution scale, e.g. 1.0, 0.75 or 0.5 (default 1.0)")
      ->check(CLI::Range(0.01, 1.0));
  auto* fps_opt = app.add_option("--fps", fps, "Frame-rate cap (default 20)")->check(CLI::Range(0.01, 1000.0));
  auto* quality_opt = app.add_option("--quality", quality, "Forced JPEG quality, 1 to 95 (default: the viewer's choice)")
      ->check(CLI::Range(1, 95));
  app.add_flag("--view-only", view_only, "Viewers watch but do not type, point or paste");
  app.add_flag("--no-clipboard", no_clipboard, "No clipboard or file sharing");
  app.add_flag("--allow-insecure", allow_insecure, "Also offer classic VNC authentication (unencrypted)");
  app.add_flag("--swap-ctrl-cmd", swap, "Swap Control and Command (Super on Linux)");
  app.add_flag("--keys-by-position", keys_by_position,
               "Send keys by position where the viewer gives scan codes (viewer and host use the same layout)");
  auto* web_port_opt = app.add_option("--web-port", web_port,
                                      "Also serve browsers (HTTPS and WebSocket over TLS, with the web client) on this port")
      ->check(CLI::Range(1, 65535));
  app.add_flag("--no-keep-awake", no_keep_awake, "Let the machine sleep while the server runs");
  app.add_flag("--no-discovery", no_discovery, "Do not announce the server to viewers on the local network");
  app.add_option("--password-file", password_file, "Read the password from the first line of FILE");
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    print_line(std::string("veralume-server: ") + e.what() + " (see --help)");
    return 2;
  }
  if (version) {
    std::cout << "veralume-server " << veralume::VERSION_TEXT << "\n";
    return 0;
  }
  // Every flag is checked before anything is acted on, so the first error is about what was typed.
  if (listen != "all" && listen != "local" && listen != "tailscale") {
    if (std::optional<std::string> error = check_listen_address(listen)) {
      print_line(*error);
      return 1;
    }
  }

#if defined(__linux__)
  // Without an X display Qt runs off screen; the screen source then reports its own failure.
  // With one, Qt must talk to that X server, whatever platform the environment names: the
  // clipboard shared with viewers is the X clipboard.
  const char* x_display = std::getenv("DISPLAY");
  if (x_display && *x_display) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else if (!std::getenv("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
#endif
  // The main thread runs Qt from here on: the settings and credential stores need it too. Qt
  // sees the program's name only: it would read some of our flags (--display) as its own.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QGuiApplication qt(qt_argc, qt_argv);
#if !defined(_WIN32) && !defined(__APPLE__)
  // No window, so no screen-reader bridge: Qt would make one when its loop starts, and on an X
  // display without a session bus that bridge has one started for it (dbus-launch), which
  // outlives the host.
  QAccessible::installRootObjectHandler([](QObject*) {});
#endif
  if (display_opt->count() && display > 0) {
    if (std::optional<std::string> error = check_display(display)) {
      print_line(*error);
      return 1;
    }
  }

  // The credential store is asked only when nothing else gives the password: a locked
  // keyring must not hold up a host that was handed one.
  const char* password_env = std::getenv("VERALUME_PASSWORD");
  auto [settings, extras] = veralume::app::Store().load(/*with_password=*/false);
  if (!listen_opt->count()) listen = extras.listen.toStdString();
  if (port_opt->count()) settings.port = port;
  if (display_opt->count()) settings.display = display;
  if (scale_opt->count()) settings.scale = scale;
  if (fps_opt->count()) settings.fps = fps;
  if (quality_opt->count()) settings.quality = quality;
  if (view_only) settings.view_only = true;
  if (no_clipboard) settings.clipboard = false;
  if (allow_insecure) settings.allow_insecure = true;
  if (swap) settings.swap_ctrl_cmd = true;
  if (keys_by_position) settings.keys_by_position = true;
  if (web_port_opt->count()) {
    settings.web = true;
    settings.web_port = web_port;
  }
  if (no_keep_awake) settings.keep_awake = false;
  if (no_discovery) settings.discovery = false;
  if (listen == "all") {
    settings.host = "0.0.0.0";
  } else if (listen == "local") {
    settings.host = "127.0.0.1";
  } else if (listen == "tailscale") {
    std::optional<std::string> address = tailscale_address();
    if (!address) {
      print_line("No Tailscale address found on this machine: is Tailscale running?");
      return 1;
    }
    settings.host = *address;
  } else if (!listen.empty()) {
    settings.host = listen;
  }

  std::optional<std::string> password;
  if (password_env && *password_env) {
    password = std::string(password_env);
  } else if (!password_file.empty()) {
    std::string error;
    password = read_password_file(password_file, error);
    if (!password) {
      print_line("Cannot read the password file " + password_file + ": " + error);
      return 1;
    }
  } else if (session_bus_named()) {
    password = stored_password();
  }
  // The password leaves the environment: no child process inherits it, and the process's own
  // environment block no longer shows it.
  if (password_env) {
    std::memset(const_cast<char*>(password_env), 0, std::strlen(password_env));
#ifdef _WIN32
    _putenv("VERALUME_PASSWORD=");
#else
    unsetenv("VERALUME_PASSWORD");
#endif
  }
  if (!password) {
    print_line("No password: set VERALUME_PASSWORD, use --password-file FILE, or store one with the Veralume app");
    return 1;
  }
  settings.password = *password;

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif

  std::atomic<bool> failed_while_running{false};
  veralume::ControllerEvents events;
  events.on_log = print_line;
  events.on_state = [&](bool running, const std::optional<std::string>& error) {
    if (!running && error) failed_while_running = true;
  };
  veralume::ServerController controller(std::move(events));

  std::atomic<int> exit_code{0};
  auto quit = [&](int code) {
    exit_code = code;
    QMetaObject::invokeMethod(&qt, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
  };
  std::thread control([&] {
    try {
      controller.start(settings);
    } catch (const std::exception& e) {
      print_line(e.what());
      quit(1);
      return;
    }
    while (!g_signal.load(std::memory_order_relaxed)) {
      if (!controller.running()) {
        quit(failed_while_running ? 1 : 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a quarter second to notice a stop
    }
    controller.stop();
    quit(0);
  });
  qt.exec();
  control.join();
  return exit_code;
}
