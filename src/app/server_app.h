// The tray application: the controller's callbacks as queued Qt signals, the tray icon and
// its menu, notifications, error dialogs, and start / stop / save / restart / regenerate /
// quit. Also the single-instance guard and the program's entry point.
#pragma once

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "app/settings_window.h"
#include "app/store.h"
#include "server/controller.h"

class QAction;
class QApplication;
class QLocalServer;
class QMenu;

namespace veralume::app {

inline constexpr char INSTANCE_KEY[] = "veralume-app";

// The error of resolve_host, with the text shown to the user.
class ResolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host text to listen on for a listen choice: "local" 127.0.0.1, "tailscale" the
// Tailscale address (ResolveError when there is none), anything else 0.0.0.0.
std::string resolve_host(const QString& listen);

// The tray icon: a monitor outline, filled while running, with a dot while viewers are
// connected; 18 and 36 pixels.
QIcon tray_icon(bool running, int clients);
// One picture of the tray icon's drawing at any size (the icon holds 18 and 36).
QImage draw_tray_image(int size, bool running, int clients);
// The application's icon for menus and installers: the running monitor on a light tile.
QImage application_icon_image(int size);

// The peer text up to its last colon (the viewer's address without the port).
QString peer_address(const QString& peer);

// The controller's callbacks re-emitted as Qt signals. The object lives on the UI thread;
// the callbacks run on the server thread, so the connections deliver queued.
class Signals : public QObject {
  Q_OBJECT

 public:
  explicit Signals(QObject* parent = nullptr);
  ~Signals() override;
  // Callbacks that emit the signals below; harmless after this object is gone.
  ControllerEvents events();

 signals:
  void state(bool running, const QString& error);
  void client_connected(const QString& peer);
  void client_disconnected(const QString& peer);
  void auth_failed(const QString& peer);
  void log(const QString& line);

 private:
  struct Relay {
    std::mutex lock;
    Signals* target = nullptr;
  };
  std::shared_ptr<Relay> _relay;
};

// The dialogs and notifications, replaceable so that tests are not blocked by them.
struct AppUi {
  // A modal critical message box (title APP_NAME).
  std::function<void(QWidget* parent, const QString& text)> critical;
  // A Yes/No question; true for Yes.
  std::function<bool(QWidget* parent, const QString& text)> question;
  // A tray notification (title APP_NAME). The default shows it on `tray`.
  std::function<void(const QString& text, QSystemTrayIcon::MessageIcon icon)> notify;
};

class ServerApp : public QObject {
  Q_OBJECT

 public:
  ServerApp(QApplication& qt, bool background, AppUi ui = {}, WindowHost host = real_window_host(),
            ControllerPlatform platform = {});
  ~ServerApp() override;

  void show_window();
  void start(bool show_errors = true);
  void stop();
  void apply();
  void regenerate_certificate();
  void quit();

  QApplication& qt;
  std::unique_ptr<Store> store;
  std::unique_ptr<Signals> signals_;  // `signals` is a Qt keyword
  std::unique_ptr<ServerController> controller;
  std::unique_ptr<SettingsWindow> window;
  QSystemTrayIcon* tray = nullptr;
  std::unique_ptr<QMenu> menu;
  QAction* status_action = nullptr;
  QAction* toggle_action = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build_menu();
  std::optional<ServerSettings> _save_form();
  void _toggle();
  void _error(const QString& message);
  void _show_fingerprints(const Fingerprints& fingerprints);
  void _on_state(bool running, const QString& error);
  void _on_client_connected(const QString& peer);
  void _refresh();

  AppUi _ui;
};

// The single-instance guard over the local socket INSTANCE_KEY.
// True when an instance answered: it has been told to show its window.
bool _already_running();
// The full socket name: INSTANCE_KEY, placed in the user's private runtime folder on Linux.
QString instance_socket_name();

// The About box's text: the name, the version of this build and what the program does.
QString about_text();
// Listens under the instance name (after removing a stale socket) and calls `show` on every
// connection. The outcome of listening is not needed: without it the instance runs unguarded.
std::unique_ptr<QLocalServer> listen_for_instances(std::function<void()> show);

// The program: `veralume [--background]`.
int run_server_app(int argc, char** argv);

}  // namespace veralume::app
