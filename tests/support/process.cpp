/*
 * Runs programs for tests by fork and exec, with all they print going to a temporary file that is
 * read back by name. Polling drives everything: waiting for exit or for output goes through
 * running(), which reaps the child once and keeps its exit status for later calls. A stop signals,
 * then waits the same way, and the destructor goes from SIGTERM to SIGKILL. One-shot commands and
 * the private X server are built on this class.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace veralume::testing {

namespace {

std::string temp_log_path() {
  // mkstemp creates the file, and only its name is kept: the child opens it without O_CREAT, so it
  // has to exist before the fork.
  char path[] = "/tmp/veralume-child-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return path;
}

// A child ended by SIGKILL (9) gives 137, as a shell would report it.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env)
    : _log_path(temp_log_path()) {
  // The pointers lead into argv, this constructor's own copy, which stays alive until exec; execvp
  // needs the closing null.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = getpid();
  _pid = fork();
  if (_pid < 0) throw std::runtime_error("fork failed");
  if (_pid == 0) {
#if defined(__linux__)
    // A test that crashes or is killed must not leave its X servers and hosts behind. Other
    // systems have no such signal: there the destructor's stop is all there is.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // Covers a parent that died before prctl took effect, when no death signal would come any
    // more.
    if (getppid() != parent) _exit(127);
    // The child leads its own process group, which is what lets stop() address the group as -_pid.
    setpgid(0, 0);
    int fd = open(_log_path.c_str(), O_WRONLY | O_APPEND);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // Set before execvp, so a PATH given in env also decides where the program is looked up.
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execvp(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!_status) {
    stop(SIGTERM, std::chrono::seconds(5));
    if (!_status) stop(SIGKILL, std::chrono::seconds(5));
  }
  unlink(_log_path.c_str());
}

bool ChildProcess::running() {
  if (_status) return false;
  int status = 0;
  // A child can be reaped only once, so its status is stored here and later calls answer from
  // _status.
  pid_t r = waitpid(_pid, &status, WNOHANG);
  if (r == _pid) {
    _status = exit_code(status);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The state is tested before the clock, so a zero timeout still notices a child that has already
  // exited.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return _status;
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (running()) kill(_pid, signal);
  auto result = wait(timeout);
  if (!result && signal == SIGKILL) kill(-_pid, SIGKILL);
  return result;
}

std::string ChildProcess::output() const {
  std::ifstream in(_log_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(needle) != std::string::npos) return true;
    // Reads once more after the exit, for text written between the search above and the end of the
    // child.
    if (!running()) return output().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::map<std::string, std::string>& env) {
  ChildProcess child(argv, env);
  CommandResult result;
  auto status = child.wait(timeout);
  if (!status) status = child.stop(SIGKILL);
  result.status = status.value_or(-1);
  result.output = child.output();
  return result;
}

XvfbServer::XvfbServer(int width, int height, int depth) {
  // Starting points are spread by process id to keep parallel tests apart: pid 1234 starts at 90 +
  // 34 = 124.
  for (int n = 90 + (getpid() % 200); n < 400; ++n) {
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    struct stat st {};
    if (stat(lock.c_str(), &st) == 0) continue;
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (stat(socket.c_str(), &st) == 0) continue;
    std::string display = ":" + std::to_string(n);
    auto child = new ChildProcess({"Xvfb", display, "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x" +
                                       std::to_string(depth),
                                   "-nolisten", "tcp", "-noreset", "-ac", "+extension", "XTEST"});
    // Up to 5 seconds for the socket to appear; an early exit, such as a lost race for the number,
    // moves on to the next one.
    for (int i = 0; i < 500; ++i) {
      if (stat(socket.c_str(), &st) == 0) break;
      if (!child->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (child->running() && stat(socket.c_str(), &st) == 0) {
      _display = display;
      _child = child;
      return;
    }
    delete child;
  }
}

XvfbServer::~XvfbServer() { delete _child; }

int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose, and getsockname reads the choice back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::string built_program(const std::string& relative) {
  return std::string(VERALUME_BINARY_DIR) + "/" + relative;
}

}  // namespace veralume::testing
