// Server credentials and TLS.
#include "common/security.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/des.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/utf8.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veralume::security {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Small owners for OpenSSL objects.

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

// The OpenSSL error queue as text (and cleared), appended to `what`.
std::string openssl_error(const std::string& what) {
  std::string text = what;
  unsigned long code;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return text;
}

[[noreturn]] void throw_tls(const std::string& what) { throw TlsError(openssl_error(what)); }

void check(int ok, const char* what) {
  if (ok <= 0) throw_tls(what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot read file", path,
                               std::error_code(errno ? errno : ENOENT, std::generic_category()));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `data` to `path` as a whole: a fresh temporary file beside it (created exclusively, with
// the final permissions from its first byte on) is filled and then renamed over the target, so a
// reader never sees a half-written file and an owner-only file is never readable by others.
void write_file_atomic(const fs::path& path, std::string_view data, bool owner_only) {
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) throw_tls("random source failed");
  fs::path tmp = path;
  tmp += ".tmp-" + hex_upper(ByteView(rnd, sizeof rnd));
#ifdef _WIN32
  const int flags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
  // Owner-only protection on Windows comes from the per-user folder's inherited ACL.
  (void)owner_only;
  int fd = _wopen(tmp.c_str(), flags, _S_IREAD | _S_IWRITE);
#else
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const mode_t mode = owner_only ? 0600 : 0666;
  int fd = ::open(tmp.c_str(), flags, mode);
#endif
  if (fd < 0) {
    throw fs::filesystem_error("cannot create file", tmp, std::error_code(errno, std::generic_category()));
  }
  std::size_t done = 0;
  int err = 0;
#ifndef _WIN32
  // The umask can only take bits away; an owner-only file is exactly 0600 whatever it is.
  if (owner_only && ::fchmod(fd, 0600) != 0) err = errno;
#endif
  while (!err && done < data.size()) {
#ifdef _WIN32
    int n = _write(fd, data.data() + done, static_cast<unsigned>(data.size() - done));
#else
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
#ifdef _WIN32
  if (!err && _commit(fd) != 0) err = errno;
  if (_close(fd) != 0 && !err) err = errno;
#else
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
#endif
  if (err) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot write file", tmp, std::error_code(err, std::generic_category()));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot replace file", path, ec);
  }
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The password as Latin-1 bytes: each code point of the UTF-8 text up to U+00FF becomes its byte,
// everything else (and every malformed sequence) becomes '?'.
std::string known_hosts_key(std::string_view host, int port) {
  std::string key(host);
  key += ':';
  key += std::to_string(port);
  return key;
}

// A new RSA key and self-signed certificate, as PEM texts (key in the traditional PKCS#1 form).
std::pair<std::string, std::string> make_certificate_pair() {
  PkeyPtr pkey(EVP_RSA_gen(RSA_BITS));  // public exponent 65537
  if (!pkey) throw_tls("cannot generate RSA key");

  X509Ptr cert(X509_new());
  if (!cert) throw_tls("cannot create certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3), "cannot set certificate version");

  // A positive serial of at most 159 bits encodes in at most 20 octets.
  BnPtr serial(BN_new());
  if (!serial) throw_tls("cannot create serial");
  do {
    check(BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "cannot make serial");
  } while (BN_is_zero(serial.get()));
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) throw_tls("cannot set serial");

  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L)) throw_tls("cannot set validity");
  if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(CERT_VALID_DAYS) * 86400L)) {
    throw_tls("cannot set validity");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = certificate_common_name(host_name());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0),
        "cannot set certificate name");
  check(X509_set_issuer_name(cert.get(), name), "cannot set certificate issuer");
  check(X509_set_pubkey(cert.get(), pkey.get()), "cannot set certificate key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE"));
  if (!ext) throw_tls("cannot build basic constraints");
  check(X509_add_ext(cert.get(), ext.get(), -1), "cannot add basic constraints");

  std::string alt_names;
  for (const std::string& entry : certificate_alt_names(host_name())) {
    if (!alt_names.empty()) alt_names += ',';
    alt_names += entry;
  }
  ExtPtr alt(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_names.c_str()));
  if (!alt) throw_tls("cannot build subject alternative names");
  check(X509_add_ext(cert.get(), alt.get(), -1), "cannot add subject alternative names");

  if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) <= 0) throw_tls("cannot sign certificate");

  BioPtr key_bio(BIO_new(BIO_s_mem()));
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || !cert_bio) throw_tls("out of memory");
  check(PEM_write_bio_PrivateKey_traditional(key_bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "cannot encode private key");
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()), "cannot encode certificate");
  std::string key_pem = bio_text(key_bio.get());
  // The key text lives in the memory BIO too; wipe it before the BIO is freed.
  {
    char* data = nullptr;
    long n = BIO_get_mem_data(key_bio.get(), &data);
    if (data && n > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  }
  return {std::move(key_pem), bio_text(cert_bio.get())};
}

