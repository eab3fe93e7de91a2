// Server credentials: the certificate pair and its files, fingerprints, TLS contexts, VNC
// authentication (checked against the openssl command line) and the known-hosts store.
#include <gtest/gtest.h>

#include "support/needs.h"
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/security.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace veralume;
using namespace veralume::security;
namespace fs = std::filesystem;
using veralume::testing::TempDir;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string system_host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

X509Ptr load_cert(const fs::path& p) {
  std::string text = slurp(p);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509Ptr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return x;
}

PkeyPtr load_key(const fs::path& p) {
  std::string text = slurp(p);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  PkeyPtr k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return k;
}

// Points HOME at a fresh folder for the duration of a test.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) _old = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (_old) setenv("HOME", _old->c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  std::optional<std::string> _old;
};

// One generated pair shared by the tests that only read it (RSA 3072 takes a moment).
class Certificate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _shared = new TempDir("veralume-cert");
    mode_t old = umask(0);  // the key file must be owner-only whatever the umask
    _paths = ensure_server_certificate(_shared->path());
    umask(old);
  }
  static void TearDownTestSuite() {
    delete _shared;
    _shared = nullptr;
  }
  static TempDir* _shared;
  static CertificatePaths _paths;
};
TempDir* Certificate::_shared = nullptr;
CertificatePaths Certificate::_paths;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration folder

TEST(ConfigDir, FolderRuleForEachPlatform) {
  const fs::path home = "/home/u";
  EXPECT_EQ(config_dir_for(false, std::nullopt, home), fs::path("/home/u/.quillet"));
  EXPECT_EQ(config_dir_for(false, std::string("/appdata"), home), fs::path("/home/u/.quillet"));
  EXPECT_EQ(config_dir_for(true, std::string("/appdata"), home), fs::path("/appdata/Quillet"));
  EXPECT_EQ(config_dir_for(true, std::nullopt, home), fs::path("/home/u/Quillet"));
  EXPECT_EQ(config_dir_for(true, std::string(""), home), fs::path("/home/u/Quillet"));
}

TEST(ConfigDir, CreatedUnderHomeWithParents) {
  TempDir tmp("veralume-home");
  ScopedHome home(tmp.path() / "a" / "b");
  fs::path dir = config_dir();
  EXPECT_EQ(dir, tmp.path() / "a" / "b" / ".quillet");
  EXPECT_TRUE(fs::is_directory(dir));
  // It will hold the private key: owner-only whatever the umask.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(config_dir(), dir);  // existing folder is fine
}

TEST(ConfigDir, UnwritableHomeReachesTheCaller) {
  TempDir tmp("veralume-home");
  spit(tmp.path() / "file", "x");
  ScopedHome home(tmp.path() / "file");  // a file where the home folder should be
  EXPECT_THROW(config_dir(), fs::filesystem_error);
}

// ---------------------------------------------------------------------------------------------
// Certificate and key

