// The throttle of wrong passwords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/access/known_sources.h"
#include "server/access/log_throttle.h"
#include "server/access/source.h"

namespace veralume {

// The budget of checked passwords over all sources (see AuthGuard).
struct GuessBudget {
  int threshold = 10;     // wrong passwords ...
  double window = 60.0;   // ... within these seconds put the budget in force
  double interval = 1.0;  // seconds between two checks while it holds
  double max_wait = 3.0;  // the longest a guess waits for its turn
};

// Throttles wrong passwords per source (source_key): MAX_FAILURES failures within WINDOW
// seconds turn the source away. One per server run, used only on the server loop. The table
// forgets sources whose failures are all older than WINDOW and never holds more than
// MAX_SOURCES of them (the oldest go first).
//
// Over all sources together a budget holds: once `threshold` wrong passwords fell within
// `window` seconds, from wherever, passwords are checked one at a time, at most one per
// `interval`, however many addresses send them. Guesses wait for their turn in three lines,
// each in order of arrival: first sources that logged in before (KnownSources: the checks
// they need are theirs, whoever else guesses), then sources whose network (an IPv4 /24, an
// IPv6 /56) has not guessed within WINDOW, then the rest. A guess that would wait longer than
// `max_wait` for its turn is not checked at all; the network of a source that is not known
// stays marked as having guessed, so a network gets the second line once per WINDOW, while a
// known source keeps the first line whatever happened to its guesses.
class AuthGuard {
 public:
  static constexpr int MAX_FAILURES = 5;
  static constexpr double WINDOW = 900.0;
  static constexpr std::size_t MAX_SOURCES = 4096;
  // Sources remembered as having guessed, for the order of the lines.
  static constexpr std::size_t MAX_GUESSERS = 65536;

  using Budget = GuessBudget;

  // A guess waiting for its check; leaves its line when it goes.
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // The line: KNOWN, FRESH or the rest.
    int line() const { return _line; }
    bool known() const { return _line == KNOWN; }
    // Goes ahead of the sources that guessed lately.
    bool fresh() const { return _line < REST; }

   private:
    friend class AuthGuard;
    Turn(AuthGuard& guard, int line, std::uint64_t number)
        : _guard(&guard), _alive(guard._alive), _line(line), _number(number) {}
    AuthGuard* _guard;
    std::weak_ptr<bool> _alive;
    int _line;
    std::uint64_t _number;
    bool _queued = true;
  };
  enum class Verdict { check, wait, refuse };
  static constexpr int KNOWN = 0, FRESH = 1, REST = 2;

  // `clock` gives monotonic seconds; absent means the steady clock (tests pass their own).
  // `known`: the sources that logged in before; absent, none is (and none is remembered).
  explicit AuthGuard(std::function<double()> clock = {}, Budget budget = {},
                     std::shared_ptr<KnownSources> known = {});

  // A guess from `ip` joins its line (call after `blocked` said no).
  std::unique_ptr<Turn> queue_guess(const std::string& ip);
  // Whether the guess may be checked now, must wait (`delay` seconds, then ask again) or is
  // not checked at all. A turn given `check` or `refuse` has left its line.
  Verdict take(Turn& turn, double& delay);
  // Whether the budget holds now.
  bool rationing();

  bool blocked(const std::string& ip);
  // Whether turning `ip` away may be logged now: once per few seconds per source, so that a
  // flood of connections does not flood the log.
  bool report_block(const std::string& ip) { return _block_log.allow(source_key(ip)); }
  // Whether a refusal of a peer that has not logged in (a protocol error of its carrier) may
  // be logged now: once per few seconds per source and once a second in all.
  bool report_refusal(const std::string& ip) {
    return _refusal_log.allow(source_key(ip)) && _refusal_log_all.allow("all");
  }
  void failed(const std::string& ip);
  // The right password from `ip`: its failures are forgotten and it is a known source.
  void succeeded(const std::string& ip);
  // The source's failure times younger than WINDOW, oldest first (pruned in place).
  std::vector<double> _recent(const std::string& ip);
  std::size_t _sources() const { return _failures.size(); }

 private:
  void _sweep(double now);
  // The turns ahead of `turn`: the whole first line for a guess in the second.
  std::size_t _ahead(const Turn& turn) const;
  void _leave(Turn& turn);
  bool _guessed(const std::string& key, double now);
  void _mark(const std::string& key, double now);

  std::function<double()> _clock;
  Budget _budget;
  std::map<std::string, std::vector<double>> _failures;
  LogThrottle _block_log;
  LogThrottle _refusal_log;
  LogThrottle _refusal_log_all;
  std::deque<double> _recent_all;  // the newest `threshold` failures of every source
  std::shared_ptr<KnownSources> _known;
  std::map<std::string, double> _guessers;  // network (network_key) -> time of its last guess
  std::set<std::uint64_t> _lines[3];  // waiting turns by line: KNOWN, FRESH, REST
  std::uint64_t _next_number = 0;
  double _next_check = 0.0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace veralume
