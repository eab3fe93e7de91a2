// Host integration: the portable parts (child processes, Tailscale, the ifconfig parser,
// the LaunchAgent and XDG autostart writers). The OS layers in platform/<os>/ pick them up.
#include "app/host.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include <fstream>
#include <regex>
#include <system_error>

namespace veralume::app {

namespace fs = std::filesystem;

// Runs a program directly with an argument list, so no shell splits or expands the arguments.
// Returns its standard output, or nullopt when it does not start or does not end in time. The exit
// code is not looked at: a program that fails still yields whatever it printed, so callers must
// check the text themselves.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       int timeout_ms) {
  QStringList arguments;
  for (const std::string& a : args) arguments << QString::fromStdString(a);
  QProcess process;
  process.setProgram(QString::fromStdString(program));
  process.setArguments(arguments);
  // With the null device as input, a child that reads its input meets end of file instead of
  // waiting for it.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start();
  // Any negative timeout becomes -1, which Qt takes as no limit. The start and the finish each get
  // the full timeout, so 5000 can mean about 10 seconds, plus the second after a kill.
  if (!process.waitForStarted(timeout_ms < 0 ? -1 : timeout_ms)) return std::nullopt;
  // waitForFinished also returns false when the process has already ended, so the state tells a
  // quick exit from a real timeout.
  bool finished =
      process.waitForFinished(timeout_ms < 0 ? -1 : timeout_ms) || process.state() == QProcess::NotRunning;
  if (!finished) {
    process.kill();
    process.waitForFinished(1000);
    return std::nullopt;
  }
  return process.readAllStandardOutput().toStdString();
}

// --- Tailscale ------------------------------------------------------------------------------

bool is_tailscale(const std::string& ip) {
  // Strict dotted decimal: four parts of 1 to 3 digits, no leading zeros, each at most 255.
  unsigned parts[4];
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= ip.size() || ip[pos] != '.') return false;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less, so it cannot overflow. A fourth
    // digit is left unread and fails the next dot check or the final length check.
    while (pos < ip.size() && ip[pos] >= '0' && ip[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(ip[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && ip[start] == '0')) return false;
    parts[i] = value;
  }
  if (pos != ip.size()) return false;
  return parts[0] == 100 && (parts[1] & 0xC0) == 64;  // 100.64.0.0/10
}

std::vector<std::string> tailscale_cli_candidates() { return {"tailscale", MAC_TAILSCALE_APP_CLI}; }

// Looks through the given interface addresses first, which needs no child process, and asks the
// command-line candidates in order only when none matches. The first valid address wins.
std::optional<std::string> tailscale_ip_from(const std::vector<AddressPair>& addresses,
                                             const std::vector<std::string>& candidates) {
  for (const AddressPair& pair : addresses) {
    if (is_tailscale(pair.ip)) return pair.ip;
  }
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    // An absolute candidate must be a regular file, while a bare name is searched for in PATH. The
    // error_code overload turns a failed lookup into "not present" instead of an exception.
    bool present = fs::path(candidate).is_absolute()
                       ? fs::is_regular_file(candidate, ec)
                       : !QStandardPaths::findExecutable(QString::fromStdString(candidate)).isEmpty();
    if (!present) continue;
    std::optional<std::string> out = run_capture(candidate, {"ip", "-4"}, 5000);
    if (!out) continue;
    QString text = QString::fromStdString(*out).trimmed();
    // Only the first output line is considered, and it must pass is_tailscale, so an error message
    // printed by the tool is never returned as an address.
    QString first = text.isEmpty() ? QString() : text.section('\n', 0, 0).trimmed();
    std::string ip = first.toStdString();
    if (is_tailscale(ip)) return ip;
  }
  return std::nullopt;
}

std::optional<std::string> tailscale_ip() {
  return tailscale_ip_from(local_addresses(), tailscale_cli_candidates());
}

// --- macOS: ifconfig ------------------------------------------------------------------------

