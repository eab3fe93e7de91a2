// The Windows clipboard through the real Win32 clipboard: what the server's clipboard writes
// is read back with plain Win32 calls, what another window puts there is polled, and a
// clipboard held open by another window is reported busy.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/clipboard/clipboard.h"

namespace veralume {
namespace {

namespace fs = std::filesystem;

// A hidden window of this program, owner of what it puts on the clipboard, as another
// application would be.
class OtherApp {
 public:
  OtherApp() {
    _hwnd = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  }
  ~OtherApp() { DestroyWindow(_hwnd); }
  HWND hwnd() const { return _hwnd; }

  // Replaces the clipboard with these formats in one open.
  void copy(const std::vector<std::pair<UINT, std::vector<std::uint8_t>>>& formats) {
    ASSERT_TRUE(OpenClipboard(_hwnd));
    EmptyClipboard();
    for (const auto& [format, bytes] : formats) {
      HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
      ASSERT_NE(block, nullptr);
      std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
      GlobalUnlock(block);
      EXPECT_NE(SetClipboardData(format, block), nullptr) << "format " << format;
    }
    CloseClipboard();
  }

 private:
  HWND _hwnd;
};

std::vector<std::uint8_t> unicode_text(const std::wstring& text) {
  std::vector<std::uint8_t> out((text.size() + 1) * sizeof(wchar_t), 0);
  std::memcpy(out.data(), text.c_str(), out.size());
  return out;
}

// A DROPFILES block as Explorer writes it: wide names after a 20-byte header.
std::vector<std::uint8_t> drop_list(const std::vector<std::wstring>& names) {
  std::wstring list;
  for (const auto& name : names) list += name + L'\0';
  list += L'\0';
  std::vector<std::uint8_t> out(sizeof(DROPFILES) + list.size() * sizeof(wchar_t), 0);
  DROPFILES header{};
  header.pFiles = sizeof(DROPFILES);
  header.fWide = TRUE;
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + sizeof header, list.data(), list.size() * sizeof(wchar_t));
  return out;
}

std::wstring read_text_with_win32() {
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  if (!OpenClipboard(nullptr)) return L"<busy>";
  std::wstring text;
  if (HANDLE handle = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* units = static_cast<const wchar_t*>(GlobalLock(handle))) {
      text.assign(units, wcsnlen(units, GlobalSize(handle) / sizeof(wchar_t)));
      GlobalUnlock(handle);
    }
  }
  CloseClipboard();
  return text;
}

std::vector<std::wstring> read_files_with_win32() {
  std::vector<std::wstring> names;
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_HDROP));
  if (!OpenClipboard(nullptr)) return names;
  if (auto drop = static_cast<HDROP>(GetClipboardData(CF_HDROP))) {
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
      std::wstring name(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
      name.resize(DragQueryFileW(drop, i, name.data(), static_cast<UINT>(name.size())));
      names.push_back(name);
    }
    // The header as a reader expects it: wide names right after it.
    if (const auto* header = static_cast<const DROPFILES*>(GlobalLock(drop))) {
      EXPECT_EQ(header->pFiles, sizeof(DROPFILES));
      EXPECT_TRUE(header->fWide);
      GlobalUnlock(drop);
    }
  }
  CloseClipboard();
  return names;
}

class WindowsClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / L"veralume clipboard \u00E9t\u00E9";
    fs::remove_all(dir);
    fs::create_directories(dir / L"donn\u00E9es \u65E5\u672C");
    file = dir / L"na\u00EFve \u20AC.txt";
    std::ofstream(file) << "x";
    folder = dir / L"donn\u00E9es \u65E5\u672C";
    clipboard = make_clipboard();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir, file, folder;
  std::unique_ptr<Clipboard> clipboard;
  OtherApp other;
};

TEST_F(WindowsClipboard, TextIsWrittenAsUnicodeTextAndNotPolledBack) {
  clipboard->set("h\u00E9llo \u20AC \U0001D11E");
  EXPECT_EQ(read_text_with_win32(), L"h\u00E9llo \u20AC \U0001D11E");
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_HDROP));
  EXPECT_EQ(clipboard->poll(), std::nullopt) << "the server's own write came back";
}

// Writes open the clipboard with a window of this process: with no window the owner after
// EmptyClipboard is NULL, which Windows documents as making SetClipboardData fail.
TEST_F(WindowsClipboard, WritesAreOwnedByAWindowOfThisProcessAndUseCrLf) {
  clipboard->set("one\ntwo");
  const HWND owner = GetClipboardOwner();
  ASSERT_NE(owner, nullptr) << "the clipboard has no owner";
  DWORD pid = 0;
  GetWindowThreadProcessId(owner, &pid);
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_NE(owner, other.hwnd());
  EXPECT_EQ(read_text_with_win32(), L"one\r\ntwo");

  other.copy({{CF_UNICODETEXT, unicode_text(L"x\r\ny")}});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"x\ny"}));
}

