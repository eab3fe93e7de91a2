// The settings window.
#include "app/settings_window.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "server/capture/grabber.h"
#include "server/system/permissions.h"

namespace veralume::app {

namespace {

// QLabel derives from QFrame, so the first rule would also draw a border around each label in the
// banner. The second rule takes it away again.
const char* const BANNER_STYLE =
    "QFrame { background: #fff4ce; border: 1px solid #e0c060; border-radius: 6px; }"
    "QLabel { border: none; color: #4a3b00; }";
const char* const MONO_STYLE = "font-family: Menlo, monospace; font-size: 11px;";
constexpr int MAX_LOG_LINES = 1000;

// The entries are filled in by position, so the three tables must keep the same order. The connect
// heading contains markup and is shown in a rich text label.
const HostTexts MAC_TEXTS = {
    "This Mac only (testing)",
    "The password is stored in your macOS Keychain.",
    "Keep the Mac awake while the server runs",
    "<b>Connect to this Mac at</b>",
    "For internet access, install Tailscale on this Mac and the PC.",
};
const HostTexts WINDOWS_TEXTS = {
    "This PC only (testing)",
    "The password is stored in Windows Credential Manager.",
    "Keep this PC awake while the server runs",
    "<b>Connect to this PC at</b>",
    "For internet access, install Tailscale on both PCs.",
};
const HostTexts LINUX_TEXTS = {
    "This PC only (testing)",
    "The password is stored in your desktop keyring (Secret Service).",
    "Keep this PC awake while the server runs",
    "<b>Connect to this PC at</b>",
    "For internet access, install Tailscale on both PCs.",
};

QLabel* rich_label(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::RichText);
  return label;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a system added
// later. Linux leaves the switch and shares the return at the end, which also serves as the
// fallback.
const HostTexts& host_texts(HostOs os) {
  switch (os) {
    case HostOs::Mac:
      return MAC_TEXTS;
    case HostOs::Windows:
      return WINDOWS_TEXTS;
    case HostOs::Linux:
      break;
  }
  return LINUX_TEXTS;
}

// Each pair holds the visible label and the value behind it. The value is what gets stored and
// what resolve_host() compares, so labels can be reworded freely while values must stay stable.
std::vector<std::pair<QString, QString>> listen_choices(HostOs os) {
  return {{QStringLiteral("All interfaces (LAN + internet)"), QStringLiteral("all")},
          {QStringLiteral("Tailscale only"), QStringLiteral("tailscale")},
          {QString::fromUtf8(host_texts(os).listen_local), QStringLiteral("local")}};
}

// set_values() finds the stored scale with an exact comparison. That works because 1.0, 0.75 and
// 0.5 have exact binary forms; a factor such as 0.6 would rely on the store returning precisely
// the same double.
std::vector<std::pair<QString, double>> scale_choices() {
  return {{QStringLiteral("100% (sharpest)"), 1.0},
          {QStringLiteral("75%"), 0.75},
          {QStringLiteral("50% (fastest)"), 0.5}};
}

// Connects the window to the real system. Every query goes through these functions, so a caller
// can pass a host with other functions and drive the window without touching permissions or
// screens.
WindowHost real_window_host() {
  WindowHost host;
  host.os = HOST_OS;
  host.accessibility_trusted = [] { return veralume::accessibility_trusted(); };
  host.screen_recording_allowed = [](bool request) { return veralume::screen_recording_allowed(request); };
  host.monitors = []() -> std::vector<Monitor> {
    try {
      std::unique_ptr<ScreenGrabber> grabber = make_screen_grabber();  // released at once
      return grabber->monitors();
    } catch (const std::exception&) {
      // When no grabber can be made, the list is empty instead of the window failing to open. The
      // display box then has no entries, and values() reports display 1.
      return {};
    }
  };
  host.open_privacy_settings = [](const std::string& pane) { app::open_privacy_settings(pane); };
  host.is_open_at_login = [] { return app::is_open_at_login(); };
  host.local_addresses = [] { return app::local_addresses(); };
  return host;
}

// The host is moved into the member first, so the body and the page builders must read _host and
// not the parameter, which has been emptied.
SettingsWindow::SettingsWindow(WindowHost host, QWidget* parent) : QWidget(parent), _host(std::move(host)) {
  setWindowTitle(QString::fromLatin1(APP_NAME));
  setMinimumWidth(560);
  auto* root = new QVBoxLayout(this);

  // The banner and the pages have to be built before refresh_permissions() runs, since it changes
  // the banner's widgets straight away.
  root->addWidget(_build_banner());

  tabs = new QTabWidget;
  tabs->addTab(_build_general(), QStringLiteral("General"));
  tabs->addTab(_build_display(), QStringLiteral("Display"));
  tabs->addTab(_build_status(), QStringLiteral("Status"));
  root->addWidget(tabs);

  auto* bottom = new QHBoxLayout;
  state_label = new QLabel;
  apply_button = new QPushButton(QStringLiteral("Save"));
  start_button = new QPushButton(QStringLiteral("Start Server"));
  start_button->setDefault(true);
  bottom->addWidget(state_label, 1);
  bottom->addWidget(apply_button);
  bottom->addWidget(start_button);
  root->addLayout(bottom);
  // Save and start only emit signals. The window neither stores anything nor controls the server;
  // its owner does that and reports back through set_running().
  connect(apply_button, &QPushButton::clicked, this, &SettingsWindow::apply_requested);
  connect(start_button, &QPushButton::clicked, this, &SettingsWindow::_toggle);

  _running = false;
  _fingerprint.clear();
  refresh_permissions();
  // Permissions are changed in System Settings, outside this program, so the state is polled every
  // 3 seconds. The direct call above gives the banner its correct state before the first tick.
  _perm_timer = new QTimer(this);
  _perm_timer->setInterval(3000);
  connect(_perm_timer, &QTimer::timeout, this, &SettingsWindow::refresh_permissions);
  _perm_timer->start();
}

QFrame* SettingsWindow::_build_banner() {
  banner = new QFrame;
  banner->setStyleSheet(QString::fromLatin1(BANNER_STYLE));
  auto* layout = new QVBoxLayout(banner);
  banner_text = new QLabel;
  banner_text->setTextFormat(Qt::RichText);
  banner_text->setWordWrap(true);
  layout->addWidget(banner_text);
  auto* row = new QHBoxLayout;
  screen_button = new QPushButton(QStringLiteral("Open Screen Recording settings"));
  access_button = new QPushButton(QStringLiteral("Open Accessibility settings"));
  row->addWidget(screen_button);
  row->addWidget(access_button);
  row->addStretch(1);
  layout->addLayout(row);
  connect(screen_button, &QPushButton::clicked, this, &SettingsWindow::_fix_screen_recording);
  connect(access_button, &QPushButton::clicked, this, [this] {
    // The host functions may be left empty, and calling an empty std::function throws, so each use
    // checks first.
    if (_host.open_privacy_settings) _host.open_privacy_settings("Accessibility");
  });
  return banner;
}

QWidget* SettingsWindow::_build_general() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  const HostTexts& texts = host_texts(_host.os);

