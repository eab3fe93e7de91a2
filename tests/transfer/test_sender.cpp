// Sending: copy items, chunk reads, the sender's messages, labels, status texts and refusals,
// and a whole batch carried from a sender to a receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "common/transfer.h"
#include "helpers.h"
#include "support/temp_dir.h"

using namespace veralume;
using namespace veralume::transfer;
using veralume::testing::parse_message;
using veralume::testing::read_file;
using veralume::testing::TempDir;
using veralume::testing::tree;
using veralume::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The same length and seed give the same bytes on each run, so a failure can be repeated. The
// bytes take any value, including zero, and are not valid UTF-8 in general.
std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Short text of a message: "BEGIN name size", "DATA n", "END", "ABORT reason".
std::string describe(const Bytes& msg) {
  // Only the payload's length goes into the text, so tests that compare these strings check order
  // and sizes, not file contents.
  FileBody b = parse_message(msg);
  switch (b.op) {
    case rfb::FILE_OP_BEGIN: return "BEGIN " + b.name + " " + std::to_string(b.size);
    case rfb::FILE_OP_DATA: return "DATA " + std::to_string(b.data.size());
    case rfb::FILE_OP_END: return "END";
    case rfb::FILE_OP_ABORT: return "ABORT " + b.reason;
    default: return "op " + std::to_string(b.op);
  }
}

using Progress = std::tuple<std::string, std::uint64_t, std::uint64_t>;

// Drives a FileSender the way the session does, with hooks after each send and on each read.
struct Driver {
  // Filled before after_send runs, so a hook finds the message just sent in sent.back() and can
  // count messages with sent.size().
  std::vector<std::string> sent;
  std::vector<std::string> status;
  // Label, bytes done and bytes in total, in the order the sender reports them.
  std::vector<Progress> progress;
  // The sender asks for this through a callback, so a hook that sets it in the middle of a run
  // takes effect at the sender's next check. Both nullopt and an empty string let the transfer go
  // on.
  std::optional<std::string> reject;
  std::function<void(Driver&)> after_send;
  std::function<Bytes(const ChunkRead&)> read = [](const ChunkRead& r) { return r(); };

  // The callbacks capture this Driver by pointer, so it must outlive the sender and stay at the
  // same address while the sender is in use.
  FileSender make(std::vector<CopyItem> items) {
    return FileSender(
        rfb::MSG_SERVER_FILES, std::move(items), [this] { return reject; },
        [this](const std::string& t) { status.push_back(t); },
        [this](const std::string& l, std::uint64_t d, std::uint64_t t) { progress.emplace_back(l, d, t); });
  }
  // The sender does no sending or chunk reading itself: next() says what to do, and the loop does
  // it until the step is neither a send nor a read. An exception from a read passes straight
  // through to the test.
  void run(FileSender& s) {
    for (;;) {
      FileSender::Step step = s.next();
      if (step.action == FileSender::Action::send) {
        EXPECT_EQ(step.message[0], rfb::MSG_SERVER_FILES);
        sent.push_back(describe(step.message));
        if (after_send) after_send(*this);
      } else if (step.action == FileSender::Action::read) {
        EXPECT_LE(step.read.size, rfb::FILE_CHUNK);
        // The bytes must be handed back before the next call of next(), which throws while a read
        // is still open.
        s.chunk(read(step.read));
      } else {
        return;
      }
    }
  }
  void run(const std::vector<fs::path>& paths) {
    FileSender s = make(iter_copy_items(paths));
    run(s);
  }
};

class Sending : public ::testing::Test {
 protected:
  TempDir tmp{"veralume-send"};
  // Declared after tmp because members are initialised in order of declaration and this one uses
  // tmp. The folder itself does not exist until a test writes into it.
  fs::path src = tmp.path() / "src";
};

}  // namespace

