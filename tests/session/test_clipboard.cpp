// Clipboard and file exchange between the host clipboard (recorded) and a viewer.
#include <algorithm>
#include <fstream>

#include "common/transfer.h"
#include "session/harness.h"

namespace veralume::testing {
namespace {

namespace fs = std::filesystem;

// The start of a PNG: signature and the IHDR chunk's length, type, width and height.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
  Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(v >> shift));
  return png;
}
const Bytes PNG = png_header(1, 1);

Bytes begin_message(const std::string& name, std::uint64_t size) {
  return transfer::pack_file_begin(rfb::MSG_CLIENT_FILES, name, size);
}
Bytes data_message(const std::string& data) {
  return transfer::pack_file_data(rfb::MSG_CLIENT_FILES, to_bytes(data));
}
Bytes end_message() { return transfer::pack_file_end(rfb::MSG_CLIENT_FILES); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClipboardExchange : public ::testing::Test {
 protected:
  // A viewer that speaks the extension, past the capability message.
  TestViewer files_viewer() {
    TestViewer v = server.viewer();
    v.set_encodings({rfb::ENC_RAW, rfb::ENC_QUILLET_FILES});
    EXPECT_EQ(v.read_file_message().op, rfb::FILE_OP_CAPS);
    return v;
  }
  // A file of 20 MiB: more than the socket buffers hold, so a refusal meets a sending in progress.
  fs::path big_file() {
    fs::path big = source.path() / "big.bin";
    std::ofstream out(big, std::ios::binary);
    std::string chunk(rfb::FILE_CHUNK, 'z');
    for (int i = 0; i < 320; ++i) out << chunk;
    return big;
  }
  // Offers the big file on the host clipboard and refuses it with `reason` after its first
  // chunk; gives the number of DATA messages that came before the END.
  int refuse_big_file(TestViewer& v, const std::string& reason) {
    server.clipboard->offer(ClipFiles{{big_file()}});
    EXPECT_EQ(v.read_file_message(2000ms).op, rfb::FILE_OP_BEGIN);
    EXPECT_EQ(v.read_file_message().op, rfb::FILE_OP_DATA);
    v.send_file_message(transfer::pack_file_abort(rfb::MSG_CLIENT_FILES, reason));
    int chunks = 1;
    for (;;) {
      FileMessage m = v.read_file_message(5000ms);
      if (m.op == rfb::FILE_OP_END) break;
      EXPECT_EQ(m.op, rfb::FILE_OP_DATA);
      if (m.op != rfb::FILE_OP_DATA) break;
      ++chunks;
    }
    return chunks;
  }
  TestServer server;
  TempDir source{"veralume-source"};
};

TEST_F(ClipboardExchange, AnUnusableReceiveFolderRefusesTheFileAndKeepsTheViewer) {
  server.start();
  TestViewer v = files_viewer();
  // A plain file where the receive folder should be: the folder cannot be made.
  fs::remove_all(server.files.path());
  std::ofstream(server.files.path()) << "in the way";
  v.send_file_message(begin_message("a.txt", 3));
  FileMessage m = v.read_file_message(2000ms);
  EXPECT_EQ(m.op, rfb::FILE_OP_ABORT);
  EXPECT_NE(m.reason.find("Cannot save the file"), std::string::npos) << m.reason;
  v.send_file_message(data_message("abc"));
  v.send_file_message(end_message());
  v.request_update(false);
  EXPECT_NO_THROW(v.read_update());
  fs::remove(server.files.path());
}

TEST_F(ClipboardExchange, HostTextReachesViewersWithoutTheExtensionAndInViewOnly) {
  server.settings.view_only = true;
  server.start();
  TestViewer v = server.viewer();
  server.clipboard->offer(ClipText{"na\xC3\xAFve \xE2\x82\xAC\r\nx"});
  EXPECT_EQ(v.read_cut_text(2000ms), "na\xEFve ?\nx");
}

TEST_F(ClipboardExchange, EveryViewerGetsEachHostChangeAndOthersGetAViewersPaste) {
  server.start();
  TestViewer a = server.viewer();
  TestViewer b = server.viewer();
  // One host change reaches both viewers, each once.
  server.clipboard->offer(ClipText{"host one"});
  EXPECT_EQ(a.read_cut_text(2000ms), "host one");
  EXPECT_EQ(b.read_cut_text(2000ms), "host one");
  EXPECT_THROW(a.read_cut_text(1200ms), ViewerTimeout);
  // A viewer's paste goes to the host clipboard and on to the other viewer, not back to it.
  a.client_cut_text("from a");
  EXPECT_EQ(b.read_cut_text(2000ms), "from a");
  EXPECT_THROW(a.read_cut_text(1200ms), ViewerTimeout);
  EXPECT_EQ(server.clipboard->texts(), std::vector<std::string>{"from a"});
  // And the next host change reaches both again.
  server.clipboard->offer(ClipText{"host two"});
  EXPECT_EQ(b.read_cut_text(2000ms), "host two");
  EXPECT_EQ(a.read_cut_text(2000ms), "host two");
}

TEST_F(ClipboardExchange, ImagesAndFilesWaitUntilTheViewerListsTheExtension) {
  server.start();
  TestViewer v = server.viewer();
  fs::path notes = source.path() / "notes.txt";
  std::ofstream(notes) << "hello";
  server.clipboard->offer(ClipImage{Bytes(PNG)});
  server.clipboard->offer(ClipFiles{{notes}});
  // Both were taken by polls and the session polled again: nothing went to the viewer. The
  // positive control follows: the same session sends both once the viewer lists the extension.
  ASSERT_TRUE(server.clipboard->wait_offers_handled());
  EXPECT_THROW(v.read_file_message(300ms), ViewerTimeout);

  v.set_encodings({rfb::ENC_RAW, rfb::ENC_QUILLET_FILES});
  EXPECT_EQ(v.read_file_message().op, rfb::FILE_OP_CAPS);
  FileMessage image = v.read_file_message(2000ms);
  EXPECT_EQ(image.op, rfb::FILE_OP_IMAGE);
  EXPECT_EQ(image.png, PNG);
  FileMessage begin = v.read_file_message();
  EXPECT_EQ(begin.op, rfb::FILE_OP_BEGIN);
  EXPECT_EQ(begin.name, "notes.txt");
  EXPECT_EQ(begin.size, 5u);
  FileMessage data = v.read_file_message();
  EXPECT_EQ(data.op, rfb::FILE_OP_DATA);
  EXPECT_EQ(to_string(data.data), "hello");
  EXPECT_EQ(v.read_file_message().op, rfb::FILE_OP_END);
  EXPECT_TRUE(server.log.wait_for("INFO " + v.peer() + " Sent notes.txt")) << server.log.text();
}

TEST_F(ClipboardExchange, PastedFilesLandInTheReceiveFolderAndOnTheClipboardOncePerBatch) {
  server.start();
  TestViewer v = files_viewer();
  const fs::path dir = server.files.path();
  auto paste = [&](const std::string& name, const std::string& content) {
    v.send_file_message(begin_message(name, content.size()));
    v.send_file_message(data_message(content));
    v.send_file_message(end_message());
  };
  paste("a.txt", "abc");
  paste("b.txt", "defg");
  // The list goes to the host clipboard once, soon after the paste settles.
  ASSERT_TRUE(eventually([&] { return !server.clipboard->file_sets().empty(); }, 1000ms));
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(server.clipboard->file_sets().size(), 1u);
  EXPECT_EQ(server.clipboard->file_sets()[0], (std::vector<fs::path>{dir / "a.txt", dir / "b.txt"}));
  EXPECT_EQ(read_text(dir / "b.txt"), "defg");
  EXPECT_TRUE(server.log.wait_for("receiving a.txt"));
  EXPECT_TRUE(server.log.wait_for("received b.txt"));

  // More than a second later a new batch starts: the clipboard holds the new items only. A
  // folder is put on the clipboard as its top-level folder.
  server.pass_paste_time(1200ms);
  v.send_file_message(begin_message("Photos/", 0));
  v.send_file_message(end_message());
  paste("Photos/x.jpg", "jpeg");
  ASSERT_TRUE(eventually([&] { return server.clipboard->file_sets().size() == 2; }));
  EXPECT_EQ(server.clipboard->file_sets()[1], (std::vector<fs::path>{dir / "Photos"}));
  EXPECT_EQ(read_text(dir / "Photos" / "x.jpg"), "jpeg");
  EXPECT_EQ(server.log.count("received Photos"), 2);

  // A long paste of many entries is one clipboard write, not one per entry.
  server.pass_paste_time(1200ms);
  for (int i = 0; i < 500; ++i) paste("many/" + std::to_string(i), "");
  ASSERT_TRUE(eventually([&] { return server.log.count("received many") == 500; }, 10000ms));
  ASSERT_TRUE(eventually([&] { return server.clipboard->file_sets().size() >= 3; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(server.clipboard->file_sets().size(), 4u);
  EXPECT_EQ(server.clipboard->file_sets().back(), (std::vector<fs::path>{dir / "many"}));
}

TEST_F(ClipboardExchange, ReceivedFilesCarryTheDownloadMarkFoldersDoNot) {
  server.start();
  TestViewer v = files_viewer();
  auto paste = [&](const std::string& name, const std::string& content) {
    v.send_file_message(begin_message(name, content.size()));
    v.send_file_message(data_message(content));
    v.send_file_message(end_message());
  };
  v.send_file_message(begin_message("Docs/", 0));
  v.send_file_message(end_message());
  paste("Docs/a.txt", "abc");
  paste("unmarkable.bin", "x");
  ASSERT_TRUE(server.log.wait_for("received unmarkable.bin"));
  const fs::path dir = server.files.path();
  EXPECT_EQ(server.marks->marked(), (std::vector<fs::path>{dir / "Docs" / "a.txt"}));
  // A mark that cannot be set is said in the log; the file stays.
  EXPECT_TRUE(server.log.wait_for("received file not marked as downloaded: unmarkable.bin"));
  EXPECT_EQ(read_text(dir / "unmarkable.bin"), "x");
}

TEST_F(ClipboardExchange, SameNamePastesFromTwoViewersBothSurvive) {
  server.start();
  TestViewer a = files_viewer();
  TestViewer b = files_viewer();
  // Interleaved: both entries are open at once and both end.
  a.send_file_message(begin_message("clash.txt", 5));
  b.send_file_message(begin_message("clash.txt", 5));
  a.send_file_message(data_message("from1"));
  b.send_file_message(data_message("from2"));
  a.send_file_message(end_message());
  b.send_file_message(end_message());
  ASSERT_TRUE(eventually([&] { return server.log.count("received clash") == 2; }));
  std::vector<std::string> contents;
  for (const auto& entry : fs::directory_iterator(server.files.path()))
    if (entry.path().filename().string().rfind("clash", 0) == 0) contents.push_back(read_text(entry.path()));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"from1", "from2"}));
}

TEST_F(ClipboardExchange, APasteBeyondItsByteBudgetIsRefusedWithAReason) {
  server.start();
  TestViewer v = files_viewer();
  // Entries of 128 MiB are announced and given up: their sizes count against the paste.
  const std::uint64_t big = 128ull << 20;
  for (int i = 0; i < 32; ++i) {
    v.send_file_message(begin_message("big" + std::to_string(i), big));
    v.send_file_message(transfer::pack_file_abort(rfb::MSG_CLIENT_FILES, "changed my mind"));
  }
  v.send_file_message(begin_message("one-more", 1));
  FileMessage m = v.read_file_message(2000ms);
  EXPECT_EQ(m.op, rfb::FILE_OP_ABORT);
  EXPECT_EQ(m.reason, "paste is too large (at most 4 GiB in all)");
  // A new paste (a second later) starts afresh.
  v.send_file_message(end_message());
  server.pass_paste_time(1200ms);
  v.send_file_message(begin_message("fresh.txt", 1));
  v.send_file_message(data_message("x"));
  v.send_file_message(end_message());
  ASSERT_TRUE(eventually([&] { return fs::exists(server.files.path() / "fresh.txt"); }));
}

TEST_F(ClipboardExchange, APasteBeyondItsEntryOrFileCountIsRefusedWithAReason) {
  TestServer small({.paste_max_entries = 4, .paste_max_files = 2});
  small.start();
  TestViewer v = small.viewer();
  v.set_encodings({rfb::ENC_RAW, rfb::ENC_QUILLET_FILES});
  ASSERT_EQ(v.read_file_message().op, rfb::FILE_OP_CAPS);
  auto send_entry = [&](const std::string& name) {
    const bool folder = name.back() == '/';
    v.send_file_message(begin_message(name, folder ? 0 : 1));
    if (!folder) v.send_file_message(data_message("x"));
    v.send_file_message(end_message());
  };
  // Two files fill the file count; a folder still fits, a third file does not.
  for (const char* name : {"f/", "f/a.txt", "f/b.txt"}) send_entry(name);
  send_entry("f/c.txt");
  FileMessage m = v.read_file_message(2000ms);
  EXPECT_EQ(m.op, rfb::FILE_OP_ABORT);
  EXPECT_EQ(m.reason, "too many files in one paste (at most 2)");
  send_entry("f/sub/");
  ASSERT_TRUE(eventually([&] { return fs::is_directory(small.files.path() / "f" / "sub"); }));
  // Four entries fill the paste: even a folder is refused now.
  send_entry("f/more/");
  m = v.read_file_message(2000ms);
  EXPECT_EQ(m.op, rfb::FILE_OP_ABORT);
  EXPECT_EQ(m.reason, "too many entries in one paste (at most 4)");
  EXPECT_FALSE(fs::exists(small.files.path() / "f" / "c.txt"));
  EXPECT_FALSE(fs::exists(small.files.path() / "f" / "more"));
  // A new paste (a second later) starts afresh.
  small.pass_paste_time(1200ms);
  send_entry("fresh.txt");
  ASSERT_TRUE(eventually([&] { return fs::exists(small.files.path() / "fresh.txt"); }));
}

TEST_F(ClipboardExchange, RefusedEntriesAndImagesAreAnsweredWithAbort) {
  server.start();
  TestViewer v = files_viewer();
  // Too large: refused, its DATA ignored and its END swallowed.
  v.send_file_message(begin_message("big.bin", rfb::FILE_MAX_BYTES + 1));
  FileMessage abort = v.read_file_message();
  EXPECT_EQ(abort.op, rfb::FILE_OP_ABORT);
  EXPECT_EQ(abort.reason, "file is larger than 128 MB");
  v.send_file_message(data_message("xx"));
  v.send_file_message(end_message());
  // Not a PNG.
  v.send_file_message(transfer::pack_file_image(rfb::MSG_CLIENT_FILES, Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4}));
  EXPECT_EQ(v.read_file_message().reason, "Not a PNG image");
  // A PNG goes to the clipboard.
  v.send_file_message(transfer::pack_file_image(rfb::MSG_CLIENT_FILES, PNG));
  ASSERT_TRUE(eventually([&] { return server.clipboard->images().size() == 1; }));
  EXPECT_EQ(server.clipboard->images()[0], PNG);
  EXPECT_TRUE(server.log.wait_for("clipboard image (24 bytes)"));
  // The pixel count is read from the header before anything is decoded: up to 64 megapixels.
  struct Case {
    Bytes png;
    std::string reason;  // empty: taken
  };
  const std::vector<Case> cases = {
      {png_header(8193, 8192), "image is too large (at most 64 megapixels)"},
      {png_header(0xFFFFFFFF, 0xFFFFFFFF), "image is too large (at most 64 megapixels)"},
      {Bytes(PNG.begin(), PNG.end() - 1), "Not a PNG image"},
      {png_header(8192, 8192), ""},
  };
  for (const Case& c : cases) {
    const std::size_t before = server.clipboard->images().size();
    v.send_file_message(transfer::pack_file_image(rfb::MSG_CLIENT_FILES, c.png));
    if (c.reason.empty()) {
      EXPECT_TRUE(eventually([&] { return server.clipboard->images().size() == before + 1; }));
    } else {
      EXPECT_EQ(v.read_file_message().reason, c.reason);
      EXPECT_EQ(server.clipboard->images().size(), before);
    }
  }
  ASSERT_EQ(server.clipboard->images().size(), 2u);
  EXPECT_TRUE(server.clipboard->file_sets().empty());
  // Nothing else came back, and the session goes on.
  v.request_update(false);
  EXPECT_NO_THROW(v.read_update());
  EXPECT_TRUE(v.held().empty());
}

