#include "server/access/auth_guard.h"

#include <algorithm>
#include <chrono>

namespace veralume {

namespace {

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

AuthGuard::AuthGuard(std::function<double()> clock)
    : _clock(clock ? std::move(clock) : std::function<double()>(steady_seconds)), _block_log(5.0, _clock) {}

void AuthGuard::_sweep(double now) {
  std::erase_if(_failures, [&](const auto& entry) { return now - entry.second.back() >= WINDOW; });
  while (_failures.size() > MAX_SOURCES) {
    auto oldest = std::min_element(_failures.begin(), _failures.end(), [](const auto& a, const auto& b) {
      return a.second.back() < b.second.back();
    });
    _failures.erase(oldest);
  }
}

std::vector<double> AuthGuard::_recent(const std::string& ip) {
  double now = _clock();
  auto it = _failures.find(source_key(ip));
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
  const double now = _clock();
  times.push_back(now);
  // Only the newest MAX_FAILURES count; older ones cannot change a decision.
  if (times.size() > static_cast<std::size_t>(MAX_FAILURES)) times.erase(times.begin());
  _failures[source_key(ip)] = std::move(times);
  if (_failures.size() > MAX_SOURCES) _sweep(now);
}

void AuthGuard::succeeded(const std::string& ip) { _failures.erase(source_key(ip)); }

}  // namespace veralume
