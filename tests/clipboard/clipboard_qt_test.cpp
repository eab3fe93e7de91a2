// The Linux clipboard end to end: a QGuiApplication on a private X server (its GUI thread is
// this test's main thread), the clipboard driven from other threads as the server thread
// drives it, and xclip as the other application.
#if defined(__linux__)

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/clipboard/clipboard.h"
#include "server/clipboard/platform/linux/clipboard_qt.h"
#include "support/process.h"

namespace veralume {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::XvfbServer;
using Bytes = std::vector<std::uint8_t>;

// Keeps the GUI thread (this one) serving events for `period`.
void pump(std::chrono::milliseconds period) {
  auto until = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(2ms);
  }
}

// Runs `work` on another thread (the server side, or xclip talking to us) while this,
// the GUI thread, keeps serving events.
template <class Work>
auto off_gui(Work work) -> decltype(work()) {
  auto result = std::async(std::launch::async, std::move(work));
  while (result.wait_for(0ms) != std::future_status::ready) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  return result.get();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(QtClipboardSetup, WithoutAGuiApplicationCreationFailsWithAClearText) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  try {
    make_clipboard();
    FAIL() << "no error";
  } catch (const ClipboardError& e) {
    EXPECT_STREQ(e.what(),
                 "clipboard sharing needs the Qt GUI application, which is not running");
  }
}

class QtClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new XvfbServer(320, 240);
    if (!xvfb->ok()) return;
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "test_clipboard";
    static char* argv[] = {name, nullptr};
    app = new QGuiApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
    delete xvfb;
    xvfb = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb && xvfb->ok()) << "Xvfb did not start";
    ASSERT_NE(app, nullptr);
    char pattern[] = "/tmp/veralume-qtclip-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    clipboard = off_gui([] { return make_clipboard(); });
    pump(100ms);
  }
  void TearDown() override {
    xclips.clear();
    if (clipboard) off_gui([this] { clipboard.reset(); });
    fs::remove_all(dir);
  }

  // xclip takes the clipboard with `bytes` as `target` and serves it until it is stopped.
  void xclip_copy(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    fs::path source = dir / ("copy" + std::to_string(xclips.size()));
    std::ofstream(source, std::ios::binary) << bytes;
    xclips.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", source.string()}));
  }

  // What another application pastes, asked for as `target`.
  std::string xclip_paste(const std::string& target) {
    fs::path out = dir / "paste.out";
    auto result = off_gui([&] {
      return testing::run_command({"sh", "-c",
                                   "xclip -selection clipboard -t " + target + " -o > '" +
                                       out.string() + "'"},
                                  10s);
    });
    EXPECT_EQ(result.status, 0) << result.output;
    return read_file(out);
  }

  std::optional<ClipboardContent> poll() {
    return off_gui([this] { return clipboard->poll(); });
  }

  // Polls as the session does until something is reported (or 5 s pass).
  std::optional<ClipboardContent> poll_until_reported() {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto content = poll()) return content;
      pump(50ms);
    }
    return std::nullopt;
  }

  static Bytes png_image(QColor colour) {
    QImage image(7, 5, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(png.begin(), png.end());
  }
  static inline XvfbServer* xvfb = nullptr;
  static inline QGuiApplication* app = nullptr;
  fs::path dir;
  std::unique_ptr<Clipboard> clipboard;
  std::vector<std::unique_ptr<ChildProcess>> xclips;
};

TEST_F(QtClipboardTest, TextCopiedElsewhereIsPolledOnce) {
  xclip_copy("from xclip: grüße ✓");
  EXPECT_EQ(poll_until_reported(), ClipboardContent(ClipText{"from xclip: grüße ✓"}));
  pump(200ms);
  EXPECT_EQ(poll(), std::nullopt);

  // A clipboard object created now does not report what is already there.
  auto second = off_gui([] { return make_clipboard(); });
  pump(300ms);
  EXPECT_EQ(off_gui([&] { return second->poll(); }), std::nullopt);
  off_gui([&] { second.reset(); });
}

