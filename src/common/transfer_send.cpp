// File-clipboard extension: the sender: the entries for local files and folders, the reads of
// their bytes (as DATA-message frames) and the step machine FileSender.
#include "common/transfer.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <limits.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "common/transfer_internal.h"

namespace veralume::transfer {

namespace fs = std::filesystem;

namespace {

// The last component of a local path, trailing separators ignored.
std::string own_name(const fs::path& p) {
  fs::path q = p;
  while (!q.empty() && !q.has_filename() && q.has_relative_path()) q = q.parent_path();
  return path_text(q.filename());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sending

std::vector<CopyItem> iter_copy_items(const std::vector<fs::path>& paths) {
  // An item without a source is a folder and its name ends in "/"; an item with a source is a
  // file. FileSender tells the two apart by the source alone.
  std::vector<CopyItem> items;
  for (const fs::path& path : paths) {
    std::error_code ec;
    // This test and the folder test below follow links, so a link named directly in the list is
    // sent as what it points to, unlike a link to a folder found inside a tree. A path that is
    // neither kind, or cannot be examined, is dropped without an error.
    if (fs::is_regular_file(path, ec)) {
      items.push_back({path, safe_relative(own_name(path))});
      continue;
    }
    if (!fs::is_directory(path, ec)) continue;

    const std::string root = safe_name(own_name(path));
    // The top folder's entry is added before the listing, so a folder that cannot be read still
    // arrives as an empty one. The flag "top" then keeps the loop from adding it a second time.
    items.push_back({std::nullopt, root + "/"});
    // Depth first, top-down: a folder's own entry and files, then its subfolders in listing
    // order. Links to folders inside the tree are neither entered nor sent.
    struct Pending {
      fs::path dir;
      std::string prefix;
    };
    std::vector<Pending> stack{{path, root}};
    bool top = true;
    while (!stack.empty()) {
      Pending cur = std::move(stack.back());
      stack.pop_back();
      std::vector<fs::directory_entry> entries;
      std::error_code list_ec;
      fs::directory_iterator it(cur.dir, list_ec), end;
      if (list_ec) {
        top = false;
        continue;  // a folder that cannot be listed yields nothing
      }
      // A failed increment turns the iterator into the end, so a listing that breaks off part way
      // still yields the entries read before the failure.
      for (; it != end; it.increment(list_ec)) {
        if (list_ec) break;
        entries.push_back(*it);
      }
      if (!top) items.push_back({std::nullopt, safe_relative(cur.prefix) + "/"});
      top = false;
      std::vector<Pending> subfolders;
      for (const fs::directory_entry& e : entries) {
        std::error_code e_ec;
        std::string name = path_text(e.path().filename());
        // Links must be sorted out first: the two checks further down follow links, so a link to a
        // parent folder would otherwise be walked round and round.
        if (e.is_symlink(e_ec)) {
          if (fs::is_regular_file(e.path(), e_ec))
            items.push_back({e.path(), safe_relative(cur.prefix + "/" + name)});
          continue;  // links to folders (and dangling links) yield nothing
        }
        if (e.is_regular_file(e_ec))
          items.push_back({e.path(), safe_relative(cur.prefix + "/" + name)});
        else if (e.is_directory(e_ec))
          subfolders.push_back({e.path(), cur.prefix + "/" + name});
      }
      // Pushed in reverse because the stack gives back the last one first. With subfolders a and
      // b, a is popped first, and its own subfolders then go on top of b, so the whole of a is
      // listed before b.
      for (auto s = subfolders.rbegin(); s != subfolders.rend(); ++s) stack.push_back(std::move(*s));
    }
  }
  return items;
}

namespace {

// A frame of FILE_DATA_HEADER + n bytes, in a spare buffer when there is one.
Bytes frame_buffer(std::vector<Bytes>& spare, std::size_t n) {
  Bytes frame;
  if (!spare.empty()) {
    frame = std::move(spare.back());
    spare.pop_back();
  }
  // A reused buffer keeps its old bytes here, header included. The payload is overwritten by the
  // read, and the header is filled in by FileSender::next() just before sending.
  frame.resize(FILE_DATA_HEADER + n);
  return frame;
}

}  // namespace

#ifndef _WIN32
namespace {

// An open file for reading, closed on the way out.
struct ReadFd {
  int fd;
  ReadFd(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // A throw from the constructor means the destructor does not run, so close is never called
    // with a negative descriptor.
    if (fd < 0) throw fs::filesystem_error("cannot open file", path, last_error());
  }
  ~ReadFd() { ::close(fd); }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
};

// Reads into the pieces in order from `offset` until they are full or the file ends; returns
// the bytes read.
std::size_t read_pieces(const fs::path& path, int fd, std::uint64_t offset, std::vector<iovec>& pieces) {
  // One read may stop anywhere, even inside a piece. The pieces are therefore advanced in place:
  // "first" is the first one not yet full, and "total" moves the file offset along with them.
  std::size_t total = 0;
  std::size_t first = 0;
  while (first < pieces.size()) {
    errno = 0;
#if defined(__linux__) || defined(__APPLE__) || defined(__FreeBSD__)
    // The system refuses a call with more than IOV_MAX pieces, so a longer list takes several
    // rounds.
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t n = ::preadv(fd, pieces.data() + first, count, static_cast<off_t>(offset + total));
#else
    const ssize_t n = ::pread(fd, pieces[first].iov_base, pieces[first].iov_len, static_cast<off_t>(offset + total));
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("cannot read file", path, last_error());
    }
    if (n == 0) break;  // the end of the file
    total += static_cast<std::size_t>(n);
    // With pieces of 100 and 50 bytes and a read of 120, the first piece is used up and the second
    // moves on by 20 with 30 left; the next read starts at offset + 120.
    for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
      iovec& p = pieces[first];
      const std::size_t take = std::min(left, p.iov_len);
      p.iov_base = static_cast<std::uint8_t*>(p.iov_base) + take;
      p.iov_len -= take;
      left -= take;
      if (p.iov_len == 0) ++first;
    }
  }
  return total;
}

}  // namespace

Bytes read_at(const fs::path& path, std::uint64_t offset, std::size_t size) {
  ReadFd file(path);
  // A larger offset would turn negative in the cast to off_t. It counts as past the end and gives
  // no bytes, but only after the open, so a missing file is still reported.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return {};
  Bytes out(size);
  std::vector<iovec> pieces{{out.data(), size}};
  out.resize(read_pieces(path, file.fd, offset, pieces));
  return out;
}

std::vector<Bytes> read_frames_at(const fs::path& path, std::uint64_t offset, std::size_t size,
                                  std::vector<Bytes> spare) {
  ReadFd file(path);
  std::vector<Bytes> frames;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return frames;
  // Rounded up, so two and a half chunks reserve three frames.
  frames.reserve((size + rfb::FILE_CHUNK - 1) / rfb::FILE_CHUNK);
  std::vector<iovec> pieces;
  for (std::size_t at = 0; at < size; at += rfb::FILE_CHUNK) {
    const std::size_t n = std::min(rfb::FILE_CHUNK, size - at);
    frames.push_back(frame_buffer(spare, n));
    // Each piece points past its frame's header gap, so the file's bytes land where they will be
    // sent from. The frames must not be resized before the read is done, as that could move their
    // storage.
    pieces.push_back({frames.back().data() + FILE_DATA_HEADER, n});
  }
  std::size_t got = read_pieces(path, file.fd, offset, pieces);
  // The bytes read are shared out in order. If three full chunks were asked for and one chunk plus
  // 10 bytes came, the first frame stays whole, the second is cut to 10 bytes and the third is
  // dropped. At the end of the file the result is empty.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t n = std::min(got, frames[i].size() - FILE_DATA_HEADER);
    if (n == 0) {
      frames.resize(i);
      break;
    }
    frames[i].resize(FILE_DATA_HEADER + n);
    got -= n;
  }
  return frames;
}
#else
Bytes read_at(const fs::path& path, std::uint64_t offset, std::size_t size) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw fs::filesystem_error("cannot open file", path, last_error());
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return {};  // past what can be addressed: nothing to read
  Bytes out(size);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  // A read that reaches the end of the file sets the fail and eof bits but not bad, so a short
  // read is no error here and gcount() tells how much arrived.
  if (in.bad()) throw fs::filesystem_error("cannot read file", path, last_error());
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::vector<Bytes> read_frames_at(const fs::path& path, std::uint64_t offset, std::size_t size,
                                  std::vector<Bytes> spare) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw fs::filesystem_error("cannot open file", path, last_error());
  std::vector<Bytes> frames;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) return frames;
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return frames;
  for (std::size_t at = 0; at < size; at += rfb::FILE_CHUNK) {
    const std::size_t n = std::min(rfb::FILE_CHUNK, size - at);
    Bytes frame = frame_buffer(spare, n);
    in.read(reinterpret_cast<char*>(frame.data() + FILE_DATA_HEADER), static_cast<std::streamsize>(n));
    if (in.bad()) throw fs::filesystem_error("cannot read file", path, last_error());
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    frame.resize(FILE_DATA_HEADER + got);
    frames.push_back(std::move(frame));
    // Less than was asked for means the file ended, so no further frame is tried.
    if (got < n) break;
  }
  return frames;
}
#endif