// The walk gives a folder entry first, then its files, then each subfolder in the same way, so a
// receiver knows a folder before anything arrives for it.
TEST_F(Sending, CopyItemsWalkFoldersTopDown) {
  write_file(src / "Photos" / "a.jpg", "a");
  write_file(src / "Photos" / "b.jpg", "b");
  write_file(src / "Photos" / "x" / "c.txt", "c");
  write_file(src / "Photos" / "x" / "z" / "d.txt", "d");
  write_file(tmp.path() / "elsewhere" / "e.txt", "e");
  // The three links end differently: one to a file is listed like a file, one to a folder is left
  // out together with its contents, and one without a target is left out too.
  fs::create_symlink(tmp.path() / "elsewhere" / "e.txt", src / "Photos" / "lf.txt");
  fs::create_symlink(tmp.path() / "elsewhere", src / "Photos" / "ld");
  fs::create_symlink(tmp.path() / "nothing", src / "Photos" / "dangling");

  std::vector<CopyItem> items = iter_copy_items({src / "Photos"});
  // One entry for "Photos/", three files directly in it, and four entries from "x" down: 1 + 3 + 4
  // = 8.
  ASSERT_EQ(items.size(), 8u);
  // A missing source path marks a folder entry, and its name ends in "/".
  EXPECT_EQ(items[0], (CopyItem{std::nullopt, "Photos/"}));
  // The top folder's files in listing order, then the subfolders with their contents.
  std::vector<CopyItem> files(items.begin() + 1, items.begin() + 4);
  // The order in which a directory lists its files is not specified, so these three are sorted
  // before the comparison. The rest needs no sorting, because each folder below holds at most one
  // file and one subfolder.
  std::sort(files.begin(), files.end(), [](auto& l, auto& r) { return l.name < r.name; });
  EXPECT_EQ(files, (std::vector<CopyItem>{{src / "Photos" / "a.jpg", "Photos/a.jpg"},
                                          {src / "Photos" / "b.jpg", "Photos/b.jpg"},
                                          {src / "Photos" / "lf.txt", "Photos/lf.txt"}}));
  EXPECT_EQ(std::vector<CopyItem>(items.begin() + 4, items.end()),
            (std::vector<CopyItem>{{std::nullopt, "Photos/x/"},
                                   {src / "Photos" / "x" / "c.txt", "Photos/x/c.txt"},
                                   {std::nullopt, "Photos/x/z/"},
                                   {src / "Photos" / "x" / "z" / "d.txt", "Photos/x/z/d.txt"}}));
}

TEST_F(Sending, CopyItemsForPathsGivenDirectly) {
  write_file(src / "plain.txt", "p");
  write_file(src / " .odd:name?.txt", "o");
  // The backslash is part of one file name on disk, but the sent name treats it as a separator, so
  // the file goes out as "back/slash.txt".
  write_file(src / "back\\slash.txt", "b");
  fs::create_directories(src / "Empty");
  fs::create_directories(src / "real");
  write_file(src / "real" / "r.txt", "r");
  // A link to a folder is followed when it is given directly, unlike one met during the walk, and
  // its contents go out under the link's own name.
  fs::create_symlink(src / "real", src / "linked");
  fs::create_symlink(src / "plain.txt", src / "plain-link.txt");
  // The byte FF cannot occur in UTF-8. The sent name gets U+FFFD in its place, while the source
  // path keeps the raw byte so that the file can still be opened.
  write_file(src / "bad\xFF.txt", "not UTF-8");
  std::vector<CopyItem> items = iter_copy_items({src / "plain.txt", src / " .odd:name?.txt", src / "missing",
                                                 src / "back\\slash.txt", src / "Empty/", src / "linked",
                                                 src / "plain-link.txt", src / "bad\xFF.txt"});
  // Seven of the eight paths leave a trace: "missing" is dropped without an error. Cleaning
  // touches the sent name only, and the source path stays as it was given.
  EXPECT_EQ(items, (std::vector<CopyItem>{{src / "plain.txt", "plain.txt"},
                                          {src / " .odd:name?.txt", "oddname.txt"},
                                          {src / "back\\slash.txt", "back/slash.txt"},
                                          {std::nullopt, "Empty/"},
                                          {std::nullopt, "linked/"},
                                          {src / "linked" / "r.txt", "linked/r.txt"},
                                          {src / "plain-link.txt", "plain-link.txt"},
                                          {src / "bad\xFF.txt", "bad\xEF\xBF\xBD.txt"}}));
}

