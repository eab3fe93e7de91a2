// The clipboard and files: polling the host clipboard, sending text, images and files to a
// viewer, and receiving what a viewer pastes.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 pairs the file sender's coroutine frame allocation with the frame's own deallocation
// function and takes them for a mismatch; both are Asio's frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <utility>

#include "common/rfb.h"
#include "server/log.h"
#include "server/session/activity.h"
#include "server/session/session.h"

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;
using session_detail::offload;

namespace {

constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr auto CLIPBOARD_POLL = std::chrono::milliseconds(500);
// Pixels a pasted image may have (width times height in its header), about 64 megapixels.
constexpr std::uint64_t MAX_IMAGE_PIXELS = std::uint64_t(1) << 26;
// Bytes one paste may hold in all (its entries and files: ServerConfig). More is refused entry
// by entry.
constexpr std::uint64_t MAX_BATCH_BYTES = std::uint64_t(4) << 30;
// A paste's list goes to the host clipboard once no entry has ended for this long, and at
// least this often while a long paste goes on, not once per entry.
constexpr double BATCH_SETTLE = 0.15;
constexpr double BATCH_REFRESH = 2.0;
// Entries less than this apart (in seconds) belong to one paste.
constexpr double PASTE_GAP = 1.0;

// Pasted bytes collected before they go to the file, in one write on the worker pool.
constexpr std::size_t PASTE_BATCH = 4 * rfb::FILE_CHUNK;

// Bytes of a file one trip to the worker pool reads ahead, as DATA frames, and how many such
// blocks may be read or waiting at once: while the messages of one block go out, the next
// is read.
constexpr std::size_t READ_BLOCK = 4 * rfb::FILE_CHUNK;
constexpr std::size_t BLOCKS_AHEAD = 3;
// DATA messages already read go out together, up to this many bytes per write.
constexpr std::size_t SEND_BATCH = 4 * rfb::FILE_CHUNK;

// A block of a file read on the worker pool ahead of the sender. The read is a copy and its
// result lands in this shared state on the loop, so a transmission that stops early (a
// refusal, a failed send, the session closing) just lets go of it while the read finishes
// on its own.
struct BlockRead {
  BlockRead(transfer::ChunkRead span_, const asio::any_io_executor& home) : span(std::move(span_)), ready(home) {}
  std::uint64_t end() const { return span.offset + span.size; }
  // Whether the sender's read `r` is one of this block's chunks.
  bool holds(const transfer::ChunkRead& r) const {
    return r.path == span.path && r.offset >= span.offset && r.offset < end() &&
           (r.offset - span.offset) % rfb::FILE_CHUNK == 0;
  }
  const transfer::ChunkRead span;
  std::vector<Bytes> frames;  // transfer::read_frames_at(span)
  std::exception_ptr error;
  AsyncEvent ready;  // set on the loop once frames or error holds the result
};

// `spare`: buffers of messages sent, for the frames.
std::shared_ptr<BlockRead> start_block_read(const asio::any_io_executor& pool, const asio::any_io_executor& home,
                                            transfer::ChunkRead span, std::vector<Bytes> spare) {
  auto state = std::make_shared<BlockRead>(std::move(span), home);
  asio::post(pool, [state, spare = std::move(spare), guard = asio::make_work_guard(home)]() mutable {
    std::vector<Bytes> frames;
    std::exception_ptr error;
    try {
      frames = transfer::read_frames_at(state->span.path, state->span.offset, state->span.size, std::move(spare));
    } catch (...) {
      error = std::current_exception();
    }
    auto home = guard.get_executor();
    asio::post(home, [state = std::move(state), guard = std::move(guard), frames = std::move(frames),
                      error = std::move(error)]() mutable {
      state->frames = std::move(frames);
      state->error = std::move(error);
      state->ready.set();
    });
  });
  return state;
}

// The pixel count of a PNG from its header (the IHDR chunk that must come first), read
// before anything is decoded; nothing when the bytes do not start as a PNG does.
std::optional<std::uint64_t> png_pixels(const Bytes& png) {
  constexpr std::size_t IHDR_END = sizeof PNG_SIGNATURE + 8 + 8;  // length, type, width, height
  if (png.size() < IHDR_END || std::memcmp(png.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0 ||
      std::memcmp(png.data() + sizeof PNG_SIGNATURE + 4, "IHDR", 4) != 0)
    return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return std::uint64_t(png[at]) << 24 | std::uint64_t(png[at + 1]) << 16 | std::uint64_t(png[at + 2]) << 8 |
           std::uint64_t(png[at + 3]);
  };
  return be32(sizeof PNG_SIGNATURE + 8) * be32(sizeof PNG_SIGNATURE + 12);
}

}  // namespace

