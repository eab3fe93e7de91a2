// Announcing the server on the local network (mDNS/DNS-SD), so that viewers list it without
// being told an address: "_rfb._tcp" on the RFB port, "_https._tcp" on the browser port when
// that listener is on, both under one name, "Veralume on <host>".
//
// The controller makes one Discovery per run on the server thread, announces once it listens
// and withdraws when it stops; announce, withdraw and the destructor are called from that one
// thread. The OS layers talk to the system's responder on threads of their own and report
// through the controller's logger only. Standard library only, so every layer can include it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veralume {

struct ServerSettings;

// One DNS-SD service: its type ("_rfb._tcp"), port and TXT entries ("key=value").
struct AnnouncedService {
  std::string type;
  int port = 0;
  std::vector<std::string> txt;
  friend bool operator==(const AnnouncedService&, const AnnouncedService&) = default;
};

// What a run announces: the instance name, the address the server listens on, the services.
struct Announcement {
  std::string name;
  std::string address;
  std::vector<AnnouncedService> services;
  friend bool operator==(const Announcement&, const Announcement&) = default;
};

inline constexpr char RFB_SERVICE[] = "_rfb._tcp";
inline constexpr char HTTPS_SERVICE[] = "_https._tcp";
// A DNS label, and so a service instance name, holds at most 63 bytes.
inline constexpr std::size_t MAX_INSTANCE_NAME = 63;

class Discovery {
 public:
  // Withdraws what is announced.
  virtual ~Discovery() = default;
  // Starts announcing `what`, in place of anything this object announced before. Returns
  // without waiting for the network; a system that cannot announce is logged, not thrown.
  virtual void announce(const Announcement& what) = 0;
  // Withdraws the announcement; once it returns, the system's responder has been told.
  // Doing nothing when nothing is announced.
  virtual void withdraw() noexcept = 0;
};

// "Veralume on <host>", cut at a character boundary to fit a DNS label. A host name that ends
// in the mDNS domain (macOS gives "name.local") goes without it.
std::string instance_name(std::string_view host);
// The full name of one service of an instance, "<name>.<type>.local", with the dots and
// backslashes of the instance name escaped as DNS-SD wants them ("\." and "\\").
std::string service_instance_path(std::string_view name, std::string_view type);
// The announcement of a run with these settings on the machine called `host`.
Announcement announcement_for(const ServerSettings& settings, std::string_view host);
// Whether viewers elsewhere can reach a server listening on `address`: anything but a
// loopback address (a name counts as reachable).
bool reachable_from_network(std::string_view address);
// The IP version of a listen address: 4, 6, or 0 for anything else (a name).
int ip_version(std::string_view address);
// "0.0.0.0" or "::": the server listens on every interface. A layer that can announce on one
// interface only announces on the one holding any other address.
bool is_wildcard(std::string_view address);
// The TXT entries as DNS-SD's wire form: each entry prefixed by its length (entries longer
// than 255 bytes are left out); no entry gives the one empty string, as DNS-SD requires.
std::string txt_record(const std::vector<std::string>& entries);

// The host's announcer, as the controller uses it: announcements of a server that listens on
// loopback only are not made (and said so in the log); the rest go to the OS layer.
std::unique_ptr<Discovery> make_discovery();
// The same over another OS layer, made on the first announcement that goes through.
std::unique_ptr<Discovery> network_only(std::function<std::unique_ptr<Discovery>()> make_layer);
// The OS layer alone (defined by the platform layer chosen at build time).
std::unique_ptr<Discovery> make_host_discovery();

}  // namespace veralume
