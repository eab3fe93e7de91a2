// File-clipboard extension: the message packers and the body reader, the rules that make
// names from a peer harmless, the receive folder, the receiver of file batches
// (IncomingFile) and the sender (FileSender / transmit_files).
//
// Text is UTF-8 in std::string throughout; paths are std::filesystem::path. Nothing here
// knows about sockets or event loops: the reader and the sender are step machines that an
// asynchronous caller drives one read or one send at a time (see FileBodyReader and
// FileSender), with synchronous wrappers for callers that can block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/rfb.h"

namespace veralume::transfer {

// Bytes of an entry name on the wire.
inline constexpr std::size_t FILE_NAME_MAX = 1024;
// Bytes of an ABORT reason on the wire.
inline constexpr std::size_t FILE_ABORT_REASON_MAX = 400;
// Characters (code points) a name component keeps.
inline constexpr std::size_t SAFE_NAME_MAX_CHARS = 180;

// A malformed or oversized file message; what() is the fixed text ("file name too long",
// "file chunk too large", "abort reason too long", "image too large", "bad file operation N").
class FileMessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------
// Packers. Every one returns one complete message; msg_type is rfb::MSG_SERVER_FILES (4) on
// the server, rfb::MSG_CLIENT_FILES (7) on a viewer.

Bytes pack_file_caps(std::uint8_t msg_type);
Bytes pack_file_end(std::uint8_t msg_type);
// The name passes safe_relative and is cut to its first FILE_NAME_MAX bytes (which may split
// a character or drop a folder's trailing "/").
Bytes pack_file_begin(std::uint8_t msg_type, std::string_view name, std::uint64_t size);
// No length check: callers send at most rfb::FILE_CHUNK bytes.
Bytes pack_file_data(std::uint8_t msg_type, ByteView data);
// The reason is cut to its first FILE_ABORT_REASON_MAX bytes.
Bytes pack_file_abort(std::uint8_t msg_type, std::string_view reason);
// Throws FileMessageError("image too large") above rfb::FILE_IMAGE_MAX bytes.
Bytes pack_file_image(std::uint8_t msg_type, ByteView png);

// ---------------------------------------------------------------------------------------
// Reading a message body (everything after the type and operation bytes).

struct FileBody {
  std::uint8_t op = 0;
  std::string name;       // FILE_OP_BEGIN: UTF-8, malformed sequences replaced by U+FFFD
  std::uint64_t size = 0; // FILE_OP_BEGIN: announced size, not checked here
  Bytes data;             // FILE_OP_DATA
  std::string reason;     // FILE_OP_ABORT: decoded like a name
  Bytes png;              // FILE_OP_IMAGE
};

// Step-by-step reader for callers that read asynchronously:
//
//   FileBodyReader reader(op);                 // throws for an unknown operation
//   while (std::size_t n = reader.need()) {
//     Bytes part(n);
//     co_await read_exactly(stream, part);     // any exact read of n bytes
//     reader.feed(std::move(part));            // throws when an announced length is too big
//   }
//   FileBody body = reader.take();
//
// Each length field is checked as soon as it is fed, so an oversized announcement is refused
// before a single byte of its payload is asked for. Errors are FileMessageError.
class FileBodyReader {
 public:
  explicit FileBodyReader(std::uint8_t op);

  // Bytes wanted by the next feed(); 0 once the body is complete.
  std::size_t need() const { return _need; }
  // Exactly need() bytes. Throws std::logic_error for a wrong count.
  void feed(Bytes bytes);
  // The parsed body; throws std::logic_error while need() is not 0.
  FileBody take();