// A write of pasted bytes on the worker pool. Its result lands here on the loop; the state
// is the write's own, so a session that drops the entry (or ends) just lets go of it.
struct Session::PasteWrite {
  explicit PasteWrite(const asio::any_io_executor& home) : done(home) {}
  Bytes data;
  std::size_t size = 0;
  std::exception_ptr error;
  AsyncEvent done;  // set on the loop once the write is over
};

awaitable<void> Session::_clipboard_loop() {
  if (!_clipboard) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  _clipboard_timer = &timer;
  struct Forget {
    asio::steady_timer*& timer;
    ~Forget() { timer = nullptr; }
  } forget{_clipboard_timer};
  auto next_poll = std::chrono::steady_clock::now() + CLIPBOARD_POLL;
  for (;;) {
    // The poll comes every interval; a paste that ended wakes the loop early (an END moves the
    // timer) to put its list on the host clipboard once it has settled.
    auto until = next_poll;
    if (_batch_unset) {
      const double settle = std::max(0.0, BATCH_SETTLE - (_paste_now() - _last_file_end));
      until = std::min(until, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(settle)));
    }
    timer.expires_at(until);
    asio::error_code moved;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, moved));
    // A cancellation of the task itself ends the loop; a timer moved by an END only wakes it.
    if (moved && !std::exchange(_clipboard_woken, false)) throw asio::system_error(moved);
    _clipboard_woken = false;
    if (_batch_unset) {
      const double now = _paste_now();
      if (now - _last_file_end >= BATCH_SETTLE || now - _batch_set_at >= BATCH_REFRESH) _set_file_batch();
    }
    if (std::chrono::steady_clock::now() < next_poll) continue;
    next_poll = std::chrono::steady_clock::now() + CLIPBOARD_POLL;
    std::optional<ClipboardContent> content = _clipboard->poll();
    if (content) {
      // Files or an image in place of text: a viewer told of text hears that it is gone.
      if (!std::holds_alternative<ClipText>(*content)) co_await _offer_host_text(std::nullopt);
      if (auto* files = std::get_if<ClipFiles>(&*content)) {
        if (!files->paths.empty()) _pending_files = std::move(files->paths);
      } else if (auto* image = std::get_if<ClipImage>(&*content)) {
        if (image->png.size() <= rfb::FILE_IMAGE_MAX) {
          _pending_image = std::move(image->png);
        } else {
          log::session().info(log::format("%s clipboard image is too large", _peer.c_str()));
        }
      } else if (auto* text = std::get_if<ClipText>(&*content)) {
        if (!text->text.empty()) co_await _offer_host_text(std::move(text->text));
      }
    }
    if (_pending_image && _files_viewer) {
      Bytes png = std::move(*_pending_image);
      _pending_image.reset();
      co_await _send(transfer::pack_file_image(rfb::MSG_SERVER_FILES, png));
    }
    if (_pending_files && _files_viewer) {
      std::vector<std::filesystem::path> paths = std::move(*_pending_files);
      _pending_files.reset();
      _send_reject.reset();
      co_await _transmit_files(std::move(paths));
    }
  }
}

