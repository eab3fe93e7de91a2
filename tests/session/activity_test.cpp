// Blocking work run on a pool: its result or its failure comes back to the awaiting coroutine.
// Under ThreadSanitizer this is also the check that a failure crossing from the worker to the
// loop is handed over whole: were the worker to keep a reference to the exception, the last
// one could be dropped on the worker while the loop still reads it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <stdexcept>
#include <string>

#include "server/session/activity.h"

namespace veralume::session_detail {
namespace {

TEST(Offload, ResultsAndFailuresComeBackToTheLoop) {
  asio::io_context loop;
  asio::thread_pool pool(1);
  constexpr int ROUNDS = 400;
  int values = 0, failures = 0;
  std::size_t read = 0;
  auto run = [&]() -> awaitable<void> {
    for (int i = 0; i < ROUNDS; ++i) {
      try {
        int v = co_await offload<int>(pool.get_executor(), [i]() -> int {
          if (i % 2) throw std::runtime_error("work " + std::to_string(i) + " failed with a long enough text");
          return i;
        });
        EXPECT_EQ(v, i);
        ++values;
      } catch (const std::runtime_error& e) {
        read += std::string(e.what()).size();  // the loop reads the worker's exception
        ++failures;
      }
    }
  };
  bool done = false;
  asio::co_spawn(loop, run(), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  loop.run();
  pool.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(values, ROUNDS / 2);
  EXPECT_EQ(failures, ROUNDS / 2);
  EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace veralume::session_detail
