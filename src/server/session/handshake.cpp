// The handshake up to ServerInit: the protocol version, the security types, VeNCrypt and its
// TLS switch, the credentials and the security result.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "common/rfb.h"
#include "common/security.h"
#include "server/session/session.h"

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr const char* FAILURE_REASON = "Authentication failed";
constexpr const char* REFUSAL_33 = "RFB 3.3 is not supported; use a 3.7+ viewer";

// VeNCrypt 0.2. (Kept out of the coroutines: g++ 12 cannot hold an initializer list there.)
Bytes vencrypt_version() { return Bytes{0, 2}; }

// The bytes of the "bad version" text: printable ASCII as it is, everything else escaped.
std::string escape_bytes(ByteView bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out.push_back(static_cast<char>(b));
        } else {
          static constexpr char digits[] = "0123456789abcdef";
          out += "\\x";
          out.push_back(digits[b >> 4]);
          out.push_back(digits[b & 15]);
        }
    }
  }
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) {
    // Compare anyway so that the time does not depend on where the bytes differ.
    Bytes pad(a.size(), 0);
    CRYPTO_memcmp(a.data(), pad.data(), a.size());
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

awaitable<void> Session::_handshake() {
  co_await _send(to_bytes(rfb::PROTOCOL_VERSION));
  Bytes version = co_await _stream.read(12);
  if (std::memcmp(version.data(), "RFB 003.", 8) != 0) {
    throw ProtocolError("bad version " + escape_bytes(version));
  }
  int minor = 0;
  for (int i = 8; i < 11; ++i) {
    if (version[i] < '0' || version[i] > '9') {
      throw std::invalid_argument("invalid minor version " + escape_bytes(ByteView(version).subspan(8, 3)));
    }
    minor = minor * 10 + (version[i] - '0');
  }
  if (minor < 7) {
    Bytes refusal;
    put_u32(refusal, rfb::SEC_INVALID);
    put_u32(refusal, static_cast<std::uint32_t>(std::strlen(REFUSAL_33)));
    put_bytes(refusal, std::string_view(REFUSAL_33));
    co_await _send(std::move(refusal));
    throw ProtocolError("client speaks RFB 3.3");
  }
  _minor_version = std::min(minor, 8);

  // The count, then the types. A stream that is encrypted already (a browser's WebSocket
  // over TLS) offers VeNCrypt too, with the subtypes that need no TLS of their own.
  Bytes list(1, 0);
  if (_config->ssl_context || _stream.tls()) list.push_back(rfb::SEC_VENCRYPT);
  if (_config->allow_insecure) list.push_back(rfb::SEC_VNC_AUTH);
  list[0] = static_cast<std::uint8_t>(list.size() - 1);
  const Bytes offered(list.begin() + 1, list.end());
  co_await _send(std::move(list));

  std::uint8_t chosen = co_await _stream.read_u8();
  if (std::find(offered.begin(), offered.end(), chosen) == offered.end()) {
    throw ProtocolError("client chose unsupported security type " + std::to_string(chosen));
  }
  bool ok = chosen == rfb::SEC_VENCRYPT ? co_await _vencrypt() : co_await _vnc_auth();
  co_await _finish_auth(ok);
}

awaitable<bool> Session::_vencrypt() {
  co_await _send(vencrypt_version());
  Bytes version = co_await _stream.read(2);
  if (version[0] != 0 || version[1] != 2) {
    co_await _send(Bytes(1, 1));
    throw ProtocolError("unsupported VeNCrypt version");
  }
  // In order of preference. Viewers that cannot do TLS themselves (browsers) take the first
  // subtype they know: classic VNC authentication comes last, and only where it is allowed.
  // Plain sends the password as it is, so it is offered only inside a stream that is
  // encrypted already, and there it comes first.
  const bool encrypted = _stream.tls();
  std::vector<std::uint32_t> offered;
  if (encrypted) {
    offered = {rfb::VENCRYPT_PLAIN};
  } else {
    offered = {rfb::VENCRYPT_X509_PLAIN, rfb::VENCRYPT_X509_VNC};
  }
  if (_config->allow_insecure) offered.push_back(rfb::SEC_VNC_AUTH);
  Bytes subtypes;
  put_u8(subtypes, 0);  // version accepted
  put_u8(subtypes, static_cast<std::uint8_t>(offered.size()));
  for (std::uint32_t s : offered) put_u32(subtypes, s);
  co_await _send(std::move(subtypes));
  std::uint32_t subtype = co_await _stream.read_u32();
  if (std::find(offered.begin(), offered.end(), subtype) == offered.end()) {
    co_await _send(Bytes(1, 0));
    throw ProtocolError("unsupported VeNCrypt subtype " + std::to_string(subtype));
  }
  // A basic type chosen here carries on as itself, without an acknowledgement or TLS, and so
  // does Plain.
  if (subtype == rfb::SEC_VNC_AUTH) co_return co_await _vnc_auth();
  if (subtype == rfb::VENCRYPT_PLAIN) {
    _handshake_settled();
    co_return co_await _plain_auth();
  }
  co_await _send(Bytes(1, 1));
  co_await _stream.start_tls(_config->ssl_context.get());
  _handshake_settled();

  if (subtype == rfb::VENCRYPT_X509_VNC) co_return co_await _vnc_auth();
  co_return co_await _plain_auth();
}

awaitable<bool> Session::_plain_auth() {
  std::array<std::uint8_t, 8> lengths{};
  co_await _stream.read(lengths.data(), 8);
  std::uint32_t user_length = get_u32(lengths.data());
  std::uint32_t password_length = get_u32(lengths.data() + 4);
  if (user_length > 1024 || password_length > 1024) throw ProtocolError("credentials too long");
  co_await _stream.read(user_length);  // the user name is not used
  Bytes password = co_await _stream.read(password_length);
  if (co_await _refuse_guess()) co_return false;
  const std::string& expected = _config->password;
  co_return constant_time_equal(password, ByteView(reinterpret_cast<const std::uint8_t*>(expected.data()),
                                                   expected.size()));
}

awaitable<bool> Session::_vnc_auth() {
  Bytes challenge(16);
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
    throw std::runtime_error("the random source failed");
  }
  co_await _send(challenge);
  _handshake_settled();
  Bytes response = co_await _stream.read(16);
  if (co_await _refuse_guess()) co_return false;
  bool ok = false;
  for (const Bytes& expected : security::vnc_auth_responses(_config->password, challenge))
    ok = constant_time_equal(response, expected) || ok;
  co_return ok;
}

