// The shared encodes on their own: one make per distinct request, waiters get its bytes, a
// failure reaches every waiter and is not kept.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <stdexcept>

#include "server/session/update_cache.h"

namespace veralume {
namespace {

struct UpdateCacheTest : ::testing::Test {
  asio::io_context loop;
  asio::thread_pool pool{1};
  UpdateCache cache{loop.get_executor(), 2};
  FramePtr a = std::make_shared<Frame>(4, 4), b = std::make_shared<Frame>(4, 4);
  Encoder::Params raw{rfb::NATIVE_PIXEL_FORMAT, rfb::ENC_RAW, 0, 0};
  std::atomic<int> makes{0};

  // Runs a get; the result lands in `out` (or its failure in `error`).
  void get(FramePtr prev, FramePtr cur, Encoder::Params params, UpdateCache::Message& out, bool fail = false,
           std::string* error = nullptr) {
    asio::co_spawn(loop, run_get(std::move(prev), std::move(cur), params, &out, fail, error), asio::detached);
  }
  asio::awaitable<void> run_get(FramePtr prev, FramePtr cur, Encoder::Params params, UpdateCache::Message* out,
                                bool fail, std::string* error) {
    auto make = [this, fail]() -> std::optional<Bytes> {
      ++makes;
      if (fail) throw std::runtime_error("codec failed");
      return Bytes{1, 2, 3};
    };
    try {
      *out = co_await cache.get(prev, cur, params, pool.get_executor(), make);
    } catch (const std::exception& e) {
      if (error) *error = e.what();
    }
  }
};

TEST_F(UpdateCacheTest, SameRequestsShareOneMakeOthersGetTheirOwn) {
  UpdateCache::Message m1, m2, m3, m4;
  get(a, b, raw, m1);
  get(a, b, raw, m2);  // while the first is being made
  Encoder::Params other = raw;
  other.pixel_format.big_endian = true;
  get(a, b, other, m3);
  get(nullptr, b, raw, m4);
  loop.run();
  EXPECT_EQ(makes, 3);
  ASSERT_TRUE(m1 && m2 && m3 && m4);
  EXPECT_EQ(m1.get(), m2.get());  // the very same bytes
  EXPECT_NE(m1.get(), m3.get());
  EXPECT_EQ(cache.encodes(), 3u);
  EXPECT_EQ(cache.shared(), 1u);

  // A later request for a kept update is served too.
  UpdateCache::Message m5;
  loop.restart();
  get(nullptr, b, raw, m5);
  loop.run();
  EXPECT_EQ(makes, 3);
  // A request for a newer frame lets go of the finished updates of the older one.
  FramePtr c = std::make_shared<Frame>(4, 4);
  loop.restart();
  get(b, c, raw, m5);
  loop.run();
  EXPECT_EQ(makes, 4);
  loop.restart();
  get(nullptr, b, raw, m5);
  loop.run();
  EXPECT_EQ(makes, 5);
  // clear() lets go of everything finished.
  cache.clear();
  loop.restart();
  get(nullptr, b, raw, m5);
  loop.run();
  EXPECT_EQ(makes, 6);
}

TEST_F(UpdateCacheTest, AFailureReachesEveryWaiterAndIsNotKept) {
  UpdateCache::Message m1, m2, m3;
  std::string e1, e2;
  get(a, b, raw, m1, true, &e1);
  get(a, b, raw, m2, true, &e2);
  loop.run();
  EXPECT_EQ(e1, "codec failed");
  EXPECT_EQ(e2, "codec failed");
  EXPECT_EQ(makes, 1);
  loop.restart();
  get(a, b, raw, m3);
  loop.run();
  EXPECT_EQ(makes, 2);
  EXPECT_TRUE(m3);
}

}  // namespace
}  // namespace veralume
