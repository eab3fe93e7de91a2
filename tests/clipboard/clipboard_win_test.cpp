// The Windows clipboard logic against a fake Win32 clipboard, and the drop-list payload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "server/clipboard/clipboard_win.h"

namespace veralume::win {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Gives the bytes as they lie in a Windows memory block, low byte first: u'ä' (0x00E4) becomes E4
// 00. A character outside the basic plane is two units and so four bytes.
Bytes utf16le(std::u16string_view units, bool terminated = true) {
  Bytes out;
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  // One zero unit, so even empty text takes two bytes.
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

// A drop list as another application writes it: the names as they are, no normalising.
Bytes raw_drop_list(const std::vector<std::string>& names, std::uint32_t wide = 1,
                    std::uint32_t offset = 20) {
  // The 20-byte DROPFILES header: the list offset in byte 0 and the wide-character flag in byte
  // 16. Both parameters are cut to one byte, so values must stay below 256.
  Bytes out = {static_cast<std::uint8_t>(offset), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
               static_cast<std::uint8_t>(wide), 0, 0, 0};
  for (const auto& name : names) {
    // Each name brings its own zero unit from utf16le; the one added after the loop marks the end
    // of the list.
    Bytes unit = utf16le(utf8_to_utf16(name));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  out.insert(out.end(), {0, 0});
  return out;
}

// The Win32 clipboard in memory. Every call that needs the clipboard open checks that it is.
class FakeWin32Clipboard : public ClipboardShim {
 public:
  std::uint32_t seq = 500;
  std::map<std::uint32_t, Bytes> formats;
  bool held_elsewhere = false;  // another process has the clipboard open
  // Each flag makes one step of a write fail: global_alloc, global_write or set_data.
  bool fail_alloc = false, fail_lock = false, fail_set = false;
  bool is_open = false;
  // Counts successful openings only; a refused one shows up in calls alone.
  int opens = 0;
  int calls = 0;  // every call but sequence_number
  // set_data and global_free take entries out, so whatever is left after a test is a leak, which
  // TearDown checks.
  std::map<GlobalBlock, Bytes> blocks;  // allocated and not yet taken or freed

  // Another application replaces the clipboard.
  void copy(std::map<std::uint32_t, Bytes> content) {
    // Works whatever the open state and leaves calls alone, because it stands for another process
    // and not for the code under test.
    formats = std::move(content);
    ++seq;
  }

  // Not counted, so a test can show that a poll of an unchanged clipboard asks for nothing else.
  std::uint32_t sequence_number() override { return seq; }
  bool is_format_available(std::uint32_t format) override {
    // No check for an open clipboard here: Windows answers this question without one.
    ++calls;
    return formats.count(format) != 0;
  }
  // Registered formats from 0xC000 up, the same number for the same name.
  std::map<std::u16string, std::uint32_t> registered;
  std::uint32_t register_format(const std::u16string& name) override {
    // emplace leaves a known name with its old number. The size is taken before the insertion, so
    // the first name gets 0xC000 and the second 0xC001.
    auto [it, added] = registered.emplace(name, 0xC000 + static_cast<std::uint32_t>(registered.size()));
    return it->second;
  }
  // Tests get a marker's number from the same table as the code under test, so both mean the same
  // format.
  std::uint32_t format(const char16_t* name) { return register_format(name); }
  bool open() override {
    ++calls;
    // Catches a second open without a close in between.
    EXPECT_FALSE(is_open);
    if (held_elsewhere) return false;
    is_open = true;
    ++opens;
    return true;
  }
  void close() override {
    ++calls;
    EXPECT_TRUE(is_open);
    is_open = false;
  }
  void empty() override {
    ++calls;
    EXPECT_TRUE(is_open);
    formats.clear();
    // Emptying alone moves the number, so a write that fails after this point still leaves a
    // change behind.
    ++seq;
  }
  std::optional<Bytes> data(std::uint32_t format) override {
    ++calls;
    EXPECT_TRUE(is_open);
    auto it = formats.find(format);
    // nullopt means the format is absent, which differs from a format that is present with no
    // bytes.
    if (it == formats.end()) return std::nullopt;
    return it->second;
  }
  // DragQueryFileW over the stored DROPFILES bytes (wide names only).
  std::optional<std::vector<std::u16string>> drop_files() override {
    ++calls;
    EXPECT_TRUE(is_open);
    auto it = formats.find(FORMAT_HDROP);
    if (it == formats.end()) return std::nullopt;
    const Bytes& b = it->second;
    std::vector<std::u16string> names;
    std::u16string name;
    // Begins at the list offset from the header. The bound needs a whole unit, so an odd last byte
    // is ignored.
    for (std::size_t i = b[0]; i + 1 < b.size(); i += 2) {
      auto unit = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
      // A zero unit ends the name collected so far; with no name collected it ends the list. Thus
      // a, 0, b, 0, 0 gives two names.
      if (unit != 0) {
        name.push_back(unit);
      } else if (name.empty()) {
        break;
      } else {
        names.push_back(name);
        name.clear();
      }
    }
    return names;
  }
  bool set_data(std::uint32_t format, GlobalBlock block) override {
    ++calls;
    EXPECT_TRUE(is_open);
    // Returns before touching the block, which therefore still belongs to the caller and has to be
    // freed there.
    if (fail_set) return false;
    // On success the bytes move into the clipboard and the handle is used up. at() throws for a
    // handle that was freed or taken already.
    formats[format] = blocks.at(block);
    blocks.erase(block);
    // A write of one format moves the number twice, in empty and here. A number remembered before
    // this call would make the own write look like a foreign change.
    ++seq;
    return true;
  }
  GlobalBlock global_alloc(std::size_t size) override {
    ++calls;
    // Zero is the handle that reports failure; real ones count up from 0x1000.
    if (fail_alloc) return 0;
    GlobalBlock block = next_block++;
    // Filled with a non-zero pattern, so bytes that are never written show up in a comparison
    // instead of passing for terminators.
    blocks[block] = Bytes(size, 0xCD);
    return block;
  }
  bool global_write(GlobalBlock block, const Bytes& bytes) override {
    ++calls;
    // The block stays allocated when the lock fails, so the caller has to free it.
    if (fail_lock) return false;
    // The block must have been allocated at exactly the payload's size, terminator included.
    EXPECT_EQ(blocks.at(block).size(), bytes.size());
    blocks.at(block) = bytes;
    return true;
  }
  void global_free(GlobalBlock block) override {
    ++calls;
    // erase gives 0 for a handle freed twice or freed after set_data took it, and either fails the
    // test.
    EXPECT_EQ(blocks.erase(block), 1u);
  }

 private:
  GlobalBlock next_block = 0x1000;
};

class WinClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/veralume-winclip-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    file = dir / "report.txt";
    std::ofstream(file) << "x";
    folder = dir / "Photos";
    fs::create_directory(folder);
    unicode = dir / fs::path(u8"grüße 😀.txt");
    std::ofstream(unicode) << "x";
    auto owned = std::make_unique<FakeWin32Clipboard>();
    fake = owned.get();
    // Stored before the Clipboard is built, so it counts as content that was already there.
    fake->copy({{FORMAT_UNICODETEXT, utf16le(u"there before")}});
    clipboard = std::make_unique<Clipboard>(std::move(owned));
  }
  void TearDown() override {
    // Checked after every test of this fixture, so an early return that skips close or global_free
    // is caught wherever it happens.
    EXPECT_FALSE(fake->is_open) << "the clipboard was left open";
    EXPECT_TRUE(fake->blocks.empty()) << "a memory block leaked";
    fs::remove_all(dir);
  }

  fs::path dir, file, folder, unicode;
  FakeWin32Clipboard* fake = nullptr;
  std::unique_ptr<Clipboard> clipboard;
};

TEST(WinDropFiles, NormalisesPathsLikeWindows) {
  struct Case {
    std::u16string in, out;
  };
  // The root decides what happens to "..": at "C:\" there is nothing above and it is dropped,
  // while a relative or drive-relative path keeps it. Server and share count as root, a "\\?\"
  // path is left untouched, and three leading backslashes shrink to one.
  const Case cases[] = {
      {u"C:/x//y/./z", u"C:\\x\\y\\z"},
      {u"C:\\a\\b\\..\\c\\", u"C:\\a\\c"},
      {u"C:\\..\\a", u"C:\\a"},
      {u"C:", u"C:"},
      {u"C:a\\..\\..\\b", u"C:..\\b"},
      {u"a/../../b", u"..\\b"},
      {u"//server/share/dir/../file", u"\\\\server\\share\\file"},
      {u"\\\\server\\share", u"\\\\server\\share"},
      {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
      {u"\\\\\\x\\\\y", u"\\x\\y"},
      {u".", u"."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_windows_path(c.in), c.out) << utf16_to_utf8(c.in);
  }
}

TEST(WinDropFiles, PacksOnePathAsDropFilesPayload) {
  // Offset 20 and wide flag 1 in the header, four units for the path, then one zero unit to end
  // the name and one to end the list: 20 + 8 + 4 = 32 bytes.
  const Bytes expected = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                          'C', 0, ':', 0, '\\', 0, 'a', 0, 0, 0, 0, 0};
  EXPECT_EQ(pack_drop_files({fs::path("C:\\a")}), expected);
  // Without paths only the closing zero unit follows the header, 22 bytes in all.
  EXPECT_EQ(pack_drop_files({}), Bytes({20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                                        0, 0, 0, 0}));
}

TEST(WinDropFiles, UnpackGivesNormalisedPathsBackInOrder) {
  // Covers mixed slashes, a trailing separator, a surrogate pair and a network path. Only the
  // round trip is checked, not which side does the normalising.
  const std::vector<fs::path> in = {"C:/x//y/./z", "D:\\Photos\\", "C:\\Users\\ä\\Ünïcode 😀.txt",
                                    "\\\\nas\\share\\a"};
  const std::vector<std::string> expected = {"C:\\x\\y\\z", "D:\\Photos",
                                             "C:\\Users\\ä\\Ünïcode 😀.txt", "\\\\nas\\share\\a"};
  std::vector<std::string> out;
  for (const auto& p : unpack_drop_files(pack_drop_files(in))) out.push_back(p.string());
  EXPECT_EQ(out, expected);
}

TEST(WinDropFiles, UnpackRefusesBadHeadersAndReplacesBadUnits) {
  const Bytes good = raw_drop_list({"C:\\a"});
  // One byte short of the 20-byte header.
  EXPECT_TRUE(unpack_drop_files(Bytes(good.begin(), good.begin() + 19)).empty());
  EXPECT_TRUE(unpack_drop_files(raw_drop_list({"C:\\a"}, /*wide=*/0)).empty());
  // An offset of 16 would start the list inside the header, at the wide flag.
  EXPECT_TRUE(unpack_drop_files(raw_drop_list({"C:\\a"}, 1, /*offset=*/16)).empty());
  // Just the header, with the offset pointing at the end of the payload, so there is no list to
  // read.
  Bytes header_only(good.begin(), good.begin() + 20);
  header_only[0] = 20;  // list offset == payload length
  EXPECT_TRUE(unpack_drop_files(header_only).empty());

  // Empty names are skipped; a lone surrogate and a truncated last unit become U+FFFD.
  Bytes odd = raw_drop_list({"a"});
  // After "a" come two empty names, then b, 0xD800, c and a zero unit, then a single byte.
  // Unpacking has to go on past the empty names, whereas the fake's drop_files stops at the first.
  odd.insert(odd.end(), {0, 0, 'b', 0, 0x00, 0xD8, 'c', 0, 0, 0, 'd'});
  std::vector<std::string> out;
  for (const auto& p : unpack_drop_files(odd)) out.push_back(p.string());
  // EF BF BD is U+FFFD in UTF-8. The literal is split before the c because a hex escape would
  // otherwise take it in as a further digit.
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b\xEF\xBF\xBD" "c", "\xEF\xBF\xBD"}));
}

TEST(WinLineEnds, LfBecomesCrLfInAndCrLfBecomesLfOut) {
  struct Case {
    std::u16string rfb, windows;
  };
  // Every row is run in both directions, so it may hold only text that survives the round trip. A
  // carriage return without a line feed after it is left alone both ways.
  const Case cases[] = {
      {u"", u""},
      {u"one line", u"one line"},
      {u"a\nb\n", u"a\r\nb\r\n"},
      {u"\n\n", u"\r\n\r\n"},
      {u"\na", u"\r\na"},
      {u"lone\rcr", u"lone\rcr"},
      {u"cr at end\r", u"cr at end\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lf_to_crlf(c.rfb), c.windows) << utf16_to_utf8(c.rfb);
    EXPECT_EQ(crlf_to_lf(c.windows), c.rfb) << utf16_to_utf8(c.windows);
  }
  // Text already in CR LF from a viewer keeps one CR per line.
  EXPECT_EQ(lf_to_crlf(u"a\r\nb"), u"a\r\nb");
}

TEST_F(WinClipboardTest, TextLineEndsAreConvertedBothWays) {
  clipboard->set("first\nsecond\n");
  EXPECT_EQ(fake->formats.at(FORMAT_UNICODETEXT), utf16le(u"first\r\nsecond\r\n"));
  // A foreign copy, so the way back is tested on Windows line ends the clipboard did not write
  // itself.
  fake->copy({{FORMAT_UNICODETEXT, utf16le(u"x\r\ny\r\n")}});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"x\ny\n"}));
}

