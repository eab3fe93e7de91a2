// The clipboard and files: polling the host clipboard, sending text, images and files to a
// viewer, and receiving what a viewer pastes.
#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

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
// Top-level entries one paste may put on the host clipboard.
constexpr std::size_t MAX_BATCH_ENTRIES = 10000;


// A chunk read started on the worker pool before the file sender asks for it, so that reading
// the next chunk overlaps sending the current one. The read is a copy and its result lands in
// this shared state on the loop, so a transmission that stops early (a refusal, a failed send,
// the session closing) just lets go of it while the read finishes on its own.
struct ChunkReadAhead {
  ChunkReadAhead(transfer::ChunkRead read_, const asio::any_io_executor& home) : read(std::move(read_)), ready(home) {}
  const transfer::ChunkRead read;
  Bytes data;
  std::exception_ptr error;
  AsyncEvent ready;  // set on the loop once data or error holds the result
};

std::shared_ptr<ChunkReadAhead> start_read_ahead(const asio::any_io_executor& pool, const asio::any_io_executor& home,
                                                 transfer::ChunkRead read) {
  auto state = std::make_shared<ChunkReadAhead>(std::move(read), home);
  asio::post(pool, [state, guard = asio::make_work_guard(home)]() mutable {
    Bytes data;
    std::exception_ptr error;
    try {
      data = state->read();
    } catch (...) {
      error = std::current_exception();
    }
    auto home = guard.get_executor();
    asio::post(home, [state = std::move(state), guard = std::move(guard), data = std::move(data), error]() mutable {
      state->data = std::move(data);
      state->error = error;
      state->ready.set();
    });
  });
  return state;
}

}  // namespace

awaitable<void> Session::_clipboard_loop() {
  if (!_clipboard) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(CLIPBOARD_POLL);
    co_await timer.async_wait(use_awaitable);
    std::optional<ClipboardContent> content = _clipboard->poll();
    if (content) {
      if (auto* files = std::get_if<ClipFiles>(&*content)) {
        if (!files->paths.empty()) _pending_files = std::move(files->paths);
      } else if (auto* image = std::get_if<ClipImage>(&*content)) {
        if (image->png.size() <= rfb::FILE_IMAGE_MAX) {
          _pending_image = std::move(image->png);
        } else {
          log::session().info(log::format("%s clipboard image is too large", _peer.c_str()));
        }
      } else if (auto* text = std::get_if<ClipText>(&*content)) {
        if (!text->text.empty()) co_await _send(rfb::pack_cut_text(rfb::MSG_SERVER_CUT_TEXT, text->text));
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
  // One chunk of read-ahead: while a message of a file goes out, its next chunk is read. The
  // sender still asks about a refusal before it hands out that read, and the chunk is sent
  // only after that, so the read-ahead changes when bytes are read, never what is sent.
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  std::shared_ptr<ChunkReadAhead> ahead;
  for (;;) {
    transfer::FileSender::Step step = sender.next();
    if (step.action == transfer::FileSender::Action::send) {
      if (std::optional<transfer::ChunkRead> read = sender.read_ahead())
        ahead = start_read_ahead(_executors.worker, home, std::move(*read));
      else
        ahead.reset();
      co_await _send(std::move(step.message));
    } else if (step.action == transfer::FileSender::Action::read) {
      if (ahead && ahead->read == step.read) {
        std::shared_ptr<ChunkReadAhead> taken = std::move(ahead);
        co_await taken->ready.wait();
        if (taken->error) std::rethrow_exception(taken->error);
        sender.chunk(std::move(taken->data));
      } else {
        ahead.reset();
        sender.chunk(co_await offload<Bytes>(_executors.worker, step.read));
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
    case rfb::FILE_BEGIN: {
      if (monotonic_seconds() - _last_file_end > 1.0) {
        _file_batch.clear();
        if (_incoming) _incoming->reset_batch();
      }
      std::optional<std::string> refusal;
      if (disabled) {
        refusal = "File paste is disabled";
      } else if (_file_batch.size() >= MAX_BATCH_ENTRIES) {
        refusal = "too many files in one paste";
      } else {
        refusal = _begin_file(body.name, body.size);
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
    case rfb::FILE_DATA: {
      if (_discard_file) break;
      if (std::optional<std::string> refusal = _receiver().add(body.data)) {
        // The entry is refused as a whole, also a folder entry that got data: it must not stay
        // open, or the viewer's next ABORT (a refusal of what the server sends) would be taken
        // for cancelling it.
        _discard_file = true;
        _receiver().abort();
        co_await _send(abort_message(*refusal));
      }
      break;
    }
    case rfb::FILE_END: {
      if (_discard_file) {
        _discard_file = false;
        break;
      }
      std::optional<std::filesystem::path> path = _receiver().end();
      if (!path) {
        log.warning(log::format("%s file transfer was incomplete", p));
        break;
      }
      _last_file_end = monotonic_seconds();
      std::filesystem::path target = _receiver().clipboard_target().value_or(*path);
      std::string text = transfer::path_text(target);
      if (std::find(_file_batch.begin(), _file_batch.end(), text) == _file_batch.end()) _file_batch.push_back(text);
      if (_clipboard) {
        std::vector<std::filesystem::path> batch;
        for (const auto& t : _file_batch) batch.push_back(transfer::path_from_text(t));
        _write_clipboard([&] { _clipboard->set_files(batch); });
      }
      std::filesystem::path leaf = target.filename();
      if (leaf.empty()) leaf = target.parent_path().filename();
      log.info(log::format("%s received %s", p, log_text(transfer::path_text(leaf)).c_str()));
      break;
    }
    case rfb::FILE_ABORT: {
      if (_incoming && _incoming->active()) {
        _incoming->abort();
        _discard_file = false;
        log.info(log::format("%s file transfer cancelled: %s", p, log_text(body.reason).c_str()));
      } else {
        _send_reject = body.reason.empty() ? std::string("File paste was refused") : body.reason;
      }
      break;
    }
    case rfb::FILE_IMAGE: {
      if (disabled) {
        co_await _send(abort_message("File paste is disabled"));
        break;
      }
      if (body.png.size() < sizeof PNG_SIGNATURE ||
          std::memcmp(body.png.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0) {
        co_await _send(abort_message("Not a PNG image"));
        break;
      }
      _write_clipboard([&] { _clipboard->set_image(body.png); });
      log.info(log::format("%s clipboard image (%zu bytes)", p, body.png.size()));
      break;
    }
    default:
      throw ProtocolError("bad file operation " + std::to_string(op));
  }
}

}  // namespace veralume