std::vector<AddressPair> parse_ifconfig(const std::string& output) {
  // The space after "inet" keeps "inet6" lines from matching.
  static const std::regex inet(R"(\binet (\d+\.\d+\.\d+\.\d+))");
  std::vector<AddressPair> pairs;
  std::string label;
  std::size_t start = 0;
  // The last line may lack a newline: end is then the output's size, and either the break below or
  // start moving past the size ends the loop.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();

    // A header starts with a non-blank run that holds a colon after its first character.
    std::size_t run_end = line.find_first_of(" \t\v\f\r");
    // An indented line has its first blank at 0, so run is empty and it cannot be a header. "en0:
    // flags=..." gives the run "en0:" and the label "en0", which holds for the address lines below
    // it until the next header.
    std::string run = line.substr(0, run_end);
    std::size_t colon = run.rfind(':');
    if (!run.empty() && colon != std::string::npos && colon >= 1) {
      label = run.substr(0, colon);
      continue;
    }
    std::smatch m;
    if (std::regex_search(line, m, inet)) {
      std::string ip = m[1].str();
      // Loopback addresses are left out. An interface with several other addresses gives one pair
      // for each, under the same label.
      if (ip.rfind("127.", 0) != 0) pairs.push_back({label, ip});
    }
    if (end == output.size()) break;
  }
  return pairs;
}

std::vector<AddressPair> mac_local_addresses() {
  std::optional<std::string> out = run_capture("ifconfig", {}, 5000);
  if (!out) return {};
  return parse_ifconfig(*out);
}

// --- macOS: LaunchAgent ---------------------------------------------------------------------

namespace {

// Escapes text for use between XML tags; quotes stay as they are, so the result is not fit for an
// attribute value. Control characters other than tab and line breaks throw, since XML 1.0 cannot
// hold them even escaped.
std::string xml_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as control
    // characters without this cast.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
      throw HostError("The login item cannot hold control characters");
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes to a temporary file beside the target and renames it into place, so a failed write leaves
// an existing target as it was. The inner block closes the stream before the rename.
void write_file(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      throw HostError("Cannot write " + path.string() + ": " + std::generic_category().message(errno));
    out << content;
    // Pushes the buffered bytes out so that a write error, such as a full disk, shows before the
    // rename.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw HostError("Cannot write " + path.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw HostError("Cannot write " + path.string() + ": " + ec.message());
  }
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // false without error when the file is missing
  if (ec) throw HostError("Cannot remove " + path.string() + ": " + ec.message());
}

void make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw HostError("Cannot create " + folder.string() + ": " + ec.message());
}

}  // namespace

std::string launch_agent_plist(const std::vector<std::string>& program_arguments,
                               const std::optional<std::string>& working_directory) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  s += "\t<key>Label</key>\n\t<string>" + xml_text(LOGIN_AGENT_LABEL) + "</string>\n";
  s += "\t<key>ProcessType</key>\n\t<string>Interactive</string>\n";
  s += "\t<key>ProgramArguments</key>\n\t<array>\n";
  for (const std::string& a : program_arguments) s += "\t\t<string>" + xml_text(a) + "</string>\n";
  s += "\t</array>\n";
  s += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  if (working_directory)
    s += "\t<key>WorkingDirectory</key>\n\t<string>" + xml_text(*working_directory) + "</string>\n";
  s += "</dict>\n</plist>\n";
  return s;
}