TEST_F(Certificate, HasEveryRequiredProperty) {
  EXPECT_EQ(_paths.cert, _shared->path() / "server-cert.pem");
  EXPECT_EQ(_paths.key, _shared->path() / "server-key.pem");
  X509Ptr cert = load_cert(_paths.cert);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  // RSA 3072, e = 65537.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 3072);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  // Subject = issuer = one common name.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  unsigned char* cn = nullptr;
  int cn_len = ASN1_STRING_to_UTF8(&cn, X509_NAME_ENTRY_get_data(entry));
  ASSERT_GT(cn_len, 0);
  // (An ASCII host name; one too long for a common name is cut, see CommonName below.)
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cn), cn_len), "Veralume " + system_host_name().substr(0, 55));
  OPENSSL_free(cn);

  // Serial: positive, at most 20 octets in DER.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  BIGNUM* sbn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(sbn));
  EXPECT_FALSE(BN_is_zero(sbn));
  BN_free(sbn);
  int der_len = i2d_ASN1_INTEGER(serial, nullptr);
  EXPECT_LE(der_len - 2, 20);  // tag and one length byte

  // Validity: now - 1 day .. now + 3650 days.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 3651);
  EXPECT_EQ(secs, 0);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert.get())), 1);  // from now
  long before = days * 86400L + secs;
  EXPECT_LE(before, -86400L + 5);
  EXPECT_GE(before, -86400L - 600);  // the suite set-up ran a little earlier

  // Two extensions: basic constraints (critical, CA, no path length), then the names viewers
  // check, not critical.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), 1))), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), 1)), 0);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_basic_constraints);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(ext));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);

  // Self-signed with sha256WithRSAEncryption.
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);

  // The key: traditional PKCS#1 PEM, unencrypted, matching the certificate.
  std::string key_text = slurp(_paths.key);
  EXPECT_EQ(key_text.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(key_text.find("ENCRYPTED"), std::string::npos);
  PkeyPtr key = load_key(_paths.key);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST_F(Certificate, KeyIsOwnerOnlyAndNoTemporaryFilesRemain) {
  struct stat st {};
  ASSERT_EQ(stat(_paths.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // created under umask 0
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(_shared->path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"server-cert.pem", "server-key.pem"}));
}

TEST_F(Certificate, KeyIsExactlyOwnerReadWriteWhateverTheUmask) {
  TempDir dir("veralume-cert");
  const mode_t old = umask(0377);  // would leave the owner without write permission
  CertificatePaths paths = ensure_server_certificate(dir.path());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(paths.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CommonName, HostNameIsCutToWhatX509Allows) {
  // A common name holds at most 64 characters of valid UTF-8; anything else makes the
  // certificate impossible to build, and with it the TLS server.
  const std::string h55(55, 'h');
  std::string e60;
  for (int i = 0; i < 60; ++i) e60 += "\xC3\xA9";
  struct Case {
    std::string host, cn;
  };
  const Case cases[] = {
      {"mac", "Veralume mac"},
      {h55, "Veralume " + h55},                                 // exactly 64 characters
      {h55 + "-and-a-long-domain.example.com", "Veralume " + h55},
      {e60, "Veralume " + e60.substr(0, 110)},                  // characters, not bytes
      {"a\xFF" "b\xE2\x82", "Veralume a?b?"},                  // malformed UTF-8
      {"", "Veralume "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string cn = certificate_common_name(c.host);
    EXPECT_EQ(cn, c.cn);
    X509_NAME* name = X509_NAME_new();
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                         static_cast<int>(cn.size()), -1, 0),
              1);
    X509_NAME_free(name);
  }
}

TEST(AltNames, HostNamesThatDnsCanCarryAndTheLoopbackNames) {
  const std::string loopback = "DNS:localhost,IP:127.0.0.1,IP:::1";
  struct Case {
    std::string host, names;
  };
  const Case cases[] = {
      {"studio", "DNS:studio,DNS:studio.local," + loopback},
      {"Janes-Mac.local", "DNS:Janes-Mac.local," + loopback},
      {"box.example.org", "DNS:box.example.org,DNS:box.example.org.local," + loopback},
      {"localhost", "DNS:localhost,DNS:localhost.local,IP:127.0.0.1,IP:::1"},
      // Names DNS cannot carry (and text that would change the extension) are left out.
      {"J\xC3\xA9r\xC3\xB4me", loopback},
      {"a,IP:10.0.0.1", loopback},
      {"-lead", loopback},
      {"two..dots", loopback},
      {"", loopback},
      {std::string(64, 'x'), loopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string joined;
    for (const auto& n : certificate_alt_names(c.host)) joined += (joined.empty() ? "" : ",") + n;
    EXPECT_EQ(joined, c.names);
  }
}

TEST_F(Certificate, NamesTheHostAndLoopbackForViewersThatCheck) {
  X509Ptr cert = load_cert(_paths.cert);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_NE(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 1);
}

TEST_F(Certificate, ExistingPairIsReturnedUntouched) {
  std::string cert = slurp(_paths.cert), key = slurp(_paths.key);
  auto mtime = fs::last_write_time(_paths.key);
  CertificatePaths again = ensure_server_certificate(_shared->path());
  EXPECT_EQ(again.cert, _paths.cert);
  EXPECT_EQ(again.key, _paths.key);
  EXPECT_EQ(slurp(_paths.cert), cert);
  EXPECT_EQ(slurp(_paths.key), key);
  EXPECT_EQ(fs::last_write_time(_paths.key), mtime);

  // A key file that others may read is made owner-only; its contents stay.
  fs::permissions(_paths.key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read, fs::perm_options::replace);
  ensure_server_certificate(_shared->path());
  EXPECT_EQ(fs::status(_paths.key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(_paths.key), key);
}

TEST_F(Certificate, ContentsOfAnExistingPairAreNotRead) {
  TempDir dir("veralume-cert");
  spit(dir.path() / "server-cert.pem", "not a certificate");
  spit(dir.path() / "server-key.pem", "not a key");
  ensure_server_certificate(dir.path());
  EXPECT_EQ(slurp(dir.path() / "server-cert.pem"), "not a certificate");
}

TEST_F(Certificate, MissingHalfMakesANewPair) {
  for (const char* kept : {"server-cert.pem", "server-key.pem"}) {
    SCOPED_TRACE(kept);
    TempDir dir("veralume-cert");
    fs::copy_file(_shared->path() / kept, dir.path() / kept);
    // A key left world-readable by someone else must not keep that mode.
    fs::permissions(dir.path() / kept, fs::perms(0644));
    CertificatePaths paths = ensure_server_certificate(dir.path());
    EXPECT_NE(pem_fingerprint(paths.cert), pem_fingerprint(_paths.cert));
    EXPECT_NE(slurp(paths.key), slurp(_paths.key));
    X509Ptr cert = load_cert(paths.cert);
    PkeyPtr key = load_key(paths.key);
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    struct stat st {};
    ASSERT_EQ(stat(paths.key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
}

TEST_F(Certificate, GivenFolderIsNotCreated) {
  TempDir dir("veralume-cert");
  EXPECT_THROW(ensure_server_certificate(dir.path() / "missing"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(Certificate, DefaultFolderIsTheConfigFolder) {
  TempDir tmp("veralume-home");
  ScopedHome home(tmp.path());
  CertificatePaths paths = ensure_server_certificate();
  EXPECT_EQ(paths.cert, tmp.path() / ".quillet" / "server-cert.pem");
  EXPECT_EQ(paths.key, tmp.path() / ".quillet" / "server-key.pem");
  EXPECT_TRUE(fs::exists(paths.cert));
  EXPECT_TRUE(fs::exists(paths.key));
}

// ---------------------------------------------------------------------------------------------
// Fingerprints

TEST(Fingerprint, Sha256AsColonSeparatedUpperHex) {
  Bytes abc = to_bytes("abc");
  EXPECT_EQ(cert_fingerprint(abc),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
  std::string empty = cert_fingerprint({});
  EXPECT_EQ(empty.size(), 95u);
  EXPECT_EQ(std::count(empty.begin(), empty.end(), ':'), 31);
  EXPECT_TRUE(std::regex_match(empty, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
}

TEST_F(Certificate, PemFingerprintMatchesTheOpensslTool) {
  std::string fp = pem_fingerprint(_paths.cert);
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  auto r = veralume::testing::run_command(
      {"openssl", "x509", "-in", _paths.cert.string(), "-noout", "-fingerprint", "-sha256"});
  VERALUME_NEED(r.status == 0, "openssl tool not usable: " << r.output);
  // "SHA256 Fingerprint=AB:CD:..." (the label's case differs between versions)
  auto eq = r.output.find('=');
  ASSERT_NE(eq, std::string::npos);
  EXPECT_EQ(r.output.substr(eq + 1, 95), fp);
}

// The base64 SHA-256 of the certificate's public key, as the openssl tool computes it.
std::string openssl_public_key_pin(const fs::path& cert) {
  auto r = veralume::testing::run_command(
      {"sh", "-c",
       "openssl x509 -in '" + cert.string() +
           "' -noout -pubkey | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64"});
  if (r.status != 0) return {};
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(Certificate, PublicKeyPinMatchesTheOpensslTool) {
  std::string expected = openssl_public_key_pin(_paths.cert);
  VERALUME_NEED(expected.size() == 44, "openssl tool not usable");
  EXPECT_EQ(pem_public_key_pin(_paths.cert), "pin-sha256=\"" + expected + "\"");
  // A fixed input: SHA-256("abc") in base64.
  EXPECT_EQ(public_key_pin(to_bytes("abc")), "pin-sha256=\"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\"");
  TempDir dir("veralume-pin");
  EXPECT_ANY_THROW(pem_public_key_pin(dir.path() / "missing.pem"));
}

TEST(Fingerprint, PemFingerprintFailures) {
  TempDir dir("veralume-fp");
  EXPECT_ANY_THROW(pem_fingerprint(dir.path() / "missing.pem"));
  spit(dir.path() / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  EXPECT_ANY_THROW(pem_fingerprint(dir.path() / "junk.pem"));
  spit(dir.path() / "empty.pem", "");
  EXPECT_ANY_THROW(pem_fingerprint(dir.path() / "empty.pem"));
}

// ---------------------------------------------------------------------------------------------
// TLS contexts (the handshake between the two is exercised in test_viewer_tls.cpp)

namespace {

// One TLS handshake between two contexts over memory buffers, then one byte from the server to
// the client. Counts the session tickets the client was given; false when the handshake fails.
int g_tickets = 0;
bool handshake_in_memory(SSL_CTX* server_ctx, SSL_CTX* client_ctx, int* tickets) {
  g_tickets = 0;
  SSL_CTX_set_session_cache_mode(client_ctx, SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(client_ctx, [](SSL*, SSL_SESSION*) {
    ++g_tickets;
    return 0;
  });
  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  BIO *server_io = nullptr, *client_io = nullptr;
  BIO_new_bio_pair(&server_io, 0, &client_io, 0);
  SSL_set_bio(server, server_io, server_io);
  SSL_set_bio(client, client_io, client_io);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  bool ok = false;
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client);
    const int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) {
      ok = true;
      break;
    }
    if ((c <= 0 && SSL_get_error(client, c) == SSL_ERROR_SSL) || (s <= 0 && SSL_get_error(server, s) == SSL_ERROR_SSL))
      break;
  }
  if (ok) {
    char byte = 'x';
    ok = SSL_write(server, &byte, 1) == 1 && SSL_read(client, &byte, 1) == 1;
  }
  *tickets = g_tickets;
  SSL_free(server);
  SSL_free(client);
  return ok;
}

}  // namespace

// Real handshakes between the two contexts: the server's loads the pair and the client's
// accepts the self-signed certificate (it skips verification) in every case that succeeds.
TEST_F(Certificate, ServerGivesNoTicketsAndTls12OnlyWithForwardSecrecyAndAead) {
  SslContextPtr server = server_tls_context(_paths.cert, _paths.key);
  struct Case {
    int version;
    const char* ciphers;  // TLS 1.2 cipher list of the client
    bool ok;
  };
  const Case cases[] = {
      {TLS1_3_VERSION, nullptr, true},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {TLS1_2_VERSION, "AES128-GCM-SHA256", false},            // RSA key exchange: no forward secrecy
      {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},    // finite-field DH
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", false},      // CBC, not AEAD
      {TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},          // older than TLS 1.2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ciphers ? c.ciphers : "TLS 1.3");
    SslContextPtr client = client_tls_context();
    SSL_CTX_set_min_proto_version(client.get(), c.version);
    SSL_CTX_set_max_proto_version(client.get(), c.version);
    if (c.ciphers) {
      ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.ciphers), 1);
    }
    int tickets = -1;
    EXPECT_EQ(handshake_in_memory(server.get(), client.get(), &tickets), c.ok);
    EXPECT_EQ(tickets, 0);
  }
}

TEST_F(Certificate, ServerContextFailuresAreTlsErrors) {
  TempDir dir("veralume-tls");
  // A key that belongs to another certificate.
  CertificatePaths other = ensure_server_certificate(dir.path());
  EXPECT_THROW(server_tls_context(_paths.cert, other.key), TlsError);
  EXPECT_THROW(server_tls_context(dir.path() / "missing.pem", other.key), TlsError);
  EXPECT_THROW(server_tls_context(other.cert, dir.path() / "missing.pem"), TlsError);
  spit(dir.path() / "junk.pem", "junk");
  EXPECT_THROW(server_tls_context(dir.path() / "junk.pem", other.key), TlsError);
  EXPECT_THROW(server_tls_context(other.cert, dir.path() / "junk.pem"), TlsError);
}

// ---------------------------------------------------------------------------------------------
// Classic VNC authentication

TEST(VncAuth, DesKeyFromPassword) {
  struct Case {
    const char* password;
    std::array<std::uint8_t, 8> key;
  };
  const Case cases[] = {
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      // p a s s w o r d: every byte's bits reversed
      {"password", {0x0E, 0x86, 0xCE, 0xCE, 0xEE, 0xF6, 0x4E, 0x26}},
      {"password-and-more", {0x0E, 0x86, 0xCE, 0xCE, 0xEE, 0xF6, 0x4E, 0x26}},
      {"ab", {0x86, 0x46, 0, 0, 0, 0, 0, 0}},
      // e-acute alone is Latin-1 0xE9 (reversed 0x97).
      {"\xC3\xA9", {0x97, 0, 0, 0, 0, 0, 0, 0}},
      // With the euro sign (outside Latin-1) the key is the UTF-8 bytes, nothing folded to '?'.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0xC3, 0x95, 0x47, 0x41, 0x35, 0x0F, 0xF9, 0x19}},
      {"\x01\x80", {0x80, 0x01, 0, 0, 0, 0, 0, 0}},  // not UTF-8: the bytes as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(_vnc_des_key(c.password), c.key);
  }
}

TEST(VncAuth, PasswordsBeyondLatin1KeepEveryCharacter) {
  // Two Cyrillic passwords that differ only in their first letter must not share a key.
  EXPECT_NE(_vnc_des_key("\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE"), _vnc_des_key("\xD0\x91\xD0\xB0\xD1\x80\xD0\xBE"));
  const Bytes challenge(16, 0x5A);
  struct Case {
    const char* password;
    std::size_t responses;
  };
  const Case cases[] = {
      {"password", 1},
      {"p\xC3\xA4sswort", 2},              // Latin-1 viewers and UTF-8 viewers both log in
      {"\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE", 1},  // only UTF-8 can carry it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    std::vector<Bytes> responses = vnc_auth_responses(c.password, challenge);
    ASSERT_EQ(responses.size(), c.responses);
    EXPECT_EQ(responses[0], vnc_auth_response(c.password, challenge));
  }
}

TEST(VncAuth, ResponseMatchesIndependentDes) {
  // DES-ECB from the openssl command line, with keys written out by hand.
  TempDir dir("veralume-des");
  struct Case {
    const char* password;
    const char* key_hex;
  };
  const Case cases[] = {{"password", "0E86CECEEEF64E26"}, {"", "0000000000000000"}, {"\xC3\xA9t\xC3\xA9", "972E970000000000"}};
  const Bytes challenges[] = {
      Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
      Bytes{0xFF, 0x80, 0x7F, 0x11, 0x22, 0x33, 0x44, 0x55, 0xA5, 0x5A, 0xC3, 0x3C, 0x00, 0xFF, 0x01, 0xFE},
  };
  for (const auto& c : cases) {
    for (const auto& challenge : challenges) {
      SCOPED_TRACE(c.key_hex);
      spit(dir.path() / "in", to_string(challenge));
      auto r = veralume::testing::run_command({"openssl", "enc", "-des-ecb", "-nopad", "-K", c.key_hex, "-provider",
                                               "legacy", "-provider", "default", "-in", (dir.path() / "in").string(),
                                               "-out", (dir.path() / "out").string()});
      VERALUME_NEED(r.status == 0, "openssl DES not available: " << r.output);
      std::string expected = slurp(dir.path() / "out");
      ASSERT_EQ(expected.size(), 16u);
      EXPECT_EQ(to_string(vnc_auth_response(c.password, challenge)), expected);
    }
  }
  // Only the first 8 characters count.
  EXPECT_EQ(vnc_auth_response("password-and-more", challenges[0]), vnc_auth_response("password", challenges[0]));
}

TEST(VncAuth, ChallengeMustBe16Bytes) {
  EXPECT_THROW(vnc_auth_response("x", Bytes(15)), std::invalid_argument);
  EXPECT_THROW(vnc_auth_response("x", Bytes(17)), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Known hosts

TEST(KnownHosts, RoundTripKeepsOrderAndFormat) {
  TempDir dir("veralume-kh");
  const fs::path file = dir.path() / "known_hosts.json";
  const std::string fp1 = std::string(95, 'A'), fp2 = std::string(95, 'B'), fp3 = std::string(95, 'C');
  {
    KnownHosts hosts(file);
    EXPECT_FALSE(fs::exists(file));  // reading a missing file creates nothing
    EXPECT_EQ(hosts.get("mac.local", 5900), std::nullopt);
    hosts.set("mac.local", 5900, fp1);
    hosts.set("::1", 5901, fp2);
    hosts.set("mac.local", 5900, fp3);  // replacing keeps the member's place
  }
  EXPECT_EQ(slurp(file), "{\n  \"mac.local:5900\": \"" + fp3 + "\",\n  \"::1:5901\": \"" + fp2 + "\"\n}\n");

  KnownHosts again(file);
  EXPECT_EQ(again.get("mac.local", 5900), fp3);
  EXPECT_EQ(again.get("::1", 5901), fp2);
  EXPECT_EQ(again.get("mac.local", 5901), std::nullopt);
  again.set("10.0.0.2", 5900, fp1);  // new members go after those read from the file
  again.remove("mac.local", 5900);
  EXPECT_EQ(slurp(file), "{\n  \"::1:5901\": \"" + fp2 + "\",\n  \"10.0.0.2:5900\": \"" + fp1 + "\"\n}\n");
  again.remove("::1", 5901);
  again.remove("10.0.0.2", 5900);
  EXPECT_EQ(slurp(file), "{}\n");
}

TEST(KnownHosts, RemovingAnAbsentEntryDoesNotRewrite) {
  TempDir dir("veralume-kh");
  const fs::path file = dir.path() / "known_hosts.json";
  spit(file, R"({"a:1":"X"})");
  KnownHosts hosts(file);
  hosts.remove("b", 1);
  EXPECT_EQ(slurp(file), R"({"a:1":"X"})");
  EXPECT_EQ(hosts.get("a", 1), "X");
}

TEST(KnownHosts, BrokenFilesCountAsEmptyAndAreReplaced) {
  TempDir dir("veralume-kh");
  const fs::path file = dir.path() / "known_hosts.json";
  for (const char* content : {"{not json", "[1, 2]", "\"text\"", ""}) {
    SCOPED_TRACE(content);
    spit(file, content);
    KnownHosts hosts(file);
    EXPECT_EQ(hosts.get("a", 1), std::nullopt);
    hosts.set("h", 2, "FP");
    EXPECT_EQ(slurp(file), "{\n  \"h:2\": \"FP\"\n}\n");
  }
  // A member that is not text is no fingerprint.
  spit(file, R"({"h:2": 5})");
  EXPECT_EQ(KnownHosts(file).get("h", 2), std::nullopt);
}

TEST(KnownHosts, DefaultFileInTheConfigFolderAndWriteErrors) {
  TempDir tmp("veralume-home");
  {
    ScopedHome home(tmp.path());
    KnownHosts hosts;
    EXPECT_EQ(hosts.path(), tmp.path() / ".quillet" / "known_hosts.json");
    hosts.set("h", 1, "FP");
    EXPECT_TRUE(fs::exists(tmp.path() / ".quillet" / "known_hosts.json"));
  }
  KnownHosts nowhere(tmp.path() / "missing-folder" / "known_hosts.json");
  EXPECT_THROW(nowhere.set("h", 1, "FP"), fs::filesystem_error);
}
