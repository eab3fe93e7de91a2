// Server credentials and TLS: the per-user configuration folder, the server's self-signed
// certificate and RSA key, fingerprint texts, TLS contexts for the server and for viewers,
// classic VNC authentication, and the viewers' store of pinned fingerprints.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace veralume::security {

// A failure of the TLS library (loading a certificate or key, building a context). The text
// carries the library's own error queue.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// File names inside the configuration folder.
inline constexpr const char* CERT_FILE = "server-cert.pem";
inline constexpr const char* KEY_FILE = "server-key.pem";
inline constexpr const char* KNOWN_HOSTS_FILE = "known_hosts.json";

// Properties of a newly made certificate.
inline constexpr int RSA_BITS = 3072;
inline constexpr int CERT_VALID_DAYS = 3650;

// The user's home folder: HOME (on Windows USERPROFILE first), else the account database.
std::filesystem::path home_dir();

// The machine's host name, as UTF-8.
std::string host_name();

// The common name of the server's certificate: "Veralume " and the host name, cut to the 64
// characters X.509 allows in a common name, with malformed UTF-8 read as '?'.
std::string certificate_common_name(std::string_view host);

// The subjectAltName entries of a new certificate, in OpenSSL's configuration form ("DNS:name",
// "IP:address"): the host name and "<host>.local" where the host name is a valid DNS name,
// "localhost", 127.0.0.1 and ::1. Viewers that check the name they dialled find it here.
std::vector<std::string> certificate_alt_names(std::string_view host);

// The configuration folder, created with its parents when missing (owner-only where the
// platform has modes): "Quillet" under APPDATA
// (or under the home folder when APPDATA is not set) on Windows, ".quillet" in the home folder
// elsewhere.
std::filesystem::path config_dir();

// The folder rule on its own, for any platform: `windows` picks the Windows form, `appdata` is the
// value of APPDATA (absent or empty when unset). Creates nothing.
std::filesystem::path config_dir_for(bool windows, const std::optional<std::string>& appdata,
                                     const std::filesystem::path& home);

// Paths of the server's certificate and key, in this order.
struct CertificatePaths {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Returns the paths of "server-cert.pem" and "server-key.pem" in `dir` (absent: config_dir()).
// When either file is missing a new RSA key and self-signed certificate are made and both files
// written; when both exist their contents are kept, and a key file that others may read is made
// owner-only (tighten_key_file). A given folder is not created.
// File-system errors are thrown as std::filesystem::filesystem_error.
CertificatePaths ensure_server_certificate(const std::optional<std::filesystem::path>& dir = std::nullopt);

// Takes every permission of group and others off the key file, where the platform has modes.
void tighten_key_file(const std::filesystem::path& key);

// SHA-256 of `der`, as 32 upper-case hex pairs joined by ':' (95 characters).
std::string cert_fingerprint(ByteView der);

// cert_fingerprint of the certificate in a PEM file. Throws when the file cannot be read or
// holds no PEM certificate.
std::string pem_fingerprint(const std::filesystem::path& cert_path);

// The public-key pin: the SHA-256 of a SubjectPublicKeyInfo (DER) in base64, written as
// pin-sha256="..." (the form some viewers show in place of the certificate's fingerprint).
std::string public_key_pin(ByteView spki_der);

// public_key_pin of the public key of the certificate in a PEM file. Throws as pem_fingerprint.
std::string pem_public_key_pin(const std::filesystem::path& cert_path);

// An owning handle of an OpenSSL SSL_CTX. The raw pointer (get()) is what a TLS stream wraps.
// Note: asio::ssl::context(native_handle) takes over the handle and frees it in its destructor;
// call SSL_CTX_up_ref on it first when wrapping one of these.
using SslContextPtr = std::shared_ptr<SSL_CTX>;

// The TLS 1.2 cipher suites a server accepts: ECDHE key exchange (forward secrecy) with AEAD
// ciphers. TLS 1.3 keeps the library's suites, which are all of that kind.
inline constexpr const char* TLS12_SERVER_CIPHERS =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

// A TLS server context: TLS 1.2 (TLS12_SERVER_CIPHERS only) and newer, no session tickets or
// resumption, the certificate and key loaded from the two PEM files, no client certificate
// requested. Throws TlsError when a
// file cannot be loaded or the key does not match the certificate.
SslContextPtr server_tls_context(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

// A TLS client context for viewers: TLS 1.2 and newer, no host-name check and no verification of
// the server's certificate. Use it only with fingerprint pinning (KnownHosts): compare
// cert_fingerprint of the server's certificate with the pinned one before sending credentials.
SslContextPtr client_tls_context();

// The DES key of classic VNC authentication: the password as Latin-1 when every character has a
// Latin-1 byte, else its UTF-8 bytes (so that no character folds into another); first 8 bytes,
// zero-padded, the bits of every byte reversed.
std::array<std::uint8_t, 8> _vnc_des_key(std::string_view password);

// The 16-byte response of classic VNC authentication: DES-ECB of the 16-byte challenge under
// _vnc_des_key(password). `password` is UTF-8 text. Throws std::invalid_argument when the challenge
// is not 16 bytes long.
Bytes vnc_auth_response(std::string_view password, ByteView challenge);
// Every response the server accepts for `password`: vnc_auth_response, and for a password with
// characters beyond ASCII that Latin-1 can hold, also the one a viewer sending UTF-8 computes.
std::vector<Bytes> vnc_auth_responses(std::string_view password, ByteView challenge);

// The viewers' pinned server fingerprints, keyed by "host:port", kept in a JSON file with
// two-space indentation and members in the order first added. A missing or broken file counts as
// empty; write errors are thrown.
class KnownHosts {
 public:
  // `path` absent: "known_hosts.json" in config_dir().
  explicit KnownHosts(std::optional<std::filesystem::path> path = std::nullopt);
  ~KnownHosts();
  KnownHosts(KnownHosts&&) noexcept;
  KnownHosts& operator=(KnownHosts&&) noexcept;

  const std::filesystem::path& path() const { return _path; }
  std::optional<std::string> get(std::string_view host, int port) const;
  // Pins `fingerprint` and rewrites the whole file.
  void set(std::string_view host, int port, std::string_view fingerprint);
  // Unpins; rewrites the file only when an entry was there.
  void remove(std::string_view host, int port);

 private:
  struct Data;
  void _save() const;
  std::filesystem::path _path;
  std::unique_ptr<Data> _data;
};

}  // namespace veralume::security
