// The access limits in the real server on loopback, with real TLS and short limits: the two
// deadlines before authentication and the budget of checked passwords over all sources.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "session/harness.h"

namespace veralume::testing {
namespace {

// Version, VeNCrypt X509Plain and TLS: the server now waits for the credentials.
void reach_password(TestViewer& v) {
  EXPECT_EQ(v.read_server_version(), "RFB 003.008\n");
  v.send_version("RFB 003.008\n");
  v.read_security_types();
  v.choose_security(19);
  v.read_vencrypt_version();
  v.send_vencrypt_version(0, 2);
  v.read_vencrypt_subtypes();
  v.choose_vencrypt_subtype(262);
  ASSERT_TRUE(v.read_subtype_ack());
  v.start_tls();
}

TEST(AccessServer, AStalledHandshakeGoesSoonerThanAViewerAtThePasswordPrompt) {
  TestServer server({.auth_timeout = 2500ms, .handshake_timeout = 400ms});
  server.start();
  TestViewer silent, typing;
  silent.connect(server.port(), 2000ms);
  typing.connect(server.port(), 2000ms);
  EXPECT_EQ(silent.read_server_version(), "RFB 003.008\n");
  ASSERT_NO_FATAL_FAILURE(reach_password(typing));
  const auto start = Clock::now();
  EXPECT_TRUE(silent.expect_closed(3000ms));
  EXPECT_TRUE(server.log.wait_for("authentication timed out (handshake unfinished)"));
  // The one at the password prompt is still there after the short deadline ...
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(typing.connected());
  EXPECT_EQ(server.log.count("authentication timed out"), 1) << server.log.text();
  // ... and goes at the long one, counted from its accept.
  EXPECT_TRUE(typing.expect_closed(5000ms));
  EXPECT_GE(Clock::now() - start, 1000ms);
  EXPECT_EQ(server.log.count("authentication timed out"), 2) << server.log.text();
}

TEST(AccessServer, WhilePlacesAreShortThePasswordPromptKeepsTheShortDeadline) {
  // Crowded from the first place on: every connection counts itself.
  TestServer server({.auth_timeout = 5000ms,
                     .handshake_timeout = 400ms,
                     .startups_per_source = 20,
                     .startups_start = 1,
                     .startups_rate = 0,
                     .startups_total = 100});
  server.start();
  TestViewer typing;
  typing.connect(server.port(), 2000ms);
  ASSERT_NO_FATAL_FAILURE(reach_password(typing));
  EXPECT_TRUE(typing.expect_closed(2000ms));  // the long deadline would be 5 s
  EXPECT_TRUE(server.log.wait_for("authentication timed out"));
}

TEST(AccessServer, GuessesFromEverywhereTakeTurnsAndANewSourceGoesFirst) {
  TestServer server({.auth_failure_delay = 50ms,
                     .guess_budget = {.threshold = 2, .window = 60.0, .interval = 0.5, .max_wait = 10.0}});
  server.start();
  const std::vector<std::string> guessers = {"127.0.0.3", "127.0.0.4"};
  // Two wrong passwords put the budget in force.
  for (const auto& source : guessers) {
    TestViewer v;
    v.connect_from(source, server.port());
    ASSERT_NO_FATAL_FAILURE(reach_password(v));
    v.send_plain_credentials("x", "wrong-password");
    EXPECT_EQ(v.read_security_result(8, 5000ms).code, 1u);
  }
  // Four more at once from the same two addresses, then the owner from an address that never
  // guessed: the owner's password is checked first, the guesses one per interval.
  std::vector<TestViewer> crowd(4);
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    crowd[i].connect_from(guessers[i % 2], server.port());
    ASSERT_NO_FATAL_FAILURE(reach_password(crowd[i]));
  }
  TestViewer owner;
  owner.connect_from("127.0.0.2", server.port());
  ASSERT_NO_FATAL_FAILURE(reach_password(owner));
  const auto sent = Clock::now();
  for (auto& v : crowd) v.send_plain_credentials("x", "wrong-password");
  owner.send_plain_credentials("x", PASSWORD);
  EXPECT_EQ(owner.read_security_result(8, 5000ms).code, 0u);
  const auto owner_in = Clock::now();
  std::vector<Clock::time_point> answered;
  for (auto& v : crowd) {
    EXPECT_EQ(v.read_security_result(8, 10000ms).code, 1u);
    answered.push_back(Clock::now());
  }
  const auto last = *std::max_element(answered.begin(), answered.end());
  EXPECT_LT(owner_in, last);
  // Five checks while the budget holds, one per half second: at least two seconds from the
  // first to the last.
  EXPECT_GE(last - sent, 1900ms);
  EXPECT_TRUE(eventually([&] { return server.log.count("authentication failed: wrong password") == 6; }))
      << server.log.text();
  EXPECT_EQ(server.log.count("password not checked"), 0);
}

TEST(AccessServer, TheOwnerWhoLoggedInBeforeGoesAheadOfNewAddressesAlsoAfterARestart) {
  TestServer server({.auth_failure_delay = 50ms,
                     .guess_budget = {.threshold = 2, .window = 60.0, .interval = 0.5, .max_wait = 1.2}});
  server.start();
  auto log_in = [&](TestViewer& v, const std::string& source, const std::string& password) {
    v.connect_from(source, server.port());
    reach_password(v);
    v.send_plain_credentials("x", password);
  };
  {
    TestViewer owner;
    log_in(owner, "127.0.0.2", PASSWORD);
    ASSERT_EQ(owner.read_security_result(8, 5000ms).code, 0u);
  }
  EXPECT_TRUE(std::filesystem::exists(server.access.path() / "known-sources"));
  server.controller->stop();  // a new run remembers the owner's address all the same
  server.start();
  // Two wrong passwords put the budget in force ...
  for (const char* source : {"127.0.10.1", "127.0.11.1"}) {
    TestViewer v;
    log_in(v, source, "wrong-password");
    EXPECT_EQ(v.read_security_result(8, 5000ms).code, 1u);
  }
  // ... then guesses from six addresses new to guessing, each of its own network, and the
  // owner last: more than the longest wait allows ahead of it, were it a stranger.
  std::vector<TestViewer> crowd(6);
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    crowd[i].connect_from("127.0." + std::to_string(20 + i) + ".1", server.port());
    ASSERT_NO_FATAL_FAILURE(reach_password(crowd[i]));
  }
  TestViewer owner;
  owner.connect_from("127.0.0.2", server.port());
  ASSERT_NO_FATAL_FAILURE(reach_password(owner));
  for (auto& v : crowd) v.send_plain_credentials("x", "wrong-password");
  std::this_thread::sleep_for(100ms);  // they are in line first
  const auto sent = Clock::now();
  owner.send_plain_credentials("x", PASSWORD);
  EXPECT_EQ(owner.read_security_result(8, 5000ms).code, 0u);
  EXPECT_LT(Clock::now() - sent, 1500ms);
  for (auto& v : crowd) EXPECT_EQ(v.read_security_result(8, 10000ms).code, 1u);
  // Those that found the line too long were not checked.
  EXPECT_TRUE(server.log.wait_for("too many guesses from all sources; password not checked")) << server.log.text();
}

}  // namespace
}  // namespace veralume::testing
