/*
 * Turns a run's settings and host name into a DNS-SD announcement, and decides whether it goes out
 * at all. The free functions are stateless text helpers that build the name, the escaped path and
 * the TXT bytes, or classify a listen address. The wrapper at the end holds the OS layer: it
 * checks the address of each announcement first, then creates the layer if needed and passes the
 * announcement on.
 */
#include "server/discovery/discovery.h"

#include <algorithm>
#include <cctype>

#include "server/controller.h"
#include "server/log.h"

namespace veralume {

std::string instance_name(std::string_view host) {
  for (std::string_view suffix : {".local.", ".local", ".LOCAL.", ".LOCAL"}) {
    // The strict size test keeps a host that is nothing but the suffix, so the name doesn't lose
    // its host part.
    if (host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix) {
      host.remove_suffix(suffix.size());
      break;
    }
  }
  std::string name = "Veralume on ";
  name.append(host);
  if (name.size() <= MAX_INSTANCE_NAME) return name;
  // name[end] is the first byte to be dropped. If a two-byte character sits at bytes 62 and 63,
  // end steps back to 62 and the whole character goes.
  std::size_t end = MAX_INSTANCE_NAME;
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

std::string service_instance_path(std::string_view name, std::string_view type) {
  std::string out;
  for (char c : name) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += '.';
  out.append(type);
  out += ".local";
  return out;
}

Announcement announcement_for(const ServerSettings& settings, std::string_view host) {
  Announcement a;
  a.name = instance_name(host);
  a.address = settings.host;
  a.services.push_back({RFB_SERVICE, settings.port, {}});
  if (settings.web) a.services.push_back({HTTPS_SERVICE, settings.web_port, {"path=/"}});
  return a;
}

bool reachable_from_network(std::string_view address) {
  std::string text(address);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text == "localhost" || text == "::1" || text == "0:0:0:0:0:0:0:1") return false;
  if (text.rfind("127.", 0) == 0 || text.rfind("::ffff:127.", 0) == 0) return false;
  return true;
}

int ip_version(std::string_view address) {
  if (address.find(':') != std::string_view::npos) return 6;
  if (address.empty() || std::count(address.begin(), address.end(), '.') != 3) return 0;
  for (char c : address) {
    if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return 0;
  }
  return 4;
}

bool is_wildcard(std::string_view address) {
  return address == "0.0.0.0" || address == "::" || address == "0:0:0:0:0:0:0:0";
}

std::string txt_record(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& entry : entries) {
    // The length prefix is one byte, so a longer entry would misalign all that follow. "path=/"
    // becomes the byte 6 and its six characters.
    if (entry.size() > 255) continue;
    out.push_back(static_cast<char>(entry.size()));
    out += entry;
  }
  if (out.empty()) out.push_back('\0');
  return out;
}

namespace {

// Lets through only what viewers on the network could use.
class NetworkOnly final : public Discovery {
 public:
  explicit NetworkOnly(std::function<std::unique_ptr<Discovery>()> make_layer) : _make_layer(std::move(make_layer)) {}
  ~NetworkOnly() override { withdraw(); }

  void announce(const Announcement& what) override {
    if (!reachable_from_network(what.address)) {
      // An earlier announcement may still be up from a reachable address.
      withdraw();
      log::controller().info("Not announced on the local network: the server listens on this computer only");
      return;
    }
    // Made once and reused; with no factory, or a null result, announcing does nothing.
    if (!_host && _make_layer) _host = _make_layer();
    if (_host) _host->announce(what);
  }
  void withdraw() noexcept override {
    if (_host) _host->withdraw();
  }

 private:
  std::function<std::unique_ptr<Discovery>()> _make_layer;
  std::unique_ptr<Discovery> _host;
};

}  // namespace

std::unique_ptr<Discovery> network_only(std::function<std::unique_ptr<Discovery>()> make_layer) {
  return std::make_unique<NetworkOnly>(std::move(make_layer));
}

std::unique_ptr<Discovery> make_discovery() { return network_only(&make_host_discovery); }

}  // namespace veralume
