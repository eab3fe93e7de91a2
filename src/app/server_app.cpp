// The tray application and the program's entry point.
#include "app/server_app.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTabWidget>
#include <QTimer>

#include "app/host.h"
#include "veralume/version.h"

namespace veralume::app {

namespace {

// The limit named here has to agree with the check in _save_form(), and the tab named here with
// the page that method selects, index 0.
const char* const PASSWORD_TOO_SHORT = "Set a password of at least 8 characters on the General tab.";
const char* const TAILSCALE_DOWN =
    "Tailscale is not connected on this computer. Start Tailscale or choose 'All interfaces'.";
const char* const REGENERATE_QUESTION =
    "Create a new TLS certificate? Viewers that connected before will warn that the certificate changed, "
    "and you'll need to confirm the new fingerprint.";

// QString::fromLatin1 is enough for the name; titles, tooltips and menu entries all build on this
// one helper.
QString app_name() { return QString::fromLatin1(APP_NAME); }

}  // namespace

QString about_text() {
  return app_name() + QStringLiteral(" ") + QString::fromLatin1(VERSION_TEXT) +
         QStringLiteral("\nShares this computer's screen with VNC viewers.");
}

namespace {

// Builds the text shared by the tray tooltip and the first menu entry. For example, port 5900 with
// 2 clients gives "Running on port 5900, 2 viewers". With 0 clients the viewer part is dropped,
// and a missing port leaves plain "Running".
QString status_text(bool running, std::optional<int> port, int clients) {
  if (!running) return QStringLiteral("Stopped");
  QString text = port ? QStringLiteral("Running on port %1").arg(*port) : QStringLiteral("Running");
  if (clients != 0) text += QStringLiteral(", %1 viewer%2").arg(clients).arg(clients == 1 ? "" : "s");
  return text;
}

// Decodes exception messages as UTF-8, so that text beyond ASCII reaches the dialogs and the log
// intact.
QString what(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// The inputs are the data values that listen_choices() puts into the combo box, not its visible
// labels. If a value is renamed there, it must be renamed here too, or it falls through to the
// last return.
std::string resolve_host(const QString& listen) {
  if (listen == QLatin1String("local")) return "127.0.0.1";
  if (listen == QLatin1String("tailscale")) {
    if (std::optional<std::string> ip = tailscale_ip()) return *ip;
    // Throwing instead of falling back to another address keeps a Tailscale-only choice from
    // quietly widening to every interface. The constructor, which only needs addresses to display,
    // catches this itself.
    throw ResolveError(TAILSCALE_DOWN);
  }
  return "0.0.0.0";
}

// The shapes are laid out on an 18 by 18 grid and scaled to the requested size. At size 36 the
// scale is 2, so the monitor outline starts at (3, 5) and measures 30 by 20 pixels.
QImage draw_tray_image(int size, bool running, int clients) {
  const double s = size / 18.0;
  auto t = [s](double v) { return static_cast<int>(v * s); };  // truncated toward zero
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialized pixels, so it has to be cleared before anything is painted on
  // it.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(Qt::black);
  pen.setWidthF(1.6 * s);
  p.setPen(pen);
  p.drawRoundedRect(QRectF(t(1.5), t(2.5), t(15), t(10)), 2 * s, 2 * s);
  p.drawLine(QLine(t(6), t(15.5), t(12), t(15.5)));
  p.drawLine(QLine(t(9), t(12.5), t(9), t(15.5)));
  if (running) p.fillRect(QRect(t(4), t(5), t(10), t(5)), Qt::black);
  // The dot takes the top right corner, from 12 to 18 on the grid, and has no outline because the
  // pen is switched off first. It comes last so that it lies over the monitor's edge.
  if (clients > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QRect(t(12), 0, t(6), t(6)));
  }
  return image;
}

QIcon tray_icon(bool running, int clients) {
  QIcon icon;
  for (int size : {18, 36}) icon.addPixmap(QPixmap::fromImage(draw_tray_image(size, running, clients)));
  // A mask icon contributes only its shape, and the platform picks a color that fits its menu bar.
  // That is why everything above is drawn in plain black. On Windows the pixels are used as drawn.
  icon.setIsMask(!IS_WINDOWS);
  return icon;
}

QImage application_icon_image(int size) {
  // The running monitor on a light rounded tile, so that it reads on dark and light menus.
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xf4, 0xf6, 0xf8));
  // At size 512 the margin is 32, which leaves a tile of 448. The monitor is 368 pixels wide
  // (368.64 truncated) and starts at 72 from the left. The integer division size / 40 then moves
  // it down by 12, and by nothing below size 40.
  const double margin = size / 16.0;
  p.drawRoundedRect(QRectF(margin, margin, size - 2 * margin, size - 2 * margin), size / 6.0, size / 6.0);
  const int inner = static_cast<int>(size * 0.72);
  const int offset = (size - inner) / 2;
  p.drawImage(offset, offset + size / 40, draw_tray_image(inner, true, 0));
  return image;
}