TEST_F(WinClipboardTest, ContentPresentAtCreationIsNotReported) {
  EXPECT_EQ(clipboard->poll(), std::nullopt);
  EXPECT_EQ(fake->calls, 0) << "an unchanged clipboard is not read";
}

TEST_F(WinClipboardTest, PollPrefersFilesThenTextAndConsumesTheChange) {
  struct Case {
    const char* name;
    std::vector<std::string> drop;  // names relative to dir, "" for no drop list
    std::optional<std::u16string> text;
    std::optional<ClipboardContent> expected;
  };
  // Gives absolute names inside the test directory, whether or not the file exists.
  const auto f = [&](const char* n) { return (dir / n).string(); };
  const Case cases[] = {
      {"files and text give the files in order", {"report.txt", "Photos"}, u"words",
       ClipFiles{{file, folder}}},
      {"deleted names are left out", {"gone.txt", "report.txt"}, u"words", ClipFiles{{file}}},
      {"names beyond ASCII, surrogate pairs included", {"grüße 😀.txt"}, u"words",
       ClipFiles{{unicode}}},
      {"all names deleted falls back to text", {"gone.txt"}, u"words", ClipText{"words"}},
      {"all names deleted and no text", {"gone.txt"}, std::nullopt, std::nullopt},
      {"text only, unicode", {}, u"grüße 😀", ClipText{"grüße 😀"}},
      {"empty text", {}, u"", std::nullopt},
      {"nothing usable", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::uint32_t, Bytes> content;
    // An empty list leaves the format out altogether instead of storing a drop list without names.
    if (!c.drop.empty()) {
      std::vector<std::string> names;
      for (const auto& n : c.drop) names.push_back(f(n.c_str()));
      content[FORMAT_HDROP] = raw_drop_list(names);
    }
    // Empty text is still stored, as two zero bytes, while nullopt leaves the format out. Both
    // must report nothing when there are no files.
    if (c.text) content[FORMAT_UNICODETEXT] = utf16le(*c.text);
    fake->copy(content);
    EXPECT_EQ(clipboard->poll(), c.expected);
    EXPECT_EQ(clipboard->poll(), std::nullopt) << "a change is reported once";
  }
}

// What a password manager copies carries a marker; such a change is consumed without its
// text or files being read, and the next ordinary copy is sent again.
TEST_F(WinClipboardTest, PrivateContentIsNeverRead) {
  // The flags are four-byte numbers with the low byte first, here 0 and 1.
  const Bytes zero = {0, 0, 0, 0}, one = {1, 0, 0, 0};
  struct Case {
    const char* name;
    const char16_t* marker;
    Bytes value;
    bool withheld;
  };
  const Case cases[] = {
      {"excluded from monitors, any data", EXCLUDE_FROM_MONITORS, {}, true},
      {"not for the history", CAN_INCLUDE_IN_HISTORY, zero, true},
      {"not for other devices", CAN_UPLOAD_TO_CLOUD, zero, true},
      {"history allowed", CAN_INCLUDE_IN_HISTORY, one, false},
      {"other devices allowed", CAN_UPLOAD_TO_CLOUD, one, false},
      {"a value too short to be a DWORD says nothing", CAN_INCLUDE_IN_HISTORY, Bytes{0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text and an existing file accompany the marker, so a poll that overlooks it reports
    // something whichever it reads first.
    fake->copy({{FORMAT_UNICODETEXT, utf16le(u"hunter2")},
                {FORMAT_HDROP, raw_drop_list({file.string()})},
                {fake->format(c.marker), c.value}});
    auto before = fake->opens;
    if (c.withheld) {
      EXPECT_EQ(clipboard->poll(), std::nullopt);
      // One opening is allowed because a flag's value can be read only while the clipboard is
      // open. A second would mean that the content was fetched too.
      EXPECT_LE(fake->opens - before, 1) << "only the flag was read";
    } else {
      EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipFiles{{file}}));
    }
    EXPECT_EQ(clipboard->poll(), std::nullopt);
  }
  // A busy clipboard while a flag is checked leaves the change for the next poll.
  fake->copy({{FORMAT_UNICODETEXT, utf16le(u"secret")}, {fake->format(CAN_INCLUDE_IN_HISTORY), zero}});
  fake->held_elsewhere = true;
  // Nothing is reported because the clipboard cannot be opened and the flag stays unknown; this
  // must not be taken as permission.
  EXPECT_EQ(clipboard->poll(), std::nullopt);
  fake->held_elsewhere = false;
  // Now the flag can be read and is 0, so the same empty result has another reason: the change is
  // withheld and used up.
  EXPECT_EQ(clipboard->poll(), std::nullopt);
  fake->copy({{FORMAT_UNICODETEXT, utf16le(u"ordinary")}});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"ordinary"}));
}

