// Clipboard, files, folders and images both ways through the whole host: veralume-server on a
// private Xvfb, the in-repo viewer over VeNCrypt/TLS, and xclip as the other application on the
// host's X clipboard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/rfb.h"
#include "common/transfer.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_viewer.h"

using namespace veralume;
using namespace veralume::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "clipboard-e2e-secret";
// Longer than the server's 1.0 s batch window.
constexpr auto kNewBatch = 1300ms;
// Three clipboard polls of the host.
constexpr auto kQuiet = 1600ms;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

void write_file(const fs::path& path, ByteView bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A real PNG: w x h RGB pixels, 8 bits per component, one zlib stream.
Bytes make_png(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Bytes raw;
  Bytes pixels = random_bytes(static_cast<std::size_t>(w) * h * 3, seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), pixels.begin() + y * w * 3, pixels.begin() + (y + 1) * w * 3);
  }
  uLongf packed_size = compressBound(raw.size());
  Bytes packed(packed_size);
  EXPECT_EQ(compress2(packed.data(), &packed_size, raw.data(), raw.size(), 6), Z_OK);
  packed.resize(packed_size);

  Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* type, const Bytes& data) {
    put_u32(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    put_bytes(png, std::string_view(type, 4));
    put_bytes(png, data);
    put_u32(png, static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
  };
  Bytes ihdr;
  put_u32(ihdr, w);
  put_u32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // depth 8, RGB, deflate, no filter, no interlace
  chunk("IHDR", ihdr);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return png;
}

// A viewer's BEGIN with the name exactly as given (the packer would make it safe first).
Bytes raw_begin(std::string_view name, std::uint64_t size) {
  Bytes m{rfb::MSG_CLIENT_FILES, rfb::FILE_OP_BEGIN};
  put_u16(m, static_cast<std::uint16_t>(name.size()));
  put_bytes(m, name);
  put_u64(m, size);
  return m;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string file_url(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos) {
      url.push_back(static_cast<char>(c));
    } else {
      url += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return url;
}

// Every path below `root` (relative, folders ending in "/"), without following links, except
// the subtrees in `skip`.
std::set<std::string> tree_of(const fs::path& root, const std::vector<fs::path>& skip = {}) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    std::string rel = fs::relative(p, root).string();
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// One entry a viewer received: a folder (name ends in "/") or a file with its bytes.
struct Entry {
  std::string name;
  Bytes bytes;
  std::size_t chunks = 0;
  std::size_t largest_chunk = 0;
};

class ClipboardE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new XvfbServer(320, 240);
    home_ = new TempDir("veralume-clipboard-e2e");
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    // A fresh Downloads folder for every test; the certificate in .quillet is kept.
    fs::remove_all(home() / "Downloads");
    fs::remove_all(home() / "outbox");
    fs::create_directories(home() / "Downloads");
    fs::create_directories(home() / "outbox");
  }

  void TearDown() override {
    viewer_.close();
    if (server_) {
      auto status = server_->stop(SIGTERM, 15s);
      EXPECT_EQ(status, std::optional<int>(0)) << server_->output();
      if (::testing::Test::HasFailure()) std::cerr << "---- host output ----\n" << server_->output();
      server_.reset();
    }
    xclips_.clear();
  }

  static fs::path home() { return home_->path(); }
  static fs::path receive() { return home() / "Downloads" / "Quillet"; }

  // Starts the host with these extra flags and connects a viewer that lists the file
  // extension (it then gets CAPS).
  void start(const std::vector<std::string>& flags = {}, bool files = true) {
    const int port = free_tcp_port();
    std::vector<std::string> argv{VERALUME_SERVER_BIN, "--listen", "local", "--port", std::to_string(port),
                                  "--no-keep-awake"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    server_ = std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::string>{
                  {"HOME", home().string()}, {"DISPLAY", xvfb_->display()}, {"VERALUME_PASSWORD", kPassword}});
    ASSERT_TRUE(server_->wait_for_output("Listening on", 60s)) << server_->output();
    port_ = port;
    connect_viewer(files);
  }

  // Connects a new viewer to the running host.
  void connect_viewer(bool files = true) {
    viewer_ = TestViewer();
    viewer_.connect(port_, 5000ms);
    HandshakeResult r = viewer_.handshake({.password = kPassword});
    ASSERT_TRUE(r.ok()) << r.reason;
    ASSERT_TRUE(viewer_.tls());
    viewer_.init();
    if (files) {
      viewer_.set_encodings({rfb::ENC_RAW, rfb::ENC_QUILLET_FILES});
      FileMessage caps = viewer_.read_file_message();
      ASSERT_EQ(caps.op, rfb::FILE_OP_CAPS);
    } else {
      viewer_.set_encodings({rfb::ENC_RAW});
    }
  }

  // The viewer's peer text as the host logs it.
  std::string peer() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(viewer_.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }

  // Every message sent so far has been handled: a full update request is answered only after
  // the messages before it have been read and acted on.
  void round_trip() {
    viewer_.request_update(false, 0, 0, 8, 8);
    viewer_.read_update();
  }

  // Pastes one entry: BEGIN, the bytes in chunks, END (a folder: BEGIN and END).
  void paste(std::string_view name, const Bytes& bytes = {}) {
    viewer_.send_file_message(raw_begin(name, bytes.size()));
    for (std::size_t at = 0; at < bytes.size(); at += rfb::FILE_CHUNK) {
      const std::size_t n = std::min(rfb::FILE_CHUNK, bytes.size() - at);
      viewer_.send_file_message(transfer::pack_file_data(rfb::MSG_CLIENT_FILES, ByteView(bytes).subspan(at, n)));
    }
    viewer_.send_file_message(transfer::pack_file_end(rfb::MSG_CLIENT_FILES));
  }

  // xclip owns the host clipboard with the file's bytes as `target` until it is stopped (or
  // loses the clipboard).
  void xclip_copy(const Bytes& bytes, const std::string& target) {
    const fs::path source = home() / ("xclip-in-" + std::to_string(xclips_.size()));
    write_file(source, bytes);
    xclips_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", source.string()},
        std::map<std::string, std::string>{{"DISPLAY", xvfb_->display()}}));
  }
  void xclip_copy_files(const std::vector<fs::path>& paths) {
    std::string list;
    for (const auto& p : paths) list += file_url(p) + "\r\n";
    xclip_copy(to_bytes(list), "text/uri-list");
  }

  // What another application pastes from the host clipboard, asked for as `target`.
  Bytes xclip_paste(const std::string& target) {
    const fs::path out = home() / "xclip-out";
    fs::remove(out);
    CommandResult r = run_command(
        {"sh", "-c", "xclip -selection clipboard -t " + target + " -o > '" + out.string() + "'"}, 10s,
        {{"DISPLAY", xvfb_->display()}});
    EXPECT_EQ(r.status, 0) << r.output;
    return read_file(out);
  }

  // The local paths a file manager would paste from the host clipboard.
  std::vector<fs::path> clipboard_files() {
    std::vector<fs::path> out;
    std::istringstream lines(to_string(xclip_paste("text/uri-list")));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      EXPECT_EQ(line.rfind("file://", 0), 0u) << line;
      out.push_back(percent_decode(line.substr(7)));
    }
    return out;
  }

  // Reads file messages until `count` entries are complete (CAPS skipped); ABORT fails.
  std::vector<Entry> read_entries(std::size_t count, Millis timeout = 30s) {
    std::vector<Entry> entries;
    std::optional<Entry> open;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (entries.size() < count) {
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        ADD_FAILURE() << "only " << entries.size() << " of " << count << " entries arrived";
        break;
      }
      FileMessage m = viewer_.read_file_message(left);
      switch (m.op) {
        case rfb::FILE_OP_BEGIN:
          EXPECT_FALSE(open) << "BEGIN " << m.name << " inside " << open->name;
          open = Entry{m.name, {}, 0, 0};
          open->bytes.reserve(m.size);
          break;
        case rfb::FILE_OP_DATA:
          if (!open) {
            ADD_FAILURE() << "DATA outside an entry";
            break;
          }
          open->bytes.insert(open->bytes.end(), m.data.begin(), m.data.end());
          ++open->chunks;
          open->largest_chunk = std::max(open->largest_chunk, m.data.size());
          break;
        case rfb::FILE_OP_END:
          if (!open) {
            ADD_FAILURE() << "END outside an entry";
            break;
          }
          entries.push_back(std::move(*open));
          open.reset();
          break;
        case rfb::FILE_OP_CAPS:
          break;
        default:
          ADD_FAILURE() << "unexpected file message " << int(m.op) << " " << m.reason;
          return entries;
      }
    }
    return entries;
  }

  // Nothing for the clipboard arrives for `how_long` (updates are skipped).
  void expect_no_clipboard_message(Millis how_long) {
    const auto deadline = std::chrono::steady_clock::now() + how_long;
    for (;;) {
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return;
      try {
        ServerMessage m = viewer_.read_message(left);
        EXPECT_EQ(m.type, rfb::MSG_FB_UPDATE) << "file op " << int(m.file.op) << " " << m.file.name << " / cut text "
                                              << m.cut_text;
      } catch (const ViewerTimeout&) {
        return;
      }
    }
  }

  static inline XvfbServer* xvfb_ = nullptr;
  static inline TempDir* home_ = nullptr;
  std::unique_ptr<ChildProcess> server_;
  std::vector<std::unique_ptr<ChildProcess>> xclips_;
  TestViewer viewer_;
  int port_ = 0;
};

