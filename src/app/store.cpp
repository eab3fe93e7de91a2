// Settings and password persistence.
#include "app/store.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QSettings>
#include <qt6keychain/keychain.h>

#include <array>
#include <cstring>
#include <cmath>
#include <mutex>

namespace veralume::app {

// --- Credential store -----------------------------------------------------------------------

namespace {

// Each operation builds its QtKeychain job on the stack, hands it to run, which blocks until the
// job has finished, and then lets check turn a remaining error into a CredentialError. Calls
// therefore look synchronous, although events are processed while they wait.
class KeychainStore final : public CredentialStore {
 public:
  std::optional<QString> read(const QString& service, const QString& account) override {
    QKeychain::ReadPasswordJob job(service);
    job.setKey(account);
    run(job, "read");
    // Tested before check, which throws for every error: a missing entry is an ordinary answer
    // here, not a failure.
    if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
    check(job, "read the password from");
    return job.textData();
  }

  void write(const QString& service, const QString& account, const QString& secret) override {
    QKeychain::WritePasswordJob job(service);
    job.setKey(account);
    job.setTextData(secret);
    run(job, "save the password in");
    check(job, "save the password in");
  }

  void remove(const QString& service, const QString& account) override {
    QKeychain::DeletePasswordJob job(service);
    job.setKey(account);
    run(job, "delete the password from");
    // Deleting what is not there already gives the wanted result, so this one error ends the call
    // quietly.
    if (job.error() == QKeychain::EntryNotFound) return;
    check(job, "delete the password from");
  }

 private:
  // Runs the job to its end: QtKeychain jobs finish asynchronously through the event loop.
  static void run(QKeychain::Job& job, const char* what) {
    // Without an application object no event loop can run, and the job would never report its end.
    // Throwing here keeps the caller from waiting forever.
    if (QCoreApplication::instance() == nullptr)
      throw CredentialError(QStringLiteral("Could not %1 the credential store: it is unavailable")
                                .arg(QLatin1String(what))
                                .toStdString());
    // The job is a local variable of the caller. With automatic deletion QtKeychain would delete
    // an object that lives on the stack.
    job.setAutoDelete(false);
    // With no usable system store the job must fail rather than keep the secret in plain text.
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool done = false;
    // The loop is also the context object, so the connection ends with it and the captured
    // references are not used after this call returns.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
      done = true;
      loop.quit();
    });
    job.start();
    // The flag covers a job that finishes inside start(): quit() on a loop not yet running has no
    // effect, and exec() would then wait for a signal already sent. User input is held back
    // meanwhile, so a click cannot start a second operation in the middle of this one; timers and
    // other events still run.
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
  }

  static void check(const QKeychain::Job& job, const char* what) {
    if (job.error() == QKeychain::NoError) return;
    QString reason = job.errorString().trimmed();
    // Some errors carry no text; the number keeps the message from ending after the colon.
    if (reason.isEmpty()) reason = QStringLiteral("error %1").arg(static_cast<int>(job.error()));
    throw CredentialError(QStringLiteral("Could not %1 the credential store: %2")
                              .arg(QLatin1String(what), reason)
                              .toStdString());
  }
};

std::mutex g_store_lock;
std::shared_ptr<CredentialStore> g_store;

// Creates the default store on first use. Callers get a shared pointer, so a store replaced by
// set_credential_store during a call lives until that call ends. The lock covers only the lookup,
// not the slow store access.
std::shared_ptr<CredentialStore> current_store() {
  std::lock_guard lock(g_store_lock);
  if (!g_store) g_store = make_keychain_store();
  return g_store;
}

}  // namespace

std::unique_ptr<CredentialStore> make_keychain_store() { return std::make_unique<KeychainStore>(); }

CredentialStore& credential_store() { return *current_store(); }

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_lock);
  // A null pointer is accepted: the next current_store() finds the slot empty and creates the
  // QtKeychain store again.
  g_store = std::move(store);
}