TEST_F(Sending, ReadAt) {
  write_file(src / "f", "0123456789");
  // A read that crosses the end gives what is there: 4 bytes from offset 8 of 10 give "89". At or
  // past the end the result is empty, not an error, so a caller notices a shrunken file by getting
  // fewer bytes than it asked for.
  const std::tuple<std::uint64_t, std::size_t, std::string> cases[] = {
      {0, 4, "0123"}, {3, 4, "3456"}, {8, 4, "89"}, {10, 4, ""}, {1000, 4, ""}, {0, 0, ""}};
  for (const auto& [offset, size, expected] : cases)
    EXPECT_EQ(to_string(read_at(src / "f", offset, size)), expected) << offset << "+" << size;
  EXPECT_THROW(read_at(src / "missing", 0, 4), fs::filesystem_error);
}

// read_frames_at() gives read_at()'s bytes cut into chunks behind room for the DATA header,
// also in reused buffers holding other bytes; a sender fed such frames (over a read-ahead span)
// sends what it sends when fed plain chunks.
TEST_F(Sending, FramedReadsGiveTheSameBytesAndMessages) {
  // 2 * 65536 + 10 = 131082 bytes: two full chunks and a short one.
  const std::string text = random_text(2 * rfb::FILE_CHUNK + 10, 5);
  write_file(src / "f", text);
  const std::size_t C = rfb::FILE_CHUNK;
  // Offset, size and the expected chunk lengths. Chunks are counted from the offset and not from
  // the start of the file, so offset 5 with size C gives one full chunk. A read at the very end
  // gives no frame at all, not an empty one.
  const std::tuple<std::uint64_t, std::size_t, std::vector<std::size_t>> cases[] = {
      {0, 3 * C, {C, C, 10}}, {C, 4 * C, {C, 10}}, {5, C, {C}}, {2 * C, 2 * C, {10}}, {2 * C + 10, C, {}}, {0, 0, {}}};
  for (const auto& [offset, size, lengths] : cases) {
    for (bool reuse : {false, true}) {
      std::vector<Bytes> spare;
      // One buffer is too short and the other already has full size. Leftover EE bytes, or a
      // buffer not resized to a short last chunk, would show in the comparisons below.
      if (reuse) spare = {Bytes(3, 0xEE), Bytes(FILE_DATA_HEADER + C, 0xEE)};
      std::vector<Bytes> frames = read_frames_at(src / "f", offset, size, std::move(spare));
      std::vector<std::size_t> got;
      std::string joined;
      for (const Bytes& f : frames) {
        got.push_back(f.size() - FILE_DATA_HEADER);
        // The first FILE_DATA_HEADER bytes are only room for the header, so they are skipped here.
        joined += to_string(ByteView(f).subspan(FILE_DATA_HEADER));
      }
      EXPECT_EQ(got, lengths) << offset << "+" << size;
      EXPECT_EQ(joined, to_string(read_at(src / "f", offset, size))) << offset << "+" << size;
    }
  }
  EXPECT_THROW(read_frames_at(src / "missing", 0, 4), fs::filesystem_error);

  // The sender over frames read a span ahead, as the session drives it.
  Driver plain, framed;
  plain.run({src / "f"});
  // Driven by hand below, because Driver::run() hands back plain chunks and would never use
  // frames.
  FileSender s = framed.make(iter_copy_items({src / "f"}));
  std::vector<Bytes> ahead;
  std::uint64_t ahead_offset = 0;
  for (;;) {
    FileSender::Step step = s.next();
    if (step.action == FileSender::Action::send) {
      framed.sent.push_back(describe(step.message));
      // A new span is read only when the frames in hand are used up. After BEGIN it covers bytes 0
      // to 131071 and gives two frames; after the second DATA it covers the last 10 bytes.
      if (std::optional<ChunkRead> span = s.read_ahead(2 * C); span && ahead.empty()) {
        EXPECT_EQ(span->size, std::min<std::uint64_t>(2 * C, text.size() - span->offset));
        ahead = read_frames_at(span->path, span->offset, span->size);
        ahead_offset = span->offset;
      }
    } else if (step.action == FileSender::Action::read) {
      ASSERT_FALSE(ahead.empty());
      // Frames are handed over strictly in file order. This catches a frame that belongs to
      // another offset than the one the sender asks for.
      EXPECT_EQ(step.read.offset, ahead_offset);
      // The whole buffer moves into the sender, header room included, so that the message can be
      // built in place of the room.
      s.chunk_framed(std::move(ahead.front()));
      ahead.erase(ahead.begin());
      ahead_offset += C;
    } else {
      break;
    }
  }
  EXPECT_EQ(framed.sent, plain.sent);
  EXPECT_EQ(framed.sent, (std::vector<std::string>{"BEGIN f 131082", "DATA 65536", "DATA 65536", "DATA 10", "END"}));
}