TEST_F(ClipboardExchange, ViewOnlyRefusesPastes) {
  server.settings.view_only = true;
  server.start();
  TestViewer v = files_viewer();
  v.send_file_message(begin_message("a.txt", 2));
  EXPECT_EQ(v.read_file_message().reason, "File paste is disabled");
  v.send_file_message(data_message("ab"));
  v.send_file_message(end_message());
  v.send_file_message(transfer::pack_file_image(rfb::MSG_CLIENT_FILES, PNG));
  EXPECT_EQ(v.read_file_message().reason, "File paste is disabled");
  EXPECT_THROW(v.read_file_message(500ms), ViewerTimeout);
  EXPECT_TRUE(server.clipboard->images().empty());
  EXPECT_FALSE(fs::exists(server.files.path() / "a.txt"));
}

TEST_F(ClipboardExchange, CancelledOrCutOffIncomingFilesAreDeleted) {
  server.start();
  std::string who;
  {
    TestViewer v = files_viewer();
    who = v.peer();
    v.send_file_message(begin_message("part.bin", 10));
    v.send_file_message(data_message("1234"));
    v.send_file_message(transfer::pack_file_abort(rfb::MSG_CLIENT_FILES, "user cancelled"));
    EXPECT_TRUE(server.log.wait_for("file transfer cancelled: user cancelled"));
    EXPECT_FALSE(fs::exists(server.files.path() / "part.bin"));
    // An END that comes short of the announced size.
    v.send_file_message(begin_message("short.bin", 10));
    v.send_file_message(data_message("1234"));
    v.send_file_message(end_message());
    EXPECT_TRUE(server.log.wait_for("WARNING " + who + " file transfer was incomplete")) << server.log.text();
    EXPECT_FALSE(fs::exists(server.files.path() / "short.bin"));
    // The viewer goes away in the middle of a file.
    v.send_file_message(begin_message("gone.bin", 10));
    v.send_file_message(data_message("1234"));
    // It is written under a hidden name of its own until it is complete.
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(server.files.path()); }));
    EXPECT_FALSE(fs::exists(server.files.path() / "gone.bin"));
  }
  EXPECT_TRUE(server.log.wait_for(who + " closed")) << server.log.text();
  EXPECT_TRUE(eventually([&] { return fs::is_empty(server.files.path()); }));
  EXPECT_TRUE(server.clipboard->file_sets().empty());
}