QString load_password() {
  std::shared_ptr<CredentialStore> store = current_store();
  const QString account = QString::fromLatin1(KEYCHAIN_ACCOUNT);
  try {
    // A missing entry and an empty secret are treated alike: both lead on to the former service.
    QString current = store->read(QString::fromLatin1(KEYCHAIN_SERVICE), account).value_or(QString());
    if (!current.isEmpty()) return current;
    QString former = store->read(QString::fromLatin1(OLD_KEYCHAIN_SERVICE), account).value_or(QString());
    if (!former.isEmpty()) {
      // After this copy the next load finds the password under the current service and no longer
      // asks for the former one, whose entry stays in place.
      store->write(QString::fromLatin1(KEYCHAIN_SERVICE), account, former);
      return former;
    }
  } catch (const std::exception&) {
    // An unreachable or refusing store counts as no password.
  }
  return QString();
}

void save_password(const QString& password) {
  std::shared_ptr<CredentialStore> store = current_store();
  const QString service = QString::fromLatin1(KEYCHAIN_SERVICE);
  const QString account = QString::fromLatin1(KEYCHAIN_ACCOUNT);
  if (!password.isEmpty()) {
    store->write(service, account, password);
    return;
  }
  try {
    store->remove(service, account);
  } catch (const std::exception&) {
  }
}

QString generate_password() {
  // Each character drawn uniformly: random bytes at or above the largest multiple of the
  // alphabet's size are drawn again, so that no character comes up more often than another.
  const std::size_t size = std::strlen(PASSWORD_ALPHABET);
  // With the 57 characters of the alphabet, 256 % 57 is 28, so the limit is 228. Bytes 0 to 227
  // give each character exactly 4 values; 228 to 255 are skipped.
  const unsigned limit = 256 - 256 % size;
  QString password;
  while (password.size() < GENERATED_PASSWORD_LENGTH) {
    // One round gives 32 bytes, of which about 28 pass the limit on average. If too many are
    // rejected, the outer loop draws another round.
    std::array<quint32, 8> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
    for (std::size_t i = 0; i < sizeof words && password.size() < GENERATED_PASSWORD_LENGTH; ++i)
      if (bytes[i] < limit) password += QLatin1Char(PASSWORD_ALPHABET[bytes[i] % size]);
    words.fill(0);
  }
  return password;
}

// --- Settings store -------------------------------------------------------------------------

namespace {

// Conversions of stored values; anything that does not convert gives the key's default.
bool is_text(const QVariant& v) {
  // Some QSettings formats hand numbers and flags back as text, so the converters below parse text
  // themselves.
  return v.typeId() == QMetaType::QString || v.typeId() == QMetaType::QByteArray;
}

int to_int(const QVariant& v, int fallback) {
  // A bool would convert to 0 or 1 without complaint, so it is refused before the conversion. Text
  // is trimmed first: " 5901 " gives 5901, while "59x" gives the fallback.
  if (!v.isValid() || v.typeId() == QMetaType::Bool) return fallback;
  bool ok = false;
  int value = is_text(v) ? v.toString().trimmed().toInt(&ok) : v.toInt(&ok);
  return ok ? value : fallback;
}

double to_double(const QVariant& v, double fallback) {
  if (!v.isValid() || v.typeId() == QMetaType::Bool) return fallback;
  bool ok = false;
  double value = is_text(v) ? v.toString().trimmed().toDouble(&ok) : v.toDouble(&ok);
  // Text such as "inf" or "nan" can parse successfully, hence the extra test for a finite value.
  return ok && std::isfinite(value) ? value : fallback;
}

bool to_bool(const QVariant& v, bool fallback) {
  if (!v.isValid()) return fallback;
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  if (is_text(v)) {
    QString t = v.toString().trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("1")) return true;
    if (t == QLatin1String("false") || t == QLatin1String("0")) return false;
    return fallback;
  }
  bool ok = false;
  qlonglong n = v.toLongLong(&ok);
  // Only 0 and 1 count as flags; a stored 2 gives the fallback instead of true.
  if (ok && (n == 0 || n == 1)) return n == 1;
  return fallback;
}

QString to_text(const QVariant& v, const QString& fallback) {
  // Only a missing or non-text value gives the fallback; a stored empty text is returned as it is.
  if (!is_text(v)) return fallback;
  return v.toString();
}

}  // namespace

Store::Store()
    : _settings(std::make_unique<QSettings>(QString::fromLatin1(SETTINGS_ORGANISATION),
                                            QString::fromLatin1(SETTINGS_APPLICATION))) {
  // Runs before any load, so load needs to read only the current store.
  _migrate_old_settings();
}

Store::~Store() = default;

