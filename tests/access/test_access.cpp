// Who may try, on clocks and dice of the tests' own: the start-up places with their random
// drop, the per-source counting and the budget of checked passwords over all sources.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "server/access/auth_guard.h"
#include "server/access/known_sources.h"
#include "server/access/source.h"
#include "server/access/startup_limits.h"
#include "support/temp_dir.h"

namespace veralume {
namespace {

TEST(SourceKey, StartupPlacesCountIpv6BySlash56) {
  struct Case {
    std::string ip;
    int prefix;
    std::string key;
  };
  const Case cases[] = {
      {"192.0.2.7", 56, "192.0.2.7"},
      {"::ffff:192.0.2.7", 56, "192.0.2.7"},
      {"2001:db8:1:2ff:aaaa:bbbb:cccc:dddd", 56, "2001:db8:1:200::/56"},
      {"2001:db8:1:2ff::1", 64, "2001:db8:1:2ff::/64"},
      {"2001:db8:1:300::1", 56, "2001:db8:1:300::/56"},
      {"2001:db8:1:2ff::1", 48, "2001:db8:1::/48"},
      {"?", 56, "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_key(c.ip, c.prefix), c.key) << c.ip << "/" << c.prefix;
}

// Dice that give the listed numbers in turn.
struct Dice {
  std::deque<double> rolls;
  double operator()() {
    double r = rolls.empty() ? 0.999 : rolls.front();
    if (!rolls.empty()) rolls.pop_front();
    return r;
  }
};

TEST(StartupLimitRules, RandomEarlyDropRisesFromStartToFull) {
  StartupLimits limits({.per_source = 100, .start = 4, .rate = 30, .full = 8});
  struct Case {
    int held;
    double chance;
  };
  for (const Case& c :
       {Case{0, 0.0}, Case{3, 0.0}, Case{4, 0.3}, Case{6, 0.65}, Case{7, 0.825}, Case{8, 1.0}, Case{50, 1.0}})
    EXPECT_NEAR(limits.drop_chance(c.held), c.chance, 1e-9) << c.held;

  auto dice = std::make_shared<Dice>();
  StartupLimits places({.per_source = 100, .start = 2, .rate = 50, .full = 4}, [dice] { return (*dice)(); });
  std::vector<StartupLimits::Slot> held;
  held.push_back(places.admit("10.0.0.1"));
  held.push_back(places.admit("10.0.0.2"));
  ASSERT_TRUE(held[0] && held[1]);  // below start: no dice
  EXPECT_TRUE(dice->rolls.empty());
  dice->rolls = {0.49, 0.5};  // at start: 50 % drop
  EXPECT_FALSE(places.admit("10.0.0.3"));
  held.push_back(places.admit("10.0.0.3"));
  ASSERT_TRUE(held.back());
  dice->rolls = {0.74, 0.76};  // 3 held: 75 %
  EXPECT_FALSE(places.admit("10.0.0.4"));
  held.push_back(places.admit("10.0.0.4"));
  ASSERT_TRUE(held.back());
  dice->rolls = {0.0};  // full: no dice can help
  EXPECT_FALSE(places.admit("10.0.0.5"));
  EXPECT_EQ(dice->rolls.size(), 1u);
  EXPECT_EQ(places.pending(), 4);
  held.resize(1);
  EXPECT_EQ(places.pending(), 1);
  EXPECT_TRUE(places.admit("10.0.0.6"));  // below start again: no dice
  EXPECT_EQ(dice->rolls.size(), 1u);
}

TEST(StartupLimitRules, OneSourceIsAnIpv4AddressOrAnIpv6Slash56) {
  StartupLimits limits({.per_source = 2, .start = 100, .rate = 30, .full = 100});
  auto a = limits.admit("2001:db8:0:1::1");
  auto b = limits.admit("2001:db8:0:ff::9");  // another /64, the same /56
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(limits.admit("2001:db8:0:42::1"));
  EXPECT_EQ(limits.pending("2001:db8:0:7::7"), 2);
  EXPECT_TRUE(limits.admit("2001:db8:0:100::1"));  // the next /56
  auto c = limits.admit("192.0.2.1");
  auto d = limits.admit("::ffff:192.0.2.1");
  ASSERT_TRUE(c && d);
  EXPECT_FALSE(limits.admit("192.0.2.1"));
  EXPECT_TRUE(limits.admit("192.0.2.2"));
}

TEST(StartupLimitRules, PlacesShrinkToTheDescriptorsThereAre) {
  const StartupLimits::Config wide{.per_source = 10, .start = 200, .rate = 30, .full = 1000};
  const StartupLimits::Config same = StartupLimits::fit(wide, 65536);
  EXPECT_EQ(same.full, 1000);
  EXPECT_EQ(same.start, 200);
  EXPECT_EQ(StartupLimits::fit(wide, 0).full, 1000);  // unknown: as configured
  const StartupLimits::Config small = StartupLimits::fit(wide, 256);
  EXPECT_EQ(small.full, 256 * 3 / 4 - 32);
  EXPECT_EQ(small.start, 200 * small.full / 1000);
  EXPECT_EQ(small.rate, 30);
}

// The budget over all sources: a threshold of 3 failures in 10 s, one check per second, at
// most 2.5 s of waiting for a turn.
struct BudgetFixture : ::testing::Test {
  double now = 1000.0;
  AuthGuard guard{[this] { return now; },
                  AuthGuard::Budget{.threshold = 3, .window = 10.0, .interval = 1.0, .max_wait = 2.5},
                  std::make_shared<KnownSources>()};

  AuthGuard::Verdict take(AuthGuard::Turn& turn, double* delay = nullptr) {
    double d = 0.0;
    AuthGuard::Verdict v = guard.take(turn, d);
    if (delay) *delay = d;
    return v;
  }
  // Three wrong passwords from three addresses, checked at once: the budget is not in force yet.
  void trip() {
    for (const char* ip : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) {
      auto turn = guard.queue_guess(ip);
      ASSERT_EQ(take(*turn), AuthGuard::Verdict::check);
      guard.failed(ip);
    }
    ASSERT_TRUE(guard.rationing());
  }
};

TEST_F(BudgetFixture, OnceTrippedOneGuessPerIntervalWhateverTheSource) {
  EXPECT_FALSE(guard.rationing());
  trip();
  // The first turn after the trip waits for the interval that the last check opened.
  auto a = guard.queue_guess("203.0.113.1");
  double delay = 0.0;
  EXPECT_EQ(take(*a, &delay), AuthGuard::Verdict::wait);
  EXPECT_NEAR(delay, 1.0, 1e-9);
  now += delay;
  EXPECT_EQ(take(*a), AuthGuard::Verdict::check);
  guard.failed("203.0.113.1");
  // Many addresses at once: one check per second, in order of arrival.
  std::vector<std::unique_ptr<AuthGuard::Turn>> turns;
  for (int i = 0; i < 2; ++i) turns.push_back(guard.queue_guess("203.0.113." + std::to_string(10 + i)));
  EXPECT_EQ(take(*turns[1], &delay), AuthGuard::Verdict::wait);
  EXPECT_NEAR(delay, 2.0, 1e-9);  // one ahead, plus the interval under way
  EXPECT_EQ(take(*turns[0], &delay), AuthGuard::Verdict::wait);
  now += 0.5;
  EXPECT_EQ(take(*turns[0]), AuthGuard::Verdict::wait);
  now += 0.5;
  EXPECT_EQ(take(*turns[1]), AuthGuard::Verdict::wait);  // not its turn yet
  EXPECT_EQ(take(*turns[0]), AuthGuard::Verdict::check);
  EXPECT_EQ(take(*turns[1]), AuthGuard::Verdict::wait);
  now += 1.0;
  EXPECT_EQ(take(*turns[1]), AuthGuard::Verdict::check);
  // A line longer than the longest wait: the guess is not checked at all.
  std::vector<std::unique_ptr<AuthGuard::Turn>> crowd;
  for (int i = 0; i < 4; ++i) crowd.push_back(guard.queue_guess("203.0.113." + std::to_string(20 + i)));
  EXPECT_EQ(take(*crowd[0]), AuthGuard::Verdict::wait);
  EXPECT_EQ(take(*crowd[1]), AuthGuard::Verdict::wait);
  EXPECT_EQ(take(*crowd[2]), AuthGuard::Verdict::refuse);  // 1 s + 2 ahead > 2.5 s
  // A turn that goes away (its connection closed) leaves the line.
  crowd[0].reset();
  EXPECT_EQ(take(*crowd[3]), AuthGuard::Verdict::wait);
  // The budget lapses once the failures are older than its window.
  now += 10.0;
  EXPECT_FALSE(guard.rationing());
  EXPECT_EQ(take(*crowd[3]), AuthGuard::Verdict::check);
}

TEST_F(BudgetFixture, KnownSourcesFirstThenNewNetworksThenTheRest) {
  trip();
  // The owner logged in before from 192.0.2.50; the attack comes from ever new addresses.
  guard.succeeded("192.0.2.50");
  // Addresses whose /24 has guessed wait in the last line, whatever the address ...
  auto old1 = guard.queue_guess("198.51.100.1");
  auto old2 = guard.queue_guess("198.51.100.77");
  EXPECT_EQ(old1->line(), AuthGuard::REST);
  EXPECT_EQ(old2->line(), AuthGuard::REST);
  // ... a network new to guessing overtakes them, once ...
  auto newcomer = guard.queue_guess("203.0.113.9");
  EXPECT_EQ(newcomer->line(), AuthGuard::FRESH);
  EXPECT_EQ(guard.queue_guess("203.0.113.10")->line(), AuthGuard::REST);
  // ... and the known source overtakes everyone.
  auto owner = guard.queue_guess("192.0.2.50");
  EXPECT_TRUE(owner->known());
  double delay = 0.0;
  EXPECT_EQ(take(*newcomer, &delay), AuthGuard::Verdict::wait);
  EXPECT_NEAR(delay, 2.0, 1e-9);  // the owner ahead, plus the interval under way
  EXPECT_EQ(take(*owner, &delay), AuthGuard::Verdict::wait);
  EXPECT_NEAR(delay, 1.0, 1e-9);
  now += 1.0;
  EXPECT_EQ(take(*newcomer), AuthGuard::Verdict::wait);
  EXPECT_EQ(take(*owner), AuthGuard::Verdict::check);
  // IPv6 counts by the /56: another /64 of a /56 that guessed is not new.
  EXPECT_EQ(guard.queue_guess("2001:db8:5:1::1")->line(), AuthGuard::FRESH);
  EXPECT_EQ(guard.queue_guess("2001:db8:5:ff::1")->line(), AuthGuard::REST);
  EXPECT_EQ(guard.queue_guess("2001:db8:5:100::1")->line(), AuthGuard::FRESH);
}

TEST_F(BudgetFixture, ARefusedTurnDoesNotPushAKnownSourceBack) {
  trip();
  guard.succeeded("192.0.2.50");
  // Known sources in a line longer than the longest wait: the last is refused unchecked ...
  std::vector<std::unique_ptr<AuthGuard::Turn>> known;
  for (int i = 0; i < 4; ++i) {
    guard.succeeded("192.0.2." + std::to_string(60 + i));
    known.push_back(guard.queue_guess("192.0.2." + std::to_string(60 + i)));
  }
  auto owner = guard.queue_guess("192.0.2.50");
  EXPECT_EQ(take(*owner), AuthGuard::Verdict::refuse);
  owner.reset();
  known.clear();
  // ... and is first again the next time, ahead of a network new to guessing.
  auto newcomer = guard.queue_guess("203.0.113.1");
  owner = guard.queue_guess("192.0.2.50");
  EXPECT_TRUE(owner->known());
  double delay = 0.0;
  EXPECT_EQ(take(*owner, &delay), AuthGuard::Verdict::wait);
  EXPECT_NEAR(delay, 1.0, 1e-9);
  EXPECT_FALSE(guard.blocked("192.0.2.50"));
}

TEST(KnownSourceRules, RememberedInTheFileForThirtyDays) {
  veralume::testing::TempDir dir;
  const auto file = dir.path() / "known-sources";
  double now = 1.7e9;
  {
    KnownSources known(file, [&] { return now; });
    known.remember("192.0.2.7");
    known.remember("2001:db8:1:2::5");
    EXPECT_TRUE(known.known("2001:db8:1:2:ffff::1"));  // the same /64
    EXPECT_FALSE(known.known("192.0.2.8"));
  }
  now += 29 * 86400.0;
  {
    KnownSources known(file, [&] { return now; });  // the next run reads them back
    EXPECT_TRUE(known.known("192.0.2.7"));
    EXPECT_TRUE(known.known("2001:db8:1:2::9"));
    known.remember("192.0.2.7");  // a login renews it
  }
  now += 2 * 86400.0;
  KnownSources known(file, [&] { return now; });
  EXPECT_TRUE(known.known("192.0.2.7"));
  EXPECT_FALSE(known.known("2001:db8:1:2::9"));  // 31 days: forgotten
  EXPECT_EQ(known.size(), 1u);
  std::ofstream(file, std::ios::app) << "garbage\n";
  EXPECT_EQ(KnownSources(file, [&] { return now; }).size(), 1u);
}

TEST_F(BudgetFixture, BlockedSourcesStayBlockedUnderTheBudget) {
  trip();
  for (int i = 0; i < AuthGuard::MAX_FAILURES; ++i) guard.failed("192.0.2.9");
  EXPECT_TRUE(guard.blocked("192.0.2.9"));
  now += 60.0;  // the budget lapsed; the source's own window did not
  EXPECT_FALSE(guard.rationing());
  EXPECT_TRUE(guard.blocked("192.0.2.9"));
}

}  // namespace
}  // namespace veralume