  port = new QSpinBox;
  // The spin box clamps whatever is set, so a stored port below 1024 would appear, and be saved
  // again, as 1024.
  port->setRange(1024, 65535);
  form->addRow(QStringLiteral("Port"), port);

  listen = new QComboBox;
  // The value goes in as item data, which set_values() looks up with findData() and values() reads
  // back.
  for (const auto& [label, value] : listen_choices(_host.os)) listen->addItem(label, value);
  form->addRow(QStringLiteral("Listen on"), listen);

  auto* password_row = new QHBoxLayout;
  password = new QLineEdit;
  password->setEchoMode(QLineEdit::Password);
  password->setPlaceholderText(QStringLiteral("at least 8 characters"));
  show_button = new QPushButton(QStringLiteral("Show"));
  show_button->setCheckable(true);
  generate_button = new QPushButton(QStringLiteral("Generate"));
  password_row->addWidget(password, 1);
  password_row->addWidget(show_button);
  password_row->addWidget(generate_button);
  form->addRow(QStringLiteral("Password"), password_row);
  // The button's checked state decides whether the password is readable. Its label names what the
  // next click will do.
  connect(show_button, &QPushButton::toggled, this, [this](bool checked) {
    password->setEchoMode(checked ? QLineEdit::Normal : QLineEdit::Password);
    show_button->setText(checked ? QStringLiteral("Hide") : QStringLiteral("Show"));
  });
  connect(generate_button, &QPushButton::clicked, this, &SettingsWindow::_generate_password);