QString peer_address(const QString& peer) {
  qsizetype colon = peer.lastIndexOf(QLatin1Char(':'));
  return colon < 0 ? peer : peer.left(colon);
}

// --- Signals --------------------------------------------------------------------------------

Signals::Signals(QObject* parent) : QObject(parent), _relay(std::make_shared<Relay>()) {
  _relay->target = this;
}

// Taking the relay's lock makes destruction wait for a callback that is emitting at this moment.
// Callbacks that come later find a null target and do nothing, while their own shared pointers
// keep the relay itself alive.
Signals::~Signals() {
  std::lock_guard lock(_relay->lock);
  _relay->target = nullptr;
}

ControllerEvents Signals::events() {
  // The controller may outlive this object's use (its log handler is never removed), so the
  // callbacks reach the object through the relay, which is cleared on destruction.
  std::shared_ptr<Relay> relay = _relay;
  // The lock is held during the emit, so the target cannot be destroyed halfway through. The mutex
  // is not recursive, so a slot that ran directly inside the emit and came back through one of
  // these callbacks would deadlock. Queued connections avoid this, since they only post an event.
  auto with = [relay](auto&& emit_signal) {
    std::lock_guard lock(relay->lock);
    if (relay->target != nullptr) emit_signal(*relay->target);
  };
  ControllerEvents events;
  // The strings are converted before the lock is taken, which keeps the locked section down to the
  // emit. A missing error turns into an empty text, and _on_state() reads that as a normal stop.
  events.on_state = [with](bool running, const std::optional<std::string>& error) {
    QString text = QString::fromStdString(error.value_or(std::string()));
    with([&](Signals& s) { emit s.state(running, text); });
  };
  events.on_client_connected = [with](const std::string& peer) {
    QString text = QString::fromStdString(peer);
    with([&](Signals& s) { emit s.client_connected(text); });
  };
  events.on_client_disconnected = [with](const std::string& peer) {
    QString text = QString::fromStdString(peer);
    with([&](Signals& s) { emit s.client_disconnected(text); });
  };
  events.on_auth_failed = [with](const std::string& peer) {
    QString text = QString::fromStdString(peer);
    with([&](Signals& s) { emit s.auth_failed(text); });
  };
  events.on_log = [with](const std::string& line) {
    QString text = QString::fromStdString(line);
    with([&](Signals& s) { emit s.log(text); });
  };
  return events;
}

// --- ServerApp ------------------------------------------------------------------------------

