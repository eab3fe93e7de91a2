// Shared pieces of the tray application's tests: a settings location and environment of
// their own, and an in-memory credential store that can be made to fail.
#pragma once

#include <QSettings>
#include <QString>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/store.h"
#include "support/temp_dir.h"

namespace veralume::testing {

// Points QSettings' per-user location at a fresh folder.
class TempSettings {
 public:
  TempSettings() {
    const QString path = QString::fromStdString(_dir.path().string());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
  }
  const std::filesystem::path& path() const { return _dir.path(); }

 private:
  TempDir _dir{"veralume-settings"};
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : _name(name) {
    if (const char* old = std::getenv(name)) _old = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (_old)
      setenv(_name.c_str(), _old->c_str(), 1);
    else
      unsetenv(_name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string _name;
  std::optional<std::string> _old;
};

class FakeCredentialStore : public app::CredentialStore {
 public:
  using Key = std::pair<std::string, std::string>;  // (service, account)
  std::map<Key, std::string> entries;
  bool fail = false;  // every call fails, as with no reachable store

  std::optional<QString> read(const QString& service, const QString& account) override {
    check();
    auto it = entries.find({service.toStdString(), account.toStdString()});
    if (it == entries.end()) return std::nullopt;
    return QString::fromStdString(it->second);
  }
  void write(const QString& service, const QString& account, const QString& secret) override {
    check();
    entries[{service.toStdString(), account.toStdString()}] = secret.toStdString();
  }
  void remove(const QString& service, const QString& account) override {
    check();
    entries.erase({service.toStdString(), account.toStdString()});
  }

 private:
  void check() const {
    if (fail) throw app::CredentialError("The credential store is not available");
  }
};

}  // namespace veralume::testing