TEST_F(WinClipboardTest, TextStopsAtTheFirstNulOrTheEndOfTheBlock) {
  Bytes trailing = utf16le(u"abc");
  // Units behind the terminator, such as leftovers in a block larger than its text, must not reach
  // the result.
  trailing.insert(trailing.end(), {'x', 0, 'y', 0});
  fake->copy({{FORMAT_UNICODETEXT, trailing}});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"abc"}));

  // Nine bytes without a terminator: four whole units and one byte over. The reader has to stop at
  // the block's end by itself.
  Bytes unterminated = utf16le(u"abcd", false);
  unterminated.push_back('!');  // an odd last byte is not a unit
  fake->copy({{FORMAT_UNICODETEXT, unterminated}});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"abcd"}));
}

TEST_F(WinClipboardTest, BusyClipboardIsRetriedByTheNextPoll) {
  fake->copy({{FORMAT_HDROP, raw_drop_list({file.string()})}});
  fake->held_elsewhere = true;
  // A failed opening must not record the sequence number, or the change would be lost; the second
  // poll shows that repeated failures do no harm either.
  EXPECT_EQ(clipboard->poll(), std::nullopt);
  EXPECT_EQ(clipboard->poll(), std::nullopt);
  fake->held_elsewhere = false;
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipFiles{{file}}));
  EXPECT_EQ(clipboard->poll(), std::nullopt);

  // The same again with text, which is fetched through data and not through drop_files.
  fake->copy({{FORMAT_UNICODETEXT, utf16le(u"later")}});
  fake->held_elsewhere = true;
  EXPECT_EQ(clipboard->poll(), std::nullopt);
  fake->held_elsewhere = false;
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"later"}));
}

