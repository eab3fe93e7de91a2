#include "server/session/session_types.h"

#include <cxxabi.h>

#include <algorithm>
#include <asio/ip/address.hpp>

#include "common/utf8.h"

#include <chrono>
#include <cstdlib>
#include <typeinfo>

namespace veralume {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string failure_trace(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* readable = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && readable) ? readable : typeid(e).name();
    std::free(readable);
    return name + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string log_text(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = utf8_next(text, i);
    if (cp == UTF8_INVALID || (cp >= 0x20 && !is_invisible_control(cp))) {
      out.append(text.substr(start, i - start));
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp <= 0xFF) {
          out += "\\x";
          out.push_back(digits[(cp >> 4) & 15]);
          out.push_back(digits[cp & 15]);
        } else {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(cp >> shift) & 15]);
        }
    }
  }
  return out;
}

std::string source_key(const std::string& ip) {
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(ip, ec);
  if (ec) return ip;
  if (address.is_v4()) return address.to_string();
  asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

AuthGuard::AuthGuard(std::function<double()> clock)
    : _clock(clock ? std::move(clock) : std::function<double()>(monotonic_seconds)), _block_log(5.0, _clock) {}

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

LogThrottle::LogThrottle(double interval, std::function<double()> clock)
    : _interval(interval), _clock(clock ? std::move(clock) : std::function<double()>(monotonic_seconds)) {}

bool LogThrottle::allow(const std::string& key) {
  const double now = _clock();
  auto it = _last.find(key);
  if (it != _last.end() && now - it->second < _interval) return false;
  if (_last.size() >= 1024) std::erase_if(_last, [&](const auto& e) { return now - e.second >= _interval; });
  if (_last.size() >= 1024) return false;  // a flood of sources: stay quiet until they age out
  _last[key] = now;
  return true;
}

}  // namespace veralume
