/*
 * Turns exceptions and raw text into strings fit for a log line, and counts recent failures per
 * address on a steady clock. The guard runs no timer: a check or a new failure first drops that
 * address's expired times, so a block lifts by itself as they age out.
 */
#include "server/session_types.h"

#include <cxxabi.h>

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
    // The demangler allocates with malloc, so its result is freed here, once copied into name;
    // null is fine.
    std::free(readable);
    return name + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, keeping UTF-8 intact; without the unsigned cast they
    // could compare as negative.
    if (b >= 0x20 && b != 0x7F) {
      out.push_back(c);
      continue;
    }
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char digits[] = "0123456789abcdef";
        out += "\\x";
        // High half first: 0x1B becomes \x1b.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
      }
    }
  }
  return out;
}

AuthGuard::AuthGuard(std::function<double()> clock)
    : _clock(clock ? std::move(clock) : std::function<double()>(monotonic_seconds)) {}

std::vector<double> AuthGuard::_recent(const std::string& ip) {
  double now = _clock();
  auto it = _failures.find(ip);
  if (it == _failures.end()) return {};
  std::vector<double> kept;
  for (double t : it->second) {
    // A failure exactly WINDOW old no longer counts.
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
  times.push_back(_clock());
  // Recreates the entry if _recent has just erased it.
  _failures[ip] = std::move(times);
}

void AuthGuard::succeeded(const std::string& ip) { _failures.erase(ip); }

}  // namespace veralume
