#include "server/session_types.h"

#include <chrono>

namespace veralume {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

AuthGuard::AuthGuard(std::function<double()> clock)
    : _clock(clock ? std::move(clock) : std::function<double()>(monotonic_seconds)) {}

std::vector<double> AuthGuard::_recent(const std::string& ip) {
  double now = _clock();
  auto it = _failures.find(ip);
  if (it == _failures.end()) return {};
  std::vector<double> kept;
  for (double t : it->second) {
    if (now - t < WINDOW) kept.push_back(t);
  }
  if (kept.empty()) {
    _failures.erase(it);
  } else {
    it->second = kept;
  }
  return kept;
}

bool AuthGuard::blocked(const std::string& ip) {
  return _recent(ip).size() >= static_cast<std::size_t>(MAX_FAILURES);
}

void AuthGuard::failed(const std::string& ip) {
  std::vector<double> times = _recent(ip);
  times.push_back(_clock());
  _failures[ip] = std::move(times);
}

void AuthGuard::succeeded(const std::string& ip) { _failures.erase(ip); }

}  // namespace veralume
