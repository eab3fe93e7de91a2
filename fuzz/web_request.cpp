// Fuzzes what the browser port reads before any session: the request head, the WebSocket
// upgrade's checks and the request target's way to a file. For every input it checks that
//   - a complete head lies within the input and the allowance,
//   - an accepted upgrade carries a 28-character key answer,
//   - no target reaches a file outside the web client's folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "server/transport/websocket/http.h"

using namespace veralume;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "web_request: %s\n", what);
  std::abort();
}

// A small web client folder with a file beside it that no target may reach; removed at exit.
struct Site {
  Site() {
    base = fs::temp_directory_path() / ("veralume-web-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(base / "site" / "app");
    std::ofstream(base / "site" / "vnc.html") << "page";
    std::ofstream(base / "site" / "app" / "ui.js") << "js";
    std::ofstream(base / "secret.txt") << "secret";
    std::error_code ec;
    fs::create_symlink(base / "secret.txt", base / "site" / "app" / "leak.js", ec);
    root = fs::canonical(base / "site");
  }
  ~Site() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  fs::path base, root;
};

const fs::path& site() {
  static const Site instance;
  return instance.root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Request request;
  std::size_t length = 0;
  const http::Head head = http::parse_request(text, request, length);
  if (head == http::Head::complete && (length > size || length > http::MAX_HEAD)) fail("head longer than the input");
  if (head != http::Head::complete) {
    // The bytes as a bare target.
    request.target = "/" + std::string(text.substr(0, 512));
  } else if (http::is_upgrade(request)) {
    const http::Names names{5800, "box", {"box.example.net"}, {"localhost", "127.0.0.1", "::1"}};
    const http::Upgrade upgrade = http::check_upgrade(request, names, "192.0.2.1");
    if (upgrade.status == 101 && upgrade.accept.size() != 28) fail("bad accept key");
  }
  if (const auto file = http::resolve_file(site(), request.target)) {
    const std::string inside = site().string() + "/";
    if (file->string().rfind(inside, 0) != 0) fail("a target reached a file outside the folder");
  }
  return 0;
}
