// A Discovery for tests: records every call instead of talking to the network.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/discovery/discovery.h"

namespace veralume {

// What the recording announcers of a test saw, shared with the test (they may outlive it).
struct DiscoveryRecord {
  std::mutex lock;
  // "announce <name>", "withdraw" and "destroyed", in order.
  std::vector<std::string> calls;
  std::vector<Announcement> announced;
  bool live = false;  // an announcement is out
  // Told of each call as it is recorded (set before the announcer is used).
  std::function<void(const std::string&)> observer;

  std::vector<std::string> snapshot() {
    std::lock_guard guard(lock);
    return calls;
  }
  bool is_live() {
    std::lock_guard guard(lock);
    return live;
  }
  std::vector<Announcement> announcements() {
    std::lock_guard guard(lock);
    return announced;
  }
};

class RecordingDiscovery final : public Discovery {
 public:
  explicit RecordingDiscovery(std::shared_ptr<DiscoveryRecord> record) : _record(std::move(record)) {}
  ~RecordingDiscovery() override {
    withdraw();
    note("destroyed");
  }
  void announce(const Announcement& what) override {
    {
      std::lock_guard guard(_record->lock);
      _record->announced.push_back(what);
      _record->live = true;
    }
    note("announce " + what.name);
  }
  void withdraw() noexcept override {
    {
      std::lock_guard guard(_record->lock);
      if (!_record->live) return;
      _record->live = false;
    }
    note("withdraw");
  }

 private:
  void note(const std::string& call) {
    {
      std::lock_guard guard(_record->lock);
      _record->calls.push_back(call);
    }
    if (_record->observer) _record->observer(call);
  }
  std::shared_ptr<DiscoveryRecord> _record;
};

}  // namespace veralume