// Walks up from the executable's folder to the nearest one whose name ends in ".app". For
// /Applications/X.app/Contents/MacOS/x the third folder tried matches. A folder named just ".app"
// does not count.
std::optional<fs::path> app_bundle_of(const fs::path& executable) {
  for (fs::path p = executable.parent_path(); !p.empty(); p = p.parent_path()) {
    std::string name = p.filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) return p;
    // The root is its own parent, so without this check the loop would never end for an absolute
    // path outside a bundle.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

LoginProgram login_program_for(const fs::path& executable) {
  if (std::optional<fs::path> bundle = app_bundle_of(executable))
    return {{"/usr/bin/open", "-a", bundle->string()}, std::nullopt};
  return {{executable.string(), "--background"}, std::nullopt};
}

fs::path login_agent_path(const fs::path& home) {
  return home / "Library" / "LaunchAgents" / LOGIN_AGENT_FILE;
}
fs::path old_login_agent_path(const fs::path& home) {
  return home / "Library" / "LaunchAgents" / OLD_LOGIN_AGENT_FILE;
}

namespace {

// The file under the old name goes in both cases, so it cannot start the program alongside the
// current one.
void write_login_agent(const fs::path& home, bool enabled, const LoginProgram& program) {
  remove_file(old_login_agent_path(home));
  fs::path path = login_agent_path(home);
  if (!enabled) {
    remove_file(path);
    return;
  }
  // The text is built before the folder and file are touched, so an argument that xml_text refuses
  // leaves the current agent file unchanged.
  std::string plist = launch_agent_plist(program.arguments, program.working_directory);
  make_folder(path.parent_path());
  write_file(path, plist);
}

bool login_agent_exists(const fs::path& home) {
  std::error_code ec;
  return fs::exists(login_agent_path(home), ec);
}

}  // namespace

// Chooses between the system's login item service and an agent file. With no service, or one that
// reports NotFound, the file is used; otherwise the service holds the setting and the file is
// removed, so that only one of them opens the program.
void mac_set_open_at_login(const fs::path& home, bool enabled, const LoginProgram& program,
                           LoginItemService* service) {
  using Status = LoginItemService::Status;
  const Status before = service ? service->status() : Status::NotFound;
  if (before == Status::NotFound) {
    write_login_agent(home, enabled, program);
    return;
  }
  if (!enabled) {
    write_login_agent(home, false, program);
    if (before == Status::NotRegistered) return;
    if (auto error = service->disable()) throw HostError("Could not remove Veralume from the login items: " + *error);
    return;
  }
  if (before == Status::NotRegistered) {
    // A failure throws before the file is removed, so a login item that worked through the file
    // keeps working.
    if (auto error = service->enable()) throw HostError("Could not add Veralume to the login items: " + *error);
  }
  write_login_agent(home, false, program);  // the service opens it now; the file would again
  // The status is read again because enabling may have changed it since before. When approval is
  // pending, the registration and the file's removal stand even though this throws.
  if (service->status() == Status::RequiresApproval) {
    service->open_login_items_settings();
    throw HostError("Allow Veralume in System Settings > General > Login Items to open it at login");
  }
}

bool mac_is_open_at_login(const fs::path& home, LoginItemService* service) {
  using Status = LoginItemService::Status;
  const Status status = service ? service->status() : Status::NotFound;
  switch (status) {
    case Status::Enabled: return true;
    case Status::RequiresApproval: return false;
    case Status::NotRegistered:
      // With a service present but not registered, the file alone is not enough: the service must
      // also report it as enabled. Without a usable service, below, the file's existence decides.
      return login_agent_exists(home) && service->legacy_status(login_agent_path(home)) == Status::Enabled;
    case Status::NotFound: break;
  }
  return login_agent_exists(home);
}

void mac_open_privacy_settings(const std::string& pane) {
  run_capture("open", {"x-apple.systempreferences:com.apple.preference.security?Privacy_" + pane}, -1);
}

// --- Linux: XDG autostart -------------------------------------------------------------------

std::string autostart_desktop_entry(const fs::path& executable) {
  // Exec quoting: the path in double quotes with ", `, $ and \ escaped by a backslash; then
  // the value's own escape of the backslash, and %% for a literal percent sign.
  std::string quoted = "\"";
  // For a file named a$b this pass gives a\$b, and the next one doubles the backslash to a\\$b.
  // The order matters, as the second pass must also escape the backslashes added here.
  for (char c : executable.string()) {
    // A line break would end the Exec value and let the rest of the path be read as further lines
    // of the entry.
    if (c == '\n' || c == '\r') throw HostError("The program path cannot hold line breaks");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (char c : quoted) {
    if (c == '\\')
      exec += "\\\\";
    else if (c == '%')
      exec += "%%";
    else
      exec += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Veralume\n"
         "Comment=Share this screen with VNC viewers\n"
         "Exec=" +
         exec +
         " --background\n"
         "Icon=veralume\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

fs::path autostart_path() {
  QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME falls back to .config in the home folder.
  fs::path base = !xdg.isEmpty() && fs::path(xdg.toStdString()).is_absolute() ? fs::path(xdg.toStdString())
                                                                              : home_folder() / ".config";
  return base / "autostart" / AUTOSTART_FILE;
}

void xdg_set_open_at_login(const fs::path& entry, bool enabled, const fs::path& executable) {
  if (!enabled) {
    remove_file(entry);
    return;
  }
  // Built first, so a path that cannot be written as an entry throws before anything on disk
  // changes.
  std::string text = autostart_desktop_entry(executable);
  make_folder(entry.parent_path());
  write_file(entry, text);
}

// --- Paths ----------------------------------------------------------------------------------

fs::path executable_path() {
  // Qt can only tell the file path once an application object exists; before that the result is an
  // empty path, which callers must expect.
  QString path =
      QCoreApplication::instance() != nullptr ? QCoreApplication::applicationFilePath() : QString();
  if (path.isEmpty()) return {};
  std::error_code ec;
  fs::path p = fs::path(path.toStdString());
  fs::path canonical = fs::canonical(p, ec);
  // Links are resolved where possible; if that fails, the path is returned as Qt gave it.
  return ec ? p : canonical;
}

fs::path home_folder() { return fs::path(QDir::homePath().toStdString()); }

}  // namespace veralume::app
