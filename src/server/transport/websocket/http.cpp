/*
 * Turns the bytes read from a browser into a parsed request and decides what it may have: a
 * WebSocket upgrade or a file. parse_request() fills a Request with lower-case header names, and
 * the later checks depend on that, since they look names up by exact match. check_upgrade() tests
 * the protocol fields first, then Host and Origin, and computes the accept value last.
 * resolve_file() knows nothing of Host, so its caller runs host_is_ours() beforehand. The
 * functions share no changing state, and a refusal comes back as a value (a Head, a status,
 * nullopt or false), not as an exception.
 */
#include "server/transport/websocket/http.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

namespace veralume::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a signed
  // char gives for bytes from 0x80 up.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs only. The result is a view into the caller's text and must not outlive
// it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters (header names, methods).
bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string base64(const unsigned char* data, std::size_t n) {
  // Every started group of 3 bytes becomes 4 characters: a 20-byte digest gives 4 * (22 / 3) = 28.
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

// Bytes of base64 text, or nullopt when it is not valid base64.
std::optional<std::size_t> base64_length(std::string_view text) {
  // Padded text comes in groups of four. Refusing empty text here also keeps text.size() - 2 below
  // from wrapping around.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may stand in the last two places only, and the next branch refuses a character
      // that follows it, so "ab=c" fails.
      if (i < text.size() - 2) return std::nullopt;
      ++padding;
    } else if (padding || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
      return std::nullopt;
    }
  }
  // For 24 characters ending in "==" this is 24 / 4 * 3 - 2 = 16, the length a WebSocket key must
  // have.
  return text.size() / 4 * 3 - padding;
}

// Splits "name:port", "[v6]:port" or "name"; false when the port is not a number.
bool split_host(std::string_view host, std::string& name, int& port) {
  // A Host without a port means the https default, so such a name passes host_is_ours() only when
  // the listener is on 443.
  port = 443;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets are dropped: "[::1]:5900" gives the name "::1" and leaves ":5900" in rest. That
    // matches the bare form in which an address is compared later.
    name = lower(host.substr(1, close - 1));
    rest = host.substr(close + 1);
  } else {
    const auto colon = host.rfind(':');
    name = lower(host.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (rest.empty()) return !name.empty();
  // At most five digits after the colon, so the sum below stays within 99999 and cannot overflow
  // an int; the range is checked after the loop.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  port = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  return !name.empty() && port > 0 && port < 65536;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Nullopt means the header is absent, which differs from present but empty. Callers that need a
// single value check count() first, because repeated headers come back joined.
std::optional<std::string> Request::header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [key, value] : headers) {
    if (key != name) continue;
    if (out) {
      *out += ", ";
      *out += value;
    } else {
      out = value;
    }
  }
  return out;
}

std::size_t Request::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

bool Request::has_token(std::string_view name, std::string_view token) const {
  const std::optional<std::string> value = header(name);
  if (!value) return false;
  // Works on the joined value, so a token is found even when the list is spread over several
  // headers of that name. For "keep-alive, Upgrade" the pieces compared are "keep-alive" and
  // "Upgrade".
  std::string_view rest(*value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (iequal(trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

Head parse_request(std::string_view data, Request& out, std::size_t& length, std::size_t max) {
  // The connection code calls this again with the whole buffer after each read, so the search
  // restarts from the first byte. Until the blank line is there, neither out nor length is
  // touched.
  const auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // A head without its end that has filled the whole allowance will never fit.
    return data.size() >= max ? Head::too_large : Head::incomplete;
  }
  if (end + 4 > max) return Head::too_large;
  length = end + 4;
  std::string_view head = data.substr(0, end);
  // Clears what an earlier request left behind; otherwise its headers would add to the new ones.
  // From here on a malformed head can leave out partly filled, so it is usable only after
  // Head::complete.
  out = Request{};

  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed. When there is no first space, sp2 takes over its npos, so one
  // test covers both cases.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return Head::malformed;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.version = std::string(line.substr(sp2 + 1));
  if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(), token_char)) return Head::malformed;
  if (out.target.empty() || out.target.front() != '/') return Head::malformed;
  // The cast lets bytes from 0x80 up pass, where a signed char would make them look smaller than
  // 0x20.
  for (char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return Head::malformed;
  if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0") return Head::malformed;

  while (!head.empty()) {
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    const auto colon = line.find(':');
    // A folded line that does contain a colon gets past this test, but its leading blank is no
    // token character and fails the next one. The same test refuses a blank between name and
    // colon.
    if (colon == 0 || colon == std::string_view::npos) return Head::malformed;  // also folded lines
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), token_char)) return Head::malformed;
    const std::string_view value = trim(line.substr(colon + 1));
    // Lines are split at CR LF pairs only, so a lone CR or LF can still be inside a value; it is
    // refused here along with the other control characters, tab excepted.
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return Head::malformed;
    // Checked before adding: the 64th header is still taken, and the 65th ends the parse.
    if (out.headers.size() == MAX_HEADERS) return Head::too_large;
    out.headers.emplace_back(lower(name), std::string(value));
  }
  return Head::complete;
}

std::string_view reason(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string response_head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::optional<std::size_t> body_length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  // Names and values are written as given, so callers must not pass line breaks in them.
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // A 101 answer passes nullopt, as it has no body. An answer to HEAD passes the length of the
  // body it leaves out.
  if (body_length) out += "Content-Length: " + std::to_string(*body_length) + "\r\n";
  out += "\r\n";
  return out;
}

