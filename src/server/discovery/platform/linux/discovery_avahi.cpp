// Linux: the Avahi daemon announces the services, asked through its client library over
// D-Bus. The client lives on an Avahi threaded poll of its own, so nothing here waits on the
// server's loop except the withdrawal. With no daemon running the client waits for one to
// appear (and then announces); with no system bus at all there is nothing to wait for. Either
// way one INFO line says so and the server goes on. A name taken by another machine is
// renamed Avahi's way ("... #2"). A server listening on one address is announced on the
// interface holding it only, and over that address's IP version only (0.0.0.0 is IPv4).
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>


#include <cstring>
#include <string>
#include <vector>

#include "server/discovery/discovery.h"
#include "server/discovery/interface_index_posix.h"
#include "server/log.h"

namespace veralume {

namespace {

// The interface that holds `address`; every interface for a wildcard, a name, or an address
// no interface holds.
AvahiIfIndex interface_holding(const std::string& address) {
  const unsigned index = interface_index_of(address);
  return index == 0 ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(index);
}

AvahiProtocol protocol_for(const std::string& address) {
  switch (ip_version(address)) {
    case 4:
      return AVAHI_PROTO_INET;
    case 6:
      return is_wildcard(address) ? AVAHI_PROTO_UNSPEC : AVAHI_PROTO_INET6;  // "::" takes IPv4 too
    default:
      return AVAHI_PROTO_UNSPEC;
  }
}

class AvahiDiscovery final : public Discovery {
 public:
  ~AvahiDiscovery() override { withdraw(); }

  void announce(const Announcement& what) override {
    withdraw();
    _what = what;
    _name = what.name;
    _interface = interface_holding(what.address);
    _protocol = protocol_for(what.address);
    _poll = avahi_threaded_poll_new();
    if (!_poll) {
      log::controller().warning("Not announced on the local network: out of memory");
      return;
    }
    // The client is made on the poll's thread: talking to the bus does not hold up the caller.
    const AvahiPoll* api = avahi_threaded_poll_get(_poll);
    timeval now{};
    api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &AvahiDiscovery::on_connect, this);
    if (avahi_threaded_poll_start(_poll) < 0) {
      log::controller().warning("Not announced on the local network: cannot start a thread");
      avahi_threaded_poll_free(_poll);
      _poll = nullptr;
    }
  }

  void withdraw() noexcept override {
    if (!_poll) return;
    avahi_threaded_poll_stop(_poll);
    // Freeing the client frees its entry group, which tells the daemon to withdraw it.
    if (_client) avahi_client_free(_client);
    _client = nullptr;
    _group = nullptr;
    avahi_threaded_poll_free(_poll);
    _poll = nullptr;
  }

 private:
  // ---- on the poll's thread from here on ----
  static void on_connect(AvahiTimeout* timeout, void* self) {
    auto* d = static_cast<AvahiDiscovery*>(self);
    const AvahiPoll* api = avahi_threaded_poll_get(d->_poll);
    api->timeout_free(timeout);
    d->connect();
  }

  void connect() {
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one instead of failing.
    _client = avahi_client_new(avahi_threaded_poll_get(_poll), AVAHI_CLIENT_NO_FAIL, &AvahiDiscovery::on_client,
                               this, &error);
    if (!_client && !_told_absent) {
      _told_absent = true;
      log::controller().info(
          log::format("Not announced on the local network: the Avahi daemon cannot be reached (%s)",
                      avahi_strerror(error)));
    }
  }

  static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
    auto* d = static_cast<AvahiDiscovery*>(self);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        d->publish(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)naming the host: the services go up again once it runs.
        if (d->_group) avahi_entry_group_reset(d->_group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        if (!d->_told_absent) {
          d->_told_absent = true;
          log::controller().info("Not announced on the local network: the Avahi daemon is not running");
        }
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
          // The daemon went away: a new client waits for it to come back. Not from inside
          // the old client's own callback.
          const AvahiPoll* api = avahi_threaded_poll_get(d->_poll);
          timeval now{};
          api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &AvahiDiscovery::on_reconnect, d);
        } else {
          log::controller().warning(log::format("Local network announcement failed: %s",
                                                avahi_strerror(avahi_client_errno(client))));
        }
        break;
    }
  }

  static void on_reconnect(AvahiTimeout* timeout, void* self) {
    auto* d = static_cast<AvahiDiscovery*>(self);
    avahi_threaded_poll_get(d->_poll)->timeout_free(timeout);
    if (d->_client) avahi_client_free(d->_client);
    d->_client = nullptr;
    d->_group = nullptr;
    d->_logged_name.clear();
    d->connect();
  }

  void publish(AvahiClient* client) {
    if (!_group) _group = avahi_entry_group_new(client, &AvahiDiscovery::on_group, this);
    if (!_group) {
      log::controller().warning(log::format("Local network announcement failed: %s",
                                            avahi_strerror(avahi_client_errno(client))));
      return;
    }
    if (!avahi_entry_group_is_empty(_group)) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
      int error = add_services();
      if (error == AVAHI_OK) error = avahi_entry_group_commit(_group);
      if (error == AVAHI_OK) return;
      if (error != AVAHI_ERR_COLLISION) {
        log::controller().warning(log::format("Local network announcement failed: %s", avahi_strerror(error)));
        return;
      }
      // Another service of this machine has the name already.
      rename();
      avahi_entry_group_reset(_group);
    }
  }

  int add_services() {
    for (const AnnouncedService& service : _what.services) {
      AvahiStringList* txt = nullptr;
      for (const std::string& entry : service.txt) txt = avahi_string_list_add(txt, entry.c_str());
      const int error = avahi_entry_group_add_service_strlst(
          _group, _interface, _protocol, AvahiPublishFlags(0), _name.c_str(), service.type.c_str(),
          nullptr, nullptr, static_cast<uint16_t>(service.port), txt);
      avahi_string_list_free(txt);
      if (error < 0) return error;
    }
    return AVAHI_OK;
  }

  void rename() {
    char* next = avahi_alternative_service_name(_name.c_str());
    if (next) {
      _name = next;
      avahi_free(next);
    }
  }

  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    auto* d = static_cast<AvahiDiscovery*>(self);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        if (d->_logged_name != d->_name) {
          d->_logged_name = d->_name;
          log::controller().info(log::format("Announced on the local network as \"%s\"", d->_name.c_str()));
        }
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another machine on the network has the name.
        d->rename();
        avahi_entry_group_reset(group);
        d->publish(avahi_entry_group_get_client(group));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        log::controller().warning(log::format(
            "Local network announcement failed: %s",
            avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  Announcement _what;
  AvahiIfIndex _interface = AVAHI_IF_UNSPEC;
  AvahiProtocol _protocol = AVAHI_PROTO_UNSPEC;
  AvahiThreadedPoll* _poll = nullptr;
  // Touched by the poll's thread while it runs, by the caller once it is stopped.
  AvahiClient* _client = nullptr;
  AvahiEntryGroup* _group = nullptr;
  std::string _name;         // the name announced, after any renaming
  std::string _logged_name;  // the name last reported as announced
  bool _told_absent = false;
};

}  // namespace

std::unique_ptr<Discovery> make_host_discovery() { return std::make_unique<AvahiDiscovery>(); }

}  // namespace veralume