// ---- viewer to host ----

TEST_F(ClipboardE2E, PastedTreeAndImageLandInTheReceiveFolderAndOnTheXClipboard) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Text first: Latin-1 from the viewer, UTF-8 on the X clipboard, not sent back.
  viewer_.client_cut_text("caf\xe9 from the viewer");
  round_trip();
  EXPECT_EQ(to_string(xclip_paste("UTF8_STRING")), "caf\u00e9 from the viewer");
  expect_no_clipboard_message(kQuiet);

  // An image: it goes to the X clipboard as PNG, byte for byte.
  const Bytes png = make_png(37, 23, 7);
  viewer_.send_file_message(transfer::pack_file_image(rfb::MSG_CLIENT_FILES, png));
  round_trip();
  EXPECT_EQ(xclip_paste("image/png"), png);
  expect_no_clipboard_message(kQuiet);

  // A top-level name outside ASCII: it travels as UTF-8 and reaches the clipboard percent-encoded.
  const std::string notes = "notes \u00e9 \u20ac.txt";
  const std::map<std::string, Bytes> files{
      {"tree/a.txt", to_bytes("alpha\n")},
      {"tree/sub/b.bin", random_bytes(3 * rfb::FILE_CHUNK + 17, 1)},
      {"tree/sub/deeper/empty.dat", {}},
      {notes, to_bytes("top-level notes")},
  };
  auto paste_batch = [&] {
    paste("tree/");
    paste("tree/a.txt", files.at("tree/a.txt"));
    paste("tree/sub/");
    paste("tree/sub/b.bin", files.at("tree/sub/b.bin"));
    paste("tree/sub/deeper/");
    paste("tree/sub/deeper/empty.dat", files.at("tree/sub/deeper/empty.dat"));
    paste("tree/empty-folder/");
    paste(notes, files.at(notes));
    round_trip();
    // The batch's list goes to the host clipboard once the paste has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  };
  paste_batch();
  EXPECT_EQ(tree_of(receive()), (std::set<std::string>{notes, "tree/", "tree/a.txt", "tree/empty-folder/",
                                                        "tree/sub/", "tree/sub/b.bin", "tree/sub/deeper/",
                                                        "tree/sub/deeper/empty.dat"}));
  for (const auto& [name, bytes] : files) EXPECT_EQ(read_file(receive() / name), bytes) << name;
  // The top-level items, in the order they arrived, for a paste in the file manager.
  EXPECT_EQ(clipboard_files(), (std::vector<fs::path>{receive() / "tree", receive() / notes}));
  // The host's own write is not polled back to the viewer.
  expect_no_clipboard_message(kQuiet);

  // The same paste again, later: a new batch with numbered top-level names, and the clipboard
  // holds only the new items.
  std::this_thread::sleep_for(kNewBatch);
  paste_batch();
  for (const auto& [name, bytes] : files) {
    std::string renamed = name == notes ? "notes \u00e9 \u20ac (2).txt" : "tree (2)" + name.substr(4);
    EXPECT_EQ(read_file(receive() / renamed), bytes) << renamed;
  }
  EXPECT_TRUE(fs::is_directory(receive() / "tree (2)" / "empty-folder"));
  EXPECT_EQ(clipboard_files(), (std::vector<fs::path>{receive() / "tree (2)", receive() / "notes \u00e9 \u20ac (2).txt"}));
  EXPECT_TRUE(server_->wait_for_output(peer() + " received tree (2)", 5s)) << server_->output();
}

