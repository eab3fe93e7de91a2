// The password functions over QtKeychain against a real Secret Service (VERALUME_KEYCHAIN=
// available, run by with_keyring.sh) or with no session bus (VERALUME_KEYCHAIN=unavailable).
#include <QApplication>
#include <QSettings>
#include <gtest/gtest.h>

#include <signal.h>

#include "app/store.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_viewer.h"

namespace veralume::app {
namespace {

// Runs the password functions, Store and the server program against the keyring of the session, or
// against a session that has none. Each test first compares the environment variable with the mode
// it needs and skips itself otherwise, so one run covers one mode, and with the variable unset all
// are skipped. Keyring entries are shared between the tests, which is why those that write a
// password clear it at the start, at the end or both. The settings go to a directory of the
// fixture's own.
bool mode(const char* wanted) { return qEnvironmentVariable("VERALUME_KEYCHAIN") == QLatin1String(wanted); }

class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is set per format and for the whole process, so both formats are redirected, before
    // the test opens its first QSettings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(dir.path().string()));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(dir.path().string()));
  }
  // Direct access to entries by service name, past load_password() and its fallback to the former
  // entry.
  CredentialStore& store() { return credential_store(); }
  const QString service = QString::fromLatin1(KEYCHAIN_SERVICE);
  const QString old_service = QString::fromLatin1(OLD_KEYCHAIN_SERVICE);
  const QString account = QString::fromLatin1(KEYCHAIN_ACCOUNT);
  testing::TempDir dir;
};

TEST_F(Keychain, SecretServiceRoundTrip) {
  if (!mode("available")) GTEST_SKIP() << "needs the keyring wrapper";
  save_password(QString());  // start clean; deleting a missing entry is ignored
  EXPECT_EQ(store().read(service, account), std::nullopt);
  // load_password() turns a missing entry into an empty string. This also needs the former entry
  // to be absent, or its password would be copied and returned.
  EXPECT_EQ(load_password(), QString());

  // Letters outside ASCII show that the text encoding survives the way into the keyring and back.
  save_password(QStringLiteral("pässwörd-1"));
  EXPECT_EQ(load_password(), QStringLiteral("pässwörd-1"));
  save_password(QStringLiteral("second password"));  // replaces
  EXPECT_EQ(load_password(), QStringLiteral("second password"));

  save_password(QString());
  EXPECT_EQ(store().read(service, account), std::nullopt);
  EXPECT_EQ(load_password(), QString());
}

TEST_F(Keychain, FormerEntryIsCopiedAndKept) {
  if (!mode("available")) GTEST_SKIP() << "needs the keyring wrapper";
  save_password(QString());
  store().write(old_service, account, QStringLiteral("from-the-old-app"));
  EXPECT_EQ(load_password(), QStringLiteral("from-the-old-app"));
  EXPECT_EQ(store().read(service, account), QStringLiteral("from-the-old-app"));
  EXPECT_EQ(store().read(old_service, account), QStringLiteral("from-the-old-app"));
  // The current entry wins once it exists.
  save_password(QStringLiteral("newer-password"));
  EXPECT_EQ(load_password(), QStringLiteral("newer-password"));
  // If the former entry stayed, the next load_password() without a current entry would copy it
  // back.
  store().remove(old_service, account);
  save_password(QString());
}

TEST_F(Keychain, StoreSavesPasswordAndSettingsTogether) {
  if (!mode("available")) GTEST_SKIP() << "needs the keyring wrapper";
  Store st;
  auto [s, extra] = st.load();
  s.password = "stored-by-store";
  s.port = 5999;
  st.save(s, extra);
  // A second Store makes sure the values come from storage and not from the object that saved
  // them.
  auto [loaded, loaded_extra] = Store().load();
  EXPECT_EQ(loaded.password, "stored-by-store");
  EXPECT_EQ(loaded.port, 5999);
  save_password(QString());
}

// The headless host takes what the tray stored: the password from the credential store and
// the settings (here the port and the listen choice) from the settings store.
TEST_F(Keychain, HeadlessHostUsesTheStoredPasswordAndSettings) {
  if (!mode("available")) GTEST_SKIP() << "needs the keyring wrapper";
  testing::XvfbServer xvfb(320, 240);
  ASSERT_TRUE(xvfb.ok());
  int port = testing::free_tcp_port();
  // The host is a separate process, which the fixture's setPath() doesn't reach. Its settings are
  // therefore written where Qt looks by default, under XDG_CONFIG_HOME; an empty value would put
  // the file at the root of the file system.
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  ASSERT_FALSE(config.isEmpty());
  {
    // The inner scope ends this object, which writes the file out before the host starts.
    QSettings stored(config + QStringLiteral("/Veralume/Server.conf"), QSettings::IniFormat);
    stored.setValue(QStringLiteral("port"), port);
    stored.setValue(QStringLiteral("listen"), QStringLiteral("local"));
  }
  save_password(QStringLiteral("kept-in-the-keyring"));

  // No password, port or listen address is passed, so the host can only get them from what was
  // stored.
  testing::ChildProcess host({VERALUME_SERVER_BIN, "--no-keep-awake", "--no-clipboard"},
                             {{"DISPLAY", xvfb.display()}});
  ASSERT_TRUE(host.wait_for_output("Listening on 127.0.0.1:" + std::to_string(port), std::chrono::seconds(30)))
      << host.output();
  testing::TestViewer viewer;
  viewer.connect(port, std::chrono::seconds(5));
  testing::HandshakeOptions options;
  options.password = "kept-in-the-keyring";
  EXPECT_TRUE(viewer.handshake(options).ok());
  viewer.close();
  EXPECT_EQ(host.stop(SIGTERM), 0);
  // Checked after the host has stopped, so that its shutdown output is covered too.
  EXPECT_EQ(host.output().find("kept-in-the-keyring"), std::string::npos);
  save_password(QString());
}

TEST_F(Keychain, UnavailableStore) {
  if (!mode("unavailable")) GTEST_SKIP() << "needs a missing session bus";
  EXPECT_EQ(load_password(), QString());
  EXPECT_THROW(save_password(QStringLiteral("long enough")), CredentialError);
  EXPECT_NO_THROW(save_password(QString()));  // deletion failures are ignored

  Store st;
  auto [s, extra] = st.load();
  EXPECT_EQ(s.password, "");
  s.password = "long enough";
  // Caught by hand instead of with EXPECT_THROW so that the message can be checked: it must not be
  // empty.
  try {
    st.save(s, extra);
    FAIL() << "saved without a credential store";
  } catch (const CredentialError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  // The failed password save must keep the settings from being written.
  EXPECT_FALSE(
      QSettings(QStringLiteral("Veralume"), QStringLiteral("Server")).contains(QStringLiteral("port")));
}

}  // namespace
}  // namespace veralume::app

int main(int argc, char** argv) {
  // QApplication picks its platform plugin while it is constructed, so the variable must be set
  // before; a value given from outside is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
