// Places for connections that have not authenticated yet.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace veralume {

// The start-up places of a run (see StartupLimits).
struct StartupPlaces {
  int per_source = 10;
  int start = 200;
  int rate = 30;  // percent
  int full = 1000;
};

// Connections that have not authenticated yet, counted per source and in all, as OpenSSH
// counts its start-ups. Per source (an IPv4 address, an IPv6 /56) at most `per_source`
// places; in all, below `start` every newcomer gets a place, from `start` on a newcomer is
// turned away with a chance that rises linearly from `rate` percent to 100 % at `full`, and
// at `full` every newcomer is. A connection turned away costs nothing beyond its accept. The
// random drop keeps a crowd of idle holders from shutting out everyone: as long as they come
// back, a place still comes free for a newcomer now and then, and the honest viewer, which
// takes its place only for a moment, gets in after a few tries. One per server run, used only
// on the server loop.
class StartupLimits {
 public:
  static constexpr int PER_SOURCE = StartupPlaces{}.per_source;
  static constexpr int START = StartupPlaces{}.start;
  static constexpr int RATE = StartupPlaces{}.rate;
  static constexpr int TOTAL = StartupPlaces{}.full;
  // The IPv6 network one source holds, in prefix bits.
  static constexpr int V6_PREFIX = 56;

  using Config = StartupPlaces;

  // `random` gives numbers in [0, 1); absent means a generator seeded from the system.
  explicit StartupLimits(Config config = {}, std::function<double()> random = {});
  // Hard limits only: every newcomer gets a place until `total` are held (no random drop).
  StartupLimits(int per_source, int total);

  // A held place, given back when the last copy goes.
  using Slot = std::shared_ptr<void>;
  // A place for a new connection from `ip`, or nothing when it is turned away.
  Slot admit(const std::string& ip);
  int pending(const std::string& ip) const;
  int pending() const { return _total; }
  // Past `start`: newcomers are being turned away at random.
  bool crowded() const { return _total >= _config.start; }
  // The chance, in [0, 1], that a newcomer is turned away with `held` places taken in all.
  double drop_chance(int held) const;
  const Config& config() const { return _config; }

  // The limits scaled down to what `descriptors` open files can hold next to the rest of the
  // server (a quarter kept for viewers, the screen and files); unchanged when they fit.
  static Config fit(Config config, long descriptors);

 private:
  Config _config;
  std::function<double()> _random;
  int _total = 0;
  std::map<std::string, int> _per;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);  // slots may outlive the limits
};

}  // namespace veralume
