/*
 * Remembers which sources logged in and when, in a map that is loaded from the optional file at
 * construction and written back whole after each login. Lookups work on the map alone, and both
 * age and the size limit are applied after loading and on every remember.
 */
#include "server/access/known_sources.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "server/access/source.h"

namespace veralume {

namespace fs = std::filesystem;

KnownSources::KnownSources(std::optional<fs::path> file, std::function<double()> clock)
    : _file(std::move(file)), _clock(std::move(clock)) {
  if (!_clock) {
    _clock = [] {
      using namespace std::chrono;
      return duration<double>(system_clock::now().time_since_epoch()).count();
    };
  }
  _load();
}

void KnownSources::_load() {
  if (!_file) return;
  std::ifstream in(*_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    double at = 0.0;
    if (!(fields >> key >> at) || key.size() > 64) continue;  // not ours: skipped
    // A key listed twice keeps its later time, whatever the order of the lines.
    _seen[key] = std::max(_seen[key], at);
  }
  _forget_old(_clock());
}

void KnownSources::_forget_old(double now) {
  // A clock set back by more than a day makes an entry from the future: it goes too.
  std::erase_if(_seen, [&](const auto& e) { return now - e.second >= KEEP || e.second - now > 86400.0; });
  while (_seen.size() > MAX) {
    auto oldest = std::min_element(_seen.begin(), _seen.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    _seen.erase(oldest);
  }
}

// A lookup does not renew the time; only a login does. An expired entry leaves the map here but
// stays in the file until the next save.
bool KnownSources::known(const std::string& ip) {
  auto it = _seen.find(source_key(ip));
  if (it == _seen.end()) return false;
  if (_clock() - it->second < KEEP) return true;
  _seen.erase(it);
  return false;
}

void KnownSources::remember(const std::string& ip) {
  const double now = _clock();
  _seen[source_key(ip)] = now;
  _forget_old(now);
  _save();
}

void KnownSources::_save() const {
  if (!_file) return;
  // Written beside and renamed into place: a crash leaves the old list or the new one.
  std::error_code ec;
  const fs::path part = fs::path(*_file) += ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    if (!out) return;
    fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    // Enough digits to read the same double back; the default six would round a time near 1.7e9
    // seconds to steps of 10,000 seconds.
    out.precision(17);
    for (const auto& [key, at] : _seen) out << key << ' ' << at << '\n';
    // Write errors such as a full disk must show before the rename, or a truncated list would
    // replace the good one.
    if (!out.flush()) {
      out.close();
      fs::remove(part, ec);
      return;
    }
  }
  fs::rename(part, *_file, ec);
  if (ec) fs::remove(part, ec);
}

}  // namespace veralume
