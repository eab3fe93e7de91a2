// Host integration: the ifconfig parser, Tailscale, the login items of all three systems,
// the Windows adapter walk and Run key through a recording fake.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "app/host.h"
#include "app/host_win.h"
#include "app_test_support.h"
#include "support/temp_dir.h"

namespace veralume::app {
namespace {

namespace fs = std::filesystem;
using veralume::testing::ScopedEnv;
using veralume::testing::TempDir;

// Binary mode keeps each byte as written, so comparisons are exact. A file that can't be opened
// reads as an empty string, so a missing file shows up as a failed comparison and not as an
// exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary that closes at the end of its statement, so the script is complete on
// disk before it is made executable and run. Linux refuses to execute a file that is still open
// for writing.
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// --- ifconfig ------------------------------------------------------------------------------

const char* MAC_IFCONFIG =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "\tinet6 ::1 prefixlen 128\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 3c:22:fb:00:11:22\n"
    "\tinet6 fe80::1c2f:aa:bb:cc%en0 prefixlen 64 secured scopeid 0x6\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1280\n"
    "\tinet 100.101.1.2 --> 100.101.1.2 netmask 0xffffffff\n";

// Addresses come out in listing order, each with the label of the header above it. The loopback
// address and the inet6 lines yield nothing, so lo0 has no entry.
TEST(Ifconfig, ParsesTheSampleListing) {
  std::vector<AddressPair> expected = {{"en0", "192.168.1.20"}, {"utun4", "100.101.1.2"}};
  EXPECT_EQ(parse_ifconfig(MAC_IFCONFIG), expected);
  // The Tailscale address is found among the interfaces: no command is run.
  TempDir dir;
  fs::path marker = dir.path() / "ran";
  write_script(dir.path() / "tailscale", "touch '" + marker.string() + "'\necho 100.64.0.9\n");
  EXPECT_EQ(tailscale_ip_from(parse_ifconfig(MAC_IFCONFIG), {(dir.path() / "tailscale").string()}),
            "100.101.1.2");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Ifconfig, EdgeCases) {
  struct Case {
    const char* output;
    std::vector<AddressPair> pairs;
  };
  const Case cases[] = {
      // An inet line before any header gets the empty label.
      {"\tinet 10.0.0.5 netmask 0xff000000\nen1: flags=1\n\tinet 10.0.0.6\n",
       {{"", "10.0.0.5"}, {"en1", "10.0.0.6"}}},
      // The label is the text before the last colon of the leading run.
      {"bridge0:1: flags=0\n inet 172.16.0.1 x\n", {{"bridge0:1", "172.16.0.1"}}},
      // Repeated and link-local addresses stay; "inet6", "xinet" and two blanks do not match.
      {"en0: x\n inet 169.254.3.4\n inet 169.254.3.4\n inet6 1.2.3.4\n xinet 1.2.3.4\n inet  1.2.3.4\n",
       {{"en0", "169.254.3.4"}, {"en0", "169.254.3.4"}}},
      // A line starting with a colon is no header; loopback addresses anywhere are skipped.
      {"en2: a\n:x inet 10.1.1.1\n inet 127.5.5.5\n", {{"en2", "10.1.1.1"}}},
      {"", {}},
  };
  // The cases have no names, so the input text itself is printed to tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(parse_ifconfig(c.output), c.pairs) << c.output;
}

// --- Tailscale -----------------------------------------------------------------------------

TEST(Tailscale, AddressRange) {
  const std::pair<const char*, bool> cases[] = {
      {"100.64.0.0", true},         {"100.127.255.255", true},    {"100.101.1.2", true},
      {"100.63.255.255", false},    {"100.128.0.0", false},       {"::1", false},
      {"fd7a:115c:a1e0::1", false}, {"::ffff:100.64.0.1", false}, {"", false},
      {"100.64.0", false},          {"100.64.0.1.5", false},      {"100.064.0.1", false},
      {"100.64.0.256", false},      {" 100.64.0.1", false},       {"tailscale", false},
  };
  for (auto [ip, expected] : cases) EXPECT_EQ(is_tailscale(ip), expected) << ip;
}

TEST(Tailscale, CommandCandidates) {
  TempDir dir;
  fs::path two_lines = dir.path() / "ts-two";
  // The output starts with an empty line and the address has blanks round it. Both must be
  // stripped before the first line is taken, or the range check would see an empty or padded
  // string.
  write_script(two_lines, "echo\necho ' 100.100.7.7 '\necho 100.100.8.8\n");
  fs::path outside = dir.path() / "ts-outside";
  // An address in the range stands on the second line, to show that later lines are not searched.
  write_script(outside, "echo 10.0.0.1\necho 100.64.0.1\n");
  fs::path missing = dir.path() / "missing";
  std::vector<AddressPair> lan = {{"en0", "192.168.1.20"}};

  // The first line of the trimmed output, taken only when it lies in the range.
  EXPECT_EQ(tailscale_ip_from(lan, {two_lines.string()}), "100.100.7.7");
  EXPECT_EQ(tailscale_ip_from(lan, {outside.string()}), std::nullopt);
  // A missing or failing candidate passes to the next one.
  EXPECT_EQ(tailscale_ip_from(lan, {missing.string(), outside.string(), two_lines.string()}), "100.100.7.7");
  // A bare name that no program has: the candidates run out and the answer is empty, not an error.
  EXPECT_EQ(tailscale_ip_from(lan, {"veralume-no-such-tool"}), std::nullopt);
}

TEST(ChildProcess, TimeOutAndMissingProgram) {
  auto t0 = std::chrono::steady_clock::now();
  // The child would sleep for 10 s and the limit is 300 ms. The wide 5 s bound below tolerates a
  // slow machine and still proves that the call did not wait for the child to finish by itself.
  EXPECT_EQ(run_capture("sleep", {"10"}, 300), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(run_capture("veralume-no-such-tool", {}, 1000), std::nullopt);
  // An exit status of 3 does not discard the output, standard error is left out, and the final
  // newline stays. An empty optional therefore means that the program did not start or ran out of
  // time, and trimming is left to the caller.
  EXPECT_EQ(run_capture("sh", {"-c", "echo out; echo err >&2; exit 3"}, 5000), "out\n");
}

// --- macOS login item ----------------------------------------------------------------------

TEST(LaunchAgent, PropertyList) {
  // The whole text is compared, so key order and tabs count. The login tests below compare the
  // written file with this same function, which leaves this check as the one that pins the real
  // content. Without a working directory its key is absent altogether.
  EXPECT_EQ(launch_agent_plist({"/usr/bin/open", "-a", "/Applications/Veralume.app"}, std::nullopt),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n\t<string>com.veralume.app</string>\n"
            "\t<key>ProcessType</key>\n\t<string>Interactive</string>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n"
            "\t\t<string>/usr/bin/open</string>\n\t\t<string>-a</string>\n"
            "\t\t<string>/Applications/Veralume.app</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n\t<true/>\n"
            "</dict>\n</plist>\n");
  // The ampersand and angle brackets must be escaped, or the path would break the XML.
  std::string with_dir = launch_agent_plist({"/opt/a&b/<v>"}, "/work dir");
  EXPECT_NE(with_dir.find("<string>/opt/a&amp;b/&lt;v&gt;</string>"), std::string::npos);
  EXPECT_NE(with_dir.find("\t<true/>\n\t<key>WorkingDirectory</key>\n\t<string>/work dir</string>\n</dict>"),
            std::string::npos);
  // XML 1.0 cannot hold the control character U+0001 even when escaped, so the function throws
  // instead of producing a broken list. The z also ends the hex escape in the literal; a letter
  // from a to f would have been read as part of it.
  EXPECT_THROW(launch_agent_plist({std::string("a\x01z")}, std::nullopt), HostError);
}

TEST(LaunchAgent, ProgramInsideAndOutsideABundle) {
  EXPECT_EQ(app_bundle_of("/Applications/Veralume.app/Contents/MacOS/veralume"),
            fs::path("/Applications/Veralume.app"));
  // With nested bundles the innermost one that holds the program wins.
  EXPECT_EQ(app_bundle_of("/a/Outer.app/Contents/Inner.app/Contents/MacOS/x"),
            fs::path("/a/Outer.app/Contents/Inner.app"));
  EXPECT_EQ(app_bundle_of("/usr/local/bin/veralume"), std::nullopt);
  EXPECT_EQ(app_bundle_of("/x/.app/bin"), std::nullopt);  // ".app" alone is no bundle name

  // A bundled program is started through open with the bundle's path and gets no --background; a
  // bare executable is started directly and does get it.
  LoginProgram bundled = login_program_for("/Applications/Veralume.app/Contents/MacOS/veralume");
  EXPECT_EQ(bundled.arguments,
            (std::vector<std::string>{"/usr/bin/open", "-a", "/Applications/Veralume.app"}));
  EXPECT_EQ(bundled.working_directory, std::nullopt);
  LoginProgram plain = login_program_for("/usr/local/bin/veralume");
  EXPECT_EQ(plain.arguments, (std::vector<std::string>{"/usr/local/bin/veralume", "--background"}));
}

// The home folder is a parameter, so the test works in a temporary one and leaves the real login
// items alone.
TEST(LaunchAgent, EnableRemovesTheFormerAgentDisableIsSilent) {
  TempDir home;
  fs::path agents = home.path() / "Library" / "LaunchAgents";
  LoginProgram program{{"/usr/bin/open", "-a", "/Applications/Veralume.app"}, std::nullopt};

  EXPECT_FALSE(mac_is_open_at_login(home.path()));
  // Even the LaunchAgents folder is missing here, so switching off must cope with an absent folder
  // as well as an absent file.
  mac_set_open_at_login(home.path(), false, program);  // nothing there: no error
  EXPECT_FALSE(fs::exists(agents / "com.veralume.app.plist"));

  fs::create_directories(agents);
  // An agent under the former label would start the program a second time at login if enabling
  // left it in place. The current file starts with other content to show that it is replaced, not
  // kept or appended to.
  std::ofstream(agents / "com.quillet.server.app.plist") << "old";
  std::ofstream(agents / "com.veralume.app.plist") << "stale";
  mac_set_open_at_login(home.path(), true, program);
  EXPECT_FALSE(fs::exists(agents / "com.quillet.server.app.plist"));
  EXPECT_EQ(read_text(agents / "com.veralume.app.plist"),
            launch_agent_plist(program.arguments, std::nullopt));
  EXPECT_TRUE(mac_is_open_at_login(home.path()));

  mac_set_open_at_login(home.path(), false, program);
  EXPECT_FALSE(mac_is_open_at_login(home.path()));
}

TEST(LaunchAgent, UnwritableFolderReachesTheCaller) {
  TempDir home;
  fs::create_directories(home.path() / "Library");
  // A plain file in the folder's place makes creating the folder fail for any user, whereas
  // permission bits would not stop a test run as root. The failure has to arrive as HostError, the
  // type callers catch.
  std::ofstream(home.path() / "Library" / "LaunchAgents") << "a file where the folder should be";
  EXPECT_THROW(mac_set_open_at_login(home.path(), true, LoginProgram{{"/bin/x"}, std::nullopt}), HostError);
}

// The system's login items (macOS 13 and later) over a recording fake.
class FakeLoginItems : public LoginItemService {
 public:
  // What status() reports. enable() and disable() change it when no failure is set, and tests also
  // assign it directly to play the user acting in System Settings.
  Status state = Status::NotRegistered;
  Status after_enable = Status::Enabled;  // what registering leads to
  Status legacy = Status::Enabled;
  // While set, enable() and disable() both return this text and leave the state as it was.
  std::optional<std::string> failure;
  std::vector<std::string> calls;

  // Not recorded in calls, unlike the other methods. An empty list therefore means that no change
  // was requested, even though the state may have been read.
  Status status() override { return state; }
  Status legacy_status(const fs::path& plist) override {
    calls.push_back("legacy " + plist.filename().string());
    return legacy;
  }
  std::optional<std::string> enable() override {
    calls.push_back("enable");
    if (!failure) state = after_enable;
    return failure;
  }
  std::optional<std::string> disable() override {
    calls.push_back("disable");
    if (!failure) state = Status::NotRegistered;
    return failure;
  }
  void open_login_items_settings() override { calls.push_back("settings"); }
};

TEST(LoginItems, TheSystemsStateIsTheAnswerAndAgentFilesGo) {
  using Status = LoginItemService::Status;
  TempDir home;
  fs::path agents = home.path() / "Library" / "LaunchAgents";
  LoginProgram program{{"/usr/bin/open", "-a", "/Applications/Veralume.app"}, std::nullopt};
  FakeLoginItems items;

  // An agent file of an earlier version counts as what the system does with it.
  fs::create_directories(agents);
  std::ofstream(agents / "com.veralume.app.plist") << "earlier";
  std::ofstream(agents / "com.quillet.server.app.plist") << "older";
  // The service itself says NotRegistered here. The answer is still yes because an agent file
  // exists and legacy_status reports it as enabled.
  EXPECT_TRUE(mac_is_open_at_login(home.path(), &items));
  items.legacy = Status::NotRegistered;  // switched off in Login Items
  EXPECT_FALSE(mac_is_open_at_login(home.path(), &items));

  // On: registered, and the agent files go so that the app is not opened twice.
  mac_set_open_at_login(home.path(), true, program, &items);
  EXPECT_EQ(items.state, Status::Enabled);
  EXPECT_FALSE(fs::exists(agents / "com.veralume.app.plist"));
  EXPECT_FALSE(fs::exists(agents / "com.quillet.server.app.plist"));
  EXPECT_TRUE(mac_is_open_at_login(home.path(), &items));
  // Drops the calls made so far, so that the next check sees just what the repeated request
  // causes.
  items.calls.clear();
  mac_set_open_at_login(home.path(), true, program, &items);  // already on: nothing asked
  EXPECT_TRUE(items.calls.empty());

  // The user switches it off in System Settings: the app says off.
  items.state = Status::RequiresApproval;
  // RequiresApproval counts as off. The agent files are gone by now, so no legacy answer can turn
  // this into a yes.
  EXPECT_FALSE(mac_is_open_at_login(home.path(), &items));

  // Off: unregistered; off again asks nothing.
  items.state = Status::Enabled;
  mac_set_open_at_login(home.path(), false, program, &items);
  EXPECT_EQ(items.state, Status::NotRegistered);
  EXPECT_FALSE(mac_is_open_at_login(home.path(), &items));
  items.calls.clear();
  mac_set_open_at_login(home.path(), false, program, &items);
  EXPECT_TRUE(items.calls.empty());
}

TEST(LoginItems, RefusalsApprovalAndTheFallbackToTheAgentFile) {
  using Status = LoginItemService::Status;
  TempDir home;
  fs::path agent = home.path() / "Library" / "LaunchAgents" / "com.veralume.app.plist";
  LoginProgram program{{"/usr/local/bin/veralume", "--background"}, std::nullopt};

  FakeLoginItems refusing;
  refusing.failure = "Operation not permitted";
  try {
    mac_set_open_at_login(home.path(), true, program, &refusing);
    // ADD_FAILURE records the missing exception and lets the test go on, so the remaining cases
    // still run.
    ADD_FAILURE() << "no error";
  } catch (const HostError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not add Veralume to the login items: Operation not permitted");
  }
  EXPECT_FALSE(fs::exists(agent)) << "a refusal writes no file behind the system's back";

  // Registered, but the user must approve it: said, with the settings opened.
  FakeLoginItems approval;
  // enable() reports no failure in this case; the need for approval shows only in the state
  // afterwards. The caller must therefore read the status again after registering.
  approval.after_enable = Status::RequiresApproval;
  EXPECT_THROW(mac_set_open_at_login(home.path(), true, program, &approval), HostError);
  EXPECT_EQ(approval.calls, (std::vector<std::string>{"enable", "settings"}));
  EXPECT_FALSE(mac_is_open_at_login(home.path(), &approval));

  // Not found as a bundle (a bare executable): the agent file, as on macOS 12.
  FakeLoginItems not_found;
  not_found.state = Status::NotFound;
  mac_set_open_at_login(home.path(), true, program, &not_found);
  EXPECT_TRUE(fs::exists(agent));
  EXPECT_TRUE(mac_is_open_at_login(home.path(), &not_found));
  // Empty also of legacy calls: with NotFound the presence of the agent file alone decides, and
  // the service is neither asked to register nor asked about the file.
  EXPECT_TRUE(not_found.calls.empty());
  mac_set_open_at_login(home.path(), false, program, &not_found);
  EXPECT_FALSE(mac_is_open_at_login(home.path(), &not_found));
}

// --- Linux login item ----------------------------------------------------------------------

TEST(Autostart, EntryQuotesTheProgram) {
  std::string entry = autostart_desktop_entry("/usr/bin/veralume");
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/veralume\" --background\n"), std::string::npos) << entry;
  // rfind with position 0 can match only at the very start, so this tests the prefix.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  // Two layers of escaping apply. Quoting puts a backslash before the dollar sign, backslash,
  // double quote and backtick; the desktop file's string rules then double each backslash. The
  // dollar sign thus ends up with two backslashes before it, and the single backslash becomes
  // four. The percent sign is doubled because a single one starts a field code.
  std::string odd = autostart_desktop_entry("/opt/my apps/$x\\%y\"z`");
  EXPECT_NE(odd.find("Exec=\"/opt/my apps/\\\\$x\\\\\\\\%%y\\\\\"z\\\\`\" --background\n"), std::string::npos)
      << odd;
  // A newline would end the Exec line and let the rest of the path be read as a line of its own.
  EXPECT_THROW(autostart_desktop_entry("/opt/a\nb"), HostError);
}

TEST(Autostart, SetAndQueryThroughTheHostFunctions) {
  TempDir config;
  // Declared after the folder, so the old value of the variable is restored before the folder is
  // deleted.
  ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  fs::path entry = config.path() / "autostart" / "veralume.desktop";
  EXPECT_EQ(autostart_path(), entry);
  EXPECT_FALSE(is_open_at_login());
  set_open_at_login(false);  // nothing to remove: no error
  set_open_at_login(true);
  EXPECT_TRUE(is_open_at_login());
  // The entry names the running program, which here is the test executable. The path is compared
  // unescaped, which holds as long as it contains none of the characters that the entry escapes.
  EXPECT_NE(read_text(entry).find("Exec=\"" + executable_path().string() + "\" --background\n"),
            std::string::npos);
  set_open_at_login(false);
  EXPECT_FALSE(is_open_at_login());
}

// This one asks the real machine. An empty list passes too, since a build host may have nothing
// but loopback.
TEST(LocalAddresses, LeavesLoopbackOut) {
  for (const AddressPair& p : local_addresses()) {
    EXPECT_NE(p.ip.rfind("127.", 0), 0u) << p.ip;
    EXPECT_FALSE(p.label.empty());
  }
}

// --- Windows, through a recording fake -----------------------------------------------------

class FakeWin : public win::WinHostShim {
 public:
  // Taken in order, one per call. A call beyond the end of the list throws from at(), so an
  // endless retry fails the test instead of hanging it.
  std::vector<unsigned long> results;  // one per GetAdaptersAddresses call
  unsigned long needed = 0;
  std::vector<win::WinAdapter> adapters;
  std::vector<unsigned long> sizes_asked;

