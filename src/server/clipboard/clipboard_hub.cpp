#include "server/clipboard/clipboard_hub.h"

#include <thread>

namespace veralume {

namespace {
constexpr auto HOST_WAIT = std::chrono::seconds(3);
}  // namespace

template <class Call>
void ClipboardHub::call_host(Call&& call) {
  // A bounded wait made of short tries: a timed mutex's timed lock goes through
  // pthread_mutex_clocklock, which the thread sanitizer of this toolchain does not see.
  const auto deadline = std::chrono::steady_clock::now() + HOST_WAIT;
  std::unique_lock lock(_host_lock, std::try_to_lock);
  while (!lock) {
    if (std::chrono::steady_clock::now() >= deadline) throw ClipboardError("the clipboard is busy with another write");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.try_lock();
  }
  call();
}

class ClipboardHub::View : public Clipboard {
 public:
  View(ClipboardHub& hub, std::uint64_t seen) : _hub(hub), _seen(seen) {}
  std::optional<ClipboardContent> poll() override { return _hub.poll(_seen); }
  void set(const std::string& text) override {
    _hub.call_host([&] { _hub._host.set(text); });
    _hub.wrote(ClipText{text}, _seen);
  }
  void set_files(const std::vector<std::filesystem::path>& paths) override {
    _hub.call_host([&] { _hub._host.set_files(paths); });
    _hub.wrote(ClipFiles{paths}, _seen);
  }
  void set_image(const std::vector<std::uint8_t>& png) override {
    _hub.call_host([&] { _hub._host.set_image(png); });
    _hub.wrote(ClipImage{png}, _seen);
  }

 private:
  ClipboardHub& _hub;
  std::uint64_t _seen;
};

ClipboardHub::ClipboardHub(Clipboard& host, std::chrono::milliseconds interval) : _host(host), _interval(interval) {}

std::unique_ptr<Clipboard> ClipboardHub::view() {
  std::lock_guard lock(_mutex);
  return std::make_unique<View>(*this, _seq);
}

std::optional<ClipboardContent> ClipboardHub::poll(std::uint64_t& seen) {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<const ClipboardContent> latest;
  {
    // A host busy with a write (of an image, on the worker pool) is polled next time.
    std::unique_lock host(_host_lock, std::try_to_lock);
    std::lock_guard lock(_mutex);
    if (host && (!_last_poll || now - *_last_poll >= _interval)) {
      _last_poll = now;
      if (std::optional<ClipboardContent> change = _host.poll()) {
        ++_seq;
        _latest = std::make_shared<const ClipboardContent>(std::move(*change));
      }
    }
    if (seen >= _seq) return std::nullopt;
    seen = _seq;
    latest = _latest;
  }
  // Empty content (a write of empty text or no paths) is a change with nothing to report.
  if (!latest) return std::nullopt;
  if (auto* text = std::get_if<ClipText>(&*latest); text && text->text.empty()) return std::nullopt;
  if (auto* files = std::get_if<ClipFiles>(&*latest); files && files->paths.empty()) return std::nullopt;
  return *latest;
}

void ClipboardHub::wrote(ClipboardContent content, std::uint64_t& seen) {
  auto latest = std::make_shared<const ClipboardContent>(std::move(content));
  std::lock_guard lock(_mutex);
  ++_seq;
  _latest = std::move(latest);
  seen = _seq;
}

}  // namespace veralume