awaitable<void> Session::_transmit_files(std::vector<std::filesystem::path> paths) {
  auto walk = [paths = std::move(paths)] { return transfer::iter_copy_items(paths); };
  std::vector<transfer::CopyItem> items =
      co_await offload<std::vector<transfer::CopyItem>>(_executors.worker, std::move(walk));
  transfer::FileSender sender(
      rfb::MSG_SERVER_FILES, std::move(items), [this] { return _send_reject; },
      // The texts carry host file names and the viewer's refusal reason.
      [this](const std::string& text) {
        log::session().info(log::format("%s %s", _peer.c_str(), log_text(text).c_str()));
      });
  // Read-ahead by blocks: while the messages of a file go out, its next chunks are read on the
  // worker pool, many per trip, straight into their DATA messages. The sender still asks about
  // a refusal before it hands out each read, and a chunk is sent only after that, so the
  // read-ahead changes when bytes are read, never what is sent.
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  std::deque<std::shared_ptr<BlockRead>> ahead;
  // The buffers of DATA messages sent, for the next blocks' frames: no fresh memory per chunk.
  std::vector<Bytes> spare;
  auto take_spare = [&](std::size_t count) {
    std::vector<Bytes> some;
    while (count-- > 0 && !spare.empty()) {
      some.push_back(std::move(spare.back()));
      spare.pop_back();
    }
    return some;
  };
  // Drops the blocks that cannot serve `next` (another file, or chunks before it).
  auto drop_stale = [&](const transfer::ChunkRead& next) {
    while (!ahead.empty() && (ahead.front()->span.path != next.path || ahead.front()->end() <= next.offset))
      ahead.pop_front();
    if (!ahead.empty() && ahead.front()->span.offset > next.offset) ahead.clear();
  };
  // After a send: starts block reads up to BLOCKS_AHEAD of what the file has left.
  auto top_up = [&] {
    std::optional<transfer::ChunkRead> span = sender.read_ahead(BLOCKS_AHEAD * READ_BLOCK);
    if (!span) return;
    drop_stale(*span);
    std::uint64_t from = ahead.empty() ? span->offset : ahead.back()->end();
    const std::uint64_t until = span->offset + span->size;
    while (ahead.size() < BLOCKS_AHEAD && from < until) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, until - from));
      ahead.push_back(start_block_read(_executors.worker, home, {span->path, from, size},
                                       take_spare(READ_BLOCK / rfb::FILE_CHUNK)));
      from += size;
    }
  };
  // Whether the chunk the sender asks for next has been read already.
  auto next_at_hand = [&] {
    std::optional<transfer::ChunkRead> next = sender.read_ahead();
    return next && !ahead.empty() && ahead.front()->holds(*next) && ahead.front()->ready.is_set();
  };

  std::vector<Bytes> batch;
  std::size_t batch_bytes = 0;
  for (;;) {
    transfer::FileSender::Step step = sender.next();
    if (step.action == transfer::FileSender::Action::send) {
      top_up();
      batch_bytes += step.message.size();
      batch.push_back(std::move(step.message));
      // Messages gather while the next chunk is at hand; anything that waits (the disk, or a
      // message that is not DATA) lets what has gathered go first.
      if (batch_bytes >= SEND_BATCH || !next_at_hand()) {
        co_await _send_all(batch);
        for (Bytes& sent : batch)
          if (sent.capacity() >= transfer::FILE_DATA_HEADER + rfb::FILE_CHUNK) spare.push_back(std::move(sent));
        batch.clear();
        batch_bytes = 0;
      }
    } else if (step.action == transfer::FileSender::Action::read) {
      drop_stale(step.read);
      if (!ahead.empty() && ahead.front()->holds(step.read)) {
        std::shared_ptr<BlockRead> block = ahead.front();
        co_await block->ready.wait();
        if (block->error) std::rethrow_exception(block->error);
        const std::size_t i = static_cast<std::size_t>((step.read.offset - block->span.offset) / rfb::FILE_CHUNK);
        // Past the frames read the file ended early: an empty read, as a direct read would give.
        sender.chunk_framed(i < block->frames.size() ? std::move(block->frames[i]) : Bytes(transfer::FILE_DATA_HEADER));
        if (step.read.offset + rfb::FILE_CHUNK >= block->end()) ahead.pop_front();
      } else {
        ahead.clear();
        auto read = [r = step.read, buffers = take_spare(1)]() mutable {
          return transfer::read_frames_at(r.path, r.offset, r.size, std::move(buffers));
        };
        std::vector<Bytes> frames = co_await offload<std::vector<Bytes>>(_executors.worker, std::move(read));
        sender.chunk_framed(frames.empty() ? Bytes(transfer::FILE_DATA_HEADER) : std::move(frames.front()));
      }
    } else {
      break;
    }
  }
}

