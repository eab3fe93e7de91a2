/*
 * Limits log lines per key by remembering when each key was last allowed, and supplies the
 * monotonic default clock.
 */
#include "server/access/log_throttle.h"

#include <chrono>

namespace veralume {

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

LogThrottle::LogThrottle(double interval, std::function<double()> clock)
    : _interval(interval), _clock(clock ? std::move(clock) : std::function<double()>(steady_seconds)) {}

bool LogThrottle::allow(const std::string& key) {
  const double now = _clock();
  auto it = _last.find(key);
  // A refusal leaves the stored time alone, so a key that asks constantly still gets a line once
  // per interval.
  if (it != _last.end() && now - it->second < _interval) return false;
  if (_last.size() >= 1024) std::erase_if(_last, [&](const auto& e) { return now - e.second >= _interval; });
  if (_last.size() >= 1024) return false;  // a flood of sources: stay quiet until they age out
  _last[key] = now;
  return true;
}

}  // namespace veralume
