// A keep-awake helper process for POSIX systems: a program found on the search path is
// started with fixed arguments and asked to terminate (SIGTERM to its process group) when
// keep-awake is undone. Header-only; included by the macOS and Linux platform layers and by
// tests, never by portable sources (Windows has no posix_spawn).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/system/keep_awake.h"

extern char** environ;

namespace veralume {

// The first executable file called `name` in the directories of PATH, or nothing.
inline std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

class ChildKeepAwake final : public KeepAwake {
 public:
  ChildKeepAwake(std::string program, std::vector<std::string> args)
      : _program(std::move(program)), _args(std::move(args)) {}
  ~ChildKeepAwake() override { stop(); }

  // Starts the program when it is on the search path; does nothing (and logs nothing) when
  // it is not.
  void start() override {
    if (_pid > 0) return;
    std::optional<std::filesystem::path> exe = find_on_path(_program);
    if (!exe) return;
    std::vector<std::string> argv_text{_program};
    argv_text.insert(argv_text.end(), _args.begin(), _args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that anything it starts goes with it.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    // Nothing of ours but the three standard streams reaches it: a listening socket it
    // held would keep the port in use after the server stopped.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr, flags);
    // Its messages (a helper that finds no service to talk to, say) stay out of our log.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&files, 3);  // the same, where there is no spawn flag for it
#endif
    pid_t pid = -1;
    if (posix_spawn(&pid, exe->c_str(), &files, &attr, argv.data(), environ) == 0) _pid = pid;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }

  // Asks the child to terminate without waiting for it; a detached reaper collects its
  // exit status so that no zombie is left behind.
  void stop() noexcept override {
    if (_pid <= 0) return;
    pid_t pid = _pid;
    _pid = -1;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    try {
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (...) {
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }

  pid_t pid() const { return _pid; }

 private:
  std::string _program;
  std::vector<std::string> _args;
  pid_t _pid = -1;
};

}  // namespace veralume
