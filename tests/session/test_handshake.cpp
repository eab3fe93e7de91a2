// The handshake and authentication of a session, byte for byte, against the real server on
// 127.0.0.1 with real TLS.
#include <future>

#include "session/harness.h"
#include "server/access/auth_guard.h"
#include "server/access/startup_limits.h"
#include "server/session/session_types.h"

namespace veralume::testing {
namespace {

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Takes a raw viewer that read the server's version through VeNCrypt X509Plain (262) up to the
// TLS session, ready to send credentials.
void start_x509_plain(TestViewer& v, const char* version) {
  v.send_version(version);
  v.read_security_types();
  v.choose_security(19);
  v.read_vencrypt_version();
  v.send_vencrypt_version(0, 2);
  v.read_vencrypt_subtypes();
  v.choose_vencrypt_subtype(262);
  ASSERT_TRUE(v.read_subtype_ack());
  v.start_tls();
}

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  TestViewer raw() {
    TestViewer v;
    v.connect(server.port(), 2000ms);
    EXPECT_EQ(v.read_server_version(), "RFB 003.008\n");
    return v;
  }
  TestServer server;
};

TEST_F(Handshake, RefusalsAndProtocolErrorsBeforeAuthentication) {
  struct Case {
    const char* name;
    std::function<void(TestViewer&)> steps;  // runs after the server's version was read
    Bytes reply;                              // everything the server sends before it closes
    const char* log;
  };
  std::vector<Case> cases = {
      {"RFB 3.3", [](TestViewer& v) { v.send_version("RFB 003.003\n"); },
       [] {
         Bytes b = bytes_of({0, 0, 0, 0, 0, 0, 0, 0x2B});
         put_bytes(b, std::string_view("RFB 3.3 is not supported; use a 3.7+ viewer"));
         return b;
       }(),
       "protocol error: client speaks RFB 3.3"},
      {"RFB 3.5 is refused like 3.3", [](TestViewer& v) { v.send_version("RFB 003.005\n"); },
       [] {
         Bytes b = bytes_of({0, 0, 0, 0, 0, 0, 0, 0x2B});
         put_bytes(b, std::string_view("RFB 3.3 is not supported; use a 3.7+ viewer"));
         return b;
       }(),
       "protocol error: client speaks RFB 3.3"},
      {"web browser", [](TestViewer& v) { v.send_bytes(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")); },
       {}, "protocol error: bad version GET / HTTP/1"},
      {"minor not a number", [](TestViewer& v) { v.send_version("RFB 003.0x8\n"); }, {}, "session failed"},
      {"security type 2 not offered",
       [](TestViewer& v) {
         v.send_version("RFB 003.008\n");
         EXPECT_EQ(v.read_security_types(), bytes_of({0x13}));
         v.choose_security(2);
       },
       {}, "protocol error: client chose unsupported security type 2"},
      {"VeNCrypt 0.1",
       [](TestViewer& v) {
         v.send_version("RFB 003.008\n");
         v.read_security_types();
         v.choose_security(19);
         EXPECT_EQ(v.read_vencrypt_version(), 2);
         v.send_vencrypt_version(0, 1);
       },
       bytes_of({1}), "protocol error: unsupported VeNCrypt version"},
      {"VeNCrypt subtype 260",
       [](TestViewer& v) {
         v.send_version("RFB 003.008\n");
         v.read_security_types();
         v.choose_security(19);
         v.read_vencrypt_version();
         v.send_vencrypt_version(0, 2);
         EXPECT_EQ(v.recv_exact(10), bytes_of({0, 2, 0, 0, 1, 6, 0, 0, 1, 5}));
         v.choose_vencrypt_subtype(260);
       },
       bytes_of({0}), "protocol error: unsupported VeNCrypt subtype 260"},
      {"VeNCrypt subtype 2 while classic authentication is off",
       [](TestViewer& v) {
         v.send_version("RFB 003.008\n");
         v.read_security_types();
         v.choose_security(19);
         v.read_vencrypt_version();
         v.send_vencrypt_version(0, 2);
         EXPECT_EQ(v.recv_exact(10), bytes_of({0, 2, 0, 0, 1, 6, 0, 0, 1, 5}));
         v.choose_vencrypt_subtype(2);
       },
       bytes_of({0}), "protocol error: unsupported VeNCrypt subtype 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestViewer v = raw();
    const std::string who = v.peer();
    c.steps(v);
    EXPECT_EQ(v.read_until_closed(5000ms), c.reply);
    EXPECT_TRUE(server.log.wait_for(c.log)) << server.log.text();
    EXPECT_TRUE(server.log.wait_for(who + " closed")) << server.log.text();
  }
  // None of these was a wrong password, and none reached the point of being reported.
  EXPECT_EQ(server.log.count("[auth_failed]"), 0);
  EXPECT_EQ(server.log.count("[connected]"), 0);
}

TEST_F(Handshake, AcceptedCredentialsAndVersions) {
  const std::string fingerprint = server.controller->fingerprint(shared_cert_dir());
  struct Case {
    const char* name;
    HandshakeOptions options;
  };
  std::vector<Case> cases = {
      {"X509Plain", {.password = PASSWORD, .expected_fingerprint = fingerprint}},
      {"X509Plain, empty user name", {.user = "", .password = PASSWORD}},
      {"X509Plain, user name of 1024 bytes", {.user = std::string(1024, 'u'), .password = PASSWORD}},
      {"X509Vnc", {.vencrypt_subtype = rfb::VENCRYPT_X509_VNC, .password = PASSWORD}},
      {"RFB 3.889 counts as 3.8", {.version = "RFB 003.889\n", .password = PASSWORD}},
      {"RFB 3.7", {.version = "RFB 003.007\n", .password = PASSWORD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestViewer v;
    v.connect(server.port(), 2000ms);
    HandshakeResult r = v.handshake(c.options);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(r.security_types, bytes_of({0x13}));
    EXPECT_EQ(r.vencrypt_subtypes, (std::vector<std::uint32_t>{262, 261}));
    EXPECT_EQ(r.fingerprint, fingerprint);
    ServerInitInfo info = v.init();
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 200);
    EXPECT_EQ(info.format, rfb::NATIVE_PIXEL_FORMAT);
    EXPECT_EQ(info.name, "Veralume on " + security::host_name());
  }
  EXPECT_TRUE(eventually([&] { return server.log.count("[connected]") == 6; }));
}

TEST_F(Handshake, ClassicVncAuthenticationWhenAllowed) {
  server.controller->stop();
  server.settings.allow_insecure = true;
  server.start();
  EXPECT_TRUE(server.log.wait_for("WARNING Unencrypted VNC auth is enabled. Do NOT expose this port to the internet."));
  TestViewer v;
  v.connect(server.port(), 2000ms);
  HandshakeResult r = v.handshake({.security_type = rfb::SEC_VNC_AUTH, .password = PASSWORD});
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(r.security_types, bytes_of({0x13, 0x02}));
  EXPECT_FALSE(v.tls());
  EXPECT_EQ(v.init().width, 320);

  // Inside VeNCrypt, VncAuth follows the X509 subtypes, for viewers that take the first type
  // they know and cannot do TLS themselves; chosen there it goes on without acknowledgement.
  TestViewer inside;
  inside.connect(server.port(), 2000ms);
  r = inside.handshake({.vencrypt_subtype = rfb::SEC_VNC_AUTH, .password = PASSWORD});
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(r.vencrypt_subtypes, (std::vector<std::uint32_t>{262, 261, 2}));
  EXPECT_FALSE(inside.tls());
  EXPECT_EQ(inside.init().width, 320);
}

TEST_F(Handshake, CredentialsLongerThan1024AreAProtocolErrorNotAFailure) {
  // A failure delay far beyond any load: a close well before it is no wrong-password answer.
  TestServer slow({.auth_failure_delay = 60000ms});
  slow.start();
  TestViewer v;
  v.connect(slow.port(), 2000ms);
  EXPECT_EQ(v.read_server_version(), "RFB 003.008\n");
  ASSERT_NO_FATAL_FAILURE(start_x509_plain(v, "RFB 003.008\n"));
  Bytes lengths;
  put_u32(lengths, 4);
  put_u32(lengths, 1025);
  v.send_bytes(lengths);
  auto start = Clock::now();
  EXPECT_TRUE(v.read_until_closed(30000ms).empty());
  EXPECT_LT(Clock::now() - start, 30000ms);  // no failure delay: not a wrong password
  EXPECT_TRUE(slow.log.wait_for("protocol error: credentials too long"));
  EXPECT_EQ(slow.log.count("[auth_failed]"), 0);
}

// Wrong passwords in every form, run side by side: each is answered after the 2-second delay.
TEST_F(Handshake, WrongPasswordsAreAnsweredAfterTwoSeconds) {
  server.controller->stop();
  server.settings.allow_insecure = true;
  server.start();
  struct Case {
    const char* name;
    HandshakeOptions options;
    std::string reason;  // the 3.8 failure text; empty for the bare 3.7 form
  };
  std::vector<Case> cases = {
      {"X509Plain 3.8", {.password = "wrong-password"}, "Authentication failed"},
      {"X509Vnc 3.8", {.vencrypt_subtype = rfb::VENCRYPT_X509_VNC, .password = "wrong-password"},
       "Authentication failed"},
      {"VNC auth 3.7", {.version = "RFB 003.007\n", .security_type = rfb::SEC_VNC_AUTH, .password = "wrong-password"},
       ""},
      {"X509Plain 3.7, raw bytes checked below", {.version = "RFB 003.007\n", .password = "wrong-password"}, ""},
  };
  std::vector<std::future<std::pair<HandshakeResult, Clock::duration>>> results;
  for (const auto& c : cases) {
    results.push_back(std::async(std::launch::async, [this, options = c.options] {
      TestViewer v;
      v.connect(server.port(), 2000ms);
      auto start = Clock::now();
      HandshakeResult r = v.handshake(options);
      auto took = Clock::now() - start;
      EXPECT_TRUE(v.expect_closed(3000ms));
      return std::make_pair(r, took);
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto [r, took] = results[i].get();
    EXPECT_EQ(r.status, HandshakeStatus::failed) << r.reason;
    EXPECT_EQ(r.reason, cases[i].reason);
    // The delay itself is the behaviour: never shorter. Side by side, not one after another
    // (the last of four in a row would take 8 s); the rest is room for a loaded machine.
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 7000ms);
  }
  EXPECT_TRUE(eventually([&] { return server.log.count("[auth_failed]") == 4; }));
  EXPECT_EQ(server.log.count("authentication failed: wrong password"), 4);
}

TEST_F(Handshake, Rfb37FailureIsTheBareWord) {
  TestViewer v = raw();
  ASSERT_NO_FATAL_FAILURE(start_x509_plain(v, "RFB 003.007\n"));
  v.send_plain_credentials("anyone", "not-it-at-all");
  EXPECT_EQ(v.read_until_closed(5000ms), bytes_of({0, 0, 0, 1}));
}

TEST_F(Handshake, FifthFailureBlocksTheAddressUntilRestart) {
  std::vector<std::future<HandshakeStatus>> attempts;
  for (int i = 0; i < 5; ++i) {
    attempts.push_back(std::async(std::launch::async, [this] {
      TestViewer v;
      v.connect(server.port(), 2000ms);
      return v.handshake({.password = "wrong-password"}).status;
    }));
  }
  for (auto& a : attempts) EXPECT_EQ(a.get(), HandshakeStatus::failed);

  // The next connection from this address is closed before any byte, even with the right password.
  TestViewer blocked;
  blocked.connect(server.port(), 2000ms);
  const std::string who = blocked.peer();
  EXPECT_TRUE(blocked.read_until_closed(3000ms).empty());
  EXPECT_TRUE(server.log.wait_for("WARNING " + who + " blocked after repeated authentication failures"))
      << server.log.text();

  // A restart starts with an empty guard.
  server.controller->restart(server.settings);
  EXPECT_NO_THROW(server.viewer());
}

// A connection that has not authenticated costs little and not for long.
TEST(PreAuthentication, SilentPeersAreDroppedAtTheDeadlineAndLimitedPerSource) {
  TestServer server({.auth_timeout = 600ms, .startups_per_source = 2});
  server.start();
  TestViewer a, b;
  a.connect(server.port(), 2000ms);
  b.connect(server.port(), 2000ms);
  EXPECT_EQ(a.read_server_version(), "RFB 003.008\n");
  EXPECT_EQ(b.read_server_version(), "RFB 003.008\n");
  // A third from the same address is closed before any byte while the two wait.
  TestViewer c;
  c.connect(server.port(), 2000ms);
  EXPECT_TRUE(c.read_until_closed(2000ms).empty());
  TestViewer d;
  d.connect(server.port(), 2000ms);
  EXPECT_TRUE(d.read_until_closed(2000ms).empty());
  EXPECT_EQ(server.log.count("too many connections waiting to authenticate"), 1);  // said once
  // The two that say nothing are closed at the deadline, and their places come back.
  EXPECT_TRUE(a.expect_closed(3000ms));
  EXPECT_TRUE(b.expect_closed(3000ms));
  EXPECT_TRUE(server.log.wait_for("authentication timed out"));
  EXPECT_NO_THROW(server.viewer());
  // An authenticated viewer holds no place: two more can wait beside it.
  TestViewer e, f;
  e.connect(server.port(), 2000ms);
  f.connect(server.port(), 2000ms);
  EXPECT_EQ(e.read_server_version(), "RFB 003.008\n");
  EXPECT_EQ(f.read_server_version(), "RFB 003.008\n");
}

TEST(PreAuthentication, ParallelConnectionsGetNoMoreCheckedGuessesThanOne) {
  TestServer server({.auth_failure_delay = 300ms, .startups_per_source = 20});
  server.start();
  std::vector<TestViewer> viewers(12);
  // Every connection gets as far as the password first, then they all guess at once.
  for (auto& v : viewers) {
    v.connect(server.port(), 2000ms);
    v.read_server_version();
    ASSERT_NO_FATAL_FAILURE(start_x509_plain(v, "RFB 003.008\n"));
  }
  for (auto& v : viewers) v.send_plain_credentials("anyone", "wrong-password");
  for (auto& v : viewers) {
    EXPECT_EQ(v.read_security_result(8, 5000ms).code, 1u);
    EXPECT_TRUE(v.expect_closed(5000ms));
  }
  EXPECT_TRUE(eventually([&] { return server.log.count("authentication failed") == 12; })) << server.log.text();
  EXPECT_EQ(server.log.count("authentication failed: wrong password"), AuthGuard::MAX_FAILURES);
  EXPECT_EQ(server.log.count("password not checked"), 12 - AuthGuard::MAX_FAILURES);
}

TEST(AuthGuardRules, SourcesAreAddressesOrIpv6Networks) {
  struct Case {
    std::string ip, key;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"?", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_key(c.ip), c.key) << c.ip;

  double now = 0.0;
  AuthGuard guard([&] { return now; });
  for (int i = 0; i < 5; ++i) guard.failed("2001:db8::" + std::to_string(i + 1));
  EXPECT_TRUE(guard.blocked("2001:db8::ffff"));  // one /64, one source
  EXPECT_FALSE(guard.blocked("2001:db8:0:1::1"));

  // The table forgets what has aged out and never grows past its cap.
  for (std::size_t i = 0; i < AuthGuard::MAX_SOURCES + 100; ++i) {
    now += 0.001;
    guard.failed("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
  }
  EXPECT_LE(guard._sources(), AuthGuard::MAX_SOURCES);
  EXPECT_FALSE(guard._recent("10.0.16.99").empty());  // the newest stay
  now += AuthGuard::WINDOW + 1;
  guard.failed("10.255.0.1");
  guard.failed("10.255.0.2");
  for (std::size_t i = 0; i < AuthGuard::MAX_SOURCES; ++i) guard.failed("10.254.0.1");
  EXPECT_LE(guard._sources(), AuthGuard::MAX_SOURCES);
}

TEST(StartupLimitRules, PerSourceAndTotalPlacesComeBackWithTheirSlots) {
  StartupLimits limits(2, 3);
  auto a1 = limits.admit("192.0.2.1");
  auto a2 = limits.admit("192.0.2.1");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(limits.admit("192.0.2.1"));               // per source
  EXPECT_FALSE(limits.admit("::ffff:192.0.2.1"));        // the same source, mapped
  auto b1 = limits.admit("2001:db8::1");
  EXPECT_TRUE(b1);
  EXPECT_FALSE(limits.admit("198.51.100.1"));            // in all
  a1.reset();
  EXPECT_EQ(limits.pending("192.0.2.1"), 1);
  auto b2 = limits.admit("2001:db8::2");
  EXPECT_TRUE(b2);
  EXPECT_FALSE(limits.admit("2001:db8::3"));
  b1.reset();
  b2.reset();
  a2.reset();
  EXPECT_EQ(limits.pending(), 0);
  // A slot that outlives its limits lets go quietly.
  auto late = std::make_unique<StartupLimits>(1, 1)->admit("192.0.2.9");
  late.reset();

  double now = 0.0;
  LogThrottle throttle(5.0, [&] { return now; });
  EXPECT_TRUE(throttle.allow("192.0.2.1"));
  EXPECT_FALSE(throttle.allow("192.0.2.1"));
  EXPECT_TRUE(throttle.allow("192.0.2.2"));
  now = 5.0;
  EXPECT_TRUE(throttle.allow("192.0.2.1"));
}

// The guard's arithmetic, on a clock of its own.
TEST(AuthGuardRules, FailuresCountWithinTheWindowAndSuccessClears) {
  double now = 1000.0;
  AuthGuard guard([&] { return now; });
  for (int i = 0; i < 4; ++i) guard.failed("10.0.0.1");
  EXPECT_FALSE(guard.blocked("10.0.0.1"));
  guard.succeeded("10.0.0.1");
  for (int i = 0; i < 4; ++i) guard.failed("10.0.0.1");
  EXPECT_FALSE(guard.blocked("10.0.0.1"));  // the success cleared the first four
  guard.failed("10.0.0.1");
  EXPECT_TRUE(guard.blocked("10.0.0.1"));
  EXPECT_FALSE(guard.blocked("10.0.0.2"));  // per address
  now += 899.999;
  EXPECT_TRUE(guard.blocked("10.0.0.1"));
  // Turning a source away is said once per few seconds, however often it knocks.
  EXPECT_TRUE(guard.report_block("10.0.0.1"));
  EXPECT_FALSE(guard.report_block("10.0.0.1"));
  EXPECT_TRUE(guard.report_block("10.0.0.2"));
  now = 1900.0;  // exactly 900 seconds after: no longer counts
  EXPECT_FALSE(guard.blocked("10.0.0.1"));
  EXPECT_TRUE(guard._recent("10.0.0.1").empty());
  EXPECT_FALSE(guard.report_block("10.0.0.1"));  // said a moment ago
  now = 1905.0;
  EXPECT_TRUE(guard.report_block("10.0.0.1"));
}

}  // namespace
}  // namespace veralume::testing
