#include "server/session/update_cache.h"

#include <algorithm>

#include "server/session/activity.h"

namespace veralume {

using asio::awaitable;
using session_detail::offload;

UpdateCache::UpdateCache(asio::any_io_executor loop, std::size_t capacity)
    : _loop(std::move(loop)), _capacity(std::max<std::size_t>(capacity, 1)) {}

awaitable<UpdateCache::Message> UpdateCache::get(FramePtr prev, FramePtr cur, const Encoder::Params& params,
                                                 asio::any_io_executor pool, Make make, std::uint32_t variant) {
  for (const auto& entry : _entries) {
    if (entry->cur == cur && entry->prev == prev && entry->params == params && entry->variant == variant) {
      ++_shared;
      std::shared_ptr<Entry> found = entry;
      co_await found->ready.wait();
      if (found->error) std::rethrow_exception(found->error);
      co_return found->message;
    }
  }
  auto entry = std::make_shared<Entry>(_loop);
  entry->prev = std::move(prev);
  entry->cur = std::move(cur);
  entry->params = params;
  entry->variant = variant;
  // Viewers get the feed's newest frame and ask for its update right away: a finished update
  // of an older frame serves nobody any more, and would only keep its frames in memory.
  std::erase_if(_entries, [&](const auto& e) { return e->ready.is_set() && e->cur != entry->cur; });
  // Only finished entries make room: a waiter must find what it waits for.
  if (_entries.size() >= _capacity) {
    auto oldest = std::find_if(_entries.begin(), _entries.end(), [](const auto& e) { return e->ready.is_set(); });
    if (oldest != _entries.end()) _entries.erase(oldest);
  }
  _entries.push_back(entry);
  ++_encodes;
  try {
    std::optional<EncodedUpdate> made = co_await offload<std::optional<EncodedUpdate>>(pool, std::move(make));
    if (made) entry->message = std::make_shared<const EncodedUpdate>(std::move(*made));
  } catch (...) {
    entry->error = std::current_exception();
    std::erase(_entries, entry);
  }
  entry->ready.set();
  if (entry->error) std::rethrow_exception(entry->error);
  co_return entry->message;
}

void UpdateCache::clear() {
  std::erase_if(_entries, [](const auto& e) { return e->ready.is_set(); });
}

}  // namespace veralume
