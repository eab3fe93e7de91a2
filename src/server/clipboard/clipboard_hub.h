// One host clipboard, many sessions: the hub polls the host clipboard at most once per
// interval for all of them and keeps the latest content with a sequence number, and each
// session's view reports every change once to its own session. A write through one view
// reaches the host clipboard and every other view, never the view that wrote it.
//
// Views may be called from several threads (a pasted image is put on the clipboard from the
// worker pool): the host is called by one thread at a time. A poll that finds the host busy
// reports nothing this time; a write waits for it at most HOST_WAIT and then fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "server/clipboard/clipboard.h"

namespace veralume {

class ClipboardHub {
 public:
  // `host` outlives the hub and every view. `interval`: how often the host is polled at most.
  explicit ClipboardHub(Clipboard& host, std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  ClipboardHub(const ClipboardHub&) = delete;
  ClipboardHub& operator=(const ClipboardHub&) = delete;

  // A session's clipboard. It starts in step with the hub: what the host held before is not
  // reported, the next change is. It must not outlive the hub.
  std::unique_ptr<Clipboard> view();

 private:
  class View;
  std::optional<ClipboardContent> poll(std::uint64_t& seen);
  // Records content the server just wrote through one view, which sees it as known.
  void wrote(ClipboardContent content, std::uint64_t& seen);

  // Runs `call` on the host under the host lock, or throws ClipboardError when the host
  // stays busy for HOST_WAIT.
  template <class Call>
  void call_host(Call&& call);

  Clipboard& _host;
  std::mutex _host_lock;  // taken before _mutex when both are held
  const std::chrono::milliseconds _interval;
  std::mutex _mutex;  // guards the state below; the host itself is called by the loop thread
  std::uint64_t _seq = 0;
  std::shared_ptr<const ClipboardContent> _latest;
  std::optional<std::chrono::steady_clock::time_point> _last_poll;
};

}  // namespace veralume