  std::map<std::wstring, std::wstring> values;
  long open_result = 0, set_result = 0;
  bool key_open = false;
  std::vector<std::string> calls;

  unsigned long get_adapters_addresses(unsigned long family, unsigned long flags, unsigned long& size,
                                       std::vector<win::WinAdapter>& out) override {
    EXPECT_EQ(family, 2u);
    EXPECT_EQ(flags, 14u);
    sizes_asked.push_back(size);
    unsigned long r = results.at(sizes_asked.size() - 1);
    // 111 stands for a buffer that is too small: the size the caller passed in is replaced by the
    // one needed, and no adapters are handed over.
    if (r == 111) size = needed;
    if (r == 0) out = adapters;
    return r;
  }
  // 0 means found and 2 means no such value, the same codes that delete_run_value gives.
  long query_run_value(const std::wstring& name) override { return values.count(name) ? 0 : 2; }
  long open_run_key_for_write() override {
    calls.push_back("open");
    // Set only when opening succeeded. Writing and deleting check this flag, so using the key
    // before opening it or after closing it fails the test.
    key_open = open_result == 0;
    return open_result;
  }
  long set_run_value(const std::wstring& name, const std::wstring& data) override {
    EXPECT_TRUE(key_open);
    calls.push_back("set");
    if (set_result == 0) values[name] = data;
    return set_result;
  }
  long delete_run_value(const std::wstring& name) override {
    EXPECT_TRUE(key_open);
    calls.push_back("delete");
    return values.erase(name) ? 0 : 2;
  }
  void close_run_key() override {
    calls.push_back("close");
    key_open = false;
  }
  // The blank in the path is what makes the quotes in the Run value necessary.
  std::wstring executable_path() override { return L"C:\\Program Files\\Veralume\\veralume.exe"; }
  std::string error_text(long code) override { return "code " + std::to_string(code); }
};

// Builds an ordinary IPv4 entry with the flag set and family 2. The entries that must be skipped
// for their flag or family are written out in full where they are used.
win::WinUnicast v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {true, 2, {a, b, c, d}};
}