FileSender::FileSender(std::uint8_t msg_type, std::vector<CopyItem> items, RejectQuery reject,
                       StatusObserver on_status, ProgressObserver on_progress)
    : _msg_type(msg_type),
      _items(std::move(items)),
      _reject(std::move(reject)),
      _on_status(std::move(on_status)),
      _on_progress(std::move(on_progress)) {
  // Folders are left out of the total, since the "2 of 5" in a label counts files only.
  for (const CopyItem& item : _items)
    if (item.source) ++_file_total;
}

std::optional<std::string> FileSender::_rejected() const {
  if (!_reject) return std::nullopt;
  std::optional<std::string> reason = _reject();
  // An empty reason counts as no refusal, so callers need only test whether a value is there.
  if (reason && reason->empty()) return std::nullopt;
  return reason;
}

void FileSender::_status(const std::string& text) const {
  if (_on_status) _on_status(text);
}

void FileSender::_progress(std::uint64_t done) const {
  if (_on_progress) _on_progress(_label, done, _size);
}

ChunkRead FileSender::_chunk_read() const {
  // Needs _offset <= _size, or the subtraction wraps; the callers check this first. The last chunk
  // of a file is cut to what remains.
  return ChunkRead{_source, _offset,
                   static_cast<std::size_t>(std::min<std::uint64_t>(rfb::FILE_CHUNK, _size - _offset))};
}