bool host_is_ours(const Request& request, const Names& names, std::string_view local_address) {
  // One Host exactly: this also guarantees that header() below has a value and that it is not a
  // joined list.
  if (request.count("host") != 1) return false;
  std::string name;
  int port = 0;
  if (!split_host(*request.header("host"), name, port) || port != names.port) return false;
  if (name == lower(local_address)) return true;
  if (std::find(names.addresses.begin(), names.addresses.end(), name) != names.addresses.end()) return true;
  if (std::find(names.full_names.begin(), names.full_names.end(), name) != names.full_names.end()) return true;
  const std::string& own = names.host_name;
  // Without the empty test, an unset host name would let ".local" pass.
  return !own.empty() && (name == own || name == own + ".local");
}

bool origin_is_ours(const Request& request) {
  if (request.count("origin") == 0) return true;
  if (request.count("origin") != 1 || request.count("host") != 1) return false;
  const std::string origin = lower(*request.header("origin"));
  std::string host = lower(*request.header("host"));
  if (origin == "https://" + host) return true;
  // A browser leaves the default port out of the origin.
  return host.size() > 4 && host.compare(host.size() - 4, 4, ":443") == 0 &&
         origin == "https://" + host.substr(0, host.size() - 4);
}

// Looks at the Upgrade header alone. A request that passes here is no longer treated as a file
// request, even if check_upgrade() then refuses it.
bool is_upgrade(const Request& request) { return request.has_token("upgrade", "websocket"); }

Upgrade check_upgrade(const Request& request, const Names& names, std::string_view local_address) {
  Upgrade out;
  if (request.method != "GET" || request.version != "HTTP/1.1") {
    out.why = "not a GET over HTTP/1.1";
    return out;
  }
  if (!request.has_token("connection", "upgrade")) {
    out.why = "no Connection: Upgrade";
    return out;
  }
  // Compares the joined value, so a version header sent twice ("13, 13") is refused too.
  if (request.header("sec-websocket-version") != std::optional<std::string>("13")) {
    out.status = 426;
    out.why = "WebSocket version other than 13";
    return out;
  }
  const std::optional<std::string> key = request.header("sec-websocket-key");
  // The count comes first because key is dereferenced after it; with no such header the second
  // test never runs.
  if (request.count("sec-websocket-key") != 1 || base64_length(*key) != std::optional<std::size_t>(16)) {
    out.why = "no valid Sec-WebSocket-Key";
    return out;
  }
  if (!host_is_ours(request, names, local_address)) {
    out.status = 403;
    out.why = "Host " + request.header("host").value_or("(none)") + " does not name this computer";
    return out;
  }
  if (!origin_is_ours(request)) {
    out.status = 403;
    out.why = "cross-site request from " + request.header("origin").value_or("?");
    return out;
  }
  out.status = 101;
  out.accept = websocket_accept(*key);
  // Offering other subprotocols only is no error: protocol stays empty and the answer names none.
  if (request.has_token("sec-websocket-protocol", "binary")) out.protocol = "binary";
  return out;
}

std::string websocket_accept(std::string_view key) {
  // The key goes in as the text received, not as its 16 decoded bytes.
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return base64(digest.data(), size);
}

std::optional<std::filesystem::path> resolve_file(const std::filesystem::path& root, std::string_view target) {
  namespace fs = std::filesystem;
  // The query is cut off before decoding, so an encoded "%3F" stays part of the file name.
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded.push_back(path[i]);
      continue;
    }
    // Both digits must be there: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" at the end is
    // refused. Decoding happens once, so "%252e" becomes the literal text "%2e".
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Tested after decoding so that "%00" and "%5C" are caught as well. The split into segments also
  // sees decoded text, which makes "%2F" a separator.
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  fs::path relative;
  std::string_view rest(decoded);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Skips the leading slash and doubled ones. No segment can then start with a slash, which
    // would make /= replace the path instead of extending it.
    if (segment.empty()) continue;
    if (segment.front() == '.') return std::nullopt;  // "..", ".", and hidden names
    relative /= fs::path(std::string(segment));
  }
  // A target of slashes alone names no file. For "/" the connection code puts in the entry page's
  // name before it calls.
  if (relative.empty()) return std::nullopt;
  std::error_code ec;
  // The root is resolved too: the file's path has its links followed, and a root reached through a
  // link would otherwise never be its prefix.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(base / relative, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // With every link followed the file must still be inside the folder.
  const auto [stop, ignored] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  // The paths are compared by component, not by character, so "/srv/web2/a" does not count as
  // inside "/srv/web".
  if (stop != base.end()) return std::nullopt;
  return file;
}

std::string_view content_type(const std::filesystem::path& file) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},                  {".gif", "image/gif"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},                   {".mp3", "audio/mpeg"},
      {".wasm", "application/wasm"},           {".txt", "text/plain; charset=utf-8"},
  };
  // Only the last extension counts, in any case: "app.js.map" is looked up as ".map" and
  // "LOGO.PNG" as ".png".
  const std::string extension = lower(file.extension().string());
  for (const auto& [ext, type] : types)
    if (ext == extension) return type;
  return "application/octet-stream";
}

std::string content_security_policy(std::string_view host) {
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
         "media-src 'self'; manifest-src 'self'; connect-src 'self' wss://" +
         std::string(host) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace veralume::http