TEST_F(ClipboardE2E, ViewerThatDisconnectsMidFileLeavesNoPartialFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Bytes whole = random_bytes(40 * rfb::FILE_CHUNK, 2);
  struct Case {
    const char* name;
    std::size_t sent;  // bytes sent before the viewer goes away
  } cases[] = {
      {"big.bin", 12 * rfb::FILE_CHUNK + 5},
      {"folder/big.bin", 3 * rfb::FILE_CHUNK},
      {"nothing-yet.bin", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!viewer_.connected()) {
      ASSERT_NO_FATAL_FAILURE(connect_viewer());
    }
    const std::string who = peer();
    if (std::string_view(c.name).find('/') != std::string_view::npos) paste("folder/");
    viewer_.send_file_message(raw_begin(c.name, whole.size()));
    for (std::size_t at = 0; at < c.sent; at += rfb::FILE_CHUNK) {
      const std::size_t n = std::min(rfb::FILE_CHUNK, c.sent - at);
      viewer_.send_file_message(transfer::pack_file_data(rfb::MSG_CLIENT_FILES, ByteView(whole).subspan(at, n)));
    }
    round_trip();
    // Until it is complete the file sits under a hidden name of its own beside its place.
    const fs::path place = receive() / c.name;
    auto being_written = [&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(place.parent_path(), ec)) {
        const std::string leaf = entry.path().filename().string();
        if (leaf.starts_with("." + place.filename().string() + ".") && leaf.ends_with(".part")) return true;
      }
      return false;
    };
    ASSERT_TRUE(being_written()) << "the file is not being written";
    EXPECT_FALSE(fs::exists(place));
    viewer_.close();
    ASSERT_TRUE(server_->wait_for_output(who + " closed", 10s)) << server_->output();
    EXPECT_FALSE(fs::exists(place));
    EXPECT_FALSE(being_written());
    // Completed folder entries stay; no file does.
    for (const auto& name : tree_of(receive())) EXPECT_EQ(name.back(), '/') << "file left behind: " << name;
  }
}

