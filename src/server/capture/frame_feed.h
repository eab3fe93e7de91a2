// One screen for every viewer of a run: the feed grabs on a thread of its own, at most once
// per frame interval however many viewers ask, and hands the same immutable frame to each.
// Every viewer still compares the new frame with the one it last sent (frames carry their
// change logs), so each gets exactly its own changes, at its own pace.
//
// A grab that does not come back (a stalled X server, a stuck system call) costs its waiters
// the grab time-out, after which they get a CaptureError; closing the feed leaves such a grab
// behind instead of waiting for it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <array>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "server/capture/capture.h"
#include "server/capture/frame.h"

namespace veralume {

// How long the viewers wait for one grab before they are told the screen is stuck.
inline constexpr std::chrono::milliseconds DEFAULT_GRAB_TIMEOUT{5000};

class FrameFeed {
 public:
  // `loop`: the server loop, the only place next() may be awaited. `fps`: the run's cap; one
  // grab serves every request within 1/fps of its start.
  FrameFeed(std::shared_ptr<ScreenCapture> capture, asio::any_io_executor loop, double fps,
            std::chrono::milliseconds grab_timeout = DEFAULT_GRAB_TIMEOUT);
  // Closes without waiting for a grab in progress.
  ~FrameFeed();
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;

  ScreenCapture& capture() { return *_capture; }

  // A frame for a viewer whose latest frame is `have` (null: none yet): the newest frame when
  // it is younger than a frame interval and not `have`; otherwise the result of the next grab,
  // started now or joined when one is on its way. Throws the grab's failure, or CaptureError
  // when a grab outlasts the time-out.
  //
  // `quiet`: the viewer needs nothing but what changes. When it has the newest frame, the
  // grab thread grabs every interval on its own and answers only once the frame or the
  // pointer differs, so a still screen wakes neither the loop nor the viewer. The answer comes
  // sooner when hurry() is called, and when every quiet waiter has gone.
  asio::awaitable<FramePtr> next(FramePtr have, bool quiet = false);

  // A quiet grab on its way answers with its next grab, whatever it shows (a viewer needs a
  // frame now: it asked for a whole one, or for another format).
  void hurry();

  // A viewer typed or clicked: what it caused shows up within milliseconds, so look again at
  // each of LOOKS after now (a quiet grab on its way, and the next request alike) besides the
  // once per interval. The frame-rate cap still paces a stream of changes.
  void look_soon();
  static constexpr std::array<std::chrono::milliseconds, 8> LOOKS = {
      std::chrono::milliseconds(2),  std::chrono::milliseconds(5),  std::chrono::milliseconds(10),
      std::chrono::milliseconds(18), std::chrono::milliseconds(30), std::chrono::milliseconds(45),
      std::chrono::milliseconds(70), std::chrono::milliseconds(100)};

  // Ends the grab thread: waits up to `grace` for a grab in progress and leaves it behind
  // after that (its thread ends when the grab returns, keeping the capture alive until then).
  // False when a grab was left behind. Waiters still in next() must be gone before. On the
  // loop, or once the loop has stopped.
  bool close(std::chrono::milliseconds grace);

  // Lets go of the newest frame and of the grabber with what it keeps (no viewer is left to
  // need them); the next request makes a new grabber and grabs.
  void forget();

  // Grabs started so far (on the loop).
  std::uint64_t grabs() const { return _grabs; }

 private:
  struct Thread;
  struct Flight;

  void _finish(FramePtr frame, std::exception_ptr error);
  // The next grab after one that started at `from`: an interval later, or at the first look
  // after input that falls after it.
  std::chrono::steady_clock::time_point _due_after(std::chrono::steady_clock::time_point from) const;
  void _watch(std::chrono::steady_clock::time_point deadline, std::shared_ptr<Thread> thread);

  std::shared_ptr<ScreenCapture> _capture;
  asio::any_io_executor _loop;
  std::chrono::steady_clock::duration _interval;
  std::chrono::milliseconds _timeout;
  asio::steady_timer _watchdog;  // the grab on its way, should it never come back
  std::shared_ptr<Thread> _thread;
  // The loop's side.
  std::shared_ptr<Flight> _flight;  // the grab on its way
  std::shared_ptr<Flight> _latest;  // the newest finished grab
  std::uint64_t _grabs = 0;
  std::optional<std::chrono::steady_clock::time_point> _input_at;  // the viewers' latest input
  std::vector<asio::steady_timer*> _waiting;  // next() calls waiting for the next grab to be due
  std::shared_ptr<bool> _alive;  // lets results posted to the loop find out that the feed is gone
};

}  // namespace veralume