SslContextPtr wrap_ctx(SSL_CTX* ctx) { return SslContextPtr(ctx, [](SSL_CTX* c) { SSL_CTX_free(c); }); }

}  // namespace

// -------------------------------------------------------------------------------------------------
// Folders and names.

fs::path home_dir() {
#ifdef _WIN32
  if (auto v = env("USERPROFILE")) return fs::path(*v);
  if (auto v = env("HOME")) return fs::path(*v);
  auto drive = env("HOMEDRIVE"), rest = env("HOMEPATH");
  if (drive && rest) return fs::path(*drive + *rest);
  throw std::runtime_error("cannot determine the home folder");
#else
  if (auto v = env("HOME")) return fs::path(*v);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  throw std::runtime_error("cannot determine the home folder");
#endif
}

std::string host_name() {
#ifdef _WIN32
  // The wide form, as UTF-8: the narrow one would give the ANSI code page's bytes.
  wchar_t wide[256];
  DWORD n = sizeof wide / sizeof wide[0];
  if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, wide, &n) && n > 0) {
    char utf8[1024];
    const int len = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), utf8, sizeof utf8, nullptr, nullptr);
    if (len > 0) return std::string(utf8, static_cast<std::size_t>(len));
  }
  if (auto v = env("COMPUTERNAME")) return *v;
  return "localhost";
#else
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return std::string(buf);
#endif
}

std::string certificate_common_name(std::string_view host) {
  constexpr std::size_t MAX_CHARS = 64;  // ub-common-name (RFC 5280)
  std::string cn = "Veralume ";
  std::size_t chars = cn.size();
  for (std::size_t i = 0; i < host.size() && chars < MAX_CHARS; ++chars) {
    const std::size_t start = i;
    if (utf8_next(host, i) == UTF8_INVALID) cn.push_back('?');
    else cn.append(host.substr(start, i - start));
  }
  return cn;
}

