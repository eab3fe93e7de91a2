// A flag that coroutines on the server loop wait for: the sessions' activities, the frame
// feed and the controller use it to hand the word on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace veralume {

// A flag that coroutines on one strand can wait for. set() wakes every waiter; a waiter
// cancelled through its coroutine's cancellation slot gives up with operation_aborted.
class AsyncEvent {
 public:
  explicit AsyncEvent(const asio::any_io_executor& executor);
  bool is_set() const { return _set; }
  void set();
  void clear() { _set = false; }
  // Returns once the flag is set (at once when it is set already).
  asio::awaitable<void> wait();

 private:
  bool _set = false;
  asio::steady_timer _timer;  // never expires; cancel() is the wake-up
};

}  // namespace veralume