TEST_F(Sending, MessagesProgressAndLabels) {
  const std::string big = random_text(150000, 1);
  write_file(src / "a.txt", big);
  Driver d;
  d.run({src / "a.txt"});
  // 150000 = 65536 + 65536 + 18928.
  EXPECT_EQ(d.sent, (std::vector<std::string>{"BEGIN a.txt 150000", "DATA 65536", "DATA 65536", "DATA 18928", "END"}));
  // One report comes with BEGIN at zero, one after each DATA, and one more with END, which repeats
  // the full count.
  EXPECT_EQ(d.progress, (std::vector<Progress>{{"a.txt", 0, 150000},
                                               {"a.txt", 65536, 150000},
                                               {"a.txt", 131072, 150000},
                                               {"a.txt", 150000, 150000},
                                               {"a.txt", 150000, 150000}}));
  EXPECT_EQ(d.status, std::vector<std::string>{"Sent a.txt"});

  // Three files with an oversized second one: it keeps its place in the numbering.
  write_file(src / "three" / "1.txt", "1");
  write_file(src / "three" / "3.txt", "");
  write_file(src / "three" / "2.txt", "");
  // One byte over the limit is enough to be skipped. Only the size matters here, so no data is
  // written.
  fs::resize_file(src / "three" / "2.txt", rfb::FILE_MAX_BYTES + 1);  // sparse
  Driver t;
  t.run({src / "three" / "1.txt", src / "three" / "2.txt", src / "three" / "3.txt"});
  EXPECT_EQ(t.sent, (std::vector<std::string>{"BEGIN 1.txt 1", "DATA 1", "END", "BEGIN 3.txt 0", "END"}));
  // The numbering counts the skipped file, hence "3 of 3" right after "1 of 3". An empty file
  // reports 0 of 0 twice, so whoever shows progress must not divide by the total unchecked.
  EXPECT_EQ(t.progress, (std::vector<Progress>{{"1.txt (1 of 3)", 0, 1},
                                               {"1.txt (1 of 3)", 1, 1},
                                               {"1.txt (1 of 3)", 1, 1},
                                               {"3.txt (3 of 3)", 0, 0},
                                               {"3.txt (3 of 3)", 0, 0}}));
  // The summary counts what was sent, so it says 2 although the labels count 3.
  EXPECT_EQ(t.status, (std::vector<std::string>{"Skipped 2.txt: larger than 128 MB", "Sent 2 files"}));
}

