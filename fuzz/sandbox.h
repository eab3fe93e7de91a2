// What the fuzzers with a folder on disk share: where the folder goes, and a watch that tells
// after an input whether anything in the watched directories changed at all, so that the full
// comparison of the folder runs only for the inputs that touched it.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace veralume::fuzz {

// A fresh directory for one fuzzer process: under $TMPDIR when it is set, else in /dev/shm when
// that is a writable directory (memory, no disk writes to wait for), else the system's temporary
// directory.
inline std::filesystem::path make_scratch_dir(const char* name) {
  namespace fs = std::filesystem;
  fs::path base;
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
    base = tmp;
  } else if (std::error_code ec; fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  } else {
    base = fs::temp_directory_path();
  }
  std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

// An inotify watch on a few directories (each on its own, not what lies below them). Every
// change of an entry in a watched directory is reported: created, removed, renamed, written,
// attributes or link count changed, and the directory itself removed or moved. The events are
// queued by the kernel as the change happens, so reading them after an input sees all of it.
class DirWatch {
 public:
  DirWatch() : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (_fd < 0) {
      std::perror("inotify_init1");
      std::abort();
    }
  }
  ~DirWatch() { ::close(_fd); }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Watches `dir` (again, after it was made afresh) under the tag `tag`.
  void watch(const std::filesystem::path& dir, int tag) {
    constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    const int wd = ::inotify_add_watch(_fd, dir.c_str(), mask);
    if (wd < 0) {
      std::perror(("inotify_add_watch " + dir.string()).c_str());
      std::abort();
    }
    _tags[wd] = tag;
  }

  // The tags that saw a change since the last call, as bits (1 << tag); all bits when the
  // kernel's queue overflowed.
  unsigned changed() {
    unsigned bits = 0;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return bits;
        std::perror("inotify read");
        std::abort();
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) bits = ~0u;
        if (auto it = _tags.find(event->wd); it != _tags.end()) bits |= 1u << it->second;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int _fd;
  std::map<int, int> _tags;
};

}  // namespace veralume::fuzz
