/*
 * Clock and log-text helpers that keep no state: a monotonic time in fractional seconds, an
 * exception turned into one string, and viewer text escaped code point by code point.
 */
#include "server/session/session_types.h"

#include <cxxabi.h>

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
    // Rethrowing is how the stored exception's dynamic type is reached; `error` must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    // The demangled name is malloc'ed, so it is copied into `name` before the free; on failure the
    // raw type name serves.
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
    // Bytes that do not decode are copied through unchanged.
    if (cp == UTF8_INVALID || (cp >= 0x20 && !is_invisible_control(cp))) {
      out.append(text.substr(start, i - start));
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // ESC (0x1B) gives digits 1 and b: \x1b.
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

}  // namespace veralume