ServerApp::ServerApp(QApplication& qt_app, bool background, AppUi ui, WindowHost host,
                     ControllerPlatform platform)
    : qt(qt_app), _ui(std::move(ui)) {
  // Only the members left empty get a default, so a caller can replace a single dialog and keep
  // the real versions of the others.
  if (!_ui.critical) {
    _ui.critical = [](QWidget* parent, const QString& text) {
      QMessageBox::critical(parent, app_name(), text);
    };
  }
  if (!_ui.question) {
    _ui.question = [](QWidget* parent, const QString& text) {
      return QMessageBox::question(parent, app_name(), text, QMessageBox::Yes | QMessageBox::No) ==
             QMessageBox::Yes;
    };
  }
  if (!_ui.notify) {
    _ui.notify = [this](const QString& text, QSystemTrayIcon::MessageIcon icon) {
      // The tray icon is created further down in the constructor and deleted in the destructor, so
      // a notification outside that span is dropped.
      if (tray != nullptr) tray->showMessage(app_name(), text, icon);
    };
  }

  store = std::make_unique<Store>();
  // The signals object has to exist before the controller, whose callbacks are created from it.
  // The member order in the class also matters: the controller is declared after it and is
  // therefore destroyed before it.
  signals_ = std::make_unique<Signals>();
  controller = std::make_unique<ServerController>(signals_->events(), std::move(platform));
  window = std::make_unique<SettingsWindow>(std::move(host));
  window->installEventFilter(this);

  auto [settings, extra] = store->load();
  window->set_values(settings, extra);
  // A certificate failure does not stop the application from opening. It is written straight to
  // the window's log, because no dialog should appear before the event loop runs.
  try {
    _show_fingerprints(controller->fingerprints());
  } catch (const std::exception& e) {
    window->append_log(QStringLiteral("Could not create the TLS certificate: ") + what(e));
  }
  // The addresses of the stored listen choice; every save and start shows those of the run.
  std::string listen_host;
  // A failed Tailscale lookup is no error at this point, since nothing is being started yet. The
  // window then lists the addresses of all interfaces.
  try {
    listen_host = resolve_host(extra.listen);
  } catch (const std::exception&) {
    listen_host = "0.0.0.0";
  }
  window->set_addresses(settings.port, settings.web ? std::optional<int>(settings.web_port) : std::nullopt,
                        listen_host);

  tray = new QSystemTrayIcon(tray_icon(false, 0), this);
  tray->setToolTip(app_name());
  // _build_menu() attaches the menu to the tray icon, so the icon must already exist. Both must
  // exist before _refresh(), which writes to the icon and to two of the menu's actions.
  _build_menu();
  tray->show();

  // The queued type is stated because the emits happen on the server thread, while the slots touch
  // widgets, which may only be used on the UI thread.
  connect(signals_.get(), &Signals::state, this, &ServerApp::_on_state, Qt::QueuedConnection);
  connect(signals_.get(), &Signals::client_connected, this, &ServerApp::_on_client_connected,
          Qt::QueuedConnection);
  connect(signals_.get(), &Signals::client_disconnected, this, &ServerApp::_refresh, Qt::QueuedConnection);
  connect(
      signals_.get(), &Signals::auth_failed, this,
      [this](const QString& peer) {
        _ui.notify(QStringLiteral("Wrong password from ") + peer_address(peer), QSystemTrayIcon::Warning);
      },
      Qt::QueuedConnection);
  connect(signals_.get(), &Signals::log, window.get(), &SettingsWindow::append_log, Qt::QueuedConnection);

  connect(window.get(), &SettingsWindow::start_requested, this, [this] { start(true); });
  connect(window.get(), &SettingsWindow::stop_requested, this, &ServerApp::stop);
  connect(window.get(), &SettingsWindow::apply_requested, this, &ServerApp::apply);
  connect(window.get(), &SettingsWindow::kick_requested, this,
          [this](const QString& peer) { controller->kick(peer.toStdString()); });
  connect(window.get(), &SettingsWindow::regenerate_requested, this, &ServerApp::regenerate_certificate);

  _refresh();

  const bool has_password = !settings.password.empty();
  // The zero timers fire once the event loop runs, after construction is complete. An automatic
  // start needs a stored password, as _save_form() would otherwise refuse it with a dialog. In a
  // background launch, a start the controller refuses is reported as a notification instead of a
  // dialog.
  if (extra.start_on_launch && has_password) {
    QTimer::singleShot(0, this, [this, background] { start(!background); });
  }
  // The window stays hidden only for a background launch with a stored password. Without a
  // password the user has to see it, since the server cannot start until one is set.
  if (!(background && has_password)) QTimer::singleShot(0, this, &ServerApp::show_window);
}

ServerApp::~ServerApp() {
  // The server is stopped first, while the window, the signals object and the tray icon are all
  // still there.
  controller->stop();
  delete tray;  // before the menu it points at
  tray = nullptr;
}