 private:
  enum class Stage { header, name, size, payload, done };
  void _advance_after_header(const Bytes& header);
  Stage _stage = Stage::done;
  std::size_t _need = 0;
  FileBody _body;
};

// Reads exactly n bytes, blocking as long as needed; a short stream throws (the caller's error).
using ReadExactly = std::function<Bytes(std::size_t n)>;

// Synchronous form of FileBodyReader for callers that can block (tests, a viewer's reader
// thread, a session reading from bytes it already holds).
FileBody read_file_body(const ReadExactly& read, std::uint8_t op);

// ---------------------------------------------------------------------------------------
// Names

// One harmless path component: after the last "/" or backslash, no `<>:"|?*`, no character
// below U+0020 and none that is_invisible_control names (C1 controls, bidirectional and
// zero-width characters), spaces and dots stripped from both ends, "file" when nothing is
// left, at most 180 code points. Malformed UTF-8 reads as U+FFFD.
std::string safe_name(std::string_view name);
// A harmless relative name: components split at "/" or backslash, empty, "." and ".." pieces
// dropped, each remaining piece through safe_name, "file" when none remain, joined with "/";
// a trailing "/" kept for a folder entry (name ending in "/" or backslash).
std::string safe_relative(std::string_view name);

// Whether a name ends in "/" or a backslash (a folder entry).
bool is_folder_name(std::string_view name);

// True for a component that Windows maps to a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9,
// CONIN$, CONOUT$, with or without an extension, any case). The receiver refuses such names on
// Windows.
bool is_windows_device_name(std::string_view component);

// The highest n of a numbered copy "stem (n)suffix": past it a name is refused.
inline constexpr unsigned long long MAX_NUMBERED_COPIES = 1000;
// Where the search for a free numbered name ended last, per folder and name: the next search
// for the same name starts there, so n copies of one name cost n checks, not n squared.
using NumberHints = std::map<std::string, unsigned long long>;

// Creates `directory` with its parents, then returns directory/safe_name(name) when nothing
// exists there, else the first free "stem (n)suffix" for n = 2, 3, ... up to
// MAX_NUMBERED_COPIES (then it throws std::runtime_error). Links count as taken when their
// target exists; a dangling link counts as free.
std::filesystem::path unique_path(const std::filesystem::path& directory, std::string_view name,
                                  NumberHints* hints = nullptr);

// `name` when nothing exists at directory/name; otherwise "stem (n)suffix" with the smallest
// free n >= 2 (from the hint, when one is given) up to MAX_NUMBERED_COPIES. In folder mode
// (directory_name) the stem is the whole name and there is no suffix; otherwise stem and
// suffix split as unique_path does. Creates nothing.
std::string _unique_name(const std::filesystem::path& directory, std::string_view name,
                         bool directory_name, NumberHints* hints = nullptr);

// The receive folder: "Quillet" in the "Downloads" folder of `home` when that exists as a
// folder, else in "downloads". Created with its parents every time (an existing one is fine).
// File-system errors are passed on.
std::filesystem::path receive_dir(const std::filesystem::path& home);
// The same for the user's home folder (security::home_dir: HOME; USERPROFILE on Windows).
std::filesystem::path receive_dir();

// Text of a path as UTF-8, and a path from UTF-8 text (identity on POSIX; correct on Windows).
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view utf8);

// ---------------------------------------------------------------------------------------
// Receiving

// Writes the entries a peer announces under `directory`, one entry at a time. Refusals come
// back as texts for the peer; file-system errors are thrown. A half-written file is deleted by
// abort(), by every refusal after begin(), by end() when the size is short, and by the
// destructor, so no partial file outlives the receiver. Nothing is ever created outside
// `directory` (after following links).
class IncomingFile {
 public:
  explicit IncomingFile(std::filesystem::path directory);
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  const std::filesystem::path& directory() const { return _directory; }
  // An entry is open (between a successful begin and its end or abort).
  bool active() const { return _active; }
  // For the entry begun last: the path to put on the clipboard (the file itself, or the
  // entry's top-level folder). Stays set after the entry ends.
  const std::optional<std::filesystem::path>& clipboard_target() const { return _clipboard_target; }
  // (bytes written, announced size) of the current or last entry.
  std::pair<std::uint64_t, std::uint64_t> received() const { return {_got, _size}; }

  // Forgets the top-level folder renames of the previous batch.
  void reset_batch();
  // Opens a new entry (aborting an open one). Nothing on success, else the refusal text:
  // "directory entry has a size", "file is larger than 128 MB", "file name is not allowed",
  // "too many files with this name". A file is written under a hidden name of its own,
  // created exclusively beside its destination, and takes its name at end().
  std::optional<std::string> begin(std::string_view name, std::uint64_t size);
  // Appends to the open file. Nothing, or "unexpected file data" (state unchanged) or
  // "file was longer than announced" (the partial file is deleted).
  std::optional<std::string> add(ByteView data);

  // Writes the bytes of one entry from any thread, in order, straight to its file (through a
  // descriptor of its own, so a write under way never meets the receiver closing the file).
  // Bytes written after the entry was aborted go to the deleted part file and are lost.
  class Writer {
   public:
    Writer(int fd, std::filesystem::path path) : _fd(fd), _path(std::move(path)) {}
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Throws std::filesystem::filesystem_error("cannot write file").
    void write(ByteView data);