TEST_F(ClipboardE2E, HostileNamesWriteNothingOutsideTheReceiveFolder) {
  // A dangling link in the receive folder pointing out of it, and a link to an outside folder.
  fs::create_directories(receive());
  fs::create_directories(home() / "outside");
  fs::create_symlink(home() / "outside" / "escaped.txt", receive() / "escaped.txt");
  fs::create_symlink(home() / "outside", receive() / "linked");
  ASSERT_NO_FATAL_FAILURE(start());
  round_trip();
  // Not ours to watch: the configuration folder, and the session bus address that Qt's
  // dbus-launch may write on a first start.
  const std::vector<fs::path> skip{receive(), home() / ".quillet", home() / ".dbus"};
  const std::set<std::string> home_before = tree_of(home(), skip);
  const bool etc_x_existed = fs::exists("/etc/x");

  struct Case {
    std::string name;
    std::string lands_at;  // relative to the receive folder; empty: refused
  } cases[] = {
      {"../x", "x"},
      {"/etc/x", "etc/x"},
      {"a\\..\\b", "a/b"},
      {"..\\..\\..\\win.ini", "win.ini"},
      {"dots/../../../up.txt", "dots/up.txt"},
      {std::string("c\x01" "d\te\x1f\x7f.txt"), "cde.txt"},
      {"new\nline.txt", "newline.txt"},
      {"...", "file"},
      {"linked/inside.txt", "linked (2)/inside.txt"},
      {"escaped.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paste(c.name, to_bytes("payload of " + c.name));
    round_trip();
    if (c.lands_at.empty()) {
      FileMessage abort = viewer_.read_file_message(5s);
      EXPECT_EQ(abort.op, rfb::FILE_OP_ABORT);
      EXPECT_EQ(abort.reason, "file name is not allowed");
    } else {
      EXPECT_EQ(to_string(read_file(receive() / c.lands_at)), "payload of " + c.name);
    }
  }
  // The links are untouched, nothing was created through them or anywhere else.
  EXPECT_TRUE(fs::is_symlink(receive() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(home() / "outside" / "escaped.txt"));
  EXPECT_TRUE(fs::is_empty(home() / "outside"));
  EXPECT_EQ(tree_of(home(), skip), home_before);
  if (!etc_x_existed) {
    EXPECT_FALSE(fs::exists("/etc/x"));
  }
  // The session survived every refusal.
  round_trip();
}

// ---- host to viewer ----

TEST_F(ClipboardE2E, EveryViewerGetsTheHostsTextAndAViewersPasteReachesTheOthers) {
  ASSERT_NO_FATAL_FAILURE(start());
  TestViewer second;
  second.connect(port_, 5000ms);
  ASSERT_TRUE(second.handshake({.password = kPassword}).ok());
  second.init();
  second.set_encodings({rfb::ENC_RAW});
  // One copy on the host reaches both viewers.
  xclip_copy(to_bytes("for everyone"), "UTF8_STRING");
  EXPECT_EQ(viewer_.read_cut_text(10s), "for everyone");
  EXPECT_EQ(second.read_cut_text(10s), "for everyone");
  // A viewer's paste lands on the host clipboard and reaches the other viewer, not itself.
  second.client_cut_text("from the second");
  EXPECT_EQ(viewer_.read_cut_text(10s), "from the second");
  EXPECT_EQ(to_string(xclip_paste("UTF8_STRING")), "from the second");
  EXPECT_THROW(second.read_cut_text(kQuiet), ViewerTimeout);
}

TEST_F(ClipboardE2E, HostTextImagesAndFileListsReachTheViewer) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Text, with a character outside ASCII that Latin-1 carries.
  xclip_copy(to_bytes("Gr\u00fc\u00dfe from the host"), "UTF8_STRING");
  EXPECT_EQ(latin1_to_utf8(viewer_.read_cut_text(10s)), "Gr\u00fc\u00dfe from the host");

  // A PNG image, byte for byte.
  const Bytes png = make_png(50, 40, 3);
  xclip_copy(png, "image/png");
  FileMessage image = viewer_.read_file_message(10s);
  ASSERT_EQ(image.op, rfb::FILE_OP_IMAGE);
  EXPECT_EQ(image.png, png);

  // A file of several chunks and a folder tree.
  const fs::path out = home() / "outbox";
  const Bytes big = random_bytes(3 * 1024 * 1024 + 12345, 4);
  write_file(out / "big file \u00fc.bin", big);
  write_file(out / "docs" / "readme.txt", to_bytes("read me"));
  write_file(out / "docs" / "sub" / "deep.bin", random_bytes(70000, 5));
  write_file(out / "docs" / "sub" / "zero.txt", {});
  fs::create_directories(out / "docs" / "empty");
  xclip_copy_files({out / "big file \u00fc.bin", out / "docs"});

  std::vector<Entry> entries = read_entries(7);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].name, "big file \u00fc.bin");
  EXPECT_EQ(entries[0].bytes, big);
  EXPECT_EQ(entries[0].chunks, (big.size() + rfb::FILE_CHUNK - 1) / rfb::FILE_CHUNK);
  EXPECT_EQ(entries[0].largest_chunk, rfb::FILE_CHUNK);
  EXPECT_EQ(entries[1].name, "docs/");
  std::map<std::string, Bytes> rest;
  std::vector<std::string> order;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    rest[entries[i].name] = entries[i].bytes;
    order.push_back(entries[i].name);
  }
  EXPECT_EQ(rest, (std::map<std::string, Bytes>{{"docs/", {}},
                                                {"docs/readme.txt", to_bytes("read me")},
                                                {"docs/empty/", {}},
                                                {"docs/sub/", {}},
                                                {"docs/sub/deep.bin", random_bytes(70000, 5)},
                                                {"docs/sub/zero.txt", {}}}));
  // A folder's own entry comes before what it holds.
  auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(pos("docs/sub/"), pos("docs/sub/deep.bin"));
  EXPECT_LT(pos("docs/sub/"), pos("docs/sub/zero.txt"));
  EXPECT_LT(pos("docs/readme.txt"), pos("docs/sub/"));
  EXPECT_TRUE(server_->wait_for_output(peer() + " Sent 4 files", 5s)) << server_->output();
}