void ServerApp::_build_menu() {
  menu = std::make_unique<QMenu>();
  status_action = menu->addAction(QStringLiteral("Stopped"));
  // This entry only displays the status; _refresh() keeps its text up to date.
  status_action->setEnabled(false);
  menu->addSeparator();
  toggle_action = menu->addAction(QStringLiteral("Start Server"));
  connect(toggle_action, &QAction::triggered, this, &ServerApp::_toggle);
  connect(menu->addAction(QStringLiteral("Settings...")), &QAction::triggered, this, &ServerApp::show_window);
  connect(menu->addAction(QStringLiteral("Copy Fingerprint")), &QAction::triggered, this, [this] {
    try {
      QGuiApplication::clipboard()->setText(QString::fromStdString(controller->fingerprint()));
    } catch (const std::exception& e) {
      _error(what(e));
    }
  });
  connect(menu->addAction(QStringLiteral("About ") + app_name()), &QAction::triggered, this, [] {
    QMessageBox::about(nullptr, QStringLiteral("About ") + app_name(), about_text());
  });
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("Quit ") + app_name()), &QAction::triggered, this, &ServerApp::quit);
  // QSystemTrayIcon does not take ownership of its context menu, so the menu stays owned by the
  // unique_ptr member.
  tray->setContextMenu(menu.get());
}

void ServerApp::show_window() {
  window->refresh_permissions();
  window->show();
  window->raise();
  window->activateWindow();
  bring_to_front();
}

// Stores the form and returns settings ready for the controller, with the host filled in, or
// nothing after an error has been shown. start() and apply() both go through here, so the server
// runs with what was just saved.
std::optional<ServerSettings> ServerApp::_save_form() {
  auto [settings, extra] = window->values();
  // Counting code points instead of bytes or UTF-16 units makes eight characters mean eight in any
  // script. Eight emoji of one code point each count as 8, although they take 16 UTF-16 units.
  if (QString::fromStdString(settings.password).toUcs4().size() < 8) {
    _error(QString::fromLatin1(PASSWORD_TOO_SHORT));
    window->tabs->setCurrentIndex(0);
    show_window();
    return std::nullopt;
  }
  try {
    store->save(settings, extra);
  } catch (const CredentialError& e) {
    window->set_password_stored(false, what(e));
    _error(what(e));
    return std::nullopt;
  } catch (const std::exception& e) {
    _error(what(e));
    return std::nullopt;
  }
  window->set_password_stored(true);
  // The form is already stored when these two steps run. If the login entry or the Tailscale
  // lookup fails, the saved values stay and the caller merely gets no settings to start with.
  try {
    set_open_at_login(extra.open_at_login);
    settings.host = resolve_host(extra.listen);
  } catch (const std::exception& e) {
    _error(what(e));
    return std::nullopt;
  }
  window->set_addresses(settings.port, settings.web ? std::optional<int>(settings.web_port) : std::nullopt,
                        settings.host);
  return settings;
}

// When the form cannot be saved, the method returns before the controller is touched. The
// show_errors flag covers only failures of the controller; _save_form() shows its own dialogs
// either way.
void ServerApp::start(bool show_errors) {
  std::optional<ServerSettings> settings = _save_form();
  if (!settings) return;
  try {
    controller->start(*settings);
  } catch (const std::exception& e) {
    if (show_errors)
      _error(QStringLiteral("Could not start the server:\n\n") + what(e));
    else
      _ui.notify(QStringLiteral("Could not start: ") + what(e), QSystemTrayIcon::Critical);
  }
  // The refresh follows success and failure alike and asks the controller for its state, so the
  // display never rests on an assumption about how the start went.
  _refresh();
}

void ServerApp::stop() {
  controller->stop();
  _refresh();
}

void ServerApp::apply() {
  if (controller->running()) {
    std::optional<ServerSettings> settings = _save_form();
    // A form that is refused leaves the running server alone, with the settings it already had.
    if (!settings) return;
    try {
      controller->restart(*settings);
    } catch (const std::exception& e) {
      _error(QStringLiteral("Could not restart the server:\n\n") + what(e));
    }
  } else {
    // With the server stopped, the returned settings are not needed; saving is the whole job.
    _save_form();
  }
  _refresh();
}