TEST_F(QtClipboardTest, OwnTextIsPastedElsewhereAndNotPolledBack) {
  off_gui([this] { clipboard->set("written by the server ✓"); });
  EXPECT_EQ(xclip_paste("UTF8_STRING"), "written by the server ✓");
  pump(300ms);
  EXPECT_EQ(poll(), std::nullopt);

  xclip_copy("a later copy");
  EXPECT_EQ(poll_until_reported(), ClipboardContent(ClipText{"a later copy"}));
  pump(300ms);
  EXPECT_EQ(poll(), std::nullopt) << "losing the clipboard is one change, not two";
}

TEST_F(QtClipboardTest, FilesBothWays) {
  const fs::path file = dir / "a report #1.txt";
  std::ofstream(file) << "x";
  const fs::path folder = dir / "Photos";
  fs::create_directory(folder);

  off_gui([&] { clipboard->set_files({file, folder}); });
  const std::string uri_file = "file://" + dir.string() + "/a%20report%20%231.txt";
  const std::string uri_folder = "file://" + dir.string() + "/Photos";
  EXPECT_EQ(xclip_paste("text/uri-list"), uri_file + "\r\n" + uri_folder + "\r\n");
  EXPECT_EQ(xclip_paste("x-special/gnome-copied-files"), "copy\n" + uri_file + "\n" + uri_folder);
  pump(300ms);
  EXPECT_EQ(poll(), std::nullopt);

  // A list from a file manager: comments, missing files and remote URLs are left out.
  xclip_copy("# copied\r\n" + uri_folder + "\r\nfile://" + dir.string() + "/missing.txt\r\n" +
                 "https://host.invalid/x.txt\r\nfile://otherhost" + file.string() + "\r\n" +
                 uri_file + "\r\n",
             "text/uri-list");
  EXPECT_EQ(poll_until_reported(), ClipboardContent(ClipFiles{{folder, file}}));
}

// With no existing file left, the list is no file list; Qt reads it as its text instead.
TEST_F(QtClipboardTest, ListOfMissingFilesFallsBackToText) {
  const std::string url = "file://" + dir.string() + "/missing.txt";
  xclip_copy(url + "\r\n", "text/uri-list");
  EXPECT_EQ(poll_until_reported(), ClipboardContent(ClipText{url}));
}

TEST_F(QtClipboardTest, PngImagesBothWays) {
  const Bytes theirs = png_image(Qt::red);
  xclip_copy(std::string(theirs.begin(), theirs.end()), "image/png");
  EXPECT_EQ(poll_until_reported(), ClipboardContent(ClipImage{theirs}));

  const Bytes ours = png_image(Qt::blue);
  off_gui([&] { clipboard->set_image(ours); });
  const std::string pasted = xclip_paste("image/png");
  EXPECT_EQ(Bytes(pasted.begin(), pasted.end()), ours) << "the PNG goes out unchanged";
  // Also offered in other image formats, converted from the same picture.
  const std::string bmp = xclip_paste("image/bmp");
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(reinterpret_cast<const uchar*>(bmp.data()),
                                   static_cast<int>(bmp.size()), "BMP"));
  EXPECT_EQ(decoded.size(), QSize(7, 5));
  EXPECT_EQ(decoded.pixelColor(3, 2), QColor(Qt::blue));
  pump(300ms);
  EXPECT_EQ(poll(), std::nullopt);
}

TEST_F(QtClipboardTest, OtherImageFormatsArePolledAsPng) {
  QImage image(4, 3, QImage::Format_RGB32);
  image.fill(Qt::green);
  QByteArray bmp;
  QBuffer buffer(&bmp);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "BMP");
  xclip_copy(bmp.toStdString(), "image/bmp");
  auto content = poll_until_reported();
  ASSERT_TRUE(content && std::holds_alternative<ClipImage>(*content));
  const auto& png = std::get<ClipImage>(*content).png;
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
  EXPECT_EQ(decoded.size(), QSize(4, 3));
  EXPECT_EQ(decoded.pixelColor(1, 1), QColor(Qt::green));
}