  password_note = new QLabel(QString::fromUtf8(texts.password_note));
  password_note->setWordWrap(true);
  form->addRow(password_note);
  start_on_launch = new QCheckBox(QStringLiteral("Start the server when the app launches"));
  form->addRow(start_on_launch);
  open_at_login = new QCheckBox(QStringLiteral("Open Veralume at login"));
  form->addRow(open_at_login);
  allow_insecure =
      new QCheckBox(QStringLiteral("Also allow unencrypted connections (old viewers, LAN only)"));
  form->addRow(allow_insecure);
  auto* web_row = new QHBoxLayout;
  web = new QCheckBox(QStringLiteral("Let browsers connect on port"));
  web_port = new QSpinBox;
  web_port->setRange(1024, 65535);
  web_row->addWidget(web);
  web_row->addWidget(web_port);
  web_row->addStretch(1);
  form->addRow(QStringLiteral("Browser access"), web_row);
  // The port can be edited only while browser access is on. This signal fires only on a change, so
  // set_values() also sets the enabled state itself.
  connect(web, &QCheckBox::toggled, web_port, &QSpinBox::setEnabled);
  discovery = new QCheckBox(QStringLiteral("Let viewers on this network find this computer"));
  form->addRow(discovery);
  return page;
}

QWidget* SettingsWindow::_build_display() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  const HostTexts& texts = host_texts(_host.os);

  display = new QComboBox;
  // The monitors are read once, while the page is being built.
  std::vector<Monitor> monitors = _host.monitors ? _host.monitors() : std::vector<Monitor>{};
  // Entry 0 is not offered, so a list of three entries gives "Display 1" and "Display 2". The
  // index is stored as the item's data and becomes the display setting unchanged.
  for (std::size_t i = 1; i < monitors.size(); ++i) {
    display->addItem(
        QStringLiteral("Display %1: %2 x %3").arg(i).arg(monitors[i].width).arg(monitors[i].height),
        static_cast<int>(i));
  }
  form->addRow(QStringLiteral("Display"), display);

  scale = new QComboBox;
  for (const auto& [label, factor] : scale_choices()) scale->addItem(label, factor);
  form->addRow(QStringLiteral("Resolution"), scale);

  auto* fps_row = new QHBoxLayout;
  fps = new QSlider(Qt::Horizontal);
  fps->setRange(5, 60);
  fps_label = new QLabel;
  fps_row->addWidget(fps, 1);
  fps_row->addWidget(fps_label);
  form->addRow(QStringLiteral("Max frame rate"), fps_row);
  // The label follows the slider through this connection, but only when the value really changes;
  // see set_values() for the first display.
  connect(fps, &QSlider::valueChanged, this,
          [this](int value) { fps_label->setText(QStringLiteral("%1 fps").arg(value)); });

  quality = new QSpinBox;
  // Zero is the spin box's minimum, where Qt shows the special text instead of a number. It stands
  // for an unset quality, and values() turns it back into an empty optional.
  quality->setRange(0, 95);
  quality->setSpecialValueText(QStringLiteral("Let the viewer decide"));
  form->addRow(QStringLiteral("JPEG quality"), quality);

