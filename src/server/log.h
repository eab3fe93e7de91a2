// The two named loggers: "quillet" (controller) and its child "quillet.session" (sessions).
// A record written to a child also reaches the parent's handlers, as with a logging tree.
#pragma once

#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veralume::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };
const char* level_name(Level level);

struct Record {
  Level level;
  std::string logger;
  std::string message;
  std::string trace;  // further lines (a failure's trace), or empty
  std::chrono::system_clock::time_point time;
};

// "%H:%M:%S LEVEL message", local time, the trace on further lines.
std::string format_record(const Record& record);

using Handler = std::function<void(const Record&)>;

class Logger {
 public:
  Logger(std::string name, Logger* parent);
  const std::string& name() const { return _name; }

  // The effective level: this logger's own, else its parent's, else WARNING.
  Level level() const;
  void set_level(Level level);
  bool enabled(Level level) const { return level >= this->level(); }

  // Handlers are never removed; each receives every record of this logger and its children.
  void add_handler(Handler handler);

  void log(Level level, std::string message, std::string trace = {});
  void info(std::string message) { log(Level::Info, std::move(message)); }
  void warning(std::string message) { log(Level::Warning, std::move(message)); }
  void error(std::string message, std::string trace = {}) {
    log(Level::Error, std::move(message), std::move(trace));
  }

 private:
  void dispatch(const Record& record);

  std::string _name;
  Logger* _parent;
  mutable std::mutex _lock;
  int _level = 0;  // 0: not set
  std::vector<std::shared_ptr<Handler>> _handlers;
};

Logger& controller();  // "quillet"
Logger& session();     // "quillet.session"

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace veralume::log