TEST_F(ClipboardE2E, SendingAFileKeepsUpdatesFlowingAndSurvivesAViewerThatLeaves) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Bytes big = random_bytes(48 * 1024 * 1024, 11);
  write_file(home() / "outbox" / "large.bin", big);
  xclip_copy_files({home() / "outbox" / "large.bin"});
  FileMessage begin = viewer_.read_file_message(10s);
  ASSERT_EQ(begin.op, rfb::FILE_OP_BEGIN);
  EXPECT_EQ(begin.name, "large.bin");
  EXPECT_EQ(begin.size, big.size());

  // A screen update is answered between two chunks, not after the whole file.
  viewer_.request_update(false, 0, 0, 8, 8);
  viewer_.read_update(30s);
  std::size_t chunks_before_update = 0;
  for (const ServerMessage& m : viewer_.held()) {
    ASSERT_EQ(m.type, rfb::MSG_SERVER_FILES);
    EXPECT_NE(m.file.op, rfb::FILE_OP_END) << "the update waited for the whole file";
    chunks_before_update += m.file.op == rfb::FILE_OP_DATA;
  }
  EXPECT_LT(chunks_before_update * rfb::FILE_CHUNK, big.size() / 2);

  // The viewer goes away in the middle of the file: that session ends, the host goes on.
  const std::string who = peer();
  viewer_.close();
  ASSERT_TRUE(server_->wait_for_output(who + " closed", 15s)) << server_->output();
  ASSERT_NO_FATAL_FAILURE(connect_viewer());
  xclip_copy(to_bytes("still here"), "UTF8_STRING");
  EXPECT_EQ(viewer_.read_cut_text(10s), "still here");
}