TEST_F(WinClipboardTest, OwnWritesAreNotPolledBack) {
  clipboard->set("héllo 😀");
  // Comparing the whole map shows both that the earlier text was emptied and that no further
  // format was added.
  EXPECT_EQ(fake->formats,
            (std::map<std::uint32_t, Bytes>{{FORMAT_UNICODETEXT, utf16le(u"héllo 😀")}}));
  EXPECT_EQ(clipboard->poll(), std::nullopt);

  clipboard->set_files({file, folder});
  EXPECT_EQ(fake->formats, (std::map<std::uint32_t, Bytes>{
                               {FORMAT_HDROP, pack_drop_files({file, folder})}}))
      << "the drop list replaces the text";
  EXPECT_EQ(clipboard->poll(), std::nullopt);

  // Empty text is a real write: a lone terminator replaces the drop list, and the write is not
  // skipped.
  clipboard->set("");
  EXPECT_EQ(fake->formats.at(FORMAT_UNICODETEXT), Bytes({0, 0}));
  EXPECT_EQ(clipboard->poll(), std::nullopt);

  fake->copy({{FORMAT_UNICODETEXT, utf16le(u"from elsewhere")}});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"from elsewhere"}));
}

TEST_F(WinClipboardTest, SetImageLeavesEverythingAlone) {
  fake->copy({{FORMAT_UNICODETEXT, utf16le(u"pending")}});
  const int calls = fake->calls;
  clipboard->set_image({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
  // The image is dropped before the clipboard is even opened, so what is on it stays as it was.
  EXPECT_EQ(fake->calls, calls);
  // The foreign text is still pending, so set_image did not record the sequence number as its own
  // either.
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"pending"}));
}

