#include "server/access/startup_limits.h"

#include "server/access/source.h"

namespace veralume {

StartupLimits::StartupLimits(int per_source, int total) : _per_source(per_source), _total_limit(total) {}

StartupLimits::Slot StartupLimits::admit(const std::string& ip) {
  std::string key = source_key(ip);
  int& count = _per[key];
  if (count >= _per_source || _total >= _total_limit) {
    if (count == 0) _per.erase(key);
    return nullptr;
  }
  ++count;
  ++_total;
  std::weak_ptr<bool> alive = _alive;
  return Slot(static_cast<void*>(this), [this, alive, key = std::move(key)](void*) {
    if (alive.expired()) return;
    --_total;
    auto it = _per.find(key);
    if (it != _per.end() && --it->second <= 0) _per.erase(it);
  });
}

int StartupLimits::pending(const std::string& ip) const {
  auto it = _per.find(source_key(ip));
  return it == _per.end() ? 0 : it->second;
}

}  // namespace veralume