// A GUI thread that is busy (say, waiting for the server thread to stop) delays the server
// thread by one hand-off time-out, not one per call: with several sessions polling, a stop
// that waits for the server thread would otherwise run out of time. A withdrawn poll
// consumes nothing.
TEST_F(QtClipboardTest, BusyGuiThreadDelaysTheServerThreadOnceAndNeverLocksIt) {
  xclip_copy("waiting");
  pump(500ms);  // the change is counted, not yet polled

  auto started = std::chrono::steady_clock::now();
  std::vector<std::optional<ClipboardContent>> polled;
  bool set_failed = false;
  std::thread server([&] {  // this thread serves no events meanwhile
    polled.push_back(clipboard->poll());
    try {
      clipboard->set("never written");
    } catch (const ClipboardError& e) {
      set_failed = std::string(e.what()) == "the clipboard did not answer in time";
    }
    polled.push_back(clipboard->poll());
    polled.push_back(clipboard->poll());
  });
  server.join();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(polled, (std::vector<std::optional<ClipboardContent>>(3)));
  EXPECT_TRUE(set_failed);
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3500ms) << "each call waited for the stuck GUI thread again";

  pump(200ms);  // the withdrawn calls do not run now
  EXPECT_EQ(poll(), ClipboardContent(ClipText{"waiting"}));
  off_gui([this] { clipboard->set("written once the GUI thread is back"); });
  EXPECT_EQ(xclip_paste("UTF8_STRING"), "written once the GUI thread is back");
}

// The same limits, short: whether the GUI thread serves no events at all or is stuck inside a
// call (here Qt waits for a clipboard owner that has frozen), the server thread is held no
// longer than the limit, and later calls fail at once until the GUI thread is back.
TEST_F(QtClipboardTest, AGuiThreadThatDoesNotAnswerHoldsTheServerThreadNoLongerThanTheLimit) {
  static constexpr auto LIMIT = 150ms;
  std::unique_ptr<Clipboard> quick = off_gui([] { return x11::make_qt_clipboard({LIMIT, LIMIT}); });
  pump(50ms);
  using Clock = std::chrono::steady_clock;
  auto timed = [](auto call) {
    const auto started = Clock::now();
    call();
    return Clock::now() - started;
  };
  auto set_refused = [&](const char* text) {
    try {
      quick->set(text);
    } catch (const ClipboardError& e) {
      return std::string(e.what()) == "the clipboard did not answer in time";
    }
    return false;
  };

  // 1. The GUI thread (this one) serves no events: the call is withdrawn after the limit.
  {
    std::optional<ClipboardContent> polled;
    bool refused = false;
    std::chrono::nanoseconds first{}, later{};
    std::thread server([&] {
      first = timed([&] { polled = quick->poll(); });
      later = timed([&] { refused = set_refused("never written"); });
    });
    server.join();
    EXPECT_EQ(polled, std::nullopt);
    EXPECT_TRUE(refused);
    EXPECT_GE(first, LIMIT - 10ms);
    EXPECT_LT(first, LIMIT + 250ms);
    EXPECT_LT(later, 50ms) << "a later call waited for the stuck GUI thread again";
  }
  pump(50ms);  // the GUI thread is back and skips the withdrawn call

  // 2. The GUI thread takes the call up and is then stuck in it: reading the clipboard waits
  // for its owner, which is stopped.
  xclip_copy("from a frozen owner");
  pump(200ms);
  ASSERT_EQ(kill(xclips.back()->pid(), SIGSTOP), 0);
  struct Seen {
    std::chrono::nanoseconds poll{}, set{};
    std::optional<ClipboardContent> polled;
    bool refused = false;
  };
  const Seen seen = off_gui([&] {  // this thread serves events meanwhile
    Seen s;
    s.poll = timed([&] { s.polled = quick->poll(); });
    s.set = timed([&] { s.refused = set_refused("not while the call runs"); });
    kill(xclips.back()->pid(), SIGCONT);  // lets the stuck call finish
    return s;
  });
  EXPECT_EQ(seen.polled, std::nullopt);
  EXPECT_GE(seen.poll, LIMIT - 10ms);
  EXPECT_LT(seen.poll, 2 * LIMIT + 250ms);
  EXPECT_TRUE(seen.refused);
  EXPECT_LT(seen.set, 50ms);

  // Once the GUI thread has finished the stuck call, calls go through again.
  pump(100ms);
  off_gui([&] { quick->set("written once the owner answered"); });
  EXPECT_EQ(xclip_paste("UTF8_STRING"), "written once the owner answered");
  off_gui([&] { quick.reset(); });
}

}  // namespace
}  // namespace veralume

#endif  // __linux__