  view_only = new QCheckBox(QStringLiteral("View only (ignore the viewer's mouse and keyboard)"));
  form->addRow(view_only);
  // Created everywhere so that a stored value passes through; shown where Command exists.
  swap_ctrl_cmd =
      new QCheckBox(QStringLiteral("Treat the viewer's Ctrl as Command (for third-party viewers)"), page);
  // The check box was created with the page as its parent, so it is owned and deleted even when it
  // never joins the layout. On other systems it has to be hidden, or it would appear unplaced in
  // the page's corner.
  if (_host.os == HostOs::Mac)
    form->addRow(swap_ctrl_cmd);
  else
    swap_ctrl_cmd->hide();
  keys_by_position = new QCheckBox(QStringLiteral("Send keys by position (viewer and host use the same layout)"));
  form->addRow(keys_by_position);
  clipboard = new QCheckBox(QStringLiteral("Share clipboard"));
  form->addRow(clipboard);
  keep_awake = new QCheckBox(QString::fromUtf8(texts.keep_awake));
  form->addRow(keep_awake);
  return page;
}

QWidget* SettingsWindow::_build_status() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(rich_label(QString::fromUtf8(host_texts(_host.os).connect_heading)));
  addresses = new QLabel;
  addresses->setTextFormat(Qt::RichText);
  addresses->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(addresses);
  layout->addWidget(
      rich_label(QStringLiteral("<b>Certificate fingerprint</b> (a viewer shows one of these on first connect)")));
  // Plain text format ensures that nothing in the value is taken for markup, and the text can be
  // selected with the mouse as an alternative to the copy buttons.
  auto mono_label = [] {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(QString::fromLatin1(MONO_STYLE));
    return label;
  };
  // Viewers show one of two forms: the certificate's SHA-256 as colon hex (browsers and most
  // viewers), or the public key's SHA-256 in base64 (TigerVNC). Both are here, each to copy.
  fingerprint = mono_label();
  copy_button = new QPushButton(QStringLiteral("Copy"));
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("SHA-256:")), 0, Qt::AlignTop);
  row->addWidget(fingerprint, 1);
  row->addWidget(copy_button, 0, Qt::AlignTop);
  layout->addLayout(row);
  key_pin = mono_label();
  copy_pin_button = new QPushButton(QStringLiteral("Copy"));
  row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Public key:")), 0, Qt::AlignTop);
  row->addWidget(key_pin, 1);
  row->addWidget(copy_pin_button, 0, Qt::AlignTop);
  layout->addLayout(row);

  row = new QHBoxLayout;
  regenerate_button = new QPushButton(QStringLiteral("Regenerate certificate..."));
  row->addWidget(regenerate_button);
  row->addStretch(1);
  layout->addLayout(row);
  // Copies the stored text and not the label's, because the label has a line break inserted in the
  // middle. The key pin below is displayed unchanged, so its label can serve as the source.
  connect(copy_button, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(_fingerprint); });
  connect(copy_pin_button, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(key_pin->text()); });
  connect(regenerate_button, &QPushButton::clicked, this, &SettingsWindow::regenerate_requested);

  layout->addWidget(rich_label(QStringLiteral("<b>Connected viewers</b>")));
  clients = new QListWidget;
  clients->setMaximumHeight(90);
  layout->addWidget(clients);
  kick_button = new QPushButton(QStringLiteral("Disconnect selected"));
  layout->addWidget(kick_button, 0, Qt::AlignLeft);
  connect(kick_button, &QPushButton::clicked, this, &SettingsWindow::_kick_selected);

  layout->addWidget(rich_label(QStringLiteral("<b>Log</b>")));
  log = new QPlainTextEdit;
  log->setReadOnly(true);
  // Once the limit is reached, the widget drops its oldest lines, so a long session does not make
  // the log grow without end.
  log->setMaximumBlockCount(MAX_LOG_LINES);
  log->setStyleSheet(QString::fromLatin1(MONO_STYLE));
  layout->addWidget(log, 1);
  return page;
}