awaitable<bool> Session::_refuse_guess() {
  // The guard is asked again right before each check: connections opened in parallel must
  // not each keep a guess after the source has been turned away. Then the guess waits for
  // its turn in the budget that holds for all sources together.
  _guess_refused = _guard.blocked(_ip);
  if (_guess_refused) co_return true;
  std::unique_ptr<AuthGuard::Turn> turn = _guard.queue_guess(_ip);
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (;;) {
    double delay = 0.0;
    const AuthGuard::Verdict verdict = _guard.take(*turn, delay);
    if (verdict == AuthGuard::Verdict::check) break;
    if (verdict == AuthGuard::Verdict::refuse) {
      _guess_refused = _refused_by_budget = true;
      co_return true;
    }
    wait.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay)));
    co_await wait.async_wait(use_awaitable);
  }
  _guess_refused = _guard.blocked(_ip);
  co_return _guess_refused;
}

awaitable<void> Session::_finish_auth(bool ok) {
  _auth_done = true;
  if (ok) {
    _guard.succeeded(_ip);
    _authenticated = true;
    co_await _send(rfb::pack_security_result(true));
    _stream.enable_read_ahead();
    co_return;
  }
  if (!_guess_refused) _guard.failed(_ip);
  asio::steady_timer delay(co_await asio::this_coro::executor);
  delay.expires_after(_config->auth_failure_delay);
  co_await delay.async_wait(use_awaitable);
  if (_minor_version >= 8) {
    co_await _send(rfb::pack_security_result(false, FAILURE_REASON));
  } else {
    Bytes bare;
    put_u32(bare, 1);
    co_await _send(std::move(bare));
  }
  if (_refused_by_budget) throw AuthFailed("too many guesses from all sources; password not checked");
  if (_guess_refused) throw AuthFailed("blocked after repeated authentication failures; password not checked");
  throw AuthFailed("wrong password");
}

}  // namespace veralume
