// The macOS clipboard logic against an in-memory general pasteboard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/clipboard/clipboard_mac.h"

namespace veralume::mac {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Eight signature bytes, then three bytes of payload. The fake compares and copies just the first
// eight, so the payload only serves to tell this image from a converted one.
const Bytes PNG = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
const Bytes TIFF = {'I', 'I', '*', 0, 9, 9};
// What png_from_tiff below makes of TIFF: the eight signature bytes and then the six TIFF bytes,
// 14 in all. A poll result therefore shows whether PNG was passed on or TIFF was converted.
const Bytes PNG_OF_TIFF = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 'I', 'I', '*', 0, 9, 9};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What another application put on the pasteboard.
struct Content {
  std::vector<std::string> item_urls;  // "public.file-url" per item ("" for none)
  std::vector<std::string> filenames;  // "NSFilenamesPboardType"
  std::optional<std::string> text;
  // An absent type is nullopt, while a type that is present without data is an empty vector; the
  // poll cases use both.
  std::optional<Bytes> png, tiff;
  std::vector<std::vector<std::string>> item_types;  // per item
};

class FakePasteboard : public PasteboardShim {
 public:
  // Only a difference from an earlier value matters. copy and clear_contents are the two places
  // that move it.
  std::int64_t count = 41;
  Content content;
  bool items_raise = false;
  Access access_setting = Access::Unknown;
  // change_count, access and item_types leave this alone, so a test can demand zero reads although
  // the setting and the markers were looked at.
  int reads = 0;  // calls that read contents (each would be announced by the system)

  // Replaces the content as a whole, so fields left out of the initializer are absent and nothing
  // carries over from the case before.
  void copy(Content c) {
    content = std::move(c);
    ++count;
  }

  std::int64_t change_count() override { return count; }
  Access access() override { return access_setting; }
  std::vector<std::vector<std::string>> item_types() override { return content.item_types; }
  std::vector<std::string> item_file_urls() override {
    // Counted before the throw, so an attempt that fails is still a read.
    ++reads;
    if (items_raise) throw std::runtime_error("pasteboard items unavailable");
    return content.item_urls;
  }
  // NSURL for the cases that matter: "file://" URLs with percent escapes.
  std::optional<std::string> file_url_path(const std::string& url) override {
    // With a start position of 0, rfind matches at the front alone; an empty string and an https
    // URL both give nullopt.
    if (url.rfind("file://", 0) != 0) return std::nullopt;
    std::string path;
    for (std::size_t i = 7; i < url.size(); ++i) {
      // Two characters must follow the percent sign; one too near the end is copied as it is.
      if (url[i] == '%' && i + 2 < url.size()) {
        // The two digits are read as hexadecimal: "20" becomes 32, a space. Adding 2 here and 1 in
        // the loop header steps over all three characters.
        path.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        path.push_back(url[i]);
      }
    }
    return path;
  }
  std::vector<std::string> filenames() override {
    ++reads;
    return content.filenames;
  }
  std::optional<std::string> string() override {
    ++reads;
    return content.text;
  }
  std::optional<Bytes> data(ImageType type) override {
    ++reads;
    return type == ImageType::PNG ? content.png : content.tiff;
  }
  // Decodes TIFF only; the "conversion" wraps the TIFF bytes in a PNG signature.
  std::optional<Bytes> png_from_tiff(const Bytes& tiff) override {
    // The size is tested first so that empty data is never indexed. "junk" is long enough at four
    // bytes but fails on its first letter.
    if (tiff.size() < 4 || tiff[0] != 'I') return std::nullopt;
    Bytes png(PNG.begin(), PNG.begin() + 8);
    png.insert(png.end(), tiff.begin(), tiff.end());
    return png;
  }
  // Decodes PNG only.
  std::optional<Bytes> tiff_from_image(const Bytes& image) override {
    // The size test has to come first, because std::equal reads eight bytes of image whatever its
    // length.
    if (image.size() < 8 || !std::equal(PNG.begin(), PNG.begin() + 8, image.begin())) {
      return std::nullopt;
    }
    // The same bytes for any picture that passes, so a test can name the expected TIFF without a
    // real conversion.
    return TIFF;
  }
  void clear_contents() override {
    // Drops every field, so after an own write the content holds just what was set since the
    // clearing.
    content = {};
    ++count;  // clearContents is what bumps the change count
  }
  // This and the two writers below leave the count alone: an own write moves it once, at
  // clear_contents.
  void set_string(const std::string& text) override { content.text = text; }
  void write_file_urls(const std::vector<std::string>& paths) override {
    // Paths are joined on without escaping, so "a report.txt" keeps its space in the stored URL,
    // unlike the result of the fixture's url().
    for (const auto& p : paths) content.item_urls.push_back("file://" + p);
  }
  void set_data(ImageType type, const Bytes& b) override {
    (type == ImageType::PNG ? content.png : content.tiff) = b;
  }
};

class MacClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/veralume-macclip-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    file = dir / "a report.txt";
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test looks for it.
    std::ofstream(file) << "x";
    folder = dir / "Photos";
    fs::create_directory(folder);
    link = dir / "link.txt";
    fs::create_symlink(file, link);
    dangling = dir / "dangling";
    // The target is never created: this link exists but leads nowhere, while the one above leads
    // to a real file.
    fs::create_symlink(dir / "nowhere", dangling);
    auto owned = std::make_unique<FakePasteboard>();
    // The raw pointer is taken before ownership moves into the Clipboard. Tests steer the fake
    // through it, and it must not be used once the clipboard is gone.
    pb = owned.get();
    // Must come before the Clipboard is built, so that this text counts as already there and not
    // as a change.
    pb->copy({.text = "there before"});
    clipboard = std::make_unique<Clipboard>(std::move(owned));
  }
  void TearDown() override { fs::remove_all(dir); }

  // Escapes spaces alone, which is enough for the names used here: "a report.txt" becomes
  // "a%20report.txt", and file_url_path turns it back.
  std::string url(const fs::path& p) {
    std::string s = "file://";
    for (char c : p.string()) {
      if (c == ' ') s += "%20";
      else s += c;
    }
    return s;
  }

  fs::path dir, file, folder, link, dangling;
  FakePasteboard* pb = nullptr;
  std::unique_ptr<Clipboard> clipboard;
};

TEST_F(MacClipboardTest, ContentPresentAtCreationIsNotReported) {
  EXPECT_EQ(clipboard->poll(), std::nullopt);
}

TEST_F(MacClipboardTest, PollPrecedenceAndFallbacks) {
  struct Case {
    const char* name;
    Content content;
    std::optional<ClipboardContent> expected;
  };
  // An absolute path inside the test directory that is never created, so it is left out for being
  // missing and not for being relative.
  const std::string gone = (dir / "gone.txt").string();
  const Case cases[] = {
      {"two file items and text give both paths in item order",
       {.item_urls = {url(file), url(folder)}, .text = "t"},
       ClipFiles{{file, folder}}},
      {"items without a file URL, unparsable and non-file URLs are skipped",
       {.item_urls = {"", "not a url", "https://host.invalid/x", url(folder)}},
       ClipFiles{{folder}}},
      {"links are followed; dangling links and deleted files are left out",
       {.item_urls = {url(dangling), url(link), url(dir / "gone.txt")}},
       ClipFiles{{link}}},
      {"a deleted only item falls back to the filenames list",
       {.item_urls = {url(dir / "gone.txt")}, .filenames = {gone, file.string()}, .text = "t"},
       ClipFiles{{file}}},
      {"relative names in the filenames list are left out",
       {.filenames = {"a report.txt"}, .text = "t"},
       ClipText{"t"}},
      {"deleted items and filenames fall back to text",
       {.item_urls = {url(dir / "gone.txt")}, .filenames = {gone}, .text = "t"},
       ClipText{"t"}},
      {"image and text give the text", {.text = "t", .png = PNG, .tiff = TIFF}, ClipText{"t"}},
      {"empty text falls through to the image", {.text = "", .png = PNG}, ClipImage{PNG}},
      {"PNG is given unchanged", {.png = PNG, .tiff = TIFF}, ClipImage{PNG}},
      {"TIFF only is converted to PNG", {.tiff = TIFF}, ClipImage{PNG_OF_TIFF}},
      {"empty PNG data falls back to TIFF", {.png = Bytes{}, .tiff = TIFF}, ClipImage{PNG_OF_TIFF}},
      {"TIFF that cannot be converted gives nothing", {.tiff = bytes("junk")}, std::nullopt},
      {"empty TIFF gives nothing", {.tiff = Bytes{}}, std::nullopt},
      {"nothing usable", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one clipboard object; the raised count is what makes each a new change, even
    // where the content is empty.
    pb->copy(c.content);
    EXPECT_EQ(clipboard->poll(), c.expected);
    EXPECT_EQ(clipboard->poll(), std::nullopt) << "a change is reported once";
  }
}

// Password managers mark what they copy; such a change is consumed without reading a byte,
// and the next ordinary copy is sent again.
TEST_F(MacClipboardTest, ConcealedAndTransientItemsAreNeverRead) {
  for (const char* marker : {"org.nspasteboard.ConcealedType", "org.nspasteboard.TransientType"}) {
    SCOPED_TRACE(marker);
    pb->reads = 0;
    // The marker sits on the second item only, while the file URL is there as well: one marked
    // item withholds the whole copy.
    pb->copy({.item_urls = {url(file)},
              .text = "hunter2",
              .item_types = {{"public.utf8-plain-text"}, {"public.utf8-plain-text", marker}}});
    EXPECT_EQ(clipboard->poll(), std::nullopt);
    // The withheld change is used up, so a second poll must not come back to it.
    EXPECT_EQ(clipboard->poll(), std::nullopt);
    EXPECT_EQ(pb->reads, 0);
  }
  // This type shares the prefix of the two markers but is not one, so the text must be reported.
  pb->copy({.text = "ordinary", .item_types = {{"public.utf8-plain-text", "org.nspasteboard.source"}}});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"ordinary"}));
}