namespace {

// A host name as DNS writes it: labels of letters, digits and hyphens, joined by dots.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : '.';
    if (c == '.') {
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return true;
}

bool ends_with_local(std::string_view name) {
  constexpr std::string_view suffix = ".local";
  if (name.size() < suffix.size()) return false;
  std::string_view tail = name.substr(name.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

std::vector<std::string> certificate_alt_names(std::string_view host) {
  std::vector<std::string> dns;
  auto add = [&dns](std::string name) {
    if (std::find(dns.begin(), dns.end(), name) == dns.end()) dns.push_back(std::move(name));
  };
  if (is_dns_name(host) && host.size() <= 247) {
    add(std::string(host));
    if (!ends_with_local(host)) add(std::string(host) + ".local");
  }
  add("localhost");
  std::vector<std::string> out;
  for (const std::string& name : dns) out.push_back("DNS:" + name);
  out.push_back("IP:127.0.0.1");
  out.push_back("IP:::1");
  return out;
}

fs::path config_dir_for(bool windows, const std::optional<std::string>& appdata, const fs::path& home) {
  if (windows) {
    if (appdata && !appdata->empty()) return fs::path(*appdata) / "Quillet";
    return home / "Quillet";
  }
  return home / ".quillet";
}

fs::path config_dir() {
#ifdef _WIN32
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  fs::path dir = config_dir_for(windows, windows ? env("APPDATA") : std::nullopt, home_dir());
  // The folder holds the private key: only its owner may look inside.
  if (fs::create_directories(dir) && !windows) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}

// -------------------------------------------------------------------------------------------------
// Certificate.

void tighten_key_file(const fs::path& key) {
#ifndef _WIN32
  const fs::perms mode = fs::status(key).permissions();
  if ((mode & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
#else
  (void)key;
#endif
}

CertificatePaths ensure_server_certificate(const std::optional<fs::path>& dir) {
  const fs::path folder = dir ? *dir : config_dir();
  CertificatePaths paths{folder / CERT_FILE, folder / KEY_FILE};
  if (fs::exists(paths.cert) && fs::exists(paths.key)) {
    tighten_key_file(paths.key);
    return paths;
  }

  auto [key_pem, cert_pem] = make_certificate_pair();
  // A stale certificate goes first: should writing stop half-way, the pair is incomplete and is
  // made anew next time, rather than a new key sitting beside the old certificate.
  fs::remove(paths.cert);
  try {
    write_file_atomic(paths.key, key_pem, /*owner_only=*/true);
  } catch (...) {
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    throw;
  }
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  write_file_atomic(paths.cert, cert_pem, /*owner_only=*/false);
  return paths;
}

std::string cert_fingerprint(ByteView der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1) throw_tls("SHA-256 failed");
  return hex_upper(ByteView(md, len), ':');
}

namespace {

X509Ptr read_pem_certificate(const fs::path& cert_path) {
  const std::string text = read_text_file(cert_path);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw_tls("out of memory");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw_tls("no PEM certificate in " + cert_path.string());
  return cert;
}

}  // namespace

std::string pem_fingerprint(const fs::path& cert_path) {
  X509Ptr cert = read_pem_certificate(cert_path);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) throw_tls("cannot encode certificate");
  std::string fp = cert_fingerprint(ByteView(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return fp;
}

std::string public_key_pin(ByteView spki_der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(spki_der.data(), spki_der.size(), md, &len, EVP_sha256(), nullptr) != 1) throw_tls("SHA-256 failed");
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "pin-sha256=\"" + b64 + "\"";
}

std::string pem_public_key_pin(const fs::path& cert_path) {
  X509Ptr cert = read_pem_certificate(cert_path);
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (n <= 0) throw_tls("cannot encode the certificate's public key");
  std::string pin = public_key_pin(ByteView(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return pin;
}

// -------------------------------------------------------------------------------------------------
// TLS contexts.

SslContextPtr server_tls_context(const fs::path& cert_path, const fs::path& key_path) {
  ERR_clear_error();
  SslContextPtr ctx = wrap_ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw_tls("cannot create TLS server context");
  check(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION), "cannot set TLS version");

  // The files are read here (not by OpenSSL's file functions) so that any path the platform
  // can open works, also non-ASCII ones on Windows.
  std::string cert_text, key_text;
  try {
    cert_text = read_text_file(cert_path);
    key_text = read_text_file(key_path);
  } catch (const std::exception& e) {
    throw TlsError(std::string("cannot load certificate or key: ") + e.what());
  }
  BioPtr cert_bio(BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())));
  X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) throw_tls("cannot load certificate " + cert_path.string());
  BioPtr key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  PkeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  OPENSSL_cleanse(key_text.data(), key_text.size());
  if (!key) throw_tls("cannot load private key " + key_path.string());

  check(SSL_CTX_use_certificate(ctx.get(), cert.get()), "cannot use certificate");
  check(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), "cannot use private key");
  check(SSL_CTX_check_private_key(ctx.get()), "private key does not match the certificate");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  // TLS 1.2 only with forward secrecy and authenticated encryption; TLS 1.3's own suites are
  // all of that kind already.
  check(SSL_CTX_set_cipher_list(ctx.get(), TLS12_SERVER_CIPHERS), "cannot set TLS 1.2 ciphers");
  // No session tickets: nothing resumes a session here, and a TLS 1.3 ticket sent right after
  // the handshake arrives together with the first bytes of the protocol, which some viewers'
  // TLS libraries then hold back until more data comes.
  check(SSL_CTX_set_num_tickets(ctx.get(), 0), "cannot switch off session tickets");
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

SslContextPtr client_tls_context() {
  ERR_clear_error();
  SslContextPtr ctx = wrap_ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw_tls("cannot create TLS client context");
  check(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION), "cannot set TLS version");
  // The server's certificate is self-signed: trust comes from fingerprint pinning instead.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// -------------------------------------------------------------------------------------------------
// Classic VNC authentication.

namespace {

// The password's bytes for the key: Latin-1 when every character has a Latin-1 byte (what
// classic viewers send), else the UTF-8 bytes themselves, so that no character is lost.
std::string vnc_key_text(std::string_view password) {
  std::string latin1;
  latin1.reserve(password.size());
  for (std::size_t i = 0; i < password.size();) {
    const char32_t cp = utf8_next(password, i);
    if (cp == UTF8_INVALID || cp > 0xFF) {
      OPENSSL_cleanse(latin1.data(), latin1.size());
      return std::string(password);
    }
    latin1.push_back(static_cast<char>(cp));
  }
  return latin1;
}

std::array<std::uint8_t, 8> des_key_of_bytes(std::string_view bytes) {
  std::array<std::uint8_t, 8> key{};
  for (std::size_t i = 0; i < key.size() && i < bytes.size(); ++i) {
    std::uint8_t b = static_cast<std::uint8_t>(bytes[i]);
    std::uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (b & (1u << bit)) r |= static_cast<std::uint8_t>(0x80u >> bit);
    }
    key[i] = r;
  }
  return key;
}

Bytes des_response(std::array<std::uint8_t, 8> key, ByteView challenge);

}  // namespace

std::array<std::uint8_t, 8> _vnc_des_key(std::string_view password) {
  std::string text = vnc_key_text(password);
  std::array<std::uint8_t, 8> key = des_key_of_bytes(text);
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

Bytes vnc_auth_response(std::string_view password, ByteView challenge) {
  if (challenge.size() != 16) throw std::invalid_argument("VNC challenge must be 16 bytes");
  return des_response(_vnc_des_key(password), challenge);
}

std::vector<Bytes> vnc_auth_responses(std::string_view password, ByteView challenge) {
  std::vector<Bytes> out{vnc_auth_response(password, challenge)};
  // Viewers that send UTF-8 (TigerVNC) for a password with characters beyond ASCII.
  std::string text = vnc_key_text(password);
  if (text != password) out.push_back(des_response(des_key_of_bytes(password), challenge));
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

namespace {

// DES-ECB uses OpenSSL's low-level DES functions: through EVP, OpenSSL 3 offers DES only in its
// "legacy" provider, a separately shipped module whose loading would also change the algorithms
// available to the whole process. The low-level calls need no module at run time; they are
// deprecated in OpenSSL 3, hence the local silencing.
Bytes des_response(std::array<std::uint8_t, 8> key, ByteView challenge) {
  Bytes out(16);
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  DES_cblock des_key;
  std::memcpy(des_key, key.data(), 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&des_key, &schedule);  // weak keys (e.g. the empty password) are allowed
  for (std::size_t block = 0; block < 2; ++block) {
    DES_cblock in, res;
    std::memcpy(in, challenge.data() + block * 8, 8);
    DES_ecb_encrypt(&in, &res, &schedule, DES_ENCRYPT);
    std::memcpy(out.data() + block * 8, res, 8);
  }
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(des_key, sizeof des_key);
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Known hosts.

struct KnownHosts::Data {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
};

KnownHosts::KnownHosts(std::optional<fs::path> path)
    : _path(path ? std::move(*path) : config_dir() / KNOWN_HOSTS_FILE), _data(std::make_unique<Data>()) {
  std::string text;
  try {
    text = read_text_file(_path);
  } catch (const std::exception&) {
    return;  // missing or unreadable: empty
  }
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) _data->json = std::move(parsed);
}

KnownHosts::~KnownHosts() = default;
KnownHosts::KnownHosts(KnownHosts&&) noexcept = default;
KnownHosts& KnownHosts::operator=(KnownHosts&&) noexcept = default;

std::optional<std::string> KnownHosts::get(std::string_view host, int port) const {
  auto it = _data->json.find(known_hosts_key(host, port));
  if (it == _data->json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void KnownHosts::set(std::string_view host, int port, std::string_view fingerprint) {
  _data->json[known_hosts_key(host, port)] = std::string(fingerprint);
  _save();
}

void KnownHosts::remove(std::string_view host, int port) {
  if (_data->json.erase(known_hosts_key(host, port)) > 0) _save();
}

void KnownHosts::_save() const {
  // Invalid UTF-8 in a host text is replaced rather than failing the write.
  std::string text = _data->json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.push_back('\n');
  write_file_atomic(_path, text, /*owner_only=*/false);
}

}  // namespace veralume::security
