// Settings and password persistence: every setting but the password in Qt's per-user
// settings store, the password in the system credential store.
#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "server/controller.h"

class QSettings;

namespace veralume::app {

inline constexpr char SETTINGS_ORGANISATION[] = "Veralume";
inline constexpr char SETTINGS_APPLICATION[] = "Server";
inline constexpr char OLD_SETTINGS_ORGANISATION[] = "Quillet";
inline constexpr char KEYCHAIN_SERVICE[] = "Veralume";
inline constexpr char KEYCHAIN_ACCOUNT[] = "vnc-password";
inline constexpr char OLD_KEYCHAIN_SERVICE[] = "Quillet Server";

// The persisted keys, in the order in which they are written (and migrated).
inline constexpr const char* SETTINGS_KEYS[] = {
    "port",      "display",    "scale",          "fps",    "quality",        "view_only", "swap_ctrl_cmd",
    "clipboard", "keep_awake", "allow_insecure", "listen", "start_on_launch", "keys_by_position",
    "discovery"};

// The application-level settings that travel beside a ServerSettings.
struct Extras {
  QString listen = QStringLiteral("all");  // "all", "tailscale" or "local"
  bool start_on_launch = true;
  bool open_at_login = false;  // produced by the settings window only; not persisted here
  friend bool operator==(const Extras&, const Extras&) = default;
};

// A credential-store failure; what() is the text shown to the user.
class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system credential store, addressed by service and account.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, or nothing when there is no entry. Throws CredentialError.
  virtual std::optional<QString> read(const QString& service, const QString& account) = 0;
  // Creates or replaces the entry. Throws CredentialError.
  virtual void write(const QString& service, const QString& account, const QString& secret) = 0;
  // Deletes the entry (a missing entry is not an error). Throws CredentialError.
  virtual void remove(const QString& service, const QString& account) = 0;
};

// The store over QtKeychain (Keychain, Credential Manager, Secret Service). Each call runs
// its job to the end in a local event loop, so callers see a synchronous API.
std::unique_ptr<CredentialStore> make_keychain_store();

// The credential store the password functions use (QtKeychain unless replaced).
CredentialStore& credential_store();
// Replaces it (tests); nullptr restores QtKeychain.
void set_credential_store(std::shared_ptr<CredentialStore> store);

// The stored password, or the empty text when none is stored or the store fails. A password
// found only under the former service is copied to the current one.
QString load_password();
// Writes a non-empty password (errors pass to the caller: CredentialError); deletes the entry
// for an empty one (errors ignored).
void save_password(const QString& password);
// Letters and digits without the ones read or typed for one another: I, l and 1; O and 0.
inline constexpr char PASSWORD_ALPHABET[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
// 21 characters of its 57 carry 122 random bits.
inline constexpr int GENERATED_PASSWORD_LENGTH = 21;
// GENERATED_PASSWORD_LENGTH characters of PASSWORD_ALPHABET, each drawn uniformly from the
// system's random source.
QString generate_password();

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The settings, and the password from the credential store unless `with_password` is false
  // (a caller that has the password from elsewhere must not wait on a locked store).
  std::pair<ServerSettings, Extras> load(bool with_password = true);
  // The password first: a CredentialError leaves every setting unwritten.
  void save(const ServerSettings& s, const Extras& extra);

 private:
  void _migrate_old_settings();
  std::unique_ptr<QSettings> _settings;
};

}  // namespace veralume::app
