#include "server/capture/frame_feed.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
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
using clock = std::chrono::steady_clock;

namespace {

constexpr const char* STUCK = "The screen grab did not finish in time; the system did not answer.";

}  // namespace

// One grab: started on the loop, done once its result is back there. A quiet one grabs again
// every interval on the grab thread until the frame or the pointer differs from `have`.
struct FrameFeed::Flight {
  explicit Flight(const asio::any_io_executor& loop) : done(loop) {}
  clock::time_point started;
  bool quiet = false;
  int waiters = 0;
  AsyncEvent done;
  bool stuck = false;  // the waiters were let go: a grab outlasted the time-out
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
  FramePtr quiet_have;   // requested quietly: answer only once the frame or pointer is not this
  bool answer = false;   // answer the quiet request with its next grab, whatever it shows
  bool release = false;  // let go of the grabber while idle
  bool closing = false;
  bool finished = false;
  bool grabbing = false;
  clock::time_point grab_started;
  bool input = false;  // a viewer's input came at input_at: look again soon after it
  clock::time_point input_at;
  std::uint64_t input_seq = 0;
  std::thread thread;

  // When the next quiet grab is due after one that started at `from`.
  clock::time_point due_after(clock::time_point from, clock::duration interval) const {
    clock::time_point due = from + interval;
    if (input) {
      for (auto look : LOOKS) {
        if (input_at + look > from) {
          due = std::min(due, input_at + look);
          break;
        }
      }
    }
    return due;
  }