TEST_F(ClipboardE2E, HostStopsPromptlyWhileASendingWaitsForAViewerThatDoesNotRead) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_file(home() / "outbox" / "stalled.bin", random_bytes(40 * 1024 * 1024, 13));
  xclip_copy_files({home() / "outbox" / "stalled.bin"});
  FileMessage begin = viewer_.read_file_message(10s);
  ASSERT_EQ(begin.op, rfb::FILE_OP_BEGIN);
  // The viewer reads nothing more: the host's sends fill the socket and wait.
  std::this_thread::sleep_for(1s);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->stop(SIGTERM, 20s), std::optional<int>(0)) << server_->output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s) << server_->output();
  server_.reset();
}

TEST_F(ClipboardE2E, HostSendingStopsAtTheViewersRefusalAndSkipsOversizedFiles) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path out = home() / "outbox";
  // A (sparse) file above 128 MiB is skipped with a status line; the rest of the list goes.
  std::ofstream(out / "huge.bin").close();
  fs::resize_file(out / "huge.bin", rfb::FILE_MAX_BYTES + 1);
  write_file(out / "small.txt", to_bytes("small"));
  xclip_copy_files({out / "huge.bin", out / "small.txt"});
  std::vector<Entry> entries = read_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "small.txt");
  EXPECT_TRUE(server_->wait_for_output(peer() + " Skipped huge.bin: larger than 128 MB", 5s)) << server_->output();

  // The viewer refuses a large file after its BEGIN: the host ends it early with END (not
  // ABORT) and logs why.
  const Bytes big = random_bytes(40 * 1024 * 1024, 12);
  write_file(out / "refused.bin", big);
  xclip_copy_files({out / "refused.bin"});
  FileMessage begin = viewer_.read_file_message(10s);
  ASSERT_EQ(begin.op, rfb::FILE_OP_BEGIN);
  ASSERT_EQ(begin.name, "refused.bin");
  viewer_.send_file_message(transfer::pack_file_abort(rfb::MSG_CLIENT_FILES, ""));
  std::size_t got = 0;
  for (;;) {
    FileMessage m = viewer_.read_file_message(30s);
    if (m.op == rfb::FILE_OP_END) break;
    ASSERT_EQ(m.op, rfb::FILE_OP_DATA);
    got += m.data.size();
  }
  EXPECT_LT(got, big.size());
  EXPECT_TRUE(server_->wait_for_output(peer() + " File paste was refused", 5s)) << server_->output();

  // The refusal does not stick to the next copy.
  xclip_copy_files({out / "small.txt"});
  entries = read_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "small.txt");
  EXPECT_EQ(to_string(entries[0].bytes), "small");
}

