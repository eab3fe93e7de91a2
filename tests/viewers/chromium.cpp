/*
 * Runs a headless browser as a child process and talks to it in NUL-terminated JSON messages over
 * two pipes. Each command is written whole, then messages are read until the answer with the same
 * id turns up; bytes read beyond one message wait in _pending for the next read. Opening a page
 * stores the session id that later page commands carry, so evaluating in a page needs a successful
 * open first. The browser's output goes to a temporary file, quoted in failure messages. Two free
 * functions decode base64 and turn a certificate into a browser flag.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veralume::testing {

using nlohmann::json;

// Each character adds six bits to an accumulator, and a byte leaves once eight are there. For
// "TWFu", T (19) and W (22) make 1238 in 12 bits; shifted right by the 4 left over that is 77,
// 'M', and the rest gives "an".
std::string base64_decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  int bits = 0, buffer = 0;
  for (char c : in) {
    int v = value(c);
    // Padding ends up here too; fewer than eight leftover bits are dropped at the end, so "TQ=="
    // gives just "M".
    if (v < 0) continue;
    // The mask keeps the accumulator from overflowing on long input; no more than 12 bits are ever
    // waiting.
    buffer = ((buffer << 6) | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string accepted_key_flag(const std::filesystem::path& certificate) {
  FILE* file = std::fopen(certificate.c_str(), "r");
  if (!file) return "";
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (!cert) return "";
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
  const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  // 32 digest bytes encode to 44 characters (11 groups of four, the last one padded); the NUL that
  // EVP_EncodeBlock adds falls on the string's own terminator.
  std::string out(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, 32);
  return "--ignore-certificate-errors-spki-list=" + out;
}

Chromium::Chromium(const std::filesystem::path& profile_dir, const std::vector<std::string>& extra) {
  char path[] = "/tmp/veralume-chromium-XXXXXX";
  int log_fd = mkstemp(path);
  if (log_fd < 0) throw std::runtime_error("mkstemp failed");
  _log_path = path;
  int commands[2], answers[2];
  if (pipe(commands) != 0 || pipe(answers) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{"chromium",
                                "--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-dev-shm-usage",
                                "--window-size=1280,1024",
                                "--user-data-dir=" + profile_dir.string(),
                                "--remote-debugging-pipe"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("about:blank");
  // These pointers lead into argv's strings, so argv must not change from here until execvp.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Taken before the fork: if the parent dies before the child's prctl, no death signal will come,
  // and the changed parent id is what tells the child to quit.
  pid_t parent = getpid();
  _pid = fork();
  if (_pid < 0) throw std::runtime_error("fork failed");
  if (_pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The new group's id equals _pid, which lets the destructor signal the browser's helpers
    // together.
    setpgid(0, 0);
    // Move the pipe ends out of the way first: they may already sit on 3 or 4.
    int in = fcntl(commands[0], F_DUPFD, 10);
    int out = fcntl(answers[1], F_DUPFD, 10);
    int devnull = ::open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    dup2(in, 3);
    dup2(out, 4);
    // This also closes the child's copies of the parent's pipe ends; with its own command pipe
    // still open for writing, the browser would never see it end.
    for (int fd = 5; fd < 1024; ++fd) close(fd);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(log_fd);
  close(commands[0]);
  close(answers[1]);
  _to = commands[1];
  _from = answers[0];
  // Programs started later must not inherit these ends, or they would hold the pipes open after
  // the destructor closes them.
  fcntl(_to, F_SETFD, FD_CLOEXEC);
  fcntl(_from, F_SETFD, FD_CLOEXEC);
  // A write to a browser that is gone then fails with an error, which call() turns into an
  // exception, instead of ending the whole process.
  signal(SIGPIPE, SIG_IGN);
}

Chromium::~Chromium() {
  try {
    if (running()) call("Browser.close", json::object(), false, std::chrono::seconds(3));
  } catch (const std::exception&) {
  }
  if (_to >= 0) close(_to);
  if (_from >= 0) close(_from);
  // Polling running() also reaps the child, so no zombie stays behind.
  auto wait_for = [this](std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  if (_pid > 0 && !wait_for(std::chrono::seconds(5))) {
    kill(_pid, SIGTERM);
    if (!wait_for(std::chrono::seconds(5))) {
      kill(_pid, SIGKILL);
      wait_for(std::chrono::seconds(5));
    }
  }
  // Helpers of the browser that outlived it are in its process group.
  if (_pid > 0) kill(-_pid, SIGKILL);
  unlink(_log_path.c_str());
}

bool Chromium::running() {
  int status = 0;
  if (_exited || _pid <= 0) return false;
  // The status can be collected only once, so _exited remembers it for later calls.
  if (waitpid(_pid, &status, WNOHANG) == _pid) _exited = true;
  return !_exited;
}

std::string Chromium::log() const {
  std::ifstream in(_log_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Chromium::read_message(std::string& message, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // One read may bring several messages, so the buffer is searched before waiting; a complete
    // message is returned even past the deadline.
    auto end = _pending.find('\0');
    if (end != std::string::npos) {
      message = _pending.substr(0, end);
      _pending.erase(0, end + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{_from, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    // The remaining time is worked out again from the deadline, so signals don't lengthen the
    // wait.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buffer[65536];
    ssize_t n = read(_from, buffer, sizeof buffer);
    if (n <= 0) return false;
    _pending.append(buffer, static_cast<std::size_t>(n));
  }
}

json Chromium::call(const std::string& method, const json& params, bool page, std::chrono::milliseconds timeout) {
  int id = _next_id++;
  json command{{"id", id}, {"method", method}, {"params", params}};
  if (page && !_session.empty()) command["sessionId"] = _session;
  std::string bytes = command.dump();
  bytes.push_back('\0');
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = write(_to, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("chromium: command pipe closed\n" + log());
    sent += static_cast<std::size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string message;
  while (read_message(message, deadline)) {
    json answer = json::parse(message, nullptr, false);
    // Late answers to calls that timed out carry an older id and are dropped here as well, as is
    // text that doesn't parse.
    if (!answer.is_object() || !answer.contains("id") || answer["id"] != id) continue;  // events
    if (answer.contains("error")) throw std::runtime_error("chromium: " + method + ": " + answer["error"].dump());
    return answer.value("result", json::object());
  }
  throw std::runtime_error("chromium: no answer to " + method + "\n" + log());
}

bool Chromium::open(const std::string& url) {
  try {
    json target = call("Target.createTarget", {{"url", "about:blank"}}, false, std::chrono::seconds(30));
    // With flatten, page messages share the same pipe and are told apart by their sessionId.
    json attached = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
    _session = attached["sessionId"].get<std::string>();
    call("Page.enable", json::object());
    // The page's warnings and errors are kept in window.viewerLog, for failure messages.
    call("Page.addScriptToEvaluateOnNewDocument",
         {{"source", R"JS(window.viewerLog = [];
           for (const level of ['warn', 'error']) {
             const original = console[level].bind(console);
             console[level] = (...args) => { window.viewerLog.push(level + ': ' + args.join(' ')); original(...args); };
           })JS"}});
    // Navigation comes last because the script above only runs in documents created after it was
    // added.
    call("Page.navigate", {{"url", url}}, true, std::chrono::seconds(30));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

json Chromium::evaluate(const std::string& expression, std::chrono::milliseconds timeout) {
  json result = call("Runtime.evaluate",
                     {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, true, timeout);
  if (result.contains("exceptionDetails"))
    throw std::runtime_error("javascript: " + result["exceptionDetails"].dump());
  // An expression that yields undefined has no value field and comes back as JSON null.
  return result["result"].value("value", json());
}

}  // namespace veralume::testing
