// Keeps a flood of connections from flooding the log.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace veralume {

// Says whether a line about `key` may be logged now: at most once per `interval` seconds per
// key, over a bounded table. Used only on the server loop.
// The clock the access limits read unless a test gives them one: seconds of the monotonic clock.
double steady_seconds();

class LogThrottle {
 public:
  explicit LogThrottle(double interval = 5.0, std::function<double()> clock = {});
  bool allow(const std::string& key);

 private:
  double _interval;
  std::function<double()> _clock;
  std::map<std::string, double> _last;
};

}  // namespace veralume