void ServerApp::_toggle() {
  if (controller->running())
    stop();
  else
    start(true);
}

void ServerApp::_show_fingerprints(const Fingerprints& fingerprints) {
  window->set_fingerprint(QString::fromStdString(fingerprints.certificate));
  window->set_key_pin(QString::fromStdString(fingerprints.key_pin));
}

void ServerApp::regenerate_certificate() {
  if (!_ui.question(window.get(), QString::fromLatin1(REGENERATE_QUESTION))) return;
  // This has to be read before the stop below, after which the answer would no longer tell whether
  // to start again.
  const bool was_running = controller->running();
  controller->stop();
  bool made = false;
  try {
    controller->regenerate_certificate();
    _show_fingerprints(controller->fingerprints());
    made = true;
  } catch (const std::exception& e) {
    _error(QStringLiteral("Could not create a new certificate:\n\n") + what(e));
  }
  // After a failure the server stays stopped. After success start() reads the form again, so edits
  // not yet saved are stored along with the restart.
  if (was_running && made) start(true);
  _refresh();
}

void ServerApp::quit() {
  controller->stop();
  if (tray != nullptr) tray->hide();
  qt.quit();
}

void ServerApp::_error(const QString& message) {
  // The window is brought up first so that the dialog has a visible parent, even when the error
  // came from the tray menu.
  show_window();
  _ui.critical(window.get(), message);
}

void ServerApp::_on_state(bool running, const QString& error) {
  // A stop that carries no error was requested, so it only updates the display; one with an error
  // text is also announced.
  if (!running && !error.isEmpty()) {
    _ui.notify(QStringLiteral("Server stopped: ") + error, QSystemTrayIcon::Critical);
  }
  _refresh();
}

void ServerApp::_on_client_connected(const QString& peer) {
  _ui.notify(QStringLiteral("Viewer connected from ") + peer_address(peer), QSystemTrayIcon::Information);
  _refresh();
}

void ServerApp::_refresh() {
  const bool running = controller->running();
  QStringList clients;
  if (running) {
    for (const std::string& peer : controller->clients()) clients << QString::fromStdString(peer);
  }
  std::optional<int> port;
  if (running) {
    // The server can stop between running() and this call, so the settings are optional and the
    // port may stay unset.
    if (std::optional<ServerSettings> current = controller->settings()) port = current->port;
  }
  const int count = static_cast<int>(clients.size());

  tray->setIcon(tray_icon(running, count));
  QString status = status_text(running, port, count);
  tray->setToolTip(app_name() + QStringLiteral(": ") + status);
  status_action->setText(status);
  toggle_action->setText(running ? QStringLiteral("Stop Server") : QStringLiteral("Start Server"));
  window->set_running(running, port, count);
  window->set_clients(clients);
}

bool ServerApp::eventFilter(QObject* watched, QEvent* event) {
  // Without a system tray the window is the only way to the app: closing it quits.
  if (watched == window.get() && event->type() == QEvent::Close &&
      !QSystemTrayIcon::isSystemTrayAvailable()) {
    // The timer lets the close event finish before quit() stops the server. The event itself is
    // passed on below, so the window closes as usual.
    QTimer::singleShot(0, this, &ServerApp::quit);
  }
  return QObject::eventFilter(watched, event);
}

// --- Single instance and entry point --------------------------------------------------------

QString instance_socket_name() {
  // On Linux the temporary folder is shared by every user: keep the socket in the user's
  // private runtime folder when there is one.
  if (HOST_OS == HostOs::Linux) {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
      return QDir(runtime).filePath(QString::fromLatin1(INSTANCE_KEY));
    }
  }
  // Both the probing side and the listening side take the name from here; if they differed, two
  // instances would not find each other.
  return QString::fromLatin1(INSTANCE_KEY);
}