TEST(WindowsAddresses, LabelsSkipsAndRetry) {
  FakeWin shim;
  // The first call finds its buffer too small and the second succeeds with the size it was told.
  shim.results = {111, 0};
  shim.needed = 40000;
  shim.adapters = {
      {"Wi-Fi", "Intel Wireless", {v4(192, 168, 1, 7), v4(169, 254, 1, 1), v4(127, 0, 0, 1)}},
      {"", "Realtek PCIe", {v4(10, 0, 0, 2), {false, 2, {}}, {true, 23, {1, 2, 3, 4}}}},
      {"", "", {v4(0, 0, 0, 0), v4(169, 254, 9, 9), v4(100, 101, 1, 2)}},
  };
  std::vector<AddressPair> expected = {
      {"Wi-Fi", "192.168.1.7"}, {"Realtek PCIe", "10.0.0.2"}, {"Ethernet", "100.101.1.2"}};
  EXPECT_EQ(win::windows_addresses(shim), expected);
  // The first attempt offers 16384; the second offers exactly the 40000 that the first was told.
  EXPECT_EQ(shim.sizes_asked, (std::vector<unsigned long>{16384, 40000}));
}

TEST(WindowsAddresses, FailuresGiveAnEmptyList) {
  // Three ways to fail: still too small after growing, an error at once, and an error after
  // growing. None of them throws, and a second 111 ends the attempts instead of asking for a third
  // size.
  for (std::vector<unsigned long> results : {std::vector<unsigned long>{111, 111}, {87}, {111, 87}}) {
    FakeWin shim;
    shim.results = results;
    shim.needed = 20000;
    shim.adapters = {{"Wi-Fi", "", {v4(192, 168, 1, 7)}}};
    EXPECT_TRUE(win::windows_addresses(shim).empty());
    EXPECT_LE(shim.sizes_asked.size(), 2u);
  }
}