void FileSender::_final_reports() {
  // Folders are named only when no file was sent. The refusal is asked for once more at the end
  // because it may turn up after the last entry has gone out.
  if (!_sent_files.empty()) {
    _status(_sent_files.size() == 1 ? "Sent " + _sent_files.front()
                                    : "Sent " + std::to_string(_sent_files.size()) + " files");
  } else if (!_sent_folders.empty()) {
    _status(_sent_folders.size() == 1 ? "Sent " + _sent_folders.front()
                                      : "Sent " + std::to_string(_sent_folders.size()) + " folders");
  }
  if (auto reason = _rejected()) _status(*reason);
}

// Runs until there is something for the caller to do: send a message, read a chunk, or stop. The
// phase is set before each return and names what the next call does, so a message must be sent
// before next() is called again. Once finished, further calls keep returning the empty step.
FileSender::Step FileSender::next() {
  for (;;) {
    switch (_phase) {
      case Phase::finished:
        return Step{};

      case Phase::next_item: {
        if (_next == _items.size()) {
          _phase = Phase::finished;
          _final_reports();
          return Step{};
        }
        if (auto reason = _rejected()) {
          _phase = Phase::finished;
          _status(*reason);
          return Step{};
        }
        // The index moves on before the item is examined, so a "continue" below goes to the
        // following item while the phase stays next_item.
        const CopyItem& item = _items[_next++];
        if (!item.source) {
          // Only the top-level part is recorded, and once: "docs/" and "docs/old/" together count
          // as the one folder "docs".
          std::string top = item.name.substr(0, item.name.find('/'));
          if (std::find(_sent_folders.begin(), _sent_folders.end(), top) == _sent_folders.end())
            _sent_folders.push_back(top);
          _phase = Phase::folder_end;
          return _send(pack_file_begin(_msg_type, item.name, 0));
        }
        // Counted before the checks below, so a file that is skipped still takes up its number in
        // the labels.
        ++_file_index;
        _source = *item.source;
        _name = item.name;
        std::error_code ec;
        std::uintmax_t size = fs::file_size(_source, ec);
        if (ec) {
          _status("Could not read " + _name + ": " + ec.message());
          continue;
        }
        if (size > rfb::FILE_MAX_BYTES) {
          _status("Skipped " + _name + ": larger than 128 MB");
          continue;
        }
        // The size is fixed here and announced in the BEGIN message. Later growth of the file is
        // not sent, and shrinking leads to an abort.
        _size = size;
        _offset = 0;
        _label = _file_total == 1 ? _name
                                  : _name + " (" + std::to_string(_file_index) + " of " +
                                        std::to_string(_file_total) + ")";
        _progress(0);
        _phase = Phase::file_chunk;
        return _send(pack_file_begin(_msg_type, _name, _size));
      }

      case Phase::folder_end:
        _phase = Phase::next_item;
        return _send(pack_file_end(_msg_type));

      case Phase::file_chunk:
        // Tested before the refusal, so a file whose bytes have all gone out is completed
        // normally. An empty file takes this branch at once: BEGIN, then END, with no read.
        if (_offset >= _size) {
          _phase = Phase::after_file_end;
          return _send(pack_file_end(_msg_type));
        }
        if (auto reason = _rejected()) {
          _reject_reason = *reason;
          // This END comes before all announced bytes were sent. IncomingFile::end() sees the
          // count differ from the size and discards its part file, and the remaining items are not
          // started.
          _phase = Phase::after_reject_end;
          return _send(pack_file_end(_msg_type));
        }
        _phase = Phase::awaiting_chunk;
        return Step{Action::read, {}, _chunk_read()};

      case Phase::awaiting_chunk:
        throw std::logic_error("FileSender: chunk() is due before next()");

      case Phase::have_chunk: {
        Bytes message = std::move(_chunk);
        _chunk.clear();
        // Cannot wrap, as chunk_framed() refuses a frame shorter than the header.
        std::size_t n = message.size() - FILE_DATA_HEADER;
        if (n == 0) {
          // The file shrank under us: give it up without an END and go on.
          _phase = Phase::next_item;
          return _send(pack_file_abort(_msg_type, "Could not read " + _name));
        }
        // Never more than announced, even if the reader delivered more.
        if (n > _size - _offset) {
          n = static_cast<std::size_t>(_size - _offset);
          message.resize(FILE_DATA_HEADER + n);
        }
        // Advances by what was delivered, not by what was asked for, so after a short chunk the
        // next read continues exactly where it ended.
        _offset += n;
        _phase = Phase::after_data;
        message[0] = _msg_type;
        message[1] = rfb::FILE_OP_DATA;
        // The payload length, highest byte first: 1000 is written as 0, 0, 3, 232.
        for (int i = 0; i < 4; ++i) message[2 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        return _send(std::move(message));
      }

      case Phase::after_data:
        // Reported one call late on purpose of order: by now the caller has had the DATA message
        // to send, so progress does not run ahead of it.
        _progress(_offset);
        _phase = Phase::file_chunk;
        continue;

      case Phase::after_file_end:
        _progress(_size);
        _sent_files.push_back(_name);
        _phase = Phase::next_item;
        continue;

      case Phase::after_reject_end:
        _status(_reject_reason);
        _phase = Phase::finished;
        return Step{};
    }
  }
}

std::optional<ChunkRead> FileSender::read_ahead() const {
  // Only in these two phases is _offset already past the last chunk with no read handed out, so
  // the answer matches the read next() will ask for. A refusal can still make that read
  // unnecessary.
  if (_phase != Phase::file_chunk && _phase != Phase::after_data) return std::nullopt;
  if (_offset >= _size) return std::nullopt;
  return _chunk_read();
}

std::optional<ChunkRead> FileSender::read_ahead(std::uint64_t max_bytes) const {
  std::optional<ChunkRead> read = read_ahead();
  // May cover several chunks, which read_frames_at() can split into frames to be passed to
  // chunk_framed() one at a time, each when next() asks for it.
  if (read) read->size = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, _size - _offset));
  return read;
}

