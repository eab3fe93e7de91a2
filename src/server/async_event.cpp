/*
 * Builds a latching event on a timer: set() raises the flag before cancelling the timer, so a
 * resumed wait() can see why it woke.
 */
#include "server/async_event.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;

AsyncEvent::AsyncEvent(const asio::any_io_executor& executor)
    : _timer(executor, asio::steady_timer::time_point::max()) {}

void AsyncEvent::set() {
  _set = true;
  try {
    _timer.cancel();
  } catch (...) {
  }
}

awaitable<void> AsyncEvent::wait() {
  // If clear() runs before a woken waiter resumes, the waiter sleeps again.
  while (!_set) {
    asio::error_code ec;
    // Both set() and coroutine cancellation end this wait with an error; ec absorbs it so the
    // checks below can tell them apart.
    co_await _timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (_set) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace veralume
