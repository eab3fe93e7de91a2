#include "server/capture/frame_feed.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/async_event.h"
#include "server/system/memory.h"
#include "server/system/thread_name.h"

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using clock = std::chrono::steady_clock;

namespace {

constexpr const char* STUCK = "The screen grab did not finish in time; the system did not answer.";

}  // namespace

// One grab: started on the loop, done once its result is back there.
struct FrameFeed::Flight {
  explicit Flight(const asio::any_io_executor& loop) : done(loop) {}
  clock::time_point started;
  AsyncEvent done;
  FramePtr frame;
  std::exception_ptr error;
};

// The grabbing thread and what the loop tells it. It holds nothing that belongs to the loop,
// so that it can outlive the loop when a grab never returns.
struct FrameFeed::Thread {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable ended;
  bool requested = false;
  bool release = false;  // let go of the grabber while idle
  bool closing = false;
  bool finished = false;
  std::thread thread;

  static void main(std::shared_ptr<Thread> self, std::shared_ptr<ScreenCapture> capture, asio::any_io_executor loop,
                   std::weak_ptr<bool> alive, FrameFeed* feed) {
    set_current_thread_name("capture_0");
    std::unique_lock lock(self->lock);
    for (;;) {
      self->wake.wait(lock, [&] { return self->requested || self->release || self->closing; });
      if (self->closing) break;
      if (self->release && !self->requested) {
        self->release = false;
        lock.unlock();
        capture->release_grabber();
        return_free_memory();  // what the grabber kept goes back to the system
        lock.lock();
        continue;
      }
      self->release = false;
      self->requested = false;
      lock.unlock();
      FramePtr frame;
      std::exception_ptr error;
      try {
        frame = capture->grab();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      // Once the feed is closing the loop may be gone: nothing is posted to it any more.
      if (self->closing) break;
      asio::post(loop, [alive, feed, frame = std::move(frame), error]() mutable {
        if (alive.lock()) feed->_finish(std::move(frame), error);
      });
    }
    self->finished = true;
    self->ended.notify_all();
  }
};

FrameFeed::FrameFeed(std::shared_ptr<ScreenCapture> capture, asio::any_io_executor loop, double fps,
                     std::chrono::milliseconds grab_timeout)
    : _capture(std::move(capture)),
      _loop(std::move(loop)),
      _interval(std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / std::max(1.0, fps)))),
      _timeout(grab_timeout),
      _thread(std::make_shared<Thread>()),
      _alive(std::make_shared<bool>(true)) {
  _thread->thread = std::thread(&Thread::main, _thread, _capture, _loop, std::weak_ptr<bool>(_alive), this);
}

FrameFeed::~FrameFeed() { close(std::chrono::seconds(1)); }

awaitable<FramePtr> FrameFeed::next(FramePtr have) {
  asio::steady_timer timer(_loop);
  for (;;) {
    const auto now = clock::now();
    if (_flight) {
      std::shared_ptr<Flight> flight = _flight;
      const auto deadline = flight->started + _timeout;
      if (now < deadline && !flight->done.is_set()) {
        timer.expires_at(deadline);
        co_await (flight->done.wait() || timer.async_wait(use_awaitable));
      }
      if (!flight->done.is_set()) throw CaptureError(STUCK);
      if (flight->error) std::rethrow_exception(flight->error);
      co_return flight->frame;
    }
    if (_latest && now - _latest->started < _interval) {
      if (_latest->error) std::rethrow_exception(_latest->error);
      if (_latest->frame != have) co_return _latest->frame;
      // This viewer has the newest frame already: the next grab is due one interval after it.
      timer.expires_at(_latest->started + _interval);
      co_await timer.async_wait(use_awaitable);
      continue;
    }
    if (!_thread) throw CaptureError("The screen capture has stopped.");
    _flight = std::make_shared<Flight>(_loop);
    _flight->started = now;
    ++_grabs;
    {
      std::lock_guard lock(_thread->lock);
      _thread->requested = true;
    }
    _thread->wake.notify_one();
  }
}

void FrameFeed::_finish(FramePtr frame, std::exception_ptr error) {
  std::shared_ptr<Flight> flight = std::move(_flight);
  if (!flight) return;
  flight->frame = std::move(frame);
  flight->error = error;
  _latest = flight;
  flight->done.set();
}

void FrameFeed::forget() {
  _latest.reset();
  if (!_thread) return;
  {
    std::lock_guard lock(_thread->lock);
    _thread->release = true;
  }
  _thread->wake.notify_one();
}

bool FrameFeed::close(std::chrono::milliseconds grace) {
  if (!_thread) return true;
  std::shared_ptr<Thread> thread = std::move(_thread);
  std::unique_lock lock(thread->lock);
  thread->closing = true;
  thread->wake.notify_all();
  const bool ended = thread->ended.wait_for(lock, grace, [&] { return thread->finished; });
  lock.unlock();
  if (ended) {
    thread->thread.join();
  } else {
    thread->thread.detach();
  }
  return ended;
}

}  // namespace veralume