TEST_F(Sending, FinalStatusTexts) {
  write_file(src / "Photos" / "a.jpg", "a");
  fs::create_directories(src / "Photos" / "x");
  fs::create_directories(src / "Empty" / "inner");
  fs::create_directories(src / "Other");
  // Files take precedence: one file is named and several are counted, with folders left out. With
  // no file at all the given folders count, but not those inside them, so "Empty" with "inner" is
  // still one folder. The same path given twice is sent and counted twice, and an empty batch
  // stays silent.
  const std::pair<std::vector<fs::path>, std::vector<std::string>> cases[] = {
      {{src / "Photos"}, {"Sent Photos/a.jpg"}},
      {{src / "Empty"}, {"Sent Empty"}},
      {{src / "Empty", src / "Other"}, {"Sent 2 folders"}},
      {{src / "Photos" / "a.jpg", src / "Photos" / "a.jpg"}, {"Sent 2 files"}},
      {{src / "missing"}, {}},
      {{}, {}},
  };
  for (const auto& [paths, status] : cases) {
    Driver d;
    d.run(paths);
    EXPECT_EQ(d.status, status) << (paths.empty() ? "" : paths[0].string());
  }
  Driver photos;
  photos.run({src / "Photos"});
  // A folder travels as a BEGIN with size 0 and an END, with no DATA between them.
  EXPECT_EQ(photos.sent, (std::vector<std::string>{"BEGIN Photos/ 0", "END", "BEGIN Photos/a.jpg 1", "DATA 1",
                                                    "END", "BEGIN Photos/x/ 0", "END"}));
}

TEST_F(Sending, RefusalStopsWithinOneChunk) {
  write_file(src / "a.txt", random_text(200000, 2));
  write_file(src / "b.txt", "b");

  // Refused before anything was sent.
  Driver before;
  before.reject = "not now";
  before.run({src / "a.txt"});
  EXPECT_TRUE(before.sent.empty());
  EXPECT_EQ(before.status, std::vector<std::string>{"not now"});

  // Refused after the first chunk: the file is closed with END, not ABORT, and nothing follows.
  Driver mid;
  mid.after_send = [](Driver& d) {
    // The hook runs right after the first DATA, so the sender finds the refusal when it would
    // otherwise ask for the second read.
    if (d.sent.back().starts_with("DATA")) d.reject = "File paste was refused";
  };
  mid.run({src / "a.txt", src / "b.txt"});
  // END comes after 65536 of the 200000 announced bytes, so END alone does not tell that a file is
  // complete.
  EXPECT_EQ(mid.sent, (std::vector<std::string>{"BEGIN a.txt 200000", "DATA 65536", "END"}));
  EXPECT_EQ(mid.status, std::vector<std::string>{"File paste was refused"});

  // Refused between two entries.
  Driver between;
  between.after_send = [](Driver& d) {
    // "b.txt" takes exactly three messages, BEGIN, DATA and END, so the refusal falls between the
    // two files. This is why the small file goes first here.
    if (d.sent.size() == 3) d.reject = "stop";
  };
  between.run({src / "b.txt", src / "a.txt"});
  EXPECT_EQ(between.sent, (std::vector<std::string>{"BEGIN b.txt 1", "DATA 1", "END"}));
  // The refusal takes the place of the summary: "b.txt" went out whole, yet no "Sent" line
  // appears.
  EXPECT_EQ(between.status, std::vector<std::string>{"stop"});

  // A refusal that arrives with the last message is reported after the summary; an empty
  // reason is no refusal.
  Driver last;
  last.reject = "";
  last.after_send = [](Driver& d) {
    if (d.sent.back() == "END") d.reject = "late";
  };
  last.run({src / "b.txt"});
  EXPECT_EQ(last.sent.size(), 3u);
  // The sender checks for a refusal once more after the batch, so both lines appear, in this
  // order.
  EXPECT_EQ(last.status, (std::vector<std::string>{"Sent b.txt", "late"}));
}