   private:
    int _fd;
    std::filesystem::path _path;
  };
  // add() in two steps, for a caller that writes in large pieces elsewhere (on a worker
  // thread): accept() checks and counts n more bytes with add()'s refusals ("file was longer
  // than announced" deletes the partial file as there), and the accepted bytes then go through
  // writer(). The caller lets the writes finish before end().
  std::optional<std::string> accept(std::size_t n);
  // A writer for the open file entry; throws std::logic_error when there is none.
  std::shared_ptr<Writer> writer();
  // Completes the open entry and returns its path; nothing when no entry is open or when the
  // file got fewer bytes than announced (it is deleted).
  std::optional<std::filesystem::path> end();
  // Discards the open entry: deletes the file being written, removes a folder entry's folder
  // when it is empty. Safe to call at any time; never throws.
  void abort() noexcept;

 private:
  struct Destination {
    std::filesystem::path path;  // as reported: under `directory`
    std::filesystem::path real;  // after following links: where the bytes go
    std::filesystem::path real_dir;  // the receive folder, links followed
    std::filesystem::path clipboard_target;
  };
  Destination _destination(std::string_view name, bool is_dir);
  void _close_entry() noexcept;

  std::filesystem::path _directory;
  bool _active = false;
  std::optional<std::filesystem::path> _clipboard_target;
  std::FILE* _handle = nullptr;                // the part file being written
  std::optional<std::filesystem::path> _path;  // reported destination of the open entry
  std::filesystem::path _real;                 // the same after following links
  std::filesystem::path _part;                 // where the bytes go until the file is complete
  bool _owns_file = false;                     // _handle created or emptied _real
  std::intptr_t _folder = -1;  // the open folder holding _real, from begin() to end()
  std::uint64_t _size = 0;
  std::uint64_t _got = 0;
  bool _is_dir = false;
  std::map<std::string, std::string> _top_rename;
  NumberHints _number_hints;
};

// ---------------------------------------------------------------------------------------
// Sending

// One entry to send: a source file, or nothing for a folder entry; and its safe relative
// name (folder names end in "/").
struct CopyItem {
  std::optional<std::filesystem::path> source;
  std::string name;
  friend bool operator==(const CopyItem&, const CopyItem&) = default;
};

// The entries for a list of local files and folders, in sending order: a file as itself; a
// folder as its own entry, then walked top-down (each folder's files before its subfolders,
// links to folders inside it not followed, unlistable folders skipped); anything else skipped.
std::vector<CopyItem> iter_copy_items(const std::vector<std::filesystem::path>& paths);

// At most `size` bytes of the file from `offset`: fewer near the end, none at or past it.
// Opening or reading errors throw std::filesystem::filesystem_error.
Bytes read_at(const std::filesystem::path& path, std::uint64_t offset, std::size_t size);

// Bytes in front of a DATA message's payload: the type, the operation and the 4-byte length.
inline constexpr std::size_t FILE_DATA_HEADER = 6;

// The same bytes as read_at(path, offset, size), read as DATA-message frames: one frame per
// rfb::FILE_CHUNK bytes from `offset`, each FILE_DATA_HEADER bytes of room followed by its
// bytes, read straight into place with one open and (where the system has it) one vectored
// read. FileSender::chunk_framed() fills in the header, so the message needs no copy. Near the
// end of the file the last frame is short and the frames past the end are missing; past the
// end there are none. The frames reuse the buffers in `spare` first (whatever they hold).
// Opening or reading errors throw std::filesystem::filesystem_error.
std::vector<Bytes> read_frames_at(const std::filesystem::path& path, std::uint64_t offset, std::size_t size,
                                  std::vector<Bytes> spare = {});

// The peer's refusal reason (non-empty), or nothing while there is none.
using RejectQuery = std::function<std::optional<std::string>()>;
using StatusObserver = std::function<void(const std::string& text)>;
using ProgressObserver =
    std::function<void(const std::string& label, std::uint64_t done, std::uint64_t total)>;

// One chunk read of an outgoing file; cheap to copy, runnable on any thread.
struct ChunkRead {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::size_t size = 0;
  Bytes operator()() const { return read_at(path, offset, size); }
  friend bool operator==(const ChunkRead&, const ChunkRead&) = default;
};