// The user's pasteboard setting (macOS 15.4 and later) decides whether a change is read at all.
TEST_F(MacClipboardTest, ReadsFollowTheUsersPasteboardSetting) {
  using Access = PasteboardShim::Access;
  // The flag says whether a poll may read under that setting. Ask is expected to act like
  // AlwaysDeny, and Unknown like an allowed read.
  const std::pair<Access, bool> cases[] = {
      {Access::Unknown, true},  {Access::Default, true},     {Access::AlwaysAllow, true},
      {Access::Ask, false},     {Access::AlwaysDeny, false},
  };
  for (auto [access, reads] : cases) {
    SCOPED_TRACE(static_cast<int>(access));
    pb->access_setting = access;
    pb->reads = 0;
    pb->copy({.text = "t"});
    EXPECT_EQ(clipboard->poll().has_value(), reads);
    // Result and read count must agree: a refused setting has to stop the reading itself, not just
    // hide what was read.
    EXPECT_EQ(pb->reads > 0, reads);
    // Cleared again so that the check below measures the second poll alone; under an allowed
    // setting the first one did read.
    pb->reads = 0;
    EXPECT_EQ(clipboard->poll(), std::nullopt);
    EXPECT_EQ(pb->reads, 0) << "an unchanged pasteboard is not read";
  }
}

TEST_F(MacClipboardTest, FailureWhileFindingFilesCountsAsNoFiles) {
  // Only item_file_urls throws. The filenames list is empty, so the poll has to carry on to the
  // text without letting the exception out.
  pb->items_raise = true;
  pb->copy({.item_urls = {url(file)}, .text = "t"});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"t"}));
}

TEST_F(MacClipboardTest, AChangeReachesOnlyTheFirstOfSeveralPollers) {
  pb->copy({.text = "once"});
  int reports = 0;
  // has_value adds 0 or 1, so the sum is the number of polls that saw the change.
  for (int session = 0; session < 3; ++session) reports += clipboard->poll().has_value();
  EXPECT_EQ(reports, 1);
}

TEST_F(MacClipboardTest, OwnWritesReplaceTheClipboardAndAreNotPolledBack) {
  pb->copy({.item_urls = {url(file)}, .png = PNG});
  // Uses up the foreign change first, so the empty polls below say something about the own writes.
  clipboard->poll();

  clipboard->set("ours");
  EXPECT_EQ(pb->content.text, "ours");
  EXPECT_TRUE(pb->content.item_urls.empty() && !pb->content.png) << "set replaces everything";
  EXPECT_EQ(clipboard->poll(), std::nullopt);

  clipboard->set_files({file, folder});
  EXPECT_EQ(pb->content.item_urls, (std::vector<std::string>{"file://" + file.string(),
                                                             "file://" + folder.string()}));
  // The text of the set above must be gone, since a file write replaces the content too.
  EXPECT_FALSE(pb->content.text);
  EXPECT_EQ(clipboard->poll(), std::nullopt);

  clipboard->set_image(PNG);
  EXPECT_EQ(pb->content.png, PNG);
  EXPECT_EQ(pb->content.tiff, TIFF) << "a decodable image goes out as TIFF too";
  EXPECT_EQ(clipboard->poll(), std::nullopt);

  // These bytes lack the signature, so tiff_from_image gives nullopt. The TIFF of the image before
  // must not survive beside the new PNG data.
  clipboard->set_image(bytes("not an image"));
  EXPECT_EQ(pb->content.png, bytes("not an image"));
  EXPECT_FALSE(pb->content.tiff) << "undecodable bytes are left as PNG alone";
  EXPECT_EQ(clipboard->poll(), std::nullopt);

  // Ignoring own writes must not make the clipboard deaf: the next foreign copy moves the count
  // past the remembered one.
  pb->copy({.text = "later copy"});
  EXPECT_EQ(clipboard->poll(), ClipboardContent(ClipText{"later copy"}));
}

}  // namespace
}  // namespace veralume::mac
