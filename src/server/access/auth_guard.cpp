/*
 * Slows password guessing in two ways: failure times kept per source turn a single guesser away,
 * and a budget over all sources spaces out checks once failures pile up. An attempt asks blocked,
 * joins a line through queue_guess, then repeats take until the verdict is check or refuse; the
 * outcome is reported through failed or succeeded. Each failure feeds both the source's own list
 * and the shared queue that rationing reads.
 */
#include "server/access/auth_guard.h"

#include <algorithm>
#include <chrono>

namespace veralume {

AuthGuard::AuthGuard(std::function<double()> clock, Budget budget, std::shared_ptr<KnownSources> known)
    : _clock(clock ? std::move(clock) : std::function<double()>(steady_seconds)),
      _budget(budget),
      _block_log(5.0, _clock),
      _refusal_log(5.0, _clock),
      _refusal_log_all(1.0, _clock),
      _known(std::move(known)) {}

// Relies on no list being empty, since back() is read as its newest failure: _recent erases
// emptied entries and failed always appends.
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
  _recent_all.push_back(now);
  while (_recent_all.size() > static_cast<std::size_t>(std::max(1, _budget.threshold))) _recent_all.pop_front();
}

// The front of _recent_all is the oldest of the newest `threshold` failures, so with 10 and 60 s
// the budget holds while the tenth newest is under 60 s old. A threshold of zero or less keeps it
// in force throughout.
bool AuthGuard::rationing() {
  if (_budget.threshold <= 0) return true;
  return _recent_all.size() >= static_cast<std::size_t>(_budget.threshold) &&
         _clock() - _recent_all.front() < _budget.window;
}

bool AuthGuard::_guessed(const std::string& key, double now) {
  auto it = _guessers.find(key);
  return it != _guessers.end() && now - it->second < WINDOW;
}

void AuthGuard::_mark(const std::string& key, double now) {
  _guessers[key] = now;
  if (_guessers.size() <= MAX_GUESSERS) return;
  std::erase_if(_guessers, [&](const auto& e) { return now - e.second >= WINDOW; });
  if (_guessers.size() <= MAX_GUESSERS / 2) return;
  // Still crowded: the older half goes.
  std::vector<double> times;
  times.reserve(_guessers.size());
  for (const auto& e : _guessers) times.push_back(e.second);
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  const double cut = *middle;
  std::erase_if(_guessers, [&](const auto& e) { return e.second < cut; });
}

std::unique_ptr<AuthGuard::Turn> AuthGuard::queue_guess(const std::string& ip) {
  const double now = _clock();
  int line = KNOWN;
  if (!_known || !_known->known(ip)) {
    const std::string network = network_key(ip);
    // Looked up before _mark, which would otherwise put every unknown source in REST.
    line = _guessed(network, now) ? REST : FRESH;
    _mark(network, now);
  }
  std::unique_ptr<Turn> turn(new Turn(*this, line, _next_number++));
  _lines[line].insert(turn->_number);
  return turn;
}

std::size_t AuthGuard::_ahead(const Turn& turn) const {
  const auto& line = _lines[turn._line];
  // Numbers rise across all lines, so the smaller ones in the same set arrived earlier.
  std::size_t ahead = static_cast<std::size_t>(std::distance(line.begin(), line.lower_bound(turn._number)));
  for (int earlier = 0; earlier < turn._line; ++earlier) ahead += _lines[earlier].size();
  return ahead;
}

void AuthGuard::_leave(Turn& turn) {
  if (!turn._queued) return;
  turn._queued = false;
  _lines[turn._line].erase(turn._number);
}

AuthGuard::Turn::~Turn() {
  // A turn may outlive the guard; _guard is followed only while the guard's _alive token still
  // exists.
  if (!_alive.expired()) _guard->_leave(*this);
}

AuthGuard::Verdict AuthGuard::take(Turn& turn, double& delay) {
  delay = 0.0;
  if (!turn._queued) return Verdict::refuse;
  const double now = _clock();
  if (!rationing()) {
    _leave(turn);
    // Unrationed checks also move _next_check, so the first rationed one still keeps its distance
    // from them.
    _next_check = std::max(_next_check, now + _budget.interval);
    return Verdict::check;
  }
  const std::size_t ahead = _ahead(turn);
  const double start = std::max(_next_check, now);
  // With an interval of 1 s, the next check due in 0.5 s and two turns ahead, the wait is 2.5 s,
  // within a max_wait of 3; a third turn ahead makes it 3.5 s and the guess is refused.
  const double wait = start - now + static_cast<double>(ahead) * _budget.interval;
  if (wait > _budget.max_wait) {
    _leave(turn);
    return Verdict::refuse;
  }
  if (ahead == 0 && start <= now) {
    _leave(turn);
    _next_check = now + _budget.interval;
    return Verdict::check;
  }
  delay = wait;
  return Verdict::wait;
}

void AuthGuard::succeeded(const std::string& ip) {
  // Only the source's own list is cleared; its failures stay in _recent_all and still count
  // towards the budget.
  _failures.erase(source_key(ip));
  // The owner's next logins go in the first line.
  if (_known) _known->remember(ip);
}

}  // namespace veralume