// Fills every control from the stored settings. Values that a control cannot hold are replaced by
// the nearest or first choice, so a later values() may return something other than what was passed
// in here.
void SettingsWindow::set_values(const ServerSettings& s, const Extras& extra) {
  port->setValue(s.port);
  int listen_index = listen->findData(extra.listen);
  // findData() returns -1 for an unknown value, which becomes index 0, the entry for all
  // interfaces. resolve_host() treats unknown values the same way.
  listen->setCurrentIndex(std::max(listen_index, 0));
  password->setText(QString::fromStdString(s.password));
  start_on_launch->setChecked(extra.start_on_launch);
  // The actual login state is asked from the system and the one in extra is ignored, since the
  // user can change it outside the program.
  open_at_login->setChecked(_host.is_open_at_login ? _host.is_open_at_login() : false);
  allow_insecure->setChecked(s.allow_insecure);
  web->setChecked(s.web);
  web_port->setValue(s.web_port);
  web_port->setEnabled(s.web);
  discovery->setChecked(s.discovery);

  int display_index = display->findData(s.display);
  // An unknown display falls back to the first entry. With no entries at all the index has to be
  // -1, which means no selection.
  display->setCurrentIndex(display->count() > 0 ? std::max(display_index, 0) : -1);
  int scale_index = 0;
  for (int i = 0; i < scale->count(); ++i) {
    // If no factor matches, the index stays 0, which is 100%.
    if (scale->itemData(i).toDouble() == s.scale) {
      scale_index = i;
      break;
    }
  }
  scale->setCurrentIndex(scale_index);

  // Truncated toward zero; the label shows what the slider holds after clamping.
  double whole = std::isfinite(s.fps) ? std::trunc(s.fps) : 20.0;
  // For example, 29.97 becomes 29, 3.5 becomes 3 and is raised to 5, and 120 is lowered to 60.
  // Infinity and NaN were replaced by 20 above, because clamping NaN does not give a number and
  // converting it to int is undefined.
  fps->setValue(static_cast<int>(std::clamp(whole, double(fps->minimum()), double(fps->maximum()))));
  // The slider emits nothing when its value stays the same. It already stands at 5 after its range
  // is set, so a stored 5 would leave the label empty without this line.
  fps_label->setText(QStringLiteral("%1 fps").arg(fps->value()));

  quality->setValue(s.quality.value_or(0));
  view_only->setChecked(s.view_only);
  swap_ctrl_cmd->setChecked(s.swap_ctrl_cmd);
  keys_by_position->setChecked(s.keys_by_position);
  clipboard->setChecked(s.clipboard);
  keep_awake->setChecked(s.keep_awake);
}

// Reads the form back as the counterpart of set_values(). The host is not filled in here: the form
// knows only the listen choice, and ServerApp::_save_form() resolves that into an address.
std::pair<ServerSettings, Extras> SettingsWindow::values() const {
  ServerSettings s;
  s.password = password->text().toStdString();
  s.port = port->value();
  // Without a usable selection the setting is 1, the index that the first entry would have.
  s.display = display->count() > 0 && display->currentIndex() >= 0 ? display->currentData().toInt() : 1;
  s.scale = scale->currentData().toDouble();
  s.fps = fps->value();
  // The minimum, 0, means that the viewer decides, so it is passed on as no value and not as a
  // quality of 0.
  if (quality->value() != 0)
    s.quality = quality->value();
  else
    s.quality.reset();
  s.view_only = view_only->isChecked();
  s.swap_ctrl_cmd = swap_ctrl_cmd->isChecked();
  s.keys_by_position = keys_by_position->isChecked();
  s.clipboard = clipboard->isChecked();
  s.keep_awake = keep_awake->isChecked();
  s.allow_insecure = allow_insecure->isChecked();
  s.web = web->isChecked();
  s.web_port = web_port->value();
  s.discovery = discovery->isChecked();

  Extras extra;
  extra.listen = listen->currentData().toString();
  extra.start_on_launch = start_on_launch->isChecked();
  extra.open_at_login = open_at_login->isChecked();
  return {s, extra};
}