TEST_F(WinClipboardTest, FailedWritesReportTheirTextAndKeepTheChangePending) {
  struct Case {
    // A pointer to member, so that each row can switch its own failure on and off in the shared
    // fake.
    bool FakeWin32Clipboard::*flag;
    const char* message;
  };
  const Case cases[] = {
      {&FakeWin32Clipboard::held_elsewhere, "clipboard is busy"},
      {&FakeWin32Clipboard::fail_alloc, "could not allocate clipboard data"},
      {&FakeWin32Clipboard::fail_lock, "could not lock clipboard data"},
      {&FakeWin32Clipboard::fail_set, "could not set clipboard data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Restored for each row, since the set_data failure leaves the clipboard empty.
    fake->copy({{FORMAT_UNICODETEXT, utf16le(u"theirs")}});
    fake->*c.flag = true;
    // The text write runs first and the file write second; both must fail with the same text and
    // clean up alike.
    for (int files = 0; files < 2; ++files) {
      try {
        files ? clipboard->set_files({file}) : clipboard->set("ours");
        ADD_FAILURE() << "no error";
      } catch (const ClipboardError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
      EXPECT_FALSE(fake->is_open);
      EXPECT_TRUE(fake->blocks.empty()) << "the block is freed when the system did not take it";
    }
    // Switched off before the poll, which would otherwise fail to open in the first row.
    fake->*c.flag = false;
    // The failed writes recorded nothing: the change before them (or the emptying done by
    // a write that failed late) is still seen by the next poll.
    auto polled = clipboard->poll();
    // The other three failures come before the emptying, so the foreign text survives them.
    // Allocating and filling the block must therefore stay ahead of empty(); only a refused
    // set_data costs the old content.
    if (c.flag == &FakeWin32Clipboard::fail_set) {
      EXPECT_EQ(polled, std::nullopt);  // emptied, then nothing set
    } else {
      EXPECT_EQ(polled, ClipboardContent(ClipText{"theirs"}));
    }
    // Whether it brought text or nothing, the poll before has used up the change.
    EXPECT_EQ(clipboard->poll(), std::nullopt);
  }
}

}  // namespace
}  // namespace veralume::win