// A paste of several pieces (its bytes go to the file on the worker pool in large pieces while
// the next ones come in) arrives whole, whatever the sizes of its DATA messages and however
// they fall across reads; a refusal or a cancel in the middle leaves no file behind and does not
// disturb the next paste.
TEST_F(ClipboardExchange, LargePastesArriveWholeAndRefusalsMidwayLeaveNothing) {
  server.start();
  TestViewer v = files_viewer();
  const fs::path dir = server.files.path();
  std::string content;
  for (std::size_t i = 0; i < 9 * rfb::FILE_CHUNK + 777; ++i) content.push_back(static_cast<char>(i * 13 + i / 4093));
  // All messages in one write, DATA of uneven sizes: payloads start and end anywhere in a read.
  const std::size_t sizes[] = {rfb::FILE_CHUNK, 1, 4097, rfb::FILE_CHUNK - 3, 70000 % rfb::FILE_CHUNK};
  Bytes wire = begin_message("whole.bin", content.size());
  for (std::size_t at = 0, k = 0; at < content.size(); ++k) {
    const std::size_t n = std::min(sizes[k % std::size(sizes)], content.size() - at);
    put_bytes(wire, data_message(content.substr(at, n)));
    at += n;
  }
  put_bytes(wire, end_message());
  v.send_bytes(wire);
  EXPECT_TRUE(server.log.wait_for("received whole.bin"));
  EXPECT_EQ(read_text(dir / "whole.bin"), content);

  // Longer than announced after several pieces: refused, the partial file deleted.
  const std::string chunk(rfb::FILE_CHUNK, 'q');
  v.send_file_message(begin_message("long.bin", 6 * rfb::FILE_CHUNK));
  for (int i = 0; i < 7; ++i) v.send_file_message(data_message(chunk));
  FileMessage refusal = v.read_file_message();
  EXPECT_EQ(refusal.op, rfb::FILE_OP_ABORT);
  EXPECT_EQ(refusal.reason, "file was longer than announced");
  v.send_file_message(end_message());
  // Cancelled by the viewer after several pieces.
  v.send_file_message(begin_message("cancelled.bin", 20 * rfb::FILE_CHUNK));
  for (int i = 0; i < 11; ++i) v.send_file_message(data_message(chunk));
  v.send_file_message(transfer::pack_file_abort(rfb::MSG_CLIENT_FILES, "user cancelled"));
  EXPECT_TRUE(server.log.wait_for("file transfer cancelled: user cancelled"));
  // The next paste is complete and alone.
  v.send_file_message(begin_message("after.txt", 5));
  v.send_file_message(data_message("after"));
  v.send_file_message(end_message());
  EXPECT_TRUE(server.log.wait_for("received after.txt"));
  EXPECT_EQ(read_text(dir / "after.txt"), "after");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"after.txt", "whole.bin"}));
}