void Store::_migrate_old_settings() {
  // "port" marks a store that has been written: every save writes it.
  if (_settings->contains(QStringLiteral("port"))) return;
  QSettings old(QString::fromLatin1(OLD_SETTINGS_ORGANISATION), QString::fromLatin1(SETTINGS_APPLICATION));
  if (!old.contains(QStringLiteral("port"))) return;
  for (const char* key : SETTINGS_KEYS) {
    QString k = QString::fromLatin1(key);
    // Keys absent from the old store stay absent here, and load gives them their defaults. Copying
    // "port" also makes the first test above succeed at the next start, so the migration happens
    // once.
    if (old.contains(k)) _settings->setValue(k, old.value(k));
  }
  _settings->sync();
}

std::pair<ServerSettings, Extras> Store::load(bool with_password) {
  QSettings& st = *_settings;
  int quality = to_int(st.value(QStringLiteral("quality")), 0);
  // Without the password the result holds an empty one. Passing that result to save would delete
  // the stored entry, because save_password takes empty text as a request to delete.
  QString password = with_password ? load_password() : QString();

  ServerSettings s;
  s.password = password.toStdString();
  s.port = to_int(st.value(QStringLiteral("port")), 5900);
  s.display = to_int(st.value(QStringLiteral("display")), 1);
  s.scale = to_double(st.value(QStringLiteral("scale")), 1.0);
  s.fps = to_double(st.value(QStringLiteral("fps")), 20.0);
  // Zero is the stored form of "no quality set", matching value_or(0) in save; a missing or
  // unreadable value ends up the same way.
  if (quality != 0)
    s.quality = quality;
  else
    s.quality.reset();
  s.view_only = to_bool(st.value(QStringLiteral("view_only")), false);
  s.swap_ctrl_cmd = to_bool(st.value(QStringLiteral("swap_ctrl_cmd")), false);
  s.keys_by_position = to_bool(st.value(QStringLiteral("keys_by_position")), false);
  s.clipboard = to_bool(st.value(QStringLiteral("clipboard")), true);
  s.keep_awake = to_bool(st.value(QStringLiteral("keep_awake")), true);
  s.web = to_bool(st.value(QStringLiteral("web")), false);
  s.web_port = to_int(st.value(QStringLiteral("web_port")), 5800);
  // A number that parses can still be no valid port: 70000 becomes 5800.
  if (s.web_port < 1 || s.web_port > 65535) s.web_port = 5800;
  s.allow_insecure = to_bool(st.value(QStringLiteral("allow_insecure")), false);
  s.discovery = to_bool(st.value(QStringLiteral("discovery")), true);

  Extras extra;
  extra.listen = to_text(st.value(QStringLiteral("listen")), QStringLiteral("all"));
  extra.start_on_launch = to_bool(st.value(QStringLiteral("start_on_launch")), true);
  return {s, extra};
}

void Store::save(const ServerSettings& s, const Extras& extra) {
  // Only writing a non-empty password can throw here; a failed deletion is swallowed and the
  // settings are still saved.
  save_password(QString::fromStdString(s.password));  // a failure leaves the settings untouched
  QSettings& st = *_settings;
  st.setValue(QStringLiteral("port"), s.port);
  st.setValue(QStringLiteral("display"), s.display);
  st.setValue(QStringLiteral("scale"), s.scale);
  st.setValue(QStringLiteral("fps"), s.fps);
  st.setValue(QStringLiteral("quality"), s.quality.value_or(0));
  st.setValue(QStringLiteral("view_only"), s.view_only);
  st.setValue(QStringLiteral("swap_ctrl_cmd"), s.swap_ctrl_cmd);
  st.setValue(QStringLiteral("clipboard"), s.clipboard);
  st.setValue(QStringLiteral("keep_awake"), s.keep_awake);
  st.setValue(QStringLiteral("web"), s.web);
  st.setValue(QStringLiteral("web_port"), s.web_port);
  st.setValue(QStringLiteral("allow_insecure"), s.allow_insecure);
  st.setValue(QStringLiteral("listen"), extra.listen);
  st.setValue(QStringLiteral("start_on_launch"), extra.start_on_launch);
  st.setValue(QStringLiteral("keys_by_position"), s.keys_by_position);
  st.setValue(QStringLiteral("discovery"), s.discovery);
  // Writes the values out now instead of leaving it to a later pass of the event loop.
  st.sync();
}

}  // namespace veralume::app