TEST_F(Sending, UnreadableAndShrinkingFiles) {
  write_file(src / "shrinks.bin", random_text(150000, 3));
  write_file(src / "b.txt", "b");

  // The size cannot be read: a status line, nothing sent, the numbering goes on.
  Driver gone;
  // The items are written out by hand because iter_copy_items() would drop the missing path, and
  // the sender would never meet it.
  FileSender s = gone.make({{src / "ghost.txt", "ghost.txt"}, {src / "b.txt", "b.txt"}});
  gone.run(s);
  EXPECT_EQ(gone.sent, (std::vector<std::string>{"BEGIN b.txt 1", "DATA 1", "END"}));
  EXPECT_EQ(gone.status, (std::vector<std::string>{"Could not read ghost.txt: No such file or directory",
                                                   "Sent b.txt"}));
  EXPECT_EQ(std::get<0>(gone.progress.front()), "b.txt (2 of 2)");

  // The file shrinks after its size was taken: ABORT, no END, and the next file still goes.
  Driver shrink;
  const fs::path shrinking = src / "shrinks.bin";
  shrink.after_send = [&](Driver& d) {
    // The cut happens after BEGIN announced 150000 bytes and before the first read. The reads then
    // give 65536 bytes, 70000 - 65536 = 4464 bytes, and nothing, and the empty read brings the
    // ABORT.
    if (d.sent.size() == 1) fs::resize_file(shrinking, 70000);
  };
  shrink.run({shrinking, src / "b.txt"});
  EXPECT_EQ(shrink.sent, (std::vector<std::string>{"BEGIN shrinks.bin 150000", "DATA 65536", "DATA 4464",
                                                    "ABORT Could not read shrinks.bin", "BEGIN b.txt 1", "DATA 1",
                                                    "END"}));
  // The broken file leaves no status line on the sending side; its reason travels only in the
  // ABORT.
  EXPECT_EQ(shrink.status, std::vector<std::string>{"Sent b.txt"});

  // The file vanishes during the chunk loop: the read's error ends the transmission.
  Driver vanish;
  vanish.after_send = [&](Driver& d) {
    if (d.sent.size() == 1) fs::remove(src / "b.txt");
  };
  // The error comes from the read that the Driver carries out, not from the sender, and it leaves
  // run() before any END or ABORT goes out.
  EXPECT_THROW(vanish.run({src / "b.txt"}), fs::filesystem_error);
}

TEST_F(Sending, StepsMustAlternateProperly) {
  write_file(src / "a.txt", "abc");
  // The refusal callback is empty here and the status and progress callbacks are left out, so the
  // sender must work without them.
  FileSender s(rfb::MSG_SERVER_FILES, iter_copy_items({src / "a.txt"}), {});
  // No read is open yet, so there is nothing these bytes could belong to.
  EXPECT_THROW(s.chunk(Bytes{}), std::logic_error);
  EXPECT_EQ(s.next().action, FileSender::Action::send);
  FileSender::Step read = s.next();
  ASSERT_EQ(read.action, FileSender::Action::read);
  EXPECT_EQ(read.read.offset, 0u);
  EXPECT_EQ(read.read.size, 3u);
  // The failed call leaves the open read as it was: the chunk handed over next is still accepted.
  EXPECT_THROW(s.next(), std::logic_error);
  // More bytes than asked for are never sent beyond the announced size.
  s.chunk(to_bytes("abcdef"));
  FileSender::Step data = s.next();
  // Six bytes were handed over for a file announced with three, and the DATA message is cut to
  // those three.
  EXPECT_EQ(describe(data.message), "DATA 3");
  EXPECT_EQ(describe(s.next().message), "END");
  EXPECT_EQ(s.next().action, FileSender::Action::done);
  // Asking again after the end is allowed and gives the same answer.
  EXPECT_EQ(s.next().action, FileSender::Action::done);
}

