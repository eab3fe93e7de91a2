// What the session's activities share: blocking work run on a pool, and telling the
// session's own cancellation apart from a failure. Included only by the session's sources.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <system_error>

namespace veralume::session_detail {

using asio::awaitable;
using asio::use_awaitable;

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result
// or the exception. The call is not interrupted by a cancellation: the caller always gets to
// see the work finish, so nothing it lends to `fn` can go away under it.
template <typename T, typename F>
awaitable<T> offload(asio::any_io_executor pool, F fn) {
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, T)>(
      [pool](auto handler, F work) {
        auto home = asio::get_associated_executor(handler);
        auto guard = asio::make_work_guard(home);
        asio::post(pool, [work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
          std::exception_ptr error;
          T value{};
          try {
            value = work();
          } catch (...) {
            error = std::current_exception();
          }
          auto home = guard.get_executor();
          // The exception goes along, so the last reference to it goes with the handler.
          asio::post(home, [handler = std::move(handler), error = std::move(error), value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
          });
        });
      },
      use_awaitable, std::move(fn));
}

inline bool is_operation_aborted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace veralume::session_detail