transfer::IncomingFile& Session::_receiver() {
  if (!_incoming) {
    std::filesystem::path folder = _config->file_dir ? *_config->file_dir : transfer::receive_dir();
    _incoming = std::make_unique<transfer::IncomingFile>(std::move(folder));
  }
  return *_incoming;
}

std::optional<std::string> Session::_begin_file(const std::string& name, std::uint64_t size) {
  try {
    return _receiver().begin(name, size);
  } catch (const std::filesystem::filesystem_error& e) {
    // No receive folder (or no file in it): the viewer hears why; the session goes on.
    log::session().warning(log::format("%s cannot receive %s: %s", _peer.c_str(), log_text(name).c_str(),
                                       e.code().message().c_str()));
    return "Cannot save the file: " + e.code().message();
  }
}

void Session::_set_file_batch() {
  if (!_batch_unset) return;
  _batch_unset = false;
  _batch_set_at = _paste_now();
  if (!_clipboard || _file_batch.empty()) return;
  std::vector<std::filesystem::path> batch;
  batch.reserve(_file_batch.size());
  for (const auto& t : _file_batch) batch.push_back(transfer::path_from_text(t));
  _write_clipboard([&] { _clipboard->set_files(batch); });
}

void Session::_write_clipboard(const std::function<void()>& write) {
  try {
    write();
  } catch (const ClipboardError& e) {
    // The paste itself arrived; a busy or unresponsive host clipboard is no reason to drop
    // the viewer.
    log::session().warning(log::format("%s clipboard write failed: %s", _peer.c_str(), e.what()));
  }
}