TEST(WindowsLogin, RunKeyValue) {
  FakeWin shim;
  // An entry under the former name does not count as on, but enabling removes it so that the old
  // program is not started as well.
  shim.values[L"Quillet Server"] = L"\"C:\\old.exe\"";
  EXPECT_FALSE(win::windows_is_open_at_login(shim));
  win::set_windows_login(shim, true);
  EXPECT_EQ(shim.values.count(L"Quillet Server"), 0u);
  EXPECT_EQ(shim.values.at(L"Veralume"), L"\"C:\\Program Files\\Veralume\\veralume.exe\" --background");
  EXPECT_TRUE(win::windows_is_open_at_login(shim));
  EXPECT_FALSE(shim.key_open);
  win::set_windows_login(shim, false);
  EXPECT_FALSE(win::windows_is_open_at_login(shim));
  // The fake answers 2 here because the value is already gone. That code must not become an
  // exception, and the key must still be closed.
  win::set_windows_login(shim, false);  // deleting a missing value is ignored
  EXPECT_FALSE(shim.key_open);
}

TEST(WindowsLogin, WriteFailuresReachTheCaller) {
  FakeWin denied;
  denied.open_result = 5;
  EXPECT_THROW(win::set_windows_login(denied, true), HostError);
  // Nothing follows the failed open, not even a close, because there is no open key to release.
  EXPECT_EQ(denied.calls, std::vector<std::string>{"open"});

  FakeWin refused;
  // Opening succeeds and writing fails, so this time there is a key to close before the exception
  // leaves. The message must carry the text that error_text gives for the code.
  refused.set_result = 5;
  try {
    win::set_windows_login(refused, true);
    FAIL() << "no error";
  } catch (const HostError& e) {
    EXPECT_NE(std::string(e.what()).find("code 5"), std::string::npos);
  }
  EXPECT_FALSE(refused.key_open);  // closed on the error path too
}

}  // namespace
}  // namespace veralume::app
