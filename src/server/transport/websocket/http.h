// The small part of HTTP/1.1 the browser listener speaks: request heads, the WebSocket
// upgrade (RFC 6455 §4.2), the names a request may use to reach the listener, and the files of
// the web client from one folder. No I/O here: the connection code reads and writes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veralume::http {

// The largest request head (request line and headers) the listener reads.
inline constexpr std::size_t MAX_HEAD = 8192;
inline constexpr std::size_t MAX_HEADERS = 64;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed

  // The value of the header `name` (lower case); several of them joined with ", ".
  std::optional<std::string> header(std::string_view name) const;
  // How many times `name` occurs.
  std::size_t count(std::string_view name) const;
  // The header's comma-separated list contains `token` (case-insensitive).
  bool has_token(std::string_view name, std::string_view token) const;
};

enum class Head { incomplete, complete, too_large, malformed };

// Parses the request head at the start of `data`. On `complete`, `length` is the size of the
// head with its blank line; bytes after it belong to what follows.
Head parse_request(std::string_view data, Request& out, std::size_t& length, std::size_t max = MAX_HEAD);

// A response head with the given status and headers, Content-Length included when `body` is set.
std::string response_head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::optional<std::size_t> body_length);
// The reason phrase of a status code.
std::string_view reason(int status);

// Who the listener is: the port, the names a browser may use in `Host` (besides the address
// the connection came in on): the machine's own name alone or under ".local", its fully
// qualified names, and the listen addresses.
struct Names {
  int port = 0;
  std::string host_name;                // lower case, without a domain
  std::vector<std::string> full_names;  // lower case: the machine's fully qualified names
  std::vector<std::string> addresses;   // lower case; "localhost" and the like
};

// The request's `Host` names this listener: `local_address` (the address the connection came
// in on), a name or address in `names`, the machine's name alone or as "<name>.local", and
// the port. A name under any other domain does not pass: someone else's domain may point at
// this address.
bool host_is_ours(const Request& request, const Names& names, std::string_view local_address);
// `Origin` is absent (not a browser) or is the page of this very host (https, same Host).
bool origin_is_ours(const Request& request);

// A checked WebSocket upgrade: the status to answer (101 on success) and what goes with it.
struct Upgrade {
  int status = 400;
  std::string why;       // for the log, when refused
  std::string accept;    // Sec-WebSocket-Accept
  std::string protocol;  // the subprotocol chosen ("binary" when offered), or empty
};
bool is_upgrade(const Request& request);
Upgrade check_upgrade(const Request& request, const Names& names, std::string_view local_address);
// base64(SHA-1(key + the RFC's GUID)).
std::string websocket_accept(std::string_view key);

// The path of a request target as a file under `root`: percent-decoding done, the query
// dropped, "/" as "index" (`index`), nothing that climbs out ("..", encoded or not), no NUL,
// no backslash, no hidden name; the file must exist, be a regular file and, with every link
// followed, still lie inside `root`. nullopt otherwise.
std::optional<std::filesystem::path> resolve_file(const std::filesystem::path& root, std::string_view target);
// The Content-Type for a file's name.
std::string_view content_type(const std::filesystem::path& file);
// The Content-Security-Policy of every page: only this origin's scripts, styles and sockets.
std::string content_security_policy(std::string_view host);

}  // namespace veralume::http
