/*
 * Hands out places to unauthenticated connections as shared pointers whose deleter gives the place
 * back. The per-source count is tested first, then the total decides through drop_chance, and both
 * counts rise only once a place is granted.
 */
#include "server/access/startup_limits.h"

#include <algorithm>
#include <random>

#include "server/access/source.h"

namespace veralume {

StartupLimits::StartupLimits(Config config, std::function<double()> random)
    : _config(config), _random(std::move(random)) {
  _config.full = std::max(0, _config.full);
  _config.start = std::clamp(_config.start, 0, _config.full);
  _config.rate = std::clamp(_config.rate, 0, 100);
  if (!_random) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    _random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
}

// With start equal to full the random ramp is empty: the chance jumps from 0 to 1 at `total`.
StartupLimits::StartupLimits(int per_source, int total) : StartupLimits(Config{per_source, total, 100, total}) {}

double StartupLimits::drop_chance(int held) const {
  if (held >= _config.full) return 1.0;
  if (held < _config.start) return 0.0;
  const double base = _config.rate / 100.0;
  // With start 200, full 1000 and rate 30, 600 held places give 0.3 + 0.7 * 400 / 800 = 0.65. The
  // two tests above also keep the divisor from being zero.
  return base + (1.0 - base) * (held - _config.start) / static_cast<double>(_config.full - _config.start);
}

StartupLimits::Slot StartupLimits::admit(const std::string& ip) {
  std::string key = source_key(ip, V6_PREFIX);
  auto found = _per.find(key);
  if (found != _per.end() && found->second >= _config.per_source) return nullptr;
  const double chance = drop_chance(_total);
  if (chance >= 1.0 || (chance > 0.0 && _random() < chance)) return nullptr;
  ++_per[key];
  ++_total;
  std::weak_ptr<bool> alive = _alive;
  // The pointer is just a non-null token; the deleter does the work and never deletes the limits
  // object.
  return Slot(static_cast<void*>(this), [this, alive, key = std::move(key)](void*) {
    if (alive.expired()) return;
    --_total;
    auto it = _per.find(key);
    if (it != _per.end() && --it->second <= 0) _per.erase(it);
  });
}

int StartupLimits::pending(const std::string& ip) const {
  auto it = _per.find(source_key(ip, V6_PREFIX));
  return it == _per.end() ? 0 : it->second;
}

StartupLimits::Config StartupLimits::fit(Config config, long descriptors) {
  // For 1024 descriptors the room is 768 - 32 = 736, so the default full of 1000 becomes 736 and
  // start shrinks from 200 to 147.
  const long room = std::max(16L, descriptors * 3 / 4 - 32);
  if (descriptors <= 0 || config.full <= room) return config;
  const double scale = static_cast<double>(room) / config.full;
  config.start = static_cast<int>(config.start * scale);
  config.full = static_cast<int>(room);
  return config;
}

}  // namespace veralume
