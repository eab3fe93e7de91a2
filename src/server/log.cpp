/*
 * Sends each accepted message up a chain of loggers. log() drops a message below the effective
 * level, otherwise stamps it once, and dispatch() hands that one record to this logger's handlers
 * and then to the parent's. The level is checked only at the logger written to, so a parent's own
 * level does not filter what a child sends up. Each logger has its own mutex for its level and
 * handler list.
 */
#include "server/log.h"

#include <cstdio>
#include <ctime>

namespace veralume::log {

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string format_record(const Record& record) {
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::string out = stamp;
  out += ' ';
  out += level_name(record.level);
  out += ' ';
  out += record.message;
  if (!record.trace.empty()) {
    out += '\n';
    out += record.trace;
  }
  return out;
}

Logger::Logger(std::string name, Logger* parent) : _name(std::move(name)), _parent(parent) {}

Level Logger::level() const {
  {
    std::lock_guard guard(_lock);
    if (_level) return static_cast<Level>(_level);
  }
  return _parent ? _parent->level() : Level::Warning;
}

void Logger::set_level(Level level) {
  std::lock_guard guard(_lock);
  _level = static_cast<int>(level);
}

void Logger::add_handler(Handler handler) {
  std::lock_guard guard(_lock);
  _handlers.push_back(std::make_shared<Handler>(std::move(handler)));
}

void Logger::log(Level level, std::string message, std::string trace) {
  if (!enabled(level)) return;
  Record record{level, _name, std::move(message), std::move(trace), std::chrono::system_clock::now()};
  dispatch(record);
}

void Logger::dispatch(const Record& record) {
  // Handlers run from a copy, with the lock released, so a handler may itself log or add a handler
  // without deadlocking on this mutex.
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard guard(_lock);
    handlers = _handlers;
  }
  for (auto& h : handlers) {
    try {
      (*h)(record);
    } catch (...) {
      // A failing handler never disturbs the code that logs.
    }
  }
  if (_parent) _parent->dispatch(record);
}

Logger& controller() {
  static Logger logger("quillet", nullptr);
  return logger;
}

Logger& session() {
  // Calling controller() here constructs the parent first, so it is also destroyed after this
  // child.
  static Logger logger("quillet.session", &controller());
  return logger;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // Measuring uses up the copy, because a va_list cannot be read twice; args stays fresh for the
  // writing pass.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

}  // namespace veralume::log