TEST_F(WindowsClipboard, TextFromAnotherWindowIsPolledOnce) {
  other.copy({{CF_UNICODETEXT, unicode_text(L"\u65E5\u672C\u8A9E \u00FCn\u00EFcode \U0001F600")}});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"\u65E5\u672C\u8A9E \u00FCn\u00EFcode \U0001F600"}));
  EXPECT_EQ(clipboard->poll(), std::nullopt);

  // An older program's 8-bit text: the system offers it as CF_UNICODETEXT too.
  const std::string ansi = "plain text";
  other.copy({{CF_TEXT, std::vector<std::uint8_t>(ansi.c_str(), ansi.c_str() + ansi.size() + 1)}});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{ansi}));
}

TEST_F(WindowsClipboard, FilesAreWrittenAsADropListThatDragQueryFileReads) {
  clipboard->set_files({file, folder});
  EXPECT_EQ(read_files_with_win32(), (std::vector<std::wstring>{file.wstring(), folder.wstring()}));
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT)) << "the text of an earlier write survived";
  EXPECT_EQ(clipboard->poll(), std::nullopt);

  // Writing text replaces the files.
  clipboard->set("after");
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_HDROP));
  EXPECT_EQ(read_text_with_win32(), L"after");
}

TEST_F(WindowsClipboard, FilesFromAnotherWindowArePolledBeforeText) {
  const fs::path missing = dir / L"gone \u00E9.txt";
  other.copy({{CF_HDROP, drop_list({file.wstring(), missing.wstring(), folder.wstring()})},
              {CF_UNICODETEXT, unicode_text(L"names as text")}});
  auto got = clipboard->poll();
  ASSERT_TRUE(got && std::holds_alternative<ClipFiles>(*got));
  const auto& paths = std::get<ClipFiles>(*got).paths;
  ASSERT_EQ(paths.size(), 2u) << "a missing file was kept";
  EXPECT_EQ(paths[0].wstring(), file.wstring());
  EXPECT_EQ(paths[1].wstring(), folder.wstring());
}

// Images are not shared on Windows: a received image leaves the clipboard as it was, and an
// image copied on the host is not reported.
TEST_F(WindowsClipboard, ImagesAreNeitherWrittenNorPolled) {
  clipboard->set("before");
  const DWORD seq = GetClipboardSequenceNumber();
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0};
  clipboard->set_image(png);
  EXPECT_EQ(GetClipboardSequenceNumber(), seq);
  EXPECT_EQ(read_text_with_win32(), L"before");

  BITMAPINFOHEADER dib{};
  dib.biSize = sizeof dib;
  dib.biWidth = 1;
  dib.biHeight = 1;
  dib.biPlanes = 1;
  dib.biBitCount = 32;
  std::vector<std::uint8_t> dib_bytes(sizeof dib + 4, 0);
  std::memcpy(dib_bytes.data(), &dib, sizeof dib);
  other.copy({{RegisterClipboardFormatW(L"PNG"), png}, {CF_DIB, dib_bytes}});
  EXPECT_EQ(clipboard->poll(), std::nullopt);
  // The change was consumed: the next text is reported on its own.
  other.copy({{CF_UNICODETEXT, unicode_text(L"next")}});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"next"}));
}

// Another window of this program holds the clipboard open from its own thread.
class Holder {
 public:
  Holder() {
    _thread = std::thread([this] {
      OtherApp app;
      const bool opened = OpenClipboard(app.hwnd()) != FALSE;
      if (opened) {
        // A change made while holding it: readers must wait for it.
        EmptyClipboard();
        const auto bytes = unicode_text(L"held \u00E9");
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
        SetClipboardData(CF_UNICODETEXT, block);
      }
      std::unique_lock lock(_mutex);
      _opened = opened;
      _ready = true;
      _cv.notify_all();
      _cv.wait(lock, [this] { return _release; });
      if (opened) CloseClipboard();
    });
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [this] { return _ready; });
  }
  ~Holder() { release(); }
  bool opened() const { return _opened; }
  void release() {
    if (!_thread.joinable()) return;
    {
      std::lock_guard lock(_mutex);
      _release = true;
    }
    _cv.notify_all();
    _thread.join();
  }

 private:
  std::thread _thread;
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _ready = false, _opened = false, _release = false;
};

TEST_F(WindowsClipboard, ABusyClipboardFailsWritesAndDelaysPolls) {
  clipboard->set("mine");
  Holder holder;
  ASSERT_TRUE(holder.opened());

  try {
    clipboard->set("blocked");
    ADD_FAILURE() << "set succeeded while another window held the clipboard";
  } catch (const ClipboardError& e) {
    EXPECT_STREQ(e.what(), "clipboard is busy");
  }
  EXPECT_THROW(clipboard->set_files({file}), ClipboardError);
  EXPECT_EQ(clipboard->poll(), std::nullopt) << "read while another window held the clipboard";

  holder.release();
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"held \u00E9"})) << "the change was lost";
  clipboard->set("free again");
  EXPECT_EQ(read_text_with_win32(), L"free again");
}

}  // namespace
}  // namespace veralume
