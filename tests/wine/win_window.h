// A real window of the test program: a top-level popup at a known place that records the
// messages it receives, and a message pump that waits for them.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace veralume::wine {

struct Message {
  UINT id;
  WPARAM w;
  LPARAM l;
};

// Dispatches this thread's messages until `done` holds or `timeout` passes; returns `done()`.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (GetTickCount64() >= end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

inline void pump_for(std::chrono::milliseconds time) {
  pump_until([] { return false; }, time);
}

class TestWindow {
 public:
  // A visible, topmost popup whose client area is the rectangle given in screen pixels,
  // painted by `paint` (white when none), brought to the foreground.
  TestWindow(RECT rect, std::function<void(HDC, RECT)> paint = {}) : _paint(std::move(paint)) {
    static const wchar_t* CLASS = L"VeralumeWineTestWindow";
    static const bool registered = [] {
      WNDCLASSW wc{};
      wc.style = CS_DBLCLKS;  // double clicks arrive as WM_LBUTTONDBLCLK
      wc.lpfnWndProc = &TestWindow::_proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.lpszClassName = CLASS;
      return RegisterClassW(&wc) != 0;
    }();
    (void)registered;
    _hwnd = CreateWindowExW(WS_EX_TOPMOST, CLASS, L"Veralume test", WS_POPUP, rect.left, rect.top,
                            rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
    if (!_hwnd) return;
    ShowWindow(_hwnd, SW_SHOW);
    UpdateWindow(_hwnd);
    SetForegroundWindow(_hwnd);
    SetFocus(_hwnd);
    pump_until([this] { return GetForegroundWindow() == _hwnd && _painted; });
    pump_for(std::chrono::milliseconds(200));
    messages.clear();
  }
  ~TestWindow() {
    if (_hwnd) DestroyWindow(_hwnd);
    pump_for(std::chrono::milliseconds(50));
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return _hwnd; }
  bool ok() const { return _hwnd != nullptr; }

  // The recorded messages with one of `ids`, in order.
  std::vector<Message> only(std::initializer_list<UINT> ids) const {
    std::vector<Message> out;
    for (const auto& m : messages)
      for (UINT id : ids)
        if (m.id == id) out.push_back(m);
    return out;
  }
  // Waits until `count` messages with one of `ids` have arrived, then a little longer for
  // any that should not come; returns them.
  std::vector<Message> wait_for(std::initializer_list<UINT> ids, std::size_t count) {
    pump_until([&] { return only(ids).size() >= count; });
    pump_for(std::chrono::milliseconds(100));
    return only(ids);
  }

  std::vector<Message> messages;  // keyboard and mouse messages, in order

 private:
  static LRESULT CALLBACK _proc(HWND hwnd, UINT id, WPARAM w, LPARAM l) {
    if (id == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      if ((id >= WM_KEYFIRST && id <= WM_KEYLAST) || (id >= WM_MOUSEFIRST && id <= WM_MOUSELAST))
        self->messages.push_back({id, w, l});
      if (id == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT client;
        GetClientRect(hwnd, &client);
        if (self->_paint) {
          self->_paint(dc, client);
        } else {
          FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        }
        EndPaint(hwnd, &ps);
        self->_painted = true;
        return 0;
      }
      // Keep the system keys (Alt, F10) from opening a window menu.
      if (id == WM_SYSCOMMAND) return 0;
    }
    return DefWindowProcW(hwnd, id, w, l);
  }

  HWND _hwnd = nullptr;
  bool _painted = false;
  std::function<void(HDC, RECT)> _paint;
};

}  // namespace veralume::wine
