// One viewer connection, from the accepted TCP stream to its close: the handshake and
// authentication, ServerInit, the client message loop, the framebuffer update loop and the
// clipboard and file exchange. Asio code: included only by the controller and by tests.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/transfer.h"
#include "server/clipboard/clipboard.h"
#include "server/system/download_mark.h"
#include "server/capture/cursor.h"
#include "server/encoding/encoder.h"
#include "server/encoding/lossy.h"
#include "server/capture/frame.h"
#include "server/input/input.h"
#include "server/access/auth_guard.h"
#include "server/access/startup_limits.h"
#include "server/session/congestion.h"
#include "server/session/session_types.h"
#include "server/async_event.h"
#include "server/session/session_stream.h"
#include "server/transport/transport.h"

namespace veralume {

class FrameFeed;
class UpdateCache;
class ScreenCapture;

// The largest ClientCutText accepted, in bytes (10 MiB).
inline constexpr std::uint32_t MAX_CUT_TEXT = 10485760;

// The pool a session runs blocking work on: `worker` encodes frames and reads outgoing files.
// (Frames come from the run's frame feed, which grabs on a thread of its own.)
struct SessionExecutors {
  asio::any_io_executor worker;
};

// Where a session is: from accept to the security result, then serving the viewer, then over
// (set once the session-closed hook has run).
enum class SessionState { handshake, connected, closed };

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<Transport> transport, std::shared_ptr<const ServerConfig> config, FrameFeed& feed, UpdateCache& updates,
          SessionExecutors executors, InputInjector* injector, Clipboard* clipboard, AuthGuard& guard,
          SessionEvents* events = nullptr);
  // Over an accepted TCP connection.
  Session(asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config, FrameFeed& feed, UpdateCache& updates,
          SessionExecutors executors, InputInjector* injector, Clipboard* clipboard, AuthGuard& guard,
          SessionEvents* events = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session task's body; returns when the session is over. Session failures are logged
  // and end here; only a cancellation of the task itself is passed on, after the clean-up.
  asio::awaitable<void> run();
  // Closes the connection; the run step then ends through its "disconnected" branch. Call it
  // on the server loop.
  void disconnect();

  // "ip:port" of the viewer ("?:0" without a peer name).
  const std::string& peer() const { return _peer; }
  SessionState state() const { return _state.load(); }
  bool is_connected() const { return state() == SessionState::connected; }
  // The run configuration the session was started with.
  const std::shared_ptr<const ServerConfig>& config() const { return _config; }
  // Holds `slot` until the viewer has authenticated or the session ends. While `crowded` says
  // so, a viewer that reaches the password prompt keeps the short deadline.
  // Makes `view` this session's clipboard (the session's own view of a run's shared one).
  // Call it before run, and only when the run has a clipboard.
  void adopt_clipboard(std::unique_ptr<Clipboard> view) {
    _own_clipboard = std::move(view);
    _clipboard = _own_clipboard.get();
  }
  // What every received file is marked with (it outlives the session); none: no mark.
  void set_download_mark(DownloadMark* mark) { _download_mark = mark; }
  void hold_until_authenticated(StartupLimits::Slot slot, std::function<bool()> crowded = {}) {
    _startup_slot = std::move(slot);
    _crowded = std::move(crowded);
  }
  // When the connection was accepted (by default: when the session was made); the deadlines
  // before login count from then. Call it before run.
  void set_accepted_at(std::chrono::steady_clock::time_point at) { _accepted_at = at; }

 private:
  struct Task;

  // Handshake and authentication.
  asio::awaitable<void> _handshake();
  asio::awaitable<bool> _vencrypt();
  asio::awaitable<bool> _vnc_auth();
  // User name and password in the clear (inside TLS): lengths, then the bytes.
  asio::awaitable<bool> _plain_auth();
  asio::awaitable<void> _finish_auth(bool ok);
  // True (and the guess not checked) when the guard turns the source away now, or the guess
  // does not get a turn in the budget of all sources; waits for that turn.
  asio::awaitable<bool> _refuse_guess();
  // The deadline of a connection that has not authenticated: `handshake_timeout` from the
  // accept until the server waits for the password, `auth_timeout` in all.
  void _arm_deadline(std::chrono::milliseconds after_accept);
  // The server now waits for the viewer's password: the longer deadline holds.
  void _handshake_settled();
  // Frames and ServerInit.
  asio::awaitable<FramePtr> _grab();
  asio::awaitable<FramePtr> _try_grab();
  FramePtr _notice_frame(const std::string& text);
  asio::awaitable<void> _init();
  // The three activities.
  asio::awaitable<void> _message_loop();
  std::pair<double, double> _to_screen_points(int x, int y) const;
  // The inverse: a point in global screen points as frame pixels.
  std::pair<int, int> _to_frame_pixels(int x, int y) const;
  // Appends the pointer's pseudo-rectangles this viewer still needs; returns their number.
  int _pointer_rects(const CursorState& cursor, std::pair<int, int> at, Bytes& out);
  asio::awaitable<void> _update_loop();
  // Continuous updates and fences (continuous.cpp).
  asio::awaitable<void> _announce_fences();
  asio::awaitable<void> _on_enable_continuous_updates();
  asio::awaitable<void> _on_client_fence();
  // After each client message: the answer to a SyncNext fence, once the message after it is done.
  asio::awaitable<void> _after_message();
  // Waits while pushed updates would overfill the link (continuous updates with fences).
  asio::awaitable<void> _wait_for_room();
  // Writes an update (the parts in order), between pings while updates are pushed.
  asio::awaitable<void> _write_update(std::span<const ByteView> parts);
  // Waits until no update is being prepared: what follows is not overtaken by an update
  // made with the settings of before.
  asio::awaitable<void> _updates_settled();
  bool _pushing() const { return _cu_area.has_value(); }
  // "continuous updates off (N pushed, M requests meanwhile)": when they are switched off, and
  // at the close while they are on.
  void _log_continuous_off();
  asio::awaitable<void> _clipboard_loop();
  // Puts this paste's list on the host clipboard, if it changed since it was last put there.
  void _set_file_batch();
  // Now, on the clock a paste is timed by.
  double _paste_now() const { return _config->paste_clock ? _config->paste_clock() : monotonic_seconds(); }
  asio::awaitable<void> _on_client_file();
  asio::awaitable<void> _on_file_data();
  // Starts writing what the paste collected (after the write under way); waits for that write.
  asio::awaitable<void> _paste_flush();
  asio::awaitable<void> _paste_settle();
  // Forgets what the paste collected and the write under way (the entry is being dropped).
  void _paste_drop();
  // The receiver, made on first use (its folder is created then).
  transfer::IncomingFile& _receiver();
  // Opens a received entry; the refusal text for the viewer, also when the file system fails.
  std::optional<std::string> _begin_file(const std::string& name, std::uint64_t size);
  // Runs a write of the host clipboard for a paste; a ClipboardError is logged, not passed on.
  void _write_clipboard(const std::function<void()>& write);
  asio::awaitable<void> _transmit_files(std::vector<std::filesystem::path> paths);
  // Extended clipboard (ext_clipboard.cpp): caps for a SetEncodings that lists it, the
  // viewer's extended cut text (`length` bytes after the length field), host text for the
  // viewer (nothing: the host clipboard no longer holds text), and the provide of that text.
  asio::awaitable<void> _clipboard_encodings(const std::vector<std::int32_t>& encodings);
  asio::awaitable<void> _on_extended_cut_text(std::size_t length);
  asio::awaitable<void> _offer_host_text(std::optional<std::string> text);
  asio::awaitable<void> _provide_host_text();
  // The largest text entry (NUL included) the viewer takes unsolicited; 0 for none.
  std::size_t _unsolicited_text_limit() const;
  // Every message goes out through here, whole, one at a time.
  asio::awaitable<void> _send(Bytes message);
  // The same for bytes the caller keeps alive until the write is through (shared updates).
  asio::awaitable<void> _write(ByteView message);
  // The same for several messages, written together (the caller keeps them until it returns).
  asio::awaitable<void> _send_all(const std::vector<Bytes>& messages);
  // What the three above come down to: one message on the wire at a time, in order.
  asio::awaitable<void> _write_parts(std::span<const ByteView> parts);

  // Every quarter of the stall time-out, once connected: closes the viewer when it took
  // nothing for that long while something waited for it.
  void _watch();
  bool _close_if_stalled();

  void _start_task(Task& task, asio::awaitable<void> (Session::*body)());
  void _on_task_done(Task& task, std::exception_ptr error);
  // Logs a failure of the run step by its kind; true when it is the task's own cancellation.
  void _log_failure(std::exception_ptr error);
  asio::awaitable<void> _cleanup();
  void _set_full_update();

  SessionEvents* _events;
  std::atomic<SessionState> _state{SessionState::handshake};  // read from other threads
  SessionStream _stream;
  std::shared_ptr<const ServerConfig> _config;
  FrameFeed& _feed;
  ScreenCapture& _capture;  // the feed's
  UpdateCache& _updates;
  SessionExecutors _executors;
  InputInjector* _injector;
  Clipboard* _clipboard;
  std::unique_ptr<Clipboard> _own_clipboard;  // the view _clipboard points to, when adopted
  DownloadMark* _download_mark = nullptr;
  AuthGuard& _guard;
  std::string _ip;    // "?" without a peer name
  std::string _peer;  // ip ":" port
  int _minor_version = 8;
  Encoder _encoder;
  AsyncEvent _update_requested;
  bool _full_update = true;
  FramePtr _prev_frame;   // as sent (the pointer drawn in, where it is)
  // What the viewer holds only approximately (JPEG), to be sent again exactly once still.
  LossyAreas _lossy;
  // How long a lossy area stays unchanged before it is sent again exactly.
  static constexpr std::chrono::milliseconds LOSSLESS_REFRESH_AFTER{1000};
  // Pixels refreshed at most per update, for a viewer that asks for each update (one that
  // takes pushed updates gets what its congestion window has room for).
  static constexpr std::size_t REFRESH_PIXELS = 65536;
  // The lossy areas due for an exact refresh now, beside an update that sends `busy`; none
  // while the link has no room for them.
  std::vector<Rect> _refresh_due(std::span<const Rect> busy) const;
  FramePtr _last_grab;    // the feed's latest frame this session got
  std::optional<std::pair<int, int>> _frame_size;
  std::optional<std::string> _capture_error;
  bool _authenticated = false;  // the password was right
  bool _auth_done = false;      // the password was checked or refused
  bool _guess_refused = false;  // refused unchecked: the source was blocked
  bool _refused_by_budget = false;  // refused unchecked: no turn in the budget of all sources
  bool _settled = false;  // past the handshake, waiting for the password
  std::chrono::steady_clock::time_point _accepted_at = std::chrono::steady_clock::now();
  asio::steady_timer _deadline;
  asio::steady_timer _watchdog;
  std::uint64_t _sent_seen = 0;                        // bytes_sent() at the last look
  std::chrono::steady_clock::time_point _taken_at{};  // the viewer was last seen taking something
  StartupLimits::Slot _startup_slot;
  std::function<bool()> _crowded;
  bool _notice_sent = false;
  std::optional<std::pair<std::string, FramePtr>> _notice_cache;
  std::unique_ptr<transfer::IncomingFile> _incoming;
  bool _discard_file = false;
  std::vector<std::string> _file_batch;
  std::unordered_set<std::string> _file_batch_known;  // the texts in _file_batch
  // What this paste took so far, against the limits per paste (files.cpp).
  std::size_t _batch_entries = 0;
  std::size_t _batch_files = 0;
  std::uint64_t _batch_bytes = 0;
  // The batch changed since it was last put on the host clipboard; the clipboard loop puts it
  // there once the paste settles (files.cpp), waking early through _clipboard_timer.
  bool _batch_unset = false;
  double _batch_set_at = 0.0;
  asio::steady_timer* _clipboard_timer = nullptr;
  bool _clipboard_woken = false;  // an END moved _clipboard_timer, cancelling its wait
  double _last_file_end = 0.0;
  double _last_file_begin = 0.0;
  std::optional<std::string> _send_reject;
  Bytes _file_chunk;  // the payload of a DATA message that is dropped
  // Pasted bytes go to the file in large pieces on the worker pool (files.cpp): the piece
  // being filled, the write under way, and the buffer it gives back.
  struct PasteWrite;
  Bytes _paste_batch;
  std::size_t _paste_fill = 0;
  std::shared_ptr<PasteWrite> _paste_write;
  std::shared_ptr<transfer::IncomingFile::Writer> _paste_writer;
  Bytes _paste_spare;
  bool _files_announced = false;
  bool _files_viewer = false;  // the viewer speaks the file-clipboard extension
  bool _key_codes_acked = false;  // the QEMU key event pseudo-rectangle was queued
  bool _key_codes_ack_owed = false;  // ... and goes out with the next update
  HeldKeyCodes _key_codes;
  std::optional<CursorImagePtr> _cursor_sent;  // the pointer picture the viewer has
  std::optional<std::pair<int, int>> _position_sent;
  std::chrono::steady_clock::time_point _last_viewer_pointer{};
  std::uint8_t _buttons = 0;  // the viewer's button mask
  // How long after the viewer moved the pointer itself the host's position is held back.
  static constexpr std::chrono::seconds VIEWER_POINTER_HOLD{1};
  bool _ext_clipboard = false;                      // the last SetEncodings listed the extended clipboard
  std::optional<std::uint32_t> _viewer_clip_caps;   // the flags of the viewer's caps, once it sent them
  std::uint32_t _viewer_text_size = 0;              // the text size in the viewer's caps
  std::optional<std::string> _host_text;            // host clipboard text known to this session (LF)
  std::optional<std::vector<std::filesystem::path>> _pending_files;
  std::optional<Bytes> _pending_image;

  std::unique_ptr<Task> _update_task;
  std::unique_ptr<Task> _clipboard_task;
  bool _sending = false;
  AsyncEvent _send_idle;
  std::uint64_t _full_update_requests = 0;  // counts full_update demands from the viewer
  // Continuous updates and fences.
  bool _fence_announced = false;
  bool _cu_announced = false;
  std::optional<Rect> _cu_area;  // continuous updates are on, for this area
  bool _preparing = false;       // an update is being made (its settings are taken)
  AsyncEvent _prepared;          // set while none is
  struct HeldFence {
    std::uint32_t flags;
    Bytes payload;
    bool after_next;  // the message after the fence is still to come
  };
  std::optional<HeldFence> _sync_fence;  // a SyncNext answer, held until the next message is done
  AsyncEvent _fence_released;
  Congestion _congestion;
  asio::steady_timer* _room_timer = nullptr;  // the update loop's wait for room, cut short by an answer
  std::uint64_t _requests_received = 0;
  std::uint64_t _requests_while_pushing = 0;
  std::uint64_t _updates_pushed = 0;
};

}  // namespace veralume