TEST_F(ClipboardE2E, ViewerWithoutTheExtensionGetsTextAndLaterTheNewestPendingFiles) {
  ASSERT_NO_FATAL_FAILURE(start({}, /*files=*/false));
  write_file(home() / "outbox" / "one.txt", to_bytes("first"));
  write_file(home() / "outbox" / "two.txt", to_bytes("second"));
  xclip_copy_files({home() / "outbox" / "one.txt"});
  std::this_thread::sleep_for(kQuiet);
  xclip_copy_files({home() / "outbox" / "two.txt"});
  std::this_thread::sleep_for(kQuiet);
  xclip_copy(to_bytes("plain text"), "UTF8_STRING");
  EXPECT_EQ(viewer_.read_cut_text(10s), "plain text");
  expect_no_clipboard_message(kQuiet);

  viewer_.set_encodings({rfb::ENC_RAW, rfb::ENC_QUILLET_FILES});
  std::vector<Entry> entries = read_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "two.txt");
  EXPECT_EQ(to_string(entries[0].bytes), "second");
}

// ---- view-only ----

TEST_F(ClipboardE2E, ViewOnlyRefusesPastesWhileHostContentStillFlows) {
  ASSERT_NO_FATAL_FAILURE(start({"--view-only"}));
  xclip_copy(to_bytes("host text before"), "UTF8_STRING");
  EXPECT_EQ(viewer_.read_cut_text(10s), "host text before");

  // A file, a folder and an image: each refused with the same text, nothing written; DATA of a
  // refused entry is ignored and its END swallowed (no further answer).
  paste("refused.txt", random_bytes(2 * rfb::FILE_CHUNK + 1, 6));
  paste("folder/");
  viewer_.send_file_message(transfer::pack_file_image(rfb::MSG_CLIENT_FILES, make_png(4, 4, 8)));
  viewer_.client_cut_text("viewer text");
  round_trip();
  for (int i = 0; i < 3; ++i) {
    FileMessage m = viewer_.read_file_message(5s);
    EXPECT_EQ(m.op, rfb::FILE_OP_ABORT);
    EXPECT_EQ(m.reason, "File paste is disabled");
  }
  expect_no_clipboard_message(500ms);
  EXPECT_TRUE(tree_of(receive()).empty());
  // Nor does the viewer's text reach the host clipboard.
  EXPECT_EQ(to_string(xclip_paste("UTF8_STRING")), "host text before");

  // Host files and images still reach the viewer.
  write_file(home() / "outbox" / "shared.bin", random_bytes(100000, 9));
  xclip_copy_files({home() / "outbox" / "shared.bin"});
  std::vector<Entry> entries = read_entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "shared.bin");
  EXPECT_EQ(entries[0].bytes, random_bytes(100000, 9));
  const Bytes png = make_png(9, 9, 10);
  xclip_copy(png, "image/png");
  FileMessage image = viewer_.read_file_message(10s);
  ASSERT_EQ(image.op, rfb::FILE_OP_IMAGE);
  EXPECT_EQ(image.png, png);
}

}  // namespace
