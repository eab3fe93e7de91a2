// The settings store (migration, defaults, conversions) and the password functions over a
// fake credential store whose failures can be switched on.
#include <gtest/gtest.h>

#include <QSettings>

#include <map>
#include <set>

#include "app/store.h"
#include "app_test_support.h"

namespace veralume::app {
namespace {

using veralume::testing::FakeCredentialStore;

// Checks that settings survive a save and a load, that values of a former store are taken over,
// and that the password travels through the credential store. Each fixture test gets new settings
// storage and a new fake credential store, registered globally so that Store and the free password
// functions reach it without being handed it. Tests plant values directly through QSettings or the
// fake's entries, run the code, then inspect both places again. The password generator is tested
// without the fixture.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set up before the test body opens a QSettings. The test keeps its own pointer to the
    // registered fake, so it can edit entries or switch on failures between calls.
    settings_path.emplace();
    credentials = std::make_shared<FakeCredentialStore>();
    set_credential_store(credentials);
  }
  void TearDown() override { set_credential_store(nullptr); }

  // QSettings can't be copied; returning it by value works because the object is built directly in
  // the caller. Instances for the same organisation and application share their values within the
  // process, so what one temporary sets is visible to the next.
  static QSettings current() { return QSettings(QStringLiteral("Veralume"), QStringLiteral("Server")); }
  static QSettings former() { return QSettings(QStringLiteral("Quillet"), QStringLiteral("Server")); }

  std::optional<veralume::testing::TempSettings> settings_path;
  std::shared_ptr<FakeCredentialStore> credentials;
};

// An empty store starts safe and on the standard port: no password, no unencrypted VNC auth,
// no browser port; and loading writes nothing. (The other defaults are the settings' own
// initialisers; UnconvertibleValuesFallBackToTheirDefaults covers the fall-back to them.)
TEST_F(StoreTest, DefaultsWithEmptyStores) {
  auto [s, extra] = Store().load();
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.port, 5900);
  EXPECT_FALSE(s.allow_insecure);
  EXPECT_FALSE(s.web);
  EXPECT_FALSE(s.view_only);
  EXPECT_FALSE(current().contains("port"));  // loading writes nothing
}

TEST_F(StoreTest, SaveAndLoadRoundTrip) {
  ServerSettings s;
  s.password = "secret-pw";
  s.host = "10.1.2.3";  // not persisted
  s.port = 5901;
  s.display = 2;
  s.scale = 0.75;
  s.fps = 33;
  s.quality = 50;
  s.view_only = true;
  s.swap_ctrl_cmd = true;
  s.keys_by_position = true;
  s.clipboard = false;
  s.keep_awake = false;
  s.allow_insecure = true;
  s.web = true;
  s.web_port = 8443;
  s.discovery = false;
  Extras extra{QStringLiteral("tailscale"), false, true};
  Store().save(s, extra);

  EXPECT_EQ(credentials->entries.at({"Veralume", "vnc-password"}), "secret-pw");
  auto [l, le] = Store().load();
  EXPECT_EQ(l.password, "secret-pw");
  EXPECT_EQ(l.host, "0.0.0.0");
  EXPECT_EQ(l.port, 5901);
  EXPECT_EQ(l.display, 2);
  EXPECT_EQ(l.scale, 0.75);
  EXPECT_EQ(l.fps, 33.0);
  EXPECT_EQ(l.quality, 50);
  EXPECT_TRUE(l.view_only);
  EXPECT_TRUE(l.swap_ctrl_cmd);
  EXPECT_TRUE(l.keys_by_position);
  EXPECT_FALSE(l.clipboard);
  EXPECT_FALSE(l.keep_awake);
  EXPECT_TRUE(l.allow_insecure);
  EXPECT_TRUE(l.web);
  EXPECT_EQ(l.web_port, 8443);
  EXPECT_FALSE(l.discovery);
  EXPECT_EQ(le.listen, "tailscale");
  EXPECT_FALSE(le.start_on_launch);
  EXPECT_FALSE(current().contains("open_at_login"));  // the login item is not a setting

  // Quality absent is written as 0 and read back as absent.
  l.quality.reset();
  Store().save(l, le);
  EXPECT_EQ(current().value("quality").toInt(), 0);
  // The first save left 50 under this key, and toInt() also gives 0 for a missing key. Only this
  // load shows that the old 50 is gone and that 0 doesn't come back as a quality of 0.
  EXPECT_EQ(Store().load().first.quality, std::nullopt);
}

TEST_F(StoreTest, FirstRunCopiesTheFormerStoreOnce) {
  {
    QSettings old = former();
    old.setValue("port", 5905);
    old.setValue("scale", 0.5);
    old.setValue("view_only", true);
    old.setValue("listen", "local");
    old.setValue("unrelated", "x");
  }
  auto [s, extra] = Store().load();
  EXPECT_EQ(s.port, 5905);
  EXPECT_EQ(s.scale, 0.5);
  EXPECT_TRUE(s.view_only);
  EXPECT_EQ(extra.listen, "local");
  EXPECT_EQ(s.fps, 20.0);  // not in the former store: default
  // A default that fills in for a missing value stays in the loaded result and isn't written to
  // the store.
  EXPECT_FALSE(current().contains("fps"));
  EXPECT_FALSE(current().contains("unrelated"));
  EXPECT_EQ(former().value("port").toInt(), 5905);  // the former store keeps its values

  former().setValue("port", 6000);
  EXPECT_EQ(Store().load().first.port, 5905);  // copied only once
}

