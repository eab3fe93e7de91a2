// Child processes for end-to-end tests: start with arguments and extra environment,
// read what they print, stop them on destruction.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veralume::testing {

class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH) with its stdout and stderr sent to a temporary file.
  explicit ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return _pid; }
  bool running();
  // Sends the signal and waits up to `timeout` for the exit; returns the exit status
  // (128 + signal for a signal), or nothing on time-out.
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything the child printed so far (stdout and stderr together).
  std::string output() const;
  // Waits until the output contains `needle`; false on time-out or exit.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  int _pid = -1;
  std::optional<int> _status;
  std::string _log_path;
};

// Runs a command to completion; returns its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30),
                          const std::map<std::string, std::string>& env = {});

// A private X server (Xvfb) on a free display number, stopped on destruction.
class XvfbServer {
 public:
  explicit XvfbServer(int width = 1024, int height = 768, int depth = 24);
  ~XvfbServer();
  const std::string& display() const { return _display; }  // ":N"
  bool ok() const { return _child != nullptr; }

 private:
  std::string _display;
  ChildProcess* _child = nullptr;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int free_tcp_port();

// Path of a built program in the build tree, e.g. "src/veralume-server".
std::string built_program(const std::string& relative);

}  // namespace veralume::testing