  static void main(std::shared_ptr<Thread> self, std::shared_ptr<ScreenCapture> capture, asio::any_io_executor loop,
                   std::weak_ptr<bool> alive, FrameFeed* feed, clock::duration interval) {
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
      const FramePtr have = std::move(self->quiet_have);
      const std::optional<CursorState> pointer = have ? capture->cursor() : std::nullopt;
      FramePtr frame;
      std::exception_ptr error;
      for (;;) {
        self->grabbing = true;
        self->grab_started = clock::now();
        const auto started = self->grab_started;
        lock.unlock();
        frame.reset();
        try {
          frame = capture->grab();
        } catch (...) {
          error = std::current_exception();
        }
        const bool same = have && !error && frame == have && capture->cursor() == pointer;
        lock.lock();
        self->grabbing = false;
        if (self->closing || !same || self->answer) break;
        // Nothing new for the quiet request: the next grab one interval after this one, or
        // sooner while a viewer's input may be showing up.
        bool stop = false;
        for (;;) {
          const std::uint64_t seq = self->input_seq;
          if (!self->wake.wait_until(lock, self->due_after(started, interval),
                                     [&] { return self->closing || self->answer || self->input_seq != seq; }))
            break;  // due
          if (self->closing || self->answer) {
            stop = true;
            break;
          }
        }
        if (stop) break;
      }
      self->answer = false;
      // Once the feed is closing the loop may be gone: nothing is posted to it any more.
      if (self->closing) break;
      asio::post(loop, [alive, feed, frame = std::move(frame), error = std::move(error)]() mutable {
        if (alive.lock()) feed->_finish(std::move(frame), std::move(error));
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
      _watchdog(_loop),
      _thread(std::make_shared<Thread>()),
      _alive(std::make_shared<bool>(true)) {
  _thread->thread =
      std::thread(&Thread::main, _thread, _capture, _loop, std::weak_ptr<bool>(_alive), this, _interval);
}

FrameFeed::~FrameFeed() { close(std::chrono::seconds(1)); }

awaitable<FramePtr> FrameFeed::next(FramePtr have, bool quiet) {
  asio::steady_timer timer(_loop);
  for (;;) {
    const auto now = clock::now();
    if (_flight) {
      std::shared_ptr<Flight> flight = _flight;
      if (!quiet && flight->quiet) hurry();  // this viewer needs an answer within an interval
      if (!flight->done.is_set()) {
        // A quiet grab that nobody waits for any more answers with its next grab.
        struct Waiting {
          FrameFeed& feed;
          Flight& flight;
          explicit Waiting(FrameFeed& f, Flight& fl) : feed(f), flight(fl) { ++flight.waiters; }
          ~Waiting() {
            if (--flight.waiters == 0 && flight.quiet && !flight.done.is_set()) feed.hurry();
          }
        } waiting(*this, *flight);
        co_await flight->done.wait();
      }
      if (flight->stuck) throw CaptureError(STUCK);
      if (flight->error) std::rethrow_exception(flight->error);
      co_return flight->frame;
    }
    if (_latest && now - _latest->started < _interval) {
      if (_latest->error) std::rethrow_exception(_latest->error);
      if (_latest->frame != have) co_return _latest->frame;
      // This viewer has the newest frame already: the next grab is due one interval after it,
      // or sooner after input.
      const auto due = _due_after(_latest->started);
      if (now < due) {
        timer.expires_at(due);
        // Input cuts the wait short (look_soon): the looks after it may be due sooner.
        _waiting.push_back(&timer);
        struct Forget {
          std::vector<asio::steady_timer*>& waiting;
          asio::steady_timer* timer;
          ~Forget() { std::erase(waiting, timer); }
        } forget{_waiting, &timer};
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
    }
    if (!_thread) throw CaptureError("The screen capture has stopped.");
    _flight = std::make_shared<Flight>(_loop);
    _flight->started = now;
    // Quiet only when the viewer has the newest frame: then "changed" means changed for it.
    _flight->quiet = quiet && have && _latest && !_latest->error && _latest->frame == have;
    ++_grabs;
    {
      std::lock_guard lock(_thread->lock);
      _thread->requested = true;
      if (_flight->quiet) _thread->quiet_have = have;
    }
    _thread->wake.notify_one();
    _watch(now + _timeout, _thread);
  }
}

// One watchdog for the grab on its way, not a timer per waiter: it goes off when a single
// grab outlasts the time-out (a quiet request may take any number of grabs).
void FrameFeed::_watch(clock::time_point deadline, std::shared_ptr<Thread> thread) {
  _watchdog.expires_at(deadline);
  _watchdog.async_wait([this, alive = std::weak_ptr<bool>(_alive), thread = std::move(thread),
                        flight = std::weak_ptr<Flight>(_flight)](const asio::error_code& ec) {
    if (ec || !alive.lock() || !_thread) return;
    const std::shared_ptr<Flight> waited = flight.lock();
    if (!waited || waited->done.is_set()) return;
    const auto now = clock::now();
    clock::time_point from = now;
    {
      std::lock_guard lock(thread->lock);
      if (thread->grabbing) from = thread->grab_started;
    }
    if (now - from < _timeout) {
      _watch(from + _timeout, thread);
      return;
    }
    waited->stuck = true;
    waited->done.set();
  });
}

clock::time_point FrameFeed::_due_after(clock::time_point from) const {
  clock::time_point due = from + _interval;
  if (_input_at) {
    for (auto look : LOOKS) {
      if (*_input_at + look > from) {
        due = std::min(due, *_input_at + look);
        break;
      }
    }
  }
  return due;
}

void FrameFeed::look_soon() {
  const auto now = clock::now();
  _input_at = now;
  for (asio::steady_timer* timer : _waiting) timer->cancel();
  if (!_thread) return;
  {
    std::lock_guard lock(_thread->lock);
    _thread->input = true;
    _thread->input_at = now;
    ++_thread->input_seq;
  }
  _thread->wake.notify_one();
}

void FrameFeed::hurry() {
  if (!_flight || !_flight->quiet || !_thread) return;
  {
    std::lock_guard lock(_thread->lock);
    _thread->answer = true;
  }
  _thread->wake.notify_one();
}

void FrameFeed::_finish(FramePtr frame, std::exception_ptr error) {
  std::shared_ptr<Flight> flight = std::move(_flight);
  if (!flight) return;
  _watchdog.cancel();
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
  _watchdog.cancel();  // on the loop, or with the loop stopped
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