bool _already_running() {
  QLocalSocket socket;
  socket.connectToServer(instance_socket_name());
  // Waits at most 300 milliseconds for an answer. No answer counts as no running instance, and the
  // program then goes on to become the first one.
  if (!socket.waitForConnected(300)) return false;
  // The connection alone makes the other instance show its window. The listener closes it without
  // reading these bytes.
  socket.write("show", 4);
  socket.waitForBytesWritten(300);
  socket.disconnectFromServer();
  return true;
}

std::unique_ptr<QLocalServer> listen_for_instances(std::function<void()> show) {
  auto server = std::make_unique<QLocalServer>();
  // The access option applies to the socket that listen() creates, so it has to be set before that
  // call.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = instance_socket_name();
  // Call this only after _already_running() has returned false, because it would also remove the
  // socket name of an instance that is still alive.
  QLocalServer::removeServer(name);  // left behind by an instance that crashed
  server->listen(name);
  QLocalServer* raw = server.get();
  // The server is both sender and context object, so the connection disappears together with it.
  // The lambda holds a plain pointer because the unique_ptr is handed to the caller.
  QObject::connect(raw, &QLocalServer::newConnection, raw, [raw, show = std::move(show)] {
    if (QLocalSocket* connection = raw->nextPendingConnection()) {
      connection->close();
      connection->deleteLater();
    }
    show();
  });
  return server;
}

namespace {

// Developer aid for the README pictures: VERALUME_DEVELOPER=1 veralume --screenshot-tabs DIR
// starts the server with the stored settings (a generated password when none is stored),
// saves one PNG per tab of the settings window into DIR and quits.
void schedule_tab_screenshots(ServerApp& app, const QString& folder) {
  QTimer::singleShot(0, &app, [&app] {
    app.window->resize(640, 600);
    if (app.window->password->text().isEmpty()) app.window->password->setText(generate_password());
    // start() saves the form first, so a password generated here ends up in the store.
    if (!app.controller->running()) app.start();
  });
  // The delay gives the server time to start, so that the pictures show its running state.
  QTimer::singleShot(2500, &app, [&app, folder] {
    static const char* const names[] = {"general", "display", "status"};
    QDir().mkpath(folder);
    app.show_window();
    for (int i = 0; i < app.window->tabs->count() && i < 3; ++i) {
      app.window->tabs->setCurrentIndex(i);
      // Lets the newly selected tab lay itself out and paint before it is grabbed.
      QApplication::processEvents();
      app.window->grab().save(QDir(folder).filePath(QStringLiteral("settings-%1.png").arg(names[i])));
    }
    app.quit();
  });
}

}  // namespace

int run_server_app(int argc, char** argv) {
  bool background = false;
  QString screenshot_folder;
  for (int i = 1; i < argc; ++i) {
    if (QByteArray(argv[i]) == "--background") background = true;
    if (QByteArray(argv[i]) == "--screenshot-tabs" && i + 1 < argc) screenshot_folder = QString::fromLocal8Bit(argv[i + 1]);
  }

  // Qt sees the program's name only: none of our flags may be read as one of its own.
  int qt_argc = 1;
  // QApplication keeps references to the count and the array, so both are locals that outlive it.
  // The list ends with a null pointer, as argv does.
  char* qt_argv[] = {argv[0], nullptr};
  QApplication qt(qt_argc, qt_argv);
  qt.setApplicationName(app_name());
  // Closing the settings window must not end the program, which lives on in the tray.
  // eventFilter() handles the case without a tray.
  qt.setQuitOnLastWindowClosed(false);

  if (_already_running()) return 0;
  hide_dock_icon();

  // The listener starts before the application object is built, so a second launch in the meantime
  // already finds this instance. The pointer stays null until construction is done, and the lambda
  // checks for that.
  ServerApp* app_ptr = nullptr;
  std::unique_ptr<QLocalServer> guard = listen_for_instances([&app_ptr] {
    if (app_ptr != nullptr) app_ptr->show_window();
  });
  ServerApp app(qt, background);
  app_ptr = &app;

  if (qEnvironmentVariable("VERALUME_DEVELOPER") == QLatin1String("1")) {
    if (!screenshot_folder.isEmpty()) schedule_tab_screenshots(app, screenshot_folder);
  }
  return qt.exec();
}

}  // namespace veralume::app