void SettingsWindow::set_fingerprint(const QString& text) {
  _fingerprint = text;
  // Splits the text into two lines of nearly equal length. A SHA-256 in colon hex has 95
  // characters, so h is 48: the first line holds 16 pairs with their trailing colon, and the
  // second holds the other 16 pairs in 47 characters.
  qsizetype h = text.size() / 2 + 1;
  fingerprint->setText(text.left(h) + QLatin1Char('\n') + text.mid(h));
}

// Switches the note under the password field between the normal hint and a red error, and changes
// the text format to match each time.
void SettingsWindow::set_password_stored(bool stored, const QString& error) {
  if (stored) {
    password_note->setTextFormat(Qt::PlainText);
    password_note->setText(QString::fromUtf8(host_texts(_host.os).password_note));
  } else {
    password_note->setTextFormat(Qt::RichText);
    // The error is shown in a rich text label, so it is escaped; a "<" in the message would
    // otherwise be read as markup.
    password_note->setText(QStringLiteral("<span style='color:#b00020'>The password is not stored: %1</span>")
                               .arg(error.toHtmlEscaped()));
  }
}

void SettingsWindow::set_key_pin(const QString& pin) { key_pin->setText(pin); }

void SettingsWindow::set_running(bool running, std::optional<int> port_number, int client_count) {
  // _toggle() relies on this flag to choose between start and stop, so it must be set on every
  // change of state. ServerApp::_refresh() does so by calling this method.
  _running = running;
  start_button->setText(running ? QStringLiteral("Stop Server") : QStringLiteral("Start Server"));
  // In button texts a single ampersand marks the shortcut key, so the doubled one is needed to
  // show "Save & Restart".
  apply_button->setText(running ? QStringLiteral("Save && Restart") : QStringLiteral("Save"));
  if (!running) {
    state_label->setText(QStringLiteral("Stopped"));
    return;
  }
  QString text = QStringLiteral("Running on port ") +
                 (port_number ? QString::number(*port_number) : QStringLiteral("None"));
  if (client_count != 0) {
    text += QStringLiteral(", %1 viewer%2 connected").arg(client_count).arg(client_count == 1 ? "" : "s");
  }
  state_label->setText(text);
}

void SettingsWindow::set_addresses(int port_number, std::optional<int> web_port_number,
                                   const std::string& listen_host) {
  const bool any_interface = listen_host.empty() || listen_host == "0.0.0.0" || listen_host == "::";
  const bool ipv4_only = listen_host == "0.0.0.0";
  const bool loopback = listen_host.rfind("127.", 0) == 0 || listen_host == "::1" || listen_host == "localhost";
  QStringList lines;
  // One line per address viewers can dial, and its browser address on a line of its own.
  auto add = [&](const std::string& ip, const QString& kind) {
    const QString text = QString::fromStdString(ip).toHtmlEscaped();
    lines << text + QStringLiteral(" : ") + QString::number(port_number) + QStringLiteral("    <span style='color:gray'>") +
                 kind + QStringLiteral("</span>");
    if (web_port_number) {
      const QString host = ip.find(':') != std::string::npos ? QStringLiteral("[%1]").arg(text) : text;
      lines << QStringLiteral("https://%1:%2/    <span style='color:gray'>browser</span>").arg(host).arg(*web_port_number);
    }
  };
  // A loopback host needs neither the list of local addresses nor the Tailscale hint, since no
  // other computer can connect to it.
  if (loopback) {
    add(listen_host, QStringLiteral("this computer only"));
    addresses->setText(lines.join(QStringLiteral("<br>")));
    return;
  }
  bool any_tailscale = false;
  for (const AddressPair& pair :
       _host.local_addresses ? _host.local_addresses() : std::vector<AddressPair>{}) {
    if (!any_interface && pair.ip != listen_host) continue;
    if (ipv4_only && pair.ip.find(':') != std::string::npos) continue;  // not served
    bool tailscale = is_tailscale(pair.ip);
    // Remembers whether a Tailscale address was listed at all, which decides about the hint at the
    // end.
    any_tailscale = any_tailscale || tailscale;
    add(pair.ip, tailscale ? QStringLiteral("Tailscale")
                           : QStringLiteral("LAN (") + QString::fromStdString(pair.label).toHtmlEscaped() + ")");
  }
  // If the chosen host is not among the reported addresses, it is still shown, without an
  // interface label, so that the list does not stay empty.
  if (!any_interface && lines.isEmpty())
    add(listen_host, is_tailscale(listen_host) ? QStringLiteral("Tailscale") : QStringLiteral("LAN"));
  // The hint appears only when every interface is served and none of the listed ones is Tailscale.
  // With a single chosen host, installing it would not change what is reachable.
  if (any_interface && !any_tailscale) {
    lines << QStringLiteral("<span style='color:gray'>") +
                 QString::fromUtf8(host_texts(_host.os).tailscale_hint) + QStringLiteral("</span>");
  }
  addresses->setText(lines.join(QStringLiteral("<br>")));
}

