// How much a viewer can take: a congestion window for the updates pushed to a viewer that
// answers fences. Every update goes out with a fence of ours behind it (a "ping": Request and
// BlockBefore); the viewer's answer says that it has received and handled everything before
// the ping. From the answers come round-trip samples, the rate at which the viewer takes
// bytes, and a window in the manner of TCP Vegas: it grows while the round trip stays near
// the smallest one seen and shrinks once our own data queues up on the way. Updates wait
// while the bytes in flight fill the window, so the frame rate follows the link's bandwidth
// rather than its round trip, and no more than the link carries sits in its queues.
//
// Pure bookkeeping: no clock of its own (times are passed in), no I/O, one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace veralume {

class Congestion {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  static constexpr std::uint64_t INITIAL_WINDOW = 16384;
  static constexpr std::uint64_t MIN_WINDOW = 4096;
  static constexpr std::uint64_t MAX_WINDOW = 4u << 20;
  // Pings that may wait for their answers at once; with that many out, updates wait too, so a
  // viewer that takes updates but never answers does not grow the list.
  static constexpr std::size_t MAX_OUTSTANDING = 256;

  // `bytes` more were handed to the connection at `now` (every message counts: updates,
  // fences, cut text).
  void wrote(std::uint64_t bytes, Clock::time_point now);
  // A ping goes out at `now`, behind everything counted so far and `ahead` bytes about to be
  // counted: the number to put in its payload. Count its own bytes with wrote() as well.
  std::uint32_t ping(Clock::time_point now, std::uint64_t ahead = 0);
  // The viewer answered the ping numbered `id` at `now`; false (and nothing learnt) when no
  // such ping is outstanding.
  bool pong(std::uint32_t id, Clock::time_point now);

  // Bytes written that the viewer is not yet believed to have taken: those after the latest
  // answered ping, less what the link has likely delivered since at the rate seen so far.
  std::uint64_t in_flight(Clock::time_point now) const;
  // True while the bytes in flight fill the window and a ping is on its way that will tell
  // more: hold the next update back. (Without one, waiting would teach nothing.)
  bool congested(Clock::time_point now) const {
    return !_pings.empty() && (_pings.size() >= MAX_OUTSTANDING || in_flight(now) >= _window);
  }
  // When congested, about how long until the window has room again (at least 1 ms, at most
  // one second); the answer to a ping may come sooner.
  Duration until_room(Clock::time_point now) const;

  std::uint64_t window() const { return _window; }
  // The smallest round trip seen (the link's own latency); nothing before the first answer.
  std::optional<Duration> base_rtt() const { return _base_rtt; }
  std::optional<Duration> last_rtt() const { return _last_rtt; }
  // Bytes per second the viewer was seen to take; 0 before it could be measured.
  double rate() const { return _rate; }
  // Pings not answered yet.
  std::size_t outstanding() const { return _pings.size(); }
  // When the latest answer came; nothing before the first.
  std::optional<Clock::time_point> last_pong() const { return _last_pong; }

 private:
  struct Ping {
    std::uint32_t id;
    Clock::time_point at;
    std::uint64_t position;  // bytes written up to the ping
    std::uint64_t behind;    // bytes between the ping before it (or the last one answered) and this one
  };
  void _adjust(Duration extra, Clock::time_point now);

  std::deque<Ping> _pings;
  std::uint32_t _next_id = 1;
  std::uint64_t _written = 0;
  std::uint64_t _acked = 0;
  std::optional<Clock::time_point> _last_pong;
  Clock::time_point _unacked_since{};  // first write after everything had been taken
  double _rate = 0;
  std::uint64_t _window = INITIAL_WINDOW;
  std::optional<Duration> _base_rtt;
  std::optional<Duration> _last_rtt;
  bool _slow_start = true;
  // The measuring round under way (about one round trip long).
  std::optional<Clock::time_point> _round_start;
  Duration _round_min_extra = Duration::max();
  int _round_samples = 0;
  std::uint64_t _round_max_in_flight = 0;
};

}  // namespace veralume
