// Places for connections that have not authenticated yet.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace veralume {

// Connections that have not authenticated yet, counted per source (source_key) and in all,
// as OpenSSH counts its start-ups: a connection over either limit is turned away before it
// costs anything. One per server run, used only on the server loop.
class StartupLimits {
 public:
  static constexpr int PER_SOURCE = 10;
  static constexpr int TOTAL = 100;

  explicit StartupLimits(int per_source = PER_SOURCE, int total = TOTAL);

  // A held place, given back when the last copy goes.
  using Slot = std::shared_ptr<void>;
  // A place for a new connection from `ip`, or nothing when a limit is reached.
  Slot admit(const std::string& ip);
  int pending(const std::string& ip) const;
  int pending() const { return _total; }

 private:
  int _per_source;
  int _total_limit;
  int _total = 0;
  std::map<std::string, int> _per;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);  // slots may outlive the limits
};

}  // namespace veralume