// Values already in the current store don't block the migration while it has no port. Here port
// 5910 is added, fps goes from 30 to 12, and display stays 3 because the former store has no such
// key.
TEST_F(StoreTest, MigrationOverwritesOnlyWhatTheFormerStoreHolds) {
  current().setValue("fps", 30);
  current().setValue("display", 3);
  former().setValue("port", 5910);
  former().setValue("fps", 12);
  auto [s, extra] = Store().load();
  EXPECT_EQ(s.port, 5910);
  EXPECT_EQ(s.fps, 12.0);
  EXPECT_EQ(s.display, 3);
}

// The port decides whether the former store counts at all: without it, neither fps 12 nor the
// listen choice is taken over, and the defaults 20 and "all" apply.
TEST_F(StoreTest, FormerStoreWithoutPortIsIgnored) {
  former().setValue("fps", 12);
  former().setValue("listen", "local");
  auto [s, extra] = Store().load();
  EXPECT_EQ(s.fps, 20.0);
  EXPECT_EQ(extra.listen, "all");
  EXPECT_FALSE(current().contains("fps"));
}

TEST_F(StoreTest, UnconvertibleValuesFallBackToTheirDefaults) {
  {
    QSettings st = current();
    st.setValue("port", "not a number");
    st.setValue("display", "2");  // text that converts is accepted
    st.setValue("scale", "wide");
    // Qt converts "inf" to a double without reporting an error, so a check of the conversion alone
    // would let it through; the value must also be finite.
    st.setValue("fps", "inf");
    st.setValue("quality", "best");
    // QVariant::toBool() takes text other than empty, "0" and "false" as true, so a plain
    // conversion would turn view_only on here.
    st.setValue("view_only", "maybe");
    st.setValue("clipboard", "0");
    st.setValue("keep_awake", "FALSE");
    // A plain conversion to bool would make 7 true; unencrypted authentication must not be enabled
    // by a value that isn't clearly a yes.
    st.setValue("allow_insecure", 7);
    st.setValue("listen", QStringList{"a", "b"});
    st.setValue("start_on_launch", "no idea");
  }
  auto [s, extra] = Store().load();
  EXPECT_EQ(s.port, 5900);
  EXPECT_EQ(s.display, 2);
  EXPECT_EQ(s.scale, 1.0);
  EXPECT_EQ(s.fps, 20.0);
  EXPECT_EQ(s.quality, std::nullopt);
  EXPECT_FALSE(s.view_only);
  EXPECT_FALSE(s.clipboard);
  EXPECT_FALSE(s.keep_awake);
  EXPECT_FALSE(s.allow_insecure);
  EXPECT_EQ(extra.listen, "all");
  EXPECT_TRUE(extra.start_on_launch);
}

TEST_F(StoreTest, PasswordFromTheFormerEntryIsCopied) {
  credentials->entries[{"Quillet Server", "vnc-password"}] = "old-secret";
  EXPECT_EQ(load_password(), "old-secret");
  EXPECT_EQ(credentials->entries.at({"Veralume", "vnc-password"}), "old-secret");
  EXPECT_EQ(credentials->entries.at({"Quillet Server", "vnc-password"}), "old-secret");
  // With both entries present and different, the current one wins and the former one is no longer
  // consulted.
  credentials->entries[{"Veralume", "vnc-password"}] = "current";
  EXPECT_EQ(load_password(), "current");
}

TEST_F(StoreTest, EmptyPasswordDeletesTheEntry) {
  credentials->entries[{"Veralume", "vnc-password"}] = "something";
  save_password(QString());
  EXPECT_EQ(credentials->entries.count({"Veralume", "vnc-password"}), 0u);
  save_password(QString());  // a missing entry is fine
  credentials->fail = true;
  EXPECT_NO_THROW(save_password(QString()));  // deletion failures are ignored
}

TEST_F(StoreTest, UnavailableCredentialStore) {
  // The entry exists, so the empty password below comes from the failing read and not from a
  // missing entry. Loading tolerates the failure, while saving a non-empty password reports it.
  credentials->entries[{"Veralume", "vnc-password"}] = "unreachable";
  credentials->fail = true;
  Store st;
  auto [s, extra] = st.load();
  EXPECT_EQ(s.password, "");
  s.password = "long enough";
  s.port = 6001;
  EXPECT_THROW(st.save(s, extra), CredentialError);
  // The password has to be stored before any setting is written, so that a failed save leaves the
  // settings as they were.
  EXPECT_FALSE(current().contains("port"));  // nothing written
}

TEST(GeneratePassword, NoLookAlikesEveryCharacterUsedEveryTimeDifferent) {
  const QString look_alikes = QStringLiteral("Il1O0");
  const QString alphabet = QString::fromLatin1(PASSWORD_ALPHABET);
  // 62 letters and digits less the 5 look-alikes leaves 57 characters.
  EXPECT_EQ(alphabet.size(), 26 + 26 + 10 - look_alikes.size());
  std::set<QString> seen;
  std::set<QChar> used;
  for (int i = 0; i < 300; ++i) {
    QString p = generate_password();
    ASSERT_EQ(p.size(), 21);
    for (QChar c : p) {
      // isLetterOrNumber() also accepts letters outside ASCII, hence the second condition.
      ASSERT_TRUE(c.isLetterOrNumber() && c.unicode() < 128) << p.toStdString();
      ASSERT_FALSE(look_alikes.contains(c)) << p.toStdString();
      used.insert(c);
    }
    seen.insert(p);
  }
  // The set drops duplicates, so it reaches 300 only if no password came up twice.
  EXPECT_EQ(seen.size(), 300u);
  // 6300 draws: a character of the alphabet that never comes up means one is left out.
  EXPECT_EQ(used.size(), static_cast<std::size_t>(alphabet.size()));
}

}  // namespace
}  // namespace veralume::app
