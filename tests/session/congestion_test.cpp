// The congestion window against a simulated link: a queue drained at a fixed rate, a fixed
// round trip, a viewer that answers every ping as soon as the bytes before it are through.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "server/session/congestion.h"

using namespace veralume;
using namespace std::chrono_literals;
using Clock = Congestion::Clock;

namespace {

struct LinkCase {
  const char* name;
  double bytes_per_second;
  Clock::duration rtt;
  std::uint64_t update_bytes;
  double fps;
  double min_updates_per_second;  // what the link or the cap allows, less a margin
  Clock::duration max_latency;    // from handing an update over to its last byte leaving the queue, once settled
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

struct Outcome {
  double updates_per_second = 0;
  Clock::duration max_latency{};
  std::uint64_t max_unconfirmed = 0;
};

// Updates as often as the cap and the window let them go, for `run` of simulated time.
Outcome simulate(const LinkCase& c, Clock::duration run = 10s, bool answer = true) {
  Congestion cc;
  const Clock::time_point t0{};
  Clock::time_point link_free = t0;
  std::vector<std::pair<Clock::time_point, std::uint32_t>> pongs;
  Clock::time_point next_allowed = t0;
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / c.fps));
  auto transmit = [&](std::uint64_t n, Clock::time_point t) {
    link_free = std::max(link_free, t) +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / c.bytes_per_second));
  };
  Outcome out;
  std::uint64_t written = 0, confirmed = 0;
  int updates = 0;
  std::vector<std::uint64_t> positions(1, 0);
  for (Clock::time_point t = t0; t < t0 + run; t += 1ms) {
    while (!pongs.empty() && pongs.front().first <= t) {
      cc.pong(pongs.front().second, t);
      confirmed = positions[pongs.front().second];
      pongs.erase(pongs.begin());
    }
    if (t < next_allowed || cc.congested(t)) continue;
    auto send_ping = [&] {
      const std::uint32_t id = cc.ping(t);
      cc.wrote(14, t);
      transmit(14, t);
      written += 14;
      positions.resize(id + 1);
      positions[id] = written;
      if (answer) pongs.emplace_back(link_free + c.rtt, id);
    };
    // As the session does: a ping ahead of an update when none is on its way measures the
    // bare round trip; the one behind it, the update's arrival.
    if (cc.outstanding() == 0) send_ping();
    transmit(c.update_bytes, t);
    cc.wrote(c.update_bytes, t);
    if (t >= t0 + 2s) out.max_latency = std::max(out.max_latency, link_free - t);  // after slow start
    written += c.update_bytes;
    send_ping();
    out.max_unconfirmed = std::max(out.max_unconfirmed, written - confirmed);
    ++updates;
    next_allowed = t + interval;
  }
  out.updates_per_second = updates / std::chrono::duration<double>(run).count();
  return out;
}

class CongestionLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(CongestionLink, FrameRateFollowsBandwidthAndTheQueueStaysShort) {
  const LinkCase& c = GetParam();
  Outcome o = simulate(c);
  EXPECT_GE(o.updates_per_second, c.min_updates_per_second);
  EXPECT_LE(o.max_latency, c.max_latency) << std::chrono::duration<double>(o.max_latency).count() << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Links, CongestionLink,
    ::testing::Values(
        // 10 Mbit/s, 40 ms: 100 kB updates fill the link (12.5/s).
        LinkCase{"WifiLargeUpdates", 1.25e6, 40ms, 100000, 60, 11.5, 150ms},
        // A far link with small updates: the cap, not one update per round trip (5/s).
        LinkCase{"FarLinkSmallUpdates", 1.25e6, 200ms, 4000, 30, 27, 100ms},
        // 1 Mbit/s, 100 ms, 50 kB updates: 2.5/s at most.
        LinkCase{"SlowLink", 1.25e5, 100ms, 50000, 20, 2.2, 900ms},
        // Loopback-like: nothing holds the cap back.
        LinkCase{"FastLink", 1e9, 1ms, 200000, 60, 58, 20ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Congestion, AViewerThatNeverAnswersGetsNoMoreThanTheWindow) {
  Outcome o = simulate(LinkCase{"Silent", 1.25e6, 40ms, 6000, 60, 0, 1s}, 2s, /*answer=*/false);
  EXPECT_LE(o.max_unconfirmed, Congestion::INITIAL_WINDOW + 6000 + 2 * 14);
  EXPECT_LT(o.updates_per_second, 2.0);
}

TEST(Congestion, AViewerThatStopsAnsweringHoldsABoundedListOfPings) {
  Congestion cc;
  const Clock::time_point t0{};
  // Answers for a while, so that a rate is known and bytes count as delivered over time ...
  cc.wrote(100000, t0);
  ASSERT_TRUE(cc.pong(cc.ping(t0), t0 + 100ms));
  cc.wrote(100000, t0 + 110ms);
  ASSERT_TRUE(cc.pong(cc.ping(t0 + 110ms), t0 + 300ms));
  ASSERT_GT(cc.rate(), 0.0);
  // ... then none: updates go on at 60 per second as long as the window lets them.
  for (Clock::time_point t = t0 + 300ms; t < t0 + 120s; t += 16ms) {
    if (cc.congested(t)) continue;
    cc.wrote(6000, t);
    cc.ping(t);
  }
  EXPECT_EQ(cc.outstanding(), Congestion::MAX_OUTSTANDING);
  EXPECT_TRUE(cc.congested(t0 + 200s));
  EXPECT_EQ(cc.until_room(t0 + 200s), Clock::duration(1s));
}

TEST(Congestion, AnswersTeachRoundTripAndRate) {
  Congestion cc;
  const Clock::time_point t0{};
  EXPECT_FALSE(cc.pong(42, t0));  // nothing outstanding
  cc.wrote(100000, t0);
  const std::uint32_t first = cc.ping(t0);
  EXPECT_EQ(cc.in_flight(t0), 100000u);
  EXPECT_TRUE(cc.congested(t0));
  EXPECT_GE(cc.until_room(t0), 1ms);
  ASSERT_TRUE(cc.pong(first, t0 + 120ms));
  EXPECT_EQ(cc.base_rtt(), Clock::duration(120ms));
  EXPECT_EQ(cc.in_flight(t0 + 120ms), 0u);
  EXPECT_EQ(cc.outstanding(), 0u);
  // An answer to a later ping confirms the earlier ones too.
  cc.wrote(50000, t0 + 130ms);
  const std::uint32_t a = cc.ping(t0 + 130ms);
  cc.wrote(50000, t0 + 130ms);
  const std::uint32_t b = cc.ping(t0 + 130ms);
  ASSERT_TRUE(cc.pong(b, t0 + 250ms));
  EXPECT_FALSE(cc.pong(a, t0 + 251ms));
  EXPECT_EQ(cc.in_flight(t0 + 250ms), 0u);
}

}  // namespace