TEST_F(ClipboardExchange, ViewerRefusalStopsASendingInProgress) {
  server.start();
  TestViewer v = files_viewer();
  EXPECT_LT(refuse_big_file(v, ""), 320);
  EXPECT_TRUE(server.log.wait_for(" File paste was refused"));
  // The session goes on: a later host text still arrives.
  server.clipboard->offer(ClipText{"after"});
  EXPECT_EQ(v.read_cut_text(2000ms), "after");
}

// A host file of several chunks arrives whole and in order (its chunks are read ahead while
// the previous one goes out); one that vanishes while it is being sent closes the connection.
TEST_F(ClipboardExchange, HostFilesGoOutChunkByChunkAndAVanishedFileEndsTheSession) {
  server.start();
  TestViewer v = files_viewer();
  fs::path mixed = source.path() / "mixed.bin";
  std::string content;
  for (std::size_t i = 0; i < 3 * rfb::FILE_CHUNK + 100; ++i) content.push_back(static_cast<char>(i * 7 + i / 251));
  std::ofstream(mixed, std::ios::binary) << content;
  server.clipboard->offer(ClipFiles{{mixed}});
  FileMessage begin = v.read_file_message(2000ms);
  EXPECT_EQ(begin.op, rfb::FILE_OP_BEGIN);
  EXPECT_EQ(begin.size, content.size());
  std::string got;
  for (FileMessage m = v.read_file_message(); m.op == rfb::FILE_OP_DATA; m = v.read_file_message()) got += to_string(m.data);
  EXPECT_EQ(got, content);
  EXPECT_TRUE(server.log.wait_for(" Sent mixed.bin"));

  fs::path big = big_file();
  server.clipboard->offer(ClipFiles{{big}});
  EXPECT_EQ(v.read_file_message(2000ms).op, rfb::FILE_OP_BEGIN);
  EXPECT_EQ(v.read_file_message().op, rfb::FILE_OP_DATA);
  fs::remove(big);
  EXPECT_NO_THROW(v.read_until_closed(5000ms));
  EXPECT_TRUE(server.log.wait_for(" closing: "));
  EXPECT_EQ(server.log.count("Sent big.bin"), 0);
}

