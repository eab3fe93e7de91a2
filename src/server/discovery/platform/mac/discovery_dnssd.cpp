// macOS: mDNSResponder announces the services, asked through dns_sd. Each service is one
// DNSServiceRegister, its replies delivered on a serial dispatch queue of ours; a name taken
// on the network is renamed by the responder itself and the reply says the name it got.
// Withdrawing deallocates the registrations on that queue, so that no reply runs after it. A
// server listening on one address is announced on the interface holding it only.
#include <dispatch/dispatch.h>
#include <dns_sd.h>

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
uint32_t interface_holding(const std::string& address) {
  const unsigned index = interface_index_of(address);
  return index == 0 ? kDNSServiceInterfaceIndexAny : index;
}

class DnssdDiscovery final : public Discovery {
 public:
  DnssdDiscovery() : _queue(dispatch_queue_create("veralume.discovery", DISPATCH_QUEUE_SERIAL)) {}
  ~DnssdDiscovery() override {
    withdraw();
    dispatch_release(_queue);
  }

  void announce(const Announcement& what) override {
    withdraw();
    const uint32_t interface = interface_holding(what.address);
    for (const AnnouncedService& service : what.services) {
      const std::string txt = txt_record(service.txt);
      DNSServiceRef ref = nullptr;
      const DNSServiceErrorType error = DNSServiceRegister(
          &ref, 0, interface, what.name.c_str(), service.type.c_str(), nullptr, nullptr,
          htons(static_cast<uint16_t>(service.port)), static_cast<uint16_t>(txt.size()), txt.data(),
          &DnssdDiscovery::on_registered, this);
      if (error != kDNSServiceErr_NoError) {
        log::controller().warning(
            log::format("Not announced on the local network: the responder refused %s (error %d)",
                        service.type.c_str(), static_cast<int>(error)));
        continue;
      }
      if (DNSServiceSetDispatchQueue(ref, _queue) != kDNSServiceErr_NoError) {
        DNSServiceRefDeallocate(ref);
        log::controller().warning("Not announced on the local network: the responder cannot be reached");
        continue;
      }
      _refs.push_back(ref);
    }
  }

  void withdraw() noexcept override {
    if (_refs.empty()) return;
    dispatch_sync_f(_queue, &_refs, [](void* context) {
      auto* refs = static_cast<std::vector<DNSServiceRef>*>(context);
      for (DNSServiceRef ref : *refs) DNSServiceRefDeallocate(ref);
      refs->clear();
    });
    _reported = false;
  }

 private:
  // On the queue.
  static void on_registered(DNSServiceRef, DNSServiceFlags flags, DNSServiceErrorType error, const char* name,
                            const char* type, const char*, void* self) {
    auto* d = static_cast<DnssdDiscovery*>(self);
    if (error != kDNSServiceErr_NoError) {
      log::controller().warning(
          log::format("Local network announcement failed (error %d)", static_cast<int>(error)));
      return;
    }
    if ((flags & kDNSServiceFlagsAdd) && !d->_reported) {
      d->_reported = true;
      (void)type;
      log::controller().info(log::format("Announced on the local network as \"%s\"", name));
    }
  }

  dispatch_queue_t _queue;
  std::vector<DNSServiceRef> _refs;
  bool _reported = false;  // touched on the queue, and by withdraw() once the queue is done
};

}  // namespace

std::unique_ptr<Discovery> make_host_discovery() { return std::make_unique<DnssdDiscovery>(); }

}  // namespace veralume
