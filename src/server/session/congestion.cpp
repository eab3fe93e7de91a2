#include "server/session/congestion.h"

#include <algorithm>

namespace veralume {

namespace {

using namespace std::chrono_literals;

// Queueing delay (round trip above the smallest seen) that the window tolerates: below
// GROW_FAST it grows quickly, below GROW a little, above SHRINK it shrinks; slow start
// doubles it per round while the delay stays below GROW.
constexpr auto GROW_FAST = 5ms;
constexpr auto GROW = 25ms;
constexpr auto SHRINK = 50ms;
// An estimate left alone this long (and at least two base round trips) starts over.
constexpr auto IDLE_RESET = 100ms;
// Rate samples need this much data and time to mean anything.
constexpr std::uint64_t RATE_MIN_BYTES = 8192;
constexpr auto RATE_MIN_TIME = 2ms;

double seconds(Congestion::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void Congestion::wrote(std::uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  if (_written == _acked) {
    _unacked_since = now;
    // After a quiet spell the link may have changed: measure afresh from slow start.
    const Duration quiet = std::max<Duration>(IDLE_RESET, _base_rtt ? 2 * *_base_rtt : Duration::zero());
    if (_last_pong && now - *_last_pong > quiet) {
      _slow_start = true;
      _round_start.reset();
    }
  }
  _written += bytes;
  _round_max_in_flight = std::max(_round_max_in_flight, _written - _acked);
}

std::uint32_t Congestion::ping(Clock::time_point now, std::uint64_t ahead) {
  const std::uint32_t id = _next_id++;
  const std::uint64_t position = _written + ahead;
  const std::uint64_t before = _pings.empty() ? _acked : _pings.back().position;
  _pings.push_back(Ping{id, now, position, position - std::min(before, position)});
  return id;
}

bool Congestion::pong(std::uint32_t id, Clock::time_point now) {
  auto it = std::find_if(_pings.begin(), _pings.end(), [id](const Ping& p) { return p.id == id; });
  if (it == _pings.end()) return false;
  const Ping ping = *it;
  // Answers come in order; any earlier ping is answered by this one as well.
  _pings.erase(_pings.begin(), it + 1);

  const Duration rtt = now - ping.at;
  _last_rtt = rtt;
  if (!_base_rtt || rtt < *_base_rtt) _base_rtt = rtt;

  // The rate at which the viewer takes bytes: what this answer confirms over the time the
  // link spent on it (since the previous answer while it was busy; since the first write
  // less one round trip when it started from idle).
  if (ping.position > _acked) {
    const std::uint64_t delta = ping.position - _acked;
    Duration spent;
    if (_last_pong && *_last_pong > _unacked_since) {
      spent = now - *_last_pong;
    } else {
      spent = now - _unacked_since - *_base_rtt;
    }
    if (delta >= RATE_MIN_BYTES && spent >= RATE_MIN_TIME) {
      const double sample = static_cast<double>(delta) / seconds(spent);
      _rate = _rate <= 0 ? sample : 0.75 * _rate + 0.25 * sample;
    }
    _acked = std::min(ping.position, _written);
  }
  _last_pong = now;
  // The delay that counts is the queue ahead of the ping's own update, not the time the link
  // took to carry that update.
  Duration extra = rtt - *_base_rtt;
  if (_rate > 0) {
    extra -= std::chrono::duration_cast<Duration>(std::chrono::duration<double>(ping.behind / _rate));
    if (extra < Duration::zero()) extra = Duration::zero();
  }
  _adjust(extra, now);
  return true;
}

void Congestion::_adjust(Duration extra, Clock::time_point now) {
  if (!_round_start) {
    _round_start = now;
    _round_min_extra = Duration::max();
    _round_samples = 0;
    _round_max_in_flight = _written - _acked;
  }
  _round_min_extra = std::min(_round_min_extra, extra);
  ++_round_samples;
  if (now - *_round_start < std::max<Duration>(*_base_rtt, 1ms) || _round_samples < 2) return;

  // Growing makes sense only when the window held the updates back (or nearly did).
  const bool used = _round_max_in_flight * 2 >= _window;
  const Duration delay = _round_min_extra;
  if (_slow_start) {
    if (delay < GROW) {
      if (used) _window *= 2;
    } else {
      _slow_start = false;
    }
  }
  if (!_slow_start) {
    if (delay > SHRINK) {
      // Our own bytes queue on the way: give back what sits in the queue, at least 4 KiB.
      const double queued = _rate > 0 ? _rate * seconds(delay - GROW) : 0.0;
      _window -= std::min<std::uint64_t>(_window, std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(queued / 2)));
    } else if (used && delay < GROW_FAST) {
      _window += 8192;
    } else if (used && delay < GROW) {
      _window += 4096;
    }
  }
  _window = std::clamp(_window, MIN_WINDOW, MAX_WINDOW);
  _round_start.reset();
}

std::uint64_t Congestion::in_flight(Clock::time_point now) const {
  const std::uint64_t raw = _written - _acked;
  if (raw == 0 || _rate <= 0) return raw;
  Clock::time_point from = _unacked_since;
  if (_last_pong && *_last_pong > from) from = *_last_pong;
  if (now <= from) return raw;
  const double delivered = _rate * seconds(now - from);
  if (delivered >= static_cast<double>(raw)) return 0;
  return raw - static_cast<std::uint64_t>(delivered);
}

Congestion::Duration Congestion::until_room(Clock::time_point now) const {
  const std::uint64_t flying = in_flight(now);
  Duration wait;
  if (_pings.size() >= MAX_OUTSTANDING) {
    wait = 1s;  // only an answer makes room
  } else if (flying < _window) {
    wait = Duration::zero();
  } else if (_rate > 0) {
    wait = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(static_cast<double>(flying - _window + 1) / _rate));
  } else {
    wait = _base_rtt ? *_base_rtt : Duration(std::chrono::milliseconds(10));
  }
  return std::clamp<Duration>(wait, 1ms, 1s);
}

}  // namespace veralume