// read_ahead() names, right after each send, exactly the read the sender hands out next when
// it goes on with the file, and nothing where no read follows; asking it changes nothing.
TEST_F(Sending, ReadAheadPredictsTheNextReadStep) {
  write_file(src / "a.bin", random_text(2 * rfb::FILE_CHUNK + 5, 4));
  write_file(src / "empty.txt", "");
  fs::create_directories(src / "d");
  FileSender s(rfb::MSG_SERVER_FILES, iter_copy_items({src / "d", src / "a.bin", src / "empty.txt"}), {});
  // Before the first step no file has been begun, so there is nothing to predict.
  EXPECT_EQ(s.read_ahead(), std::nullopt);
  std::optional<ChunkRead> predicted;
  std::vector<std::string> trace;
  for (;;) {
    FileSender::Step step = s.next();
    if (step.action == FileSender::Action::send) {
      predicted = s.read_ahead();
      EXPECT_EQ(s.read_ahead(), predicted);
      // A predicted read is noted by its offset, so " +65536" after a message means that the next
      // chunk starts there.
      trace.push_back(describe(step.message) + (predicted ? " +" + std::to_string(predicted->offset) : ""));
    } else if (step.action == FileSender::Action::read) {
      ASSERT_TRUE(predicted);
      EXPECT_EQ(step.read, *predicted);
      EXPECT_EQ(s.read_ahead(), std::nullopt);  // the read is out: nothing further yet
      s.chunk(step.read());
    } else {
      break;
    }
  }
  // No prediction follows the folder entry, the empty file or the last DATA, since each of these
  // goes straight on to END or the next item.
  EXPECT_EQ(trace, (std::vector<std::string>{"BEGIN d/ 0", "END", "BEGIN a.bin 131077 +0", "DATA 65536 +65536",
                                             "DATA 65536 +131072", "DATA 5", "END", "BEGIN empty.txt 0", "END"}));

  // A refusal after a prediction: the sender ends the file instead of reading.
  std::optional<std::string> reject;
  FileSender t(rfb::MSG_SERVER_FILES, iter_copy_items({src / "a.bin"}), [&] { return reject; });
  EXPECT_EQ(describe(t.next().message), "BEGIN a.bin 131077");
  // The prediction holds only as long as nothing refuses the transfer. A caller that already read
  // those bytes has to drop them when END comes instead of the read step.
  EXPECT_TRUE(t.read_ahead());
  reject = "no";
  EXPECT_EQ(describe(t.next().message), "END");
  EXPECT_EQ(t.read_ahead(), std::nullopt);
  EXPECT_EQ(t.next().action, FileSender::Action::done);
}

// The callback plays the receiving end: each message is parsed and passed to the matching call of
// IncomingFile, in the order in which it was sent.
TEST_F(Sending, BatchArrivesIntactAtAReceiver) {
  write_file(src / "Photos" / "a.jpg", random_text(140000, 4));
  write_file(src / "Photos" / "b.jpg", "");
  // Exactly one full chunk, the edge at which a wrong end check would ask for another, empty
  // chunk.
  write_file(src / "Photos" / "x" / "deep" / "c.bin", random_text(65536, 5));
  fs::create_directories(src / "Photos" / "empty");
  write_file(src / "notes.txt", "notes");
  const fs::path recv = tmp.path() / "recv";
  IncomingFile in(recv);
  std::vector<std::string> refusals, ended;
  std::vector<std::string> status;
  transmit_files(
      [&](Bytes msg) {
        FileBody b = parse_message(msg);
        std::optional<std::string> r;
        if (b.op == rfb::FILE_OP_BEGIN) r = in.begin(b.name, b.size);
        else if (b.op == rfb::FILE_OP_DATA) r = in.add(b.data);
        else if (b.op == rfb::FILE_OP_END) {
          // end() is called for folder entries too and must give a path for each. A failed ASSERT
          // leaves only this callback, so the transfer itself would run on.
          auto p = in.end();
          ASSERT_TRUE(p.has_value());
          ended.push_back(p->lexically_relative(recv).generic_string());
        }
        if (r) refusals.push_back(*r);
      },
      rfb::MSG_SERVER_FILES, {src / "Photos", src / "notes.txt"}, [] { return std::nullopt; },
      [&](const std::string& t) { status.push_back(t); });
  EXPECT_TRUE(refusals.empty());
  // The four files are counted; the folders that came along are not.
  EXPECT_EQ(status, std::vector<std::string>{"Sent 4 files"});
  // Comparing the trees also covers the empty folder, which no file content would reveal.
  EXPECT_EQ(tree(recv), tree(src));
  for (const char* f : {"Photos/a.jpg", "Photos/b.jpg", "Photos/x/deep/c.bin", "notes.txt"})
    EXPECT_EQ(read_file(recv / f), read_file(src / f)) << f;
  // With two items given, the target is the one that arrived last and not the "Photos" folder.
  EXPECT_EQ(in.clipboard_target(), recv / "notes.txt");
  EXPECT_EQ(ended.front(), "Photos");
}
