// The settings window: the form for every setting, the Status tab (addresses, certificate
// fingerprint, viewers, log), the permission banner and the Save / Start-Stop row. It holds
// no server logic: requests leave as signals, state comes back through the set_* calls.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/host.h"
#include "app/store.h"
#include "server/capture/frame.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QTimer;

namespace veralume::app {

enum class HostOs { Mac, Windows, Linux };

#if defined(_WIN32)
inline constexpr HostOs HOST_OS = HostOs::Windows;
#elif defined(__APPLE__)
inline constexpr HostOs HOST_OS = HostOs::Mac;
#else
inline constexpr HostOs HOST_OS = HostOs::Linux;
#endif

inline constexpr char APP_NAME[] = "Veralume";
inline constexpr bool IS_WINDOWS = HOST_OS == HostOs::Windows;

// The texts that name the host system.
struct HostTexts {
  const char* listen_local;     // third listen choice
  const char* password_note;    // where the password is kept
  const char* keep_awake;       // the keep-awake check box
  const char* connect_heading;  // Status tab heading
  const char* tailscale_hint;   // shown when no Tailscale address exists
};
const HostTexts& host_texts(HostOs os);

// (label, value) of the listen choices and (label, factor) of the resolution choices.
std::vector<std::pair<QString, QString>> listen_choices(HostOs os = HOST_OS);
std::vector<std::pair<QString, double>> scale_choices();

// What the window asks of the host; tests replace parts of it.
struct WindowHost {
  HostOs os = HOST_OS;
  std::function<bool()> accessibility_trusted;
  std::function<bool(bool)> screen_recording_allowed;
  std::function<std::vector<Monitor>()> monitors;  // entry 0 the union, 1..n the displays
  std::function<void(const std::string&)> open_privacy_settings;
  std::function<bool()> is_open_at_login;
  std::function<std::vector<AddressPair>()> local_addresses;
};
// The real host: permission probes, the screen grabber, host integration.
WindowHost real_window_host();

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsWindow(WindowHost host = real_window_host(), QWidget* parent = nullptr);

  void set_values(const ServerSettings& s, const Extras& extra);
  std::pair<ServerSettings, Extras> values() const;
  void set_fingerprint(const QString& fingerprint);
  // The public key's pin, pin-sha256="..." (what TigerVNC shows), shown and copied as it is.
  void set_key_pin(const QString& pin);
  // The note under the password: where it is kept, or, after the credential store refused it,
  // that it is not stored and why.
  void set_password_stored(bool stored, const QString& error = {});
  void set_running(bool running, std::optional<int> port = std::nullopt, int clients = 0);
  // The addresses viewers can use on a server listening on `listen_host` (every address for
  // the empty text, "0.0.0.0" (IPv4 ones) and "::"; only that address otherwise), each with
  // its browser address on the next line when `web_port` is set.
  void set_addresses(int port, std::optional<int> web_port = std::nullopt, const std::string& listen_host = {});
  void set_clients(const QStringList& peers);
  void append_log(const QString& line);
  void refresh_permissions();

  // Permission banner.
  QFrame* banner = nullptr;
  QLabel* banner_text = nullptr;
  QPushButton* screen_button = nullptr;
  QPushButton* access_button = nullptr;
  QTabWidget* tabs = nullptr;
  // General tab.
  QSpinBox* port = nullptr;
  QComboBox* listen = nullptr;
  QLineEdit* password = nullptr;
  QPushButton* show_button = nullptr;
  QPushButton* generate_button = nullptr;
  QLabel* password_note = nullptr;
  QCheckBox* start_on_launch = nullptr;
  QCheckBox* open_at_login = nullptr;
  QCheckBox* allow_insecure = nullptr;
  QCheckBox* web = nullptr;  // browser access, on `web_port`
  QSpinBox* web_port = nullptr;
  QCheckBox* discovery = nullptr;
  // Display tab.
  QComboBox* display = nullptr;
  QComboBox* scale = nullptr;
  QSlider* fps = nullptr;
  QLabel* fps_label = nullptr;
  QSpinBox* quality = nullptr;
  QCheckBox* view_only = nullptr;
  QCheckBox* swap_ctrl_cmd = nullptr;  // placed on macOS only, always part of the values
  QCheckBox* keys_by_position = nullptr;
  QCheckBox* clipboard = nullptr;
  QCheckBox* keep_awake = nullptr;
  // Status tab.
  QLabel* addresses = nullptr;
  QLabel* fingerprint = nullptr;
  QPushButton* copy_button = nullptr;
  QLabel* key_pin = nullptr;
  QPushButton* copy_pin_button = nullptr;
  QPushButton* regenerate_button = nullptr;
  QListWidget* clients = nullptr;
  QPushButton* kick_button = nullptr;
  QPlainTextEdit* log = nullptr;
  // Bottom row.
  QLabel* state_label = nullptr;
  QPushButton* apply_button = nullptr;
  QPushButton* start_button = nullptr;

 signals:
  void start_requested();
  void stop_requested();
  void apply_requested();
  void kick_requested(const QString& peer);
  void regenerate_requested();

 private:
  QFrame* _build_banner();
  QWidget* _build_general();
  QWidget* _build_display();
  QWidget* _build_status();
  void _toggle();
  void _generate_password();
  void _fix_screen_recording();
  void _kick_selected();

  WindowHost _host;
  bool _running = false;
  QString _fingerprint;
  QTimer* _perm_timer = nullptr;
};

}  // namespace veralume::app
