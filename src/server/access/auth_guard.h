// The throttle of wrong passwords.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/access/log_throttle.h"
#include "server/access/source.h"

namespace veralume {

// Throttles wrong passwords per source (source_key): MAX_FAILURES failures within WINDOW
// seconds turn the source away. One per server run, used only on the server loop. The table
// forgets sources whose failures are all older than WINDOW and never holds more than
// MAX_SOURCES of them (the oldest go first).
class AuthGuard {
 public:
  static constexpr int MAX_FAILURES = 5;
  static constexpr double WINDOW = 900.0;
  static constexpr std::size_t MAX_SOURCES = 4096;

  // `clock` gives monotonic seconds; absent means the steady clock (tests pass their own).
  explicit AuthGuard(std::function<double()> clock = {});

  bool blocked(const std::string& ip);
  // Whether turning `ip` away may be logged now: once per few seconds per source, so that a
  // flood of connections does not flood the log.
  bool report_block(const std::string& ip) { return _block_log.allow(source_key(ip)); }
  void failed(const std::string& ip);
  void succeeded(const std::string& ip);
  // The source's failure times younger than WINDOW, oldest first (pruned in place).
  std::vector<double> _recent(const std::string& ip);
  std::size_t _sources() const { return _failures.size(); }

 private:
  void _sweep(double now);

  std::function<double()> _clock;
  std::map<std::string, std::vector<double>> _failures;
  LogThrottle _block_log;
};

}  // namespace veralume