awaitable<void> Session::_on_client_file() {
  auto& log = log::session();
  const char* p = _peer.c_str();
  std::uint8_t op = co_await _stream.read_u8();
  if (op == rfb::FILE_OP_DATA) {
    co_await _on_file_data();
    co_return;
  }
  transfer::FileBody body;
  try {
    transfer::FileBodyReader reader(op);
    while (std::size_t n = reader.need()) reader.feed(co_await _stream.read(n));
    body = reader.take();
  } catch (const transfer::FileMessageError& e) {
    throw ProtocolError(e.what());
  }
  auto abort_message = [](std::string_view reason) { return transfer::pack_file_abort(rfb::MSG_SERVER_FILES, reason); };
  const bool disabled = _config->view_only || !_clipboard;

  switch (op) {
    case rfb::FILE_OP_BEGIN: {
      _paste_drop();  // an entry still open is aborted by the next begin
      const double now = _paste_now();
      if (now - _last_file_end > PASTE_GAP) {
        _set_file_batch();  // the last paste's list, if it has not settled yet
        _file_batch.clear();
        _file_batch_known.clear();
        if (_incoming) _incoming->reset_batch();
      }
      // The budget of a paste lasts while entries keep coming, ended or not.
      if (now - std::max(_last_file_end, _last_file_begin) > PASTE_GAP) {
        _batch_entries = _batch_files = 0;
        _batch_bytes = 0;
      }
      _last_file_begin = now;
      const bool folder = !body.name.empty() && body.name.back() == '/';
      std::optional<std::string> refusal;
      if (disabled) {
        refusal = "File paste is disabled";
      } else if (_batch_entries >= _config->paste_max_entries) {
        refusal = "too many entries in one paste (at most " + std::to_string(_config->paste_max_entries) + ")";
      } else if (!folder && _batch_files >= _config->paste_max_files) {
        refusal = "too many files in one paste (at most " + std::to_string(_config->paste_max_files) + ")";
      } else if (body.size > MAX_BATCH_BYTES - _batch_bytes) {
        refusal = "paste is too large (at most " + std::to_string(MAX_BATCH_BYTES >> 30) + " GiB in all)";
      } else {
        // Making the part file (and its folders) touches the disk: on the worker pool, so a
        // paste of many small entries does not hold the loop.
        auto begin = [this, name = body.name, size = body.size] { return _begin_file(name, size); };
        refusal = co_await offload<std::optional<std::string>>(_executors.worker, std::move(begin));
      }
      if (!refusal) {
        ++_batch_entries;
        if (!folder) ++_batch_files;
        _batch_bytes += body.size;
      }
      if (refusal) {
        _discard_file = true;
        if (_incoming) _incoming->abort();
        co_await _send(abort_message(*refusal));
        break;
      }
      _discard_file = false;
      log.info(log::format("%s receiving %s", p, log_text(body.name).c_str()));
      break;
    }
    case rfb::FILE_OP_END: {
      if (_discard_file) {
        _discard_file = false;
        break;
      }
      co_await _paste_flush();
      co_await _paste_settle();
      _paste_writer.reset();
      // The part file is made durable, takes its final name and gets the host's mark of a
      // downloaded file on the worker pool (a sync of the file and its folder takes a while).
      transfer::IncomingFile& receiver = _receiver();
      struct Finished {
        std::optional<std::filesystem::path> path;
        bool marked = true;
      };
      auto finish = [&receiver, mark = _download_mark] {
        Finished done{receiver.end()};
        std::error_code ec;
        if (done.path && mark && std::filesystem::is_regular_file(*done.path, ec)) done.marked = mark->mark(*done.path);
        return done;
      };
      Finished finished = co_await offload<Finished>(_executors.worker, std::move(finish));
      std::optional<std::filesystem::path>& path = finished.path;
      if (!finished.marked)
        log.warning(log::format("%s received file not marked as downloaded: %s", p,
                                log_text(transfer::path_text(path->filename())).c_str()));
      if (!path) {
        log.warning(log::format("%s file transfer was incomplete", p));
        break;
      }
      _last_file_end = _paste_now();
      std::filesystem::path target = _receiver().clipboard_target().value_or(*path);
      std::string text = transfer::path_text(target);
      if (_file_batch_known.insert(text).second) {
        _file_batch.push_back(text);
        if (!_batch_unset) {
          _batch_unset = true;
          if (_file_batch.size() == 1) _batch_set_at = _last_file_end;
          // The clipboard loop puts the list on the host clipboard once the paste settles.
          if (_clipboard_timer &&
              _clipboard_timer->expiry() > std::chrono::steady_clock::now() + std::chrono::milliseconds(150))
            if (_clipboard_timer->expires_after(std::chrono::milliseconds(150)) > 0) _clipboard_woken = true;
        }
      }
      std::filesystem::path leaf = target.filename();
      if (leaf.empty()) leaf = target.parent_path().filename();
      log.info(log::format("%s received %s", p, log_text(transfer::path_text(leaf)).c_str()));
      break;
    }
    case rfb::FILE_OP_ABORT: {
      if (_incoming && _incoming->active()) {
        _paste_drop();
        _incoming->abort();
        _discard_file = false;
        log.info(log::format("%s file transfer cancelled: %s", p, log_text(body.reason).c_str()));
      } else {
        _send_reject = body.reason.empty() ? std::string("File paste was refused") : body.reason;
      }
      break;
    }
    case rfb::FILE_OP_IMAGE: {
      if (disabled) {
        co_await _send(abort_message("File paste is disabled"));
        break;
      }
      std::optional<std::uint64_t> pixels = png_pixels(body.png);
      if (!pixels) {
        co_await _send(abort_message("Not a PNG image"));
        break;
      }
      if (*pixels > MAX_IMAGE_PIXELS) {
        co_await _send(abort_message("image is too large (at most 64 megapixels)"));
        break;
      }
      // Decoding and handing the image over take a while for a large one: they run on the
      // worker pool, and only this viewer's messages wait for them.
      const std::size_t size = body.png.size();
      auto put = [clipboard = _clipboard, png = std::move(body.png)]() -> std::optional<std::string> {
        try {
          clipboard->set_image(png);
          return std::nullopt;
        } catch (const ClipboardError& e) {
          return std::string(e.what());
        }
      };
      std::optional<std::string> failure =
          co_await offload<std::optional<std::string>>(_executors.worker, std::move(put));
      if (failure) {
        log.warning(log::format("%s clipboard write failed: %s", p, failure->c_str()));
        break;
      }
      log.info(log::format("%s clipboard image (%zu bytes)", p, size));
      break;
    }
    default:
      throw ProtocolError("bad file operation " + std::to_string(op));
  }
}

