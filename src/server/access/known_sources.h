// Sources that logged in before: the guess throttle lets them go first while strangers guess.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace veralume {

// The sources (source_key: an IPv4 address, an IPv6 /64) from which the right password came,
// each with the time of its latest login, for KEEP seconds. Kept in a small text file (one
// "source seconds" line each, seconds of the system clock) when there is one, so that they
// outlive a restart; at most MAX of them (the oldest go first). Used only on the server loop.
class KnownSources {
 public:
  static constexpr double KEEP = 30 * 24 * 3600.0;
  static constexpr std::size_t MAX = 256;
  static constexpr const char* FILE_NAME = "known-sources";

  // `file` absent: remembered for the run only. `clock` gives seconds of the system clock;
  // absent means the real one (tests pass their own).
  explicit KnownSources(std::optional<std::filesystem::path> file = std::nullopt,
                        std::function<double()> clock = {});

  bool known(const std::string& ip);
  // A login from `ip`: remembered from now on (the file is written at once).
  void remember(const std::string& ip);
  std::size_t size() const { return _seen.size(); }

 private:
  void _load();
  void _save() const;
  void _forget_old(double now);

  std::optional<std::filesystem::path> _file;
  std::function<double()> _clock;
  std::map<std::string, double> _seen;
};

}  // namespace veralume
