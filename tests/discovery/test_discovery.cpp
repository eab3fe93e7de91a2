// The portable side of local-network announcements: the name, the services a run announces,
// the DNS-SD TXT form, and the filter that keeps a loopback-only server off the network.
#include <gtest/gtest.h>

#include "server/controller.h"
#include "server/discovery/discovery.h"
#include "server/discovery/recording_discovery.h"

namespace veralume::testing {
namespace {

TEST(Discovery, InstanceNameFitsOneLabel) {
  struct Case {
    const char* name;
    std::string host;
    std::string want;
  };
  const std::string long_host(80, 'h');
  // "Veralume on " is 12 bytes: 51 bytes of host fit; an "é" (2 bytes) across the limit goes whole.
  const std::string accents = std::string(50, 'a') + "\xC3\xA9\xC3\xA9";
  std::vector<Case> cases = {
      {"plain", "studio", "Veralume on studio"},
      {"in the mDNS domain", "mac-mini.local", "Veralume on mac-mini"},
      {"in another domain", "build.example.org", "Veralume on build.example.org"},
      {"too long", long_host, "Veralume on " + std::string(51, 'h')},
      {"character across the limit", accents, "Veralume on " + std::string(50, 'a')},
      {"exactly 63 bytes", std::string(51, 'x'), "Veralume on " + std::string(51, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = instance_name(c.host);
    EXPECT_EQ(name, c.want);
    EXPECT_LE(name.size(), MAX_INSTANCE_NAME);
  }
}

TEST(Discovery, ServiceInstancePathEscapesTheName) {
  EXPECT_EQ(service_instance_path("Veralume on studio", "_rfb._tcp"), "Veralume on studio._rfb._tcp.local");
  EXPECT_EQ(service_instance_path("Veralume on a.b\\c", "_https._tcp"), "Veralume on a\\.b\\\\c._https._tcp.local");
}

TEST(Discovery, AnnouncementCarriesTheRunsPorts) {
  ServerSettings s;
  s.host = "192.168.1.20";
  s.port = 5901;
  s.web_port = 5811;
  Announcement rfb_only = announcement_for(s, "studio");
  EXPECT_EQ(rfb_only.name, "Veralume on studio");
  EXPECT_EQ(rfb_only.address, "192.168.1.20");
  EXPECT_EQ(rfb_only.services, (std::vector<AnnouncedService>{{"_rfb._tcp", 5901, {}}}));

  s.web = true;
  Announcement both = announcement_for(s, "studio");
  EXPECT_EQ(both.services,
            (std::vector<AnnouncedService>{{"_rfb._tcp", 5901, {}}, {"_https._tcp", 5811, {"path=/"}}}));
}

// What the layers make of the listen address: whether to announce at all, on which
// interfaces (all for a wildcard) and over which IP version.
TEST(Discovery, ListenAddresses) {
  struct Case {
    const char* address;
    bool reachable;
    bool wildcard;
    int version;
  };
  for (const auto& c : std::vector<Case>{{"0.0.0.0", true, true, 4},
                                        {"::", true, true, 6},
                                        {"192.168.1.20", true, false, 4},
                                        {"100.101.102.103", true, false, 4},
                                        {"fe80::1", true, false, 6},
                                        {"127.0.0.1", false, false, 4},
                                        {"127.1.2.3", false, false, 4},
                                        {"::1", false, false, 6},
                                        {"::ffff:127.0.0.1", false, false, 6},
                                        {"LocalHost", false, false, 0},
                                        {"studio.lan", true, false, 0},
                                        {"10.0.0", true, false, 0}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(reachable_from_network(c.address), c.reachable);
    EXPECT_EQ(is_wildcard(c.address), c.wildcard);
    EXPECT_EQ(ip_version(c.address), c.version);
  }
}

TEST(Discovery, TxtRecordWireForm) {
  EXPECT_EQ(txt_record({}), std::string(1, '\0'));
  EXPECT_EQ(txt_record({"path=/"}), std::string("\x06path=/"));
  EXPECT_EQ(txt_record({"a=1", "", "bc"}), std::string("\x03" "a=1" "\x00" "\x02" "bc", 8));
  // An entry that cannot be said in one length byte is left out, not cut.
  EXPECT_EQ(txt_record({std::string(256, 'x'), "k=v"}), std::string("\x03k=v"));
  EXPECT_EQ(txt_record({std::string(255, 'x')}).size(), 256u);
}

TEST(Discovery, LoopbackServersStayOffTheNetwork) {
  auto record = std::make_shared<DiscoveryRecord>();
  int layers_made = 0;
  std::unique_ptr<Discovery> d = network_only([&] {
    ++layers_made;
    return std::make_unique<RecordingDiscovery>(record);
  });
  Announcement local{"Veralume on studio", "127.0.0.1", {{"_rfb._tcp", 5900, {}}}};
  d->announce(local);
  EXPECT_EQ(layers_made, 0);  // the OS layer is not even made
  EXPECT_TRUE(record->snapshot().empty());

  Announcement all = local;
  all.address = "0.0.0.0";
  d->announce(all);
  d->announce(all);
  EXPECT_EQ(layers_made, 1);
  EXPECT_EQ(record->announcements(), (std::vector<Announcement>{all, all}));
  EXPECT_TRUE(record->is_live());

  // Moving to loopback withdraws what is out.
  d->announce(local);
  EXPECT_FALSE(record->is_live());
  d->announce(all);
  d.reset();
  EXPECT_EQ(record->snapshot(), (std::vector<std::string>{"announce Veralume on studio", "announce Veralume on studio",
                                                           "withdraw", "announce Veralume on studio", "withdraw",
                                                           "destroyed"}));
}

}  // namespace
}  // namespace veralume::testing