// DATA for a folder entry is refused, and the refusal closes the entry: the viewer's next
// ABORT is a refusal of what the server sends, not the cancelling of that folder.
TEST_F(ClipboardExchange, RefusedDataOnAFolderEntryClosesTheEntry) {
  server.start();
  TestViewer v = files_viewer();
  v.send_file_message(begin_message("Photos/", 0));
  v.send_file_message(data_message("x"));
  EXPECT_EQ(v.read_file_message().reason, "unexpected file data");
  v.send_file_message(end_message());  // swallowed
  EXPECT_TRUE(eventually([&] { return !fs::exists(server.files.path() / "Photos"); }));
  EXPECT_LT(refuse_big_file(v, "no thanks"), 320);
  EXPECT_TRUE(server.log.wait_for(" no thanks"));
  EXPECT_EQ(server.log.count("file transfer cancelled"), 0);
  EXPECT_TRUE(server.clipboard->file_sets().empty());
}

// Names and reasons from the viewer are logged with their control characters escaped, so
// that they cannot forge log lines.
TEST_F(ClipboardExchange, ViewerTextCannotForgeLogLines) {
  server.start();
  TestViewer v = files_viewer();
  const std::string forged = "12:00:00 INFO 10.0.0.9:1 connected";
  // A raw BEGIN, past the packer's own clean-up, as a hostile viewer sends it.
  Bytes begin{rfb::MSG_CLIENT_FILES, rfb::FILE_OP_BEGIN};
  const std::string name = "a\x7f" "b\xE2\x80\xAE" "txt.exe";
  put_u16(begin, static_cast<std::uint16_t>(name.size()));
  put_bytes(begin, std::string_view(name));
  put_u64(begin, 4);
  v.send_file_message(begin);
  v.send_file_message(data_message("12"));
  v.send_file_message(transfer::pack_file_abort(rfb::MSG_CLIENT_FILES, "stop\r\n" + forged + "\x1b[2J\x7f"));
  ASSERT_TRUE(server.log.wait_for("file transfer cancelled: "));
  EXPECT_EQ(server.log.count("receiving a\\x7f" "b\\u202etxt.exe"), 1) << server.log.text();
  EXPECT_EQ(server.log.count("file transfer cancelled: stop\\r\\n" + forged + "\\x1b[2J\\x7f"), 1)
      << server.log.text();
  for (const auto& line : server.log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n\x1b\x7f"), std::string::npos) << line;
  }
}

