// The headless host as a user runs it: exit codes, one-line errors, a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include "support/needs.h"
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <vector>
#include <optional>
#include <algorithm>
#include <thread>
#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_viewer.h"

namespace veralume::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServerCli : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e{{"HOME", home.path().string()}, {"VERALUME_PASSWORD", ""}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::vector<std::string> argv(std::vector<std::string> args) {
    std::vector<std::string> out{VERALUME_SERVER_BIN, "--listen", "local", "--no-keep-awake", "--no-clipboard"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  // The lines of the output that are ours (Qt may add its own notes).
  static std::string last_line(const std::string& output) {
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }
  TempDir home{"veralume-cli"};
};

TEST_F(ServerCli, PasswordProblemsAreOneLineErrors) {
  fs::path unreadable = home.path() / "missing-password";
  fs::path short_file = home.path() / "short";
  std::ofstream(short_file) << "1234567\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
  };
  std::vector<Case> cases = {
      {"no password", {}, {}, "No password: set VERALUME_PASSWORD, use --password-file FILE, or store one with the Veralume app"},
      {"unreadable file", {"--password-file", unreadable.string()}, {},
       "Cannot read the password file " + unreadable.string() + ": No such file or directory"},
      {"short password from the environment", {}, {{"VERALUME_PASSWORD", "short"}},
       "Use a password of at least 8 characters"},
      {"short password from a file", {"--password-file", short_file.string()}, {},
       "Use a password of at least 8 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = free_tcp_port();
    std::vector<std::string> args{"--port", std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = run_command(argv(args), 30s, env(c.env));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(last_line(r.output), c.line) << r.output;
    EXPECT_EQ(r.output.find("Listening"), std::string::npos);
  }
}

TEST_F(ServerCli, BadFlagsAreRefused) {
  CommandResult r = run_command(argv({"--quality", "200"}), 30s, env({{"VERALUME_PASSWORD", "long-enough-pw"}}));
  EXPECT_EQ(r.status, 2) << r.output;
  r = run_command({VERALUME_SERVER_BIN, "--help"}, 30s, env());
  EXPECT_EQ(r.status, 0);
  for (const char* flag : {"--port", "--listen", "--display", "--scale", "--fps", "--quality", "--view-only",
                           "--no-clipboard", "--allow-insecure", "--swap-ctrl-cmd", "--keys-by-position", "--web-port", "--no-keep-awake",
                           "--password-file", "--version"}) {
    EXPECT_NE(r.output.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(r.output.find("--no-discovery"), std::string::npos);
}

TEST_F(ServerCli, VersionPrintsAndExitsZero) {
  CommandResult r = run_command({VERALUME_SERVER_BIN, "--version"}, 30s, env());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind("veralume-server 0.", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find("Listening"), std::string::npos);
}

// A value the host cannot use is reported, naming the flag, before the password is looked for
// (none is given here, so any later check would say "No password").
TEST_F(ServerCli, BadValuesAreReportedBeforeThePassword) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string starts;
  };
  std::vector<Case> cases = {
      {{"--listen", "10.9.9.9"}, 1, "--listen 10.9.9.9: not an address of this machine"},
      {{"--listen", "no-such-place"}, 1, "--listen no-such-place: not an IP address"},
      {{"--port", "0"}, 2, "veralume-server: --port"},
      {{"--web-port", "70000"}, 2, "veralume-server: --web-port"},
      {{"--scale", "2"}, 2, "veralume-server: --scale"},
      {{"--fps", "0"}, 2, "veralume-server: --fps"},
      {{"--quality", "96"}, 2, "veralume-server: --quality"},
      {{"--display", "-1"}, 2,
       "veralume-server: --display: -1 is not a display number: 1 is the first display, 0 shares them all (see --help)"},
      {{"--display", "1x"}, 2, "veralume-server: --display: 1x is not a display number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    std::vector<std::string> args{VERALUME_SERVER_BIN, "--no-keep-awake"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = run_command(args, 30s, env());
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(last_line(r.output).rfind(c.starts, 0), 0u) << r.output;
    EXPECT_EQ(r.output.find("No password"), std::string::npos) << r.output;
  }
}

class ServerCliOnX : public ServerCli {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<XvfbServer>(640, 480);
    VERALUME_NEED(xvfb->ok(), "Xvfb did not start");
  }
  std::unique_ptr<XvfbServer> xvfb;
};

TEST_F(ServerCliOnX, RunsUntilSigtermAndExitsZero) {
  int port = free_tcp_port();
  fs::path password_file = home.path() / "password";
  std::ofstream(password_file) << "file-password-1\n";
  ChildProcess server(argv({"--port", std::to_string(port), "--password-file", password_file.string()}),
                      env({{"DISPLAY", xvfb->display()}}));
  ASSERT_TRUE(server.wait_for_output("TLS certificate fingerprint (SHA-256): ", 30s)) << server.output();
  EXPECT_NE(server.output().find("INFO Listening on 127.0.0.1:" + std::to_string(port) + " (display 1, 640x480 points)"),
            std::string::npos)
      << server.output();

  // The public key's pin in the log is what a viewer showing pin-sha256 computes from the
  // certificate, here by the openssl tool.
  const std::string pin_label = "TLS public key (SHA-256, base64): pin-sha256=\"";
  ASSERT_TRUE(server.wait_for_output(pin_label, 5s)) << server.output();
  const std::string out = server.output();
  const std::size_t at = out.find(pin_label) + pin_label.size();
  const std::string logged = out.substr(at, out.find('"', at) - at);
  CommandResult openssl = run_command(
      {"sh", "-c",
       "openssl x509 -in '" + (home.path() / ".quillet" / "server-cert.pem").string() +
           "' -noout -pubkey | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64"},
      30s);
  ASSERT_EQ(openssl.status, 0) << openssl.output;
  EXPECT_EQ(logged + "\n", openssl.output);
  EXPECT_EQ(logged.size(), 44u);

  // The password from the file works; it never appears in the log.
  TestViewer v;
  v.connect(port, 2000ms);
  HandshakeResult r = v.handshake({.password = "file-password-1"});
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(v.init().width, 640);
  EXPECT_TRUE(server.wait_for_output(" connected", 5s));

  // A second host on the same port fails with the port text.
  CommandResult busy = run_command(argv({"--port", std::to_string(port)}), 30s,
                                   env({{"DISPLAY", xvfb->display()}, {"VERALUME_PASSWORD", "long-enough-pw"}}));
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(last_line(busy.output), "Port " + std::to_string(port) + " is already in use. Choose another port.");
  // So does a browser port that is taken, and the text names that port.
  busy = run_command(argv({"--port", std::to_string(free_tcp_port()), "--web-port", std::to_string(port)}), 30s,
                     env({{"DISPLAY", xvfb->display()}, {"VERALUME_PASSWORD", "long-enough-pw"}}));
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(last_line(busy.output), "Port " + std::to_string(port) + " is already in use. Choose another port.");

  auto status = server.stop(SIGTERM, 15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << server.output();
  EXPECT_NE(server.output().find("INFO Server stopped"), std::string::npos);
  EXPECT_EQ(server.output().find("file-password-1"), std::string::npos);
}

TEST_F(ServerCliOnX, SigintStopsToo) {
  int port = free_tcp_port();
  ChildProcess server(argv({"--port", std::to_string(port)}),
                      env({{"DISPLAY", xvfb->display()}, {"VERALUME_PASSWORD", "long-enough-pw"}}));
  ASSERT_TRUE(server.wait_for_output("Listening on", 30s)) << server.output();
  // The password handed over in the environment no longer stands in the process's environment
  // block (which child processes would inherit); the server still takes it.
  std::ifstream environ_file("/proc/" + std::to_string(server.pid()) + "/environ", std::ios::binary);
  std::string environ_block((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(environ_block.find("HOME="), std::string::npos);
  EXPECT_EQ(environ_block.find("long-enough-pw"), std::string::npos);
  TestViewer v;
  v.connect(port, 2000ms);
  EXPECT_TRUE(v.handshake({.password = "long-enough-pw"}).ok());
  auto status = server.stop(SIGINT, 15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << server.output();
}

// --display is ours, not Qt's (which would take it for an X server): 1 serves the one monitor,
// 2 names the displays there are, before the password is looked for.
TEST_F(ServerCliOnX, DisplayFlagChoosesAMonitor) {
  CommandResult missing = run_command(argv({"--display", "2"}), 30s, env({{"DISPLAY", xvfb->display()}}));
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_EQ(last_line(missing.output), "--display 2: this machine has 1 display (1: 640 x 480; 0 shares them all)")
      << missing.output;

  int port = free_tcp_port();
  ChildProcess server(argv({"--port", std::to_string(port), "--display", "1"}),
                      env({{"DISPLAY", xvfb->display()}, {"VERALUME_PASSWORD", "long-enough-pw"}}));
  ASSERT_TRUE(server.wait_for_output("(display 1, 640x480 points)", 30s)) << server.output();
  TestViewer v;
  v.connect(port, 2000ms);
  ASSERT_TRUE(v.handshake({.password = "long-enough-pw"}).ok());
  EXPECT_EQ(v.init().width, 640);
  auto status = server.stop(SIGTERM, 15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << server.output();
}

// A password handed over by the environment or a file never waits on the credential store: here
// the session bus takes connections and never answers, as a stuck keyring daemon does.
TEST_F(ServerCliOnX, AGivenPasswordDoesNotAskTheCredentialStore) {
  const fs::path bus = home.path() / "silent-bus";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bus.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  int port = free_tcp_port();
  ChildProcess server(argv({"--port", std::to_string(port)}),
                      env({{"DISPLAY", xvfb->display()},
                           {"VERALUME_PASSWORD", "long-enough-pw"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string()}}));
  EXPECT_TRUE(server.wait_for_output("Listening on", 10s)) << server.output();
  server.stop(SIGTERM, 15s);
  ::close(listener);
}

// The processes still alive whose environment holds `entry` (here the test's own HOME, which
// every descendant of the host inherits, daemons that left its session included).
std::vector<int> processes_with_environment(const std::string& entry) {
  std::vector<int> found;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "environ", std::ios::binary);
    std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at < block.size()) {
      std::size_t end = block.find('\0', at);
      if (end == std::string::npos) end = block.size();
      if (block.compare(at, end - at, entry) == 0) {
        found.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

// On an X display without a session bus the host starts none, with a password and without one
// (no keyring to ask): nothing it started outlives it.
TEST_F(ServerCliOnX, NoSessionBusIsLeftBehind) {
  struct Unset {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    explicit Unset(std::initializer_list<const char*> names) {
      for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name);
      }
    }
    ~Unset() {
      for (auto& [name, value] : saved)
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
  } no_bus{"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  const std::string home_entry = "HOME=" + home.path().string();
  auto leftovers = [&] {
    std::vector<int> pids = processes_with_environment(home_entry);
    std::string text;
    for (int pid : pids) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      std::replace(args.begin(), args.end(), '\0', ' ');
      text += std::to_string(pid) + ": " + args + "\n";
      ::kill(pid, SIGTERM);  // started by the host under test
    }
    for (int i = 0; i < 40 && !processes_with_environment(home_entry).empty(); ++i)
      std::this_thread::sleep_for(50ms);
    return text;
  };

  int port = free_tcp_port();
  ChildProcess server(argv({"--port", std::to_string(port)}),
                      env({{"DISPLAY", xvfb->display()}, {"VERALUME_PASSWORD", "long-enough-pw"}}));
  ASSERT_TRUE(server.wait_for_output("Listening on", 30s)) << server.output();
  TestViewer v;
  v.connect(port, 2000ms);
  EXPECT_TRUE(v.handshake({.password = "long-enough-pw"}).ok());
  std::this_thread::sleep_for(1s);  // what the host would start has started by now
  auto status = server.stop(SIGTERM, 15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << server.output();
  EXPECT_EQ(leftovers(), "");

  CommandResult no_password = run_command(argv({"--port", std::to_string(port)}), 30s,
                                          env({{"DISPLAY", xvfb->display()}}));
  EXPECT_EQ(no_password.status, 1) << no_password.output;
  EXPECT_EQ(last_line(no_password.output).rfind("No password", 0), 0u) << no_password.output;
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace veralume::testing