// The sending half as a step machine. The owner loops:
//
//   FileSender sender(rfb::MSG_SERVER_FILES, iter_copy_items(paths), reject, on_status);
//   for (;;) {
//     FileSender::Step step = sender.next();
//     if (step.action == FileSender::Action::send)      co_await send_whole(step.message);
//     else if (step.action == FileSender::Action::read) sender.chunk(co_await on_pool(step.read));
//     else break;                                       // Action::done
//   }
//
// next() asks the reject query before every entry and every chunk, reports status and progress
// in order (a report that follows a message is made by the next call to next(), i.e. once the
// message has been sent), and never blocks except for one file-size query per file. After a
// read step, chunk() must be given the bytes read before next() is called again. An exception
// from the read (or a send) simply ends the transmission; the sender may then be dropped.
//
// To overlap reading with sending, an owner may ask read_ahead() right after a send step and
// start that read while the message goes out. The sender does not change: the following
// next() still asks the reject query first and then hands out the read step, and the owner
// gives chunk() the early result only when that step equals the read it started (ChunkRead
// compares by value); otherwise (a refusal, an END) it drops the early read.
class FileSender {
 public:
  enum class Action { send, read, done };
  struct Step {
    Action action = Action::done;
    Bytes message;   // Action::send: one whole message
    ChunkRead read;  // Action::read: the read to run (on a worker pool)
  };

  FileSender(std::uint8_t msg_type, std::vector<CopyItem> items, RejectQuery reject,
             StatusObserver on_status = {}, ProgressObserver on_progress = {});

  Step next();
  void chunk(Bytes data);
  // chunk() for bytes read into a frame of read_frames_at(): the DATA message is made in place.
  // A frame of FILE_DATA_HEADER bytes alone is an empty read.
  void chunk_framed(Bytes frame);
  // After a send step: the read that the next read step will ask for when the transmission
  // goes on with this file (after its BEGIN or one of its DATA messages, while bytes remain);
  // nothing otherwise. Asks no query and reports nothing.
  std::optional<ChunkRead> read_ahead() const;
  // The same, for a read-ahead of several chunks: from the chunk read_ahead() names, up to
  // `max_bytes` (a multiple of rfb::FILE_CHUNK) of what the file has left. The reads the
  // sender hands out for this file are the rfb::FILE_CHUNK pieces of it, in order.
  std::optional<ChunkRead> read_ahead(std::uint64_t max_bytes) const;

 private:
  enum class Phase {
    next_item,        // ask reject, then start the next item or finish
    folder_end,       // send the END of a folder entry
    file_chunk,       // ask reject, then read the next chunk, or end the file
    awaiting_chunk,   // a read step is out; chunk() is due
    have_chunk,       // chunk() delivered; send DATA or ABORT
    after_data,       // report progress for the DATA just sent
    after_file_end,   // report the finished file
    after_reject_end, // report the refusal that stopped a file, then finish
    finished,
  };
  Step _send(Bytes message) { return Step{Action::send, std::move(message), {}}; }
  std::optional<std::string> _rejected() const;
  void _status(const std::string& text) const;
  void _progress(std::uint64_t done) const;
  void _final_reports();
  ChunkRead _chunk_read() const;  // the next chunk of the file at _offset

  std::uint8_t _msg_type;
  std::vector<CopyItem> _items;
  RejectQuery _reject;
  StatusObserver _on_status;
  ProgressObserver _on_progress;

  Phase _phase = Phase::next_item;
  std::size_t _next = 0;        // index of the next item
  std::size_t _file_total = 0;  // items with a source file
  std::size_t _file_index = 0;
  // The file being sent.
  std::filesystem::path _source;
  std::string _name;
  std::string _label;
  std::uint64_t _size = 0;
  std::uint64_t _offset = 0;
  Bytes _chunk;  // the chunk read, as a frame (FILE_DATA_HEADER bytes of room, then the bytes)
  std::string _reject_reason;
  std::vector<std::string> _sent_files;
  std::vector<std::string> _sent_folders;  // distinct top-level names, in order
};

// Sends the entries for `paths` through `send` (one whole message per call, returning once it
// is written) and returns when all are sent or the peer refused. Chunks are read inline.
void transmit_files(const std::function<void(Bytes)>& send, std::uint8_t msg_type,
                    const std::vector<std::filesystem::path>& paths, const RejectQuery& reject,
                    const StatusObserver& on_status = {}, const ProgressObserver& on_progress = {});

}  // namespace veralume::transfer