awaitable<void> Session::_on_file_data() {
  std::size_t n = 0;
  try {
    // The length is checked by the reader; the payload is read into place below.
    transfer::FileBodyReader reader(rfb::FILE_OP_DATA);
    reader.feed(co_await _stream.read(4));
    n = reader.need();
  } catch (const transfer::FileMessageError& e) {
    throw ProtocolError(e.what());
  }
  std::optional<std::string> refusal;
  if (!_discard_file) refusal = _receiver().accept(n);
  if (_discard_file || refusal) {
    if (_file_chunk.size() < n) _file_chunk.resize(rfb::FILE_CHUNK);
    co_await _stream.read(_file_chunk.data(), n);
    if (refusal) {
      // The entry is refused as a whole, also a folder entry that got data: it must not stay
      // open, or the viewer's next ABORT (a refusal of what the server sends) would be taken
      // for cancelling it.
      _discard_file = true;
      _paste_drop();
      _receiver().abort();
      co_await _send(transfer::pack_file_abort(rfb::MSG_SERVER_FILES, *refusal));
    }
    co_return;
  }
  // The payload goes straight into the piece being collected; a full piece goes to the file
  // on the worker pool while the next one fills.
  if (_paste_batch.size() < PASTE_BATCH) _paste_batch.resize(PASTE_BATCH);
  if (_paste_fill + n > _paste_batch.size()) co_await _paste_flush();
  co_await _stream.read(_paste_batch.data() + _paste_fill, n);
  _paste_fill += n;
  if (_paste_batch.size() - _paste_fill < rfb::FILE_CHUNK) co_await _paste_flush();
}

awaitable<void> Session::_paste_flush() {
  if (_paste_fill == 0) co_return;
  co_await _paste_settle();
  if (!_paste_writer) _paste_writer = _receiver().writer();
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto job = std::make_shared<PasteWrite>(home);
  job->data = std::move(_paste_batch);
  job->size = _paste_fill;
  _paste_batch = std::move(_paste_spare);
  _paste_spare.clear();
  _paste_fill = 0;
  _paste_write = job;
  asio::post(_executors.worker, [job = std::move(job), writer = _paste_writer, guard = asio::make_work_guard(home)]() mutable {
    std::exception_ptr error;
    try {
      writer->write(ByteView(job->data.data(), job->size));
    } catch (...) {
      error = std::current_exception();
    }
    auto home = guard.get_executor();
    asio::post(home, [job = std::move(job), guard = std::move(guard), error = std::move(error)]() mutable {
      job->error = std::move(error);
      job->done.set();
    });
  });
}

awaitable<void> Session::_paste_settle() {
  if (!_paste_write) co_return;
  std::shared_ptr<PasteWrite> job = _paste_write;
  co_await job->done.wait();
  if (_paste_write != job) co_return;  // dropped meanwhile
  _paste_write.reset();
  if (job->error) {
    // As a failed write always did: the partial file goes, the failure ends the session.
    _paste_drop();
    _receiver().abort();
    std::rethrow_exception(job->error);
  }
  _paste_spare = std::move(job->data);
}

void Session::_paste_drop() {
  _paste_write.reset();
  _paste_writer.reset();
  _paste_fill = 0;
}

}  // namespace veralume