void FileSender::chunk(Bytes data) {
  // Copies the data behind a header gap; a reader that already leaves the gap avoids this copy by
  // calling chunk_framed() directly.
  Bytes frame(FILE_DATA_HEADER + data.size());
  std::copy(data.begin(), data.end(), frame.begin() + FILE_DATA_HEADER);
  chunk_framed(std::move(frame));
}

void FileSender::chunk_framed(Bytes frame) {
  // Both checks come before any change, so a call at the wrong time leaves the sender's state as
  // it was.
  if (_phase != Phase::awaiting_chunk) throw std::logic_error("FileSender: no chunk was asked for");
  if (frame.size() < FILE_DATA_HEADER) throw std::logic_error("FileSender: a frame has room for its header");
  _chunk = std::move(frame);
  _phase = Phase::have_chunk;
}

void transmit_files(const std::function<void(Bytes)>& send, std::uint8_t msg_type,
                    const std::vector<fs::path>& paths, const RejectQuery& reject,
                    const StatusObserver& on_status, const ProgressObserver& on_progress) {
  FileSender sender(msg_type, iter_copy_items(paths), reject, on_status, on_progress);
  // Reads and sends take turns in the calling thread, one chunk at a time. An exception from
  // either ends the transfer and reaches the caller.
  for (;;) {
    FileSender::Step step = sender.next();
    if (step.action == FileSender::Action::send)
      send(std::move(step.message));
    else if (step.action == FileSender::Action::read)
      sender.chunk(step.read());
    else
      return;
  }
}

}  // namespace veralume::transfer