// A host clipboard that cannot be written (busy, not answering) does not cost the viewer its
// connection, whether it pasted files, an image or text.
TEST_F(ClipboardExchange, FailedClipboardWritesKeepTheSession) {
  server.start();
  TestViewer v = files_viewer();
  server.clipboard->fail_writes("clipboard is busy");
  v.send_file_message(begin_message("a.txt", 3));
  v.send_file_message(data_message("abc"));
  v.send_file_message(end_message());
  v.send_file_message(transfer::pack_file_image(rfb::MSG_CLIENT_FILES, PNG));
  EXPECT_TRUE(eventually([&] { return server.log.count("WARNING 127.0.0.1:") == 2; })) << server.log.text();
  EXPECT_EQ(server.log.count(" clipboard write failed: clipboard is busy"), 2);
  EXPECT_EQ(read_text(server.files.path() / "a.txt"), "abc");  // the paste itself arrived
  v.request_update(false);
  EXPECT_NO_THROW(v.read_update());
  EXPECT_TRUE(v.held().empty());

  v.client_cut_text("text");
  EXPECT_TRUE(eventually([&] { return server.log.count(" clipboard write failed: clipboard is busy") == 3; }));
  v.request_update(false);
  EXPECT_NO_THROW(v.read_update());
  EXPECT_EQ(server.log.count(" session failed"), 0);
}

TEST_F(ClipboardExchange, OversizedImageEndsTheSessionBeforeItsBytes) {
  server.start();
  TestViewer v = files_viewer();
  Bytes header{rfb::MSG_CLIENT_FILES, rfb::FILE_OP_IMAGE};
  put_u32(header, static_cast<std::uint32_t>(rfb::FILE_IMAGE_MAX + 1));
  v.send_bytes(header);
  EXPECT_TRUE(v.expect_closed(3000ms));
  EXPECT_TRUE(server.log.wait_for("protocol error: image too large"));
}

}  // namespace
}  // namespace veralume::testing
