// The Linux host clipboard over Qt's clipboard, and the Linux make_clipboard().
//
// Copied files and folders travel as "text/uri-list" (local file URLs only), text as plain
// text and images as "image/png". QClipboard belongs to the GUI thread, while every call of
// the clipboard contract comes from the server thread: each call is handed to a helper
// object living in the GUI thread and waited for. A hand-off that the GUI thread has not
// taken up within HandoffLimits::handoff (2 s) is withdrawn (it never runs), so a GUI thread
// that is itself waiting for the server thread (a blocking stop, say) delays the server
// thread by that long once instead of locking both; a call the GUI thread took up but has
// not finished within HandoffLimits::run (2 s; a frozen clipboard owner can keep Qt's read
// waiting longer) is no longer waited for (it owns what it touches and finishes on its own).
// Until the GUI thread catches up, further calls fail at once. A pasted image is decoded by
// the caller, never on the GUI thread. The change counter follows QClipboard::dataChanged and
// is recorded after each write of our own, so our writes are never polled back.
#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QList>
#include <QMetaObject>
#include <QMimeData>
#include <QObject>
#include <QString>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "server/clipboard/platform/linux/clipboard_qt.h"

namespace veralume::x11 {

namespace fs = std::filesystem;

namespace {

const QString MIME_URI_LIST = QStringLiteral("text/uri-list");
const QString MIME_GNOME_FILES = QStringLiteral("x-special/gnome-copied-files");
const QString MIME_PNG = QStringLiteral("image/png");

// Touched only on the GUI thread.
struct ChangeCounter {
  std::uint64_t changes = 0;  // dataChanged signals seen for the Clipboard mode
  std::uint64_t seen = 0;     // `changes` at the last poll or write of ours
};

// One call handed to the GUI thread.
struct Handoff {
  std::mutex lock;
  std::condition_variable changed;
  // WITHDRAWN: the caller stopped waiting before the GUI thread took the call up;
  // PASSED: the GUI thread has since reached it and skipped it.
  enum { PENDING, RUNNING, DONE, WITHDRAWN, PASSED } state = PENDING;
  std::exception_ptr error;
};

// Runs `job` (which owns everything it touches) on the thread of `agent` and waits for it.
// False when the GUI thread did not take it up within limits.handoff (the job is then
// withdrawn and never runs) or did not finish it within limits.run (it finishes later on
// its own); either way it is kept in `stalled`. Until the GUI thread has got past that one,
// nothing posted after it could run either, so further calls fail at once instead of
// waiting again. Exceptions of the job reach the caller.
template <class Job>
bool run_on_gui_thread(QObject* agent, const HandoffLimits& limits, std::shared_ptr<Handoff>& stalled, Job job) {
  if (QThread::currentThread() == agent->thread()) {
    job();
    return true;
  }
  if (stalled) {
    std::lock_guard guard(stalled->lock);
    if (stalled->state == Handoff::WITHDRAWN || stalled->state == Handoff::RUNNING) return false;
  }
  stalled.reset();
  auto handoff = std::make_shared<Handoff>();
  const bool posted = QMetaObject::invokeMethod(
      agent,
      [handoff, job = std::move(job)]() mutable {
        {
          std::lock_guard guard(handoff->lock);
          if (handoff->state == Handoff::WITHDRAWN) {
            handoff->state = Handoff::PASSED;
            return;
          }
          handoff->state = Handoff::RUNNING;
        }
        std::exception_ptr error;
        try {
          job();
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard guard(handoff->lock);
        handoff->error = std::move(error);
        handoff->state = Handoff::DONE;
        handoff->changed.notify_all();
      },
      Qt::QueuedConnection);
  if (!posted) return false;

  std::unique_lock guard(handoff->lock);
  if (!handoff->changed.wait_for(guard, limits.handoff,
                                 [&] { return handoff->state != Handoff::PENDING; })) {
    handoff->state = Handoff::WITHDRAWN;
    stalled = handoff;
    return false;
  }
  if (!handoff->changed.wait_for(guard, limits.run, [&] { return handoff->state == Handoff::DONE; })) {
    stalled = handoff;
    return false;
  }
  if (handoff->error) std::rethrow_exception(handoff->error);
  return true;
}

fs::path to_path(const QString& local) { return fs::path(QFile::encodeName(local).toStdString()); }

QString to_qstring(const fs::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// The path of a local file URL: scheme "file" with no host (or "localhost").
std::optional<fs::path> local_path(const QUrl& url) {
  if (!url.isValid() || url.scheme() != QLatin1String("file")) return std::nullopt;
  const QString host = url.host();
  if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) {
    return std::nullopt;
  }
  const QString path = url.path(QUrl::FullyDecoded);
  if (path.isEmpty()) return std::nullopt;
  return to_path(path);
}

std::vector<fs::path> copied_files(const QMimeData& mime) {
  QList<QUrl> urls;
  if (mime.hasFormat(MIME_URI_LIST)) {
    urls = mime.urls();
  } else if (mime.hasFormat(MIME_GNOME_FILES)) {
    // "copy" or "cut", then one URL per line.
    const QList<QByteArray> lines = mime.data(MIME_GNOME_FILES).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
      QByteArray line = lines[i].trimmed();
      if (!line.isEmpty()) urls.append(QUrl::fromEncoded(line, QUrl::StrictMode));
    }
  }
  std::vector<fs::path> paths;
  for (const QUrl& url : urls) {
    auto path = local_path(url);
    if (path && is_file_or_folder(*path)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::optional<std::vector<std::uint8_t>> clipboard_png(const QMimeData& mime) {
  if (mime.hasFormat(MIME_PNG)) {
    const QByteArray png = mime.data(MIME_PNG);
    if (!png.isEmpty()) return std::vector<std::uint8_t>(png.begin(), png.end());
  }
  if (!mime.hasImage()) return std::nullopt;
  const QImage image = qvariant_cast<QImage>(mime.imageData());
  if (image.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || png.isEmpty()) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(png.begin(), png.end());
}

std::optional<ClipboardContent> read_clipboard(QClipboard& clipboard) {
  const QMimeData* mime = clipboard.mimeData(QClipboard::Clipboard);
  if (mime == nullptr) return std::nullopt;
  if (auto paths = copied_files(*mime); !paths.empty()) return ClipFiles{std::move(paths)};
  if (mime->hasText()) {
    std::string text = mime->text().toStdString();
    if (!text.empty()) return ClipText{std::move(text)};
  }
  if (auto png = clipboard_png(*mime)) return ClipImage{std::move(*png)};
  return std::nullopt;
}

class Clipboard final : public veralume::Clipboard {
 public:
  explicit Clipboard(HandoffLimits limits) : _limits(limits) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
      throw ClipboardError("clipboard sharing needs the Qt GUI application, which is not running");
    }
    _agent = new QObject;
    _agent->moveToThread(app->thread());
    // Listening starts once the GUI thread gets to it; nothing on the clipboard before that
    // is reported. Not waited for: the GUI thread may be waiting for this thread right now.
    auto attach = [agent = _agent, counter = _counter] {
      QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, agent,
                       [counter] { ++counter->changes; });
    };
    if (QThread::currentThread() == _agent->thread()) {
      attach();
    } else {
      QMetaObject::invokeMethod(_agent, attach, Qt::QueuedConnection);
    }
  }

  ~Clipboard() override { _agent->deleteLater(); }

  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  std::optional<ClipboardContent> poll() override {
    auto content = std::make_shared<std::optional<ClipboardContent>>();
    auto job = [content, counter = _counter] {
      if (counter->changes == counter->seen) return;
      counter->seen = counter->changes;  // consumed even when nothing usable is found
      *content = read_clipboard(*QGuiApplication::clipboard());
    };
    // A poll that did not run consumed nothing: the next one tries again.
    if (!run_on_gui_thread(_agent, _limits, _stalled, std::move(job))) return std::nullopt;
    return std::move(*content);
  }

  void set(const std::string& text) override {
    write([text = QString::fromStdString(text)](QMimeData& mime) { mime.setText(text); });
  }

  void set_files(const std::vector<fs::path>& paths) override {
    QList<QUrl> urls;
    QByteArray gnome = "copy";
    for (const auto& path : paths) {
      std::error_code ec;
      fs::path absolute = fs::absolute(path, ec);
      const QUrl url = QUrl::fromLocalFile(to_qstring(ec ? path : absolute));
      urls.append(url);
      gnome += '\n';
      gnome += url.toEncoded();
    }
    write([urls, gnome](QMimeData& mime) {
      mime.setUrls(urls);
      mime.setData(MIME_GNOME_FILES, gnome);
    });
  }

  void set_image(const std::vector<std::uint8_t>& png) override {
    const QByteArray bytes(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
    // A decodable image is also offered in the other image formats, converted on request. It
    // is decoded here, on the caller's thread, not on the GUI thread.
    QImage image;
    if (!image.loadFromData(bytes, "PNG")) image = QImage();
    write([bytes, image](QMimeData& mime) {
      mime.setData(MIME_PNG, bytes);
      if (!image.isNull()) mime.setImageData(image);
    });
  }

 private:
  // Replaces the clipboard with what `fill` puts in a new QMimeData, then records the
  // change counter.
  template <class Fill>
  void write(Fill fill) {
    auto job = [fill = std::move(fill), counter = _counter] {
      auto mime = std::make_unique<QMimeData>();
      fill(*mime);
      QGuiApplication::clipboard()->setMimeData(mime.release(), QClipboard::Clipboard);
      counter->seen = counter->changes;
    };
    if (!run_on_gui_thread(_agent, _limits, _stalled, std::move(job))) {
      throw ClipboardError("the clipboard did not answer in time");
    }
  }

  HandoffLimits _limits;
  QObject* _agent = nullptr;  // lives in the GUI thread
  std::shared_ptr<ChangeCounter> _counter = std::make_shared<ChangeCounter>();
  std::shared_ptr<Handoff> _stalled;  // the last hand-off that timed out, if any
};

}  // namespace

std::unique_ptr<veralume::Clipboard> make_qt_clipboard(HandoffLimits limits) {
  return std::make_unique<Clipboard>(limits);
}

}  // namespace veralume::x11

namespace veralume {

std::unique_ptr<Clipboard> make_clipboard() { return x11::make_qt_clipboard({}); }

}  // namespace veralume