void SettingsWindow::set_clients(const QStringList& peers) {
  // Rebuilding the list also discards the selection, and this happens on every refresh. The item
  // texts must remain the unaltered peer strings, because _kick_selected() sends them back to
  // identify the viewer.
  clients->clear();
  clients->addItems(peers);
}

void SettingsWindow::append_log(const QString& line) { log->appendPlainText(line); }

void SettingsWindow::refresh_permissions() {
  if (_host.os != HostOs::Mac) {
    banner->hide();
    return;
  }
  // Passing false only asks for the state, which suits a call repeated every 3 seconds;
  // _fix_screen_recording() passes true. A host without these functions counts as having granted
  // both permissions, so no banner appears.
  bool screen = _host.screen_recording_allowed ? _host.screen_recording_allowed(false) : true;
  bool access = _host.accessibility_trusted ? _host.accessibility_trusted() : true;
  QStringList problems;
  if (!screen)
    problems << QStringLiteral("<b>Screen Recording</b> is off, so viewers cannot see the screen; macOS asks for it when the server first captures.");
  if (!access)
    problems << QStringLiteral("<b>Accessibility</b> is off, so viewers cannot use the mouse or keyboard.");
  // Each button is visible only for its own missing permission, and the banner vanishes on the
  // next check once both are granted.
  screen_button->setVisible(!screen);
  access_button->setVisible(!access);
  banner->setVisible(!problems.isEmpty());
  if (!problems.isEmpty()) {
    banner_text->setText(
        problems.join(QLatin1Char(' ')) +
        QStringLiteral(
            " Enable Veralume in System Settings > Privacy & Security, then quit and reopen the app."));
  }
}

void SettingsWindow::_toggle() {
  // Only emits the request. The flag and the button text change later, when the owner calls
  // set_running() with the actual state, so a failed start leaves the button as it was.
  if (_running)
    emit stop_requested();
  else
    emit start_requested();
}

void SettingsWindow::_generate_password() {
  password->setText(generate_password());
  // The new password is shown, and the button says so (it offers to hide it).
  show_button->setChecked(true);
  // Checking the button already does this through its toggled signal, but that signal is not sent
  // if the button was checked before. Setting the mode directly covers both cases.
  password->setEchoMode(QLineEdit::Normal);
}

void SettingsWindow::_fix_screen_recording() {
  // The request comes before the settings pane is opened, and its result is not used; the next
  // permission check updates the banner.
  if (_host.screen_recording_allowed) _host.screen_recording_allowed(true);
  if (_host.open_privacy_settings) _host.open_privacy_settings("ScreenCapture");
}

void SettingsWindow::_kick_selected() {
  QListWidgetItem* item = clients->currentItem();
  // There is no current item when the list is empty or nothing has been picked since it was last
  // rebuilt, and the click then does nothing.
  if (item != nullptr) emit kick_requested(item->text());
}

}  // namespace veralume::app
