// The receiver under friendly and hostile peers: destinations, batches, refusals, links that
// point out of the receive folder, and the guarantee that no partial file is left behind.
#include <gtest/gtest.h>

#include <limits>

#include "common/receive_at.h"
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

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(recv);
    write_file(outside / "keep.txt", "precious");
  }

  // Everything in the temporary folder that is not inside the receive folder.
  std::set<std::string> outside_tree() const {
    std::set<std::string> all = tree(tmp.path());
    std::set<std::string> out;
    const std::string inside = fs::path(recv).lexically_relative(tmp.path()).generic_string() + "/";
    for (const std::string& p : all)
      if (!p.starts_with(inside) || p == inside) out.insert(p);
    return out;
  }

  // Delivers packed messages the way the session does: parse, then hand to the receiver.
  // Returns the refusals and, for END, the path or "incomplete".
  std::vector<std::string> deliver(IncomingFile& in, const std::vector<Bytes>& messages) {
    std::vector<std::string> results;
    for (const Bytes& m : messages) {
      FileBody b = parse_message(m);
      std::optional<std::string> r;
      if (b.op == rfb::FILE_OP_BEGIN) r = in.begin(b.name, b.size);
      else if (b.op == rfb::FILE_OP_DATA) r = in.add(b.data);
      else if (b.op == rfb::FILE_OP_ABORT) in.abort();
      else if (b.op == rfb::FILE_OP_END) {
        auto p = in.end();
        r = p ? p->lexically_relative(recv).generic_string() : std::string("incomplete");
      }
      if (r) results.push_back(*r);
    }
    return results;
  }

  static std::vector<Bytes> file_messages(const std::string& name, const std::string& content) {
    std::vector<Bytes> m{pack_file_begin(rfb::MSG_CLIENT_FILES, name, content.size())};
    if (!content.empty()) m.push_back(pack_file_data(rfb::MSG_CLIENT_FILES, to_bytes(content)));
    m.push_back(pack_file_end(rfb::MSG_CLIENT_FILES));
    return m;
  }

  // A BEGIN carrying a raw name, bypassing the packer's own clean-up (a hostile viewer).
  static Bytes raw_begin(const std::string& name, std::uint64_t size) {
    Bytes m{rfb::MSG_CLIENT_FILES, rfb::FILE_OP_BEGIN};
    put_u16(m, static_cast<std::uint16_t>(name.size()));
    put_bytes(m, std::string_view(name));
    put_u64(m, size);
    return m;
  }

  TempDir tmp{"veralume-recv"};
  fs::path recv = tmp.path() / "home" / "Downloads" / "Quillet";
  fs::path outside = tmp.path() / "outside";
};

}  // namespace

TEST_F(Receiver, HostileNamesLandInsideTheReceiveFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"../escape.txt", "escape.txt"},
      {"../../../../../../tmp/x.txt", "tmp/x.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"..\\..\\win.txt", "win.txt"},
      {"a\\..\\..\\b.txt", "a/b.txt"},
      {"C:\\Windows\\x.dll", "C/Windows/x.dll"},
      {"\x01\x02" "evil\n.txt", "evil.txt"},
      {" .. / .. /x", "file/file/x"},
      {"....", "file (2)"},
      {"", "file (3)"},
      {"~/.ssh/authorized_keys", "~/ssh/authorized_keys"},
  };
  const auto before = outside_tree();
  IncomingFile in(recv);
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    in.reset_batch();
    EXPECT_EQ(deliver(in, {raw_begin(name, 4), pack_file_data(7, to_bytes("data")), pack_file_end(7)}),
              std::vector<std::string>{expected});
    EXPECT_EQ(read_file(recv / expected), "data");
  }
  EXPECT_EQ(outside_tree(), before);
  EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
}

TEST_F(Receiver, OverlongWireNamesAreRefusedByTheReader) {
  IncomingFile in(recv);
  EXPECT_THROW(deliver(in, {raw_begin(std::string(1025, 'a'), 1)}), FileMessageError);
  // 1024 bytes pass the reader; the component is cut to 180 characters.
  EXPECT_EQ(deliver(in, file_messages(std::string(1024, 'b'), "x")),
            std::vector<std::string>{std::string(180, 'b')});
  EXPECT_EQ(tree(recv), (std::set<std::string>{std::string(180, 'b')}));
}

TEST_F(Receiver, NameTooLongForTheFileSystemIsAnErrorAndLeavesNothing) {
  std::string name;
  for (int i = 0; i < 180; ++i) name += "\xE2\x82\xAC";  // 540 bytes in one component
  const auto before = outside_tree();
  IncomingFile in(recv);
  EXPECT_THROW(in.begin(name, 3), fs::filesystem_error);
  EXPECT_FALSE(in.active());
  in.abort();
  EXPECT_TRUE(tree(recv).empty());
  EXPECT_EQ(outside_tree(), before);
}

TEST_F(Receiver, DanglingLinksPointingOutsideAreRefused) {
  fs::create_symlink(outside / "missing", recv / "evil");
  fs::create_symlink(outside / "missing-dir", recv / "evil.d");
  fs::create_symlink("../../../outside/relative-missing", recv / "relative.txt");
  fs::create_symlink("hop", recv / "chain.txt");
  fs::create_symlink(outside / "chained-missing", recv / "hop");
  fs::create_symlink("loop2", recv / "loop1");
  fs::create_symlink("loop1", recv / "loop2");
  const auto before = outside_tree();
  IncomingFile in(recv);
  EXPECT_EQ(in.begin("relative.txt", 1), "file name is not allowed");
  EXPECT_EQ(in.begin("chain.txt", 1), "file name is not allowed");
  EXPECT_THROW(in.begin("loop1", 1), fs::filesystem_error);
  EXPECT_EQ(in.begin("evil", 4), "file name is not allowed");
  EXPECT_EQ(in.begin("evil.d/", 0), "file name is not allowed");
  EXPECT_EQ(in.begin("evil.d/x.txt", 1), "file name is not allowed");
  in.reset_batch();
  EXPECT_EQ(in.begin("evil.d/sub/", 0), "file name is not allowed");
  EXPECT_FALSE(in.active());
  EXPECT_EQ(in.add(to_bytes("data")), "unexpected file data");
  EXPECT_EQ(outside_tree(), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing-dir")));
}

TEST_F(Receiver, LiveLinksCountAsTakenAndAreNeverWrittenThrough) {
  fs::create_symlink(outside / "keep.txt", recv / "keep.txt");
  fs::create_directories(outside / "dir");
  fs::create_symlink(outside / "dir", recv / "Photos");
  const auto before = outside_tree();
  IncomingFile in(recv);
  EXPECT_EQ(deliver(in, file_messages("keep.txt", "new")), std::vector<std::string>{"keep (2).txt"});
  EXPECT_EQ(deliver(in, file_messages("Photos/a.jpg", "jpg")), std::vector<std::string>{"Photos (2)/a.jpg"});
  EXPECT_EQ(in.clipboard_target(), recv / "Photos (2)");
  EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
  EXPECT_EQ(outside_tree(), before);
}

TEST_F(Receiver, LinksPlantedInsideAReceivedFolderAreRefused) {
  // Another program plants links inside a folder being received; the peer's later entries
  // must not follow them out.
  const auto before = outside_tree();
  IncomingFile in(recv);
  ASSERT_EQ(deliver(in, {pack_file_begin(7, "P/", 0), pack_file_end(7)}), std::vector<std::string>{"P"});
  fs::create_symlink(outside, recv / "P" / "sub");
  fs::create_symlink(outside / "keep.txt", recv / "P" / "f.txt");
  fs::create_symlink(recv / "P" / "g-target.txt", recv / "P" / "g.txt");  // stays inside
  EXPECT_EQ(in.begin("P/sub/x.txt", 1), "file name is not allowed");
  EXPECT_EQ(in.begin("P/sub/", 0), "file name is not allowed");
  EXPECT_EQ(in.begin("P/f.txt", 3), "file name is not allowed");
  EXPECT_EQ(deliver(in, file_messages("P/g.txt", "ok")), std::vector<std::string>{"P/g.txt"});
  EXPECT_EQ(read_file(recv / "P" / "g-target.txt"), "ok");
  EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
  EXPECT_EQ(outside_tree(), before);
}

TEST_F(Receiver, AFolderSwappedForALinkWhileAnEntryIsOpenIsNotFollowed) {
  // Between BEGIN and END another program moves a folder of the entry aside and puts a link
  // to a folder outside in its place. The entry stays in the folder it was begun in: nothing
  // is written through the link, whether it ends, or is aborted.
  write_file(outside / "dir" / "x.txt", "theirs");
  struct Case {
    std::string swapped;  // the folder replaced by a link, below the receive folder
    bool complete;
  };
  const std::vector<Case> cases{{"S", true}, {"S/deep", true}, {"S", false}, {"S/deep", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped + (c.complete ? " end" : " abort"));
    fs::remove_all(recv);
    fs::create_directories(recv);
    const auto before = outside_tree();
    IncomingFile in(recv);
    ASSERT_EQ(in.begin("S/deep/x.txt", 4), std::nullopt);
    ASSERT_EQ(in.add(to_bytes("ab")), std::nullopt);
    fs::rename(recv / c.swapped, recv / "moved");
    fs::create_symlink(outside / "dir", recv / c.swapped);
    in.writer()->write(to_bytes("c"));
    ASSERT_EQ(in.accept(1), std::nullopt);
    ASSERT_EQ(in.add(to_bytes("d")), std::nullopt);
    if (c.complete) {
      ASSERT_TRUE(in.end());
      const fs::path landed = recv / "moved" / (c.swapped == "S" ? "deep/x.txt" : "x.txt");
      EXPECT_EQ(read_file(landed), "abcd");
    } else {
      in.abort();
    }
    EXPECT_EQ(outside_tree(), before);
    EXPECT_EQ(read_file(outside / "dir" / "x.txt"), "theirs");
    // Only the moved folders and the received file (when complete) remain: no part file.
    std::set<std::string> expected{"moved/", c.swapped + "@"};
    if (c.swapped == "S/deep") expected.insert("S/");
    if (c.swapped == "S") expected.insert("moved/deep/");
    if (c.complete) expected.insert(c.swapped == "S" ? "moved/deep/x.txt" : "moved/x.txt");
    std::set<std::string> got;
    for (const std::string& p : tree(recv)) got.insert(p);
    EXPECT_EQ(got, expected);
  }
}

TEST_F(Receiver, AFolderSwappedForALinkBetweenEntriesOfABatchIsRefused) {
  // The next entry of the batch names the swapped folder again: it is refused, and nothing
  // reaches the folder the link points to.
  fs::create_directories(outside / "dir");
  const auto before = outside_tree();
  IncomingFile in(recv);
  ASSERT_EQ(deliver(in, file_messages("B/sub/a.txt", "one")), std::vector<std::string>{"B/sub/a.txt"});
  fs::rename(recv / "B" / "sub", recv / "B" / "old");
  fs::create_symlink(outside / "dir", recv / "B" / "sub");
  EXPECT_EQ(deliver(in, file_messages("B/sub/b.txt", "two")),
            (std::vector<std::string>{"file name is not allowed", "unexpected file data", "incomplete"}));
  EXPECT_EQ(in.begin("B/sub/more/", 0), "file name is not allowed");
  EXPECT_EQ(outside_tree(), before);
  EXPECT_EQ(read_file(recv / "B" / "old" / "a.txt"), "one");
}

TEST_F(Receiver, ReceiveFolderBehindALinkStillWorks) {
  const fs::path real = tmp.path() / "real-downloads";
  fs::create_directories(real / "Quillet");
  const fs::path linked = tmp.path() / "linked";
  fs::create_symlink(real, linked);
  IncomingFile in(linked / "Quillet");
  EXPECT_EQ(in.begin("a.txt", 1), std::nullopt);
  EXPECT_EQ(in.add(to_bytes("x")), std::nullopt);
  EXPECT_EQ(in.end(), linked / "Quillet" / "a.txt");
  EXPECT_EQ(read_file(real / "Quillet" / "a.txt"), "x");

  // The receive folder may be a link itself, set up so by the user...
  const fs::path direct = tmp.path() / "direct";
  fs::create_symlink(real / "Quillet", direct);
  IncomingFile through(direct);
  EXPECT_EQ(through.begin("b.txt", 0), std::nullopt);
  EXPECT_EQ(through.end(), direct / "b.txt");
  EXPECT_TRUE(fs::is_regular_file(real / "Quillet" / "b.txt"));
  // ...but it is followed only when its path is resolved: the open by the resolved path never
  // follows a link at its last component (one put there after the name was resolved).
  EXPECT_THROW(at::open_root(direct), at::LinkRefused);
  EXPECT_THROW(at::open_root(real / "Quillet" / "b.txt"), fs::filesystem_error);
  at::close(at::open_root(real / "Quillet"));
}

TEST_F(Receiver, RefusalsAndTheirTexts) {
  const auto before = outside_tree();
  IncomingFile in(recv);
  EXPECT_EQ(in.begin("d/", 5), "directory entry has a size");
  EXPECT_EQ(in.begin("d\\", 1), "directory entry has a size");
  EXPECT_EQ(in.begin("big.bin", rfb::FILE_MAX_BYTES + 1), "file is larger than 128 MB");
  EXPECT_EQ(in.begin("big.bin", std::numeric_limits<std::uint64_t>::max()), "file is larger than 128 MB");
  EXPECT_EQ(in.add(to_bytes("x")), "unexpected file data");
  EXPECT_EQ(in.end(), std::nullopt);
  EXPECT_TRUE(tree(recv).empty());

  // The limit itself is fine; giving up leaves nothing.
  EXPECT_EQ(in.begin("max.bin", rfb::FILE_MAX_BYTES), std::nullopt);
  EXPECT_EQ(in.received(), (std::pair<std::uint64_t, std::uint64_t>{0, rfb::FILE_MAX_BYTES}));
  in.abort();
  EXPECT_TRUE(tree(recv).empty());
  EXPECT_EQ(outside_tree(), before);
}

TEST_F(Receiver, NoPartialFileSurvives) {
  struct Case {
    const char* what;
    std::function<void(IncomingFile&)> act;
    std::set<std::string> left{};  // what may stay: folders made for the entry's parents
  };
  const Case cases[] = {
      {"more data than announced",
       [](IncomingFile& in) {
         ASSERT_EQ(in.begin("a.txt", 3), std::nullopt);
         ASSERT_EQ(in.add(to_bytes("ab")), std::nullopt);
         EXPECT_EQ(in.add(to_bytes("cd")), "file was longer than announced");
         EXPECT_FALSE(in.active());
         EXPECT_EQ(in.add(to_bytes("cd")), "unexpected file data");
       }},
      {"one chunk above the size",
       [](IncomingFile& in) {
         ASSERT_EQ(in.begin("a.txt", 0), std::nullopt);
         EXPECT_EQ(in.add(to_bytes("x")), "file was longer than announced");
       }},
      {"END short",
       [](IncomingFile& in) {
         ASSERT_EQ(in.begin("a.txt", 5), std::nullopt);
         ASSERT_EQ(in.add(to_bytes("abc")), std::nullopt);
         EXPECT_EQ(in.end(), std::nullopt);
         EXPECT_FALSE(in.active());
       }},
      {"abort midway",
       [](IncomingFile& in) {
         ASSERT_EQ(in.begin("n/a.txt", 5), std::nullopt);
         ASSERT_EQ(in.add(to_bytes("abc")), std::nullopt);
         in.abort();
         in.abort();
       },
       {"n/"}},
      {"next BEGIN midway",
       [](IncomingFile& in) {
         ASSERT_EQ(in.begin("a.txt", 5), std::nullopt);
         ASSERT_EQ(in.add(to_bytes("abc")), std::nullopt);
         EXPECT_EQ(in.begin("b.txt", 1 << 30), "file is larger than 128 MB");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = outside_tree();
    {
      IncomingFile in(recv);
      c.act(in);
    }
    EXPECT_EQ(tree(recv), c.left) << "left in the receive folder";
    EXPECT_EQ(outside_tree(), before);
    fs::remove_all(recv);
    fs::create_directories(recv);
  }
  {
    // While it is written, a file sits under a hidden name of its own, never under its final
    // one (a crash leaves no half file that looks whole); END gives it its name.
    IncomingFile in(recv);
    ASSERT_EQ(in.begin("half.bin", 10), std::nullopt);
    ASSERT_EQ(in.add(to_bytes("12345")), std::nullopt);
    EXPECT_FALSE(fs::exists(recv / "half.bin"));
    std::set<std::string> during = tree(recv);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(during.begin()->starts_with(".half.bin.") && during.begin()->ends_with(".part")) << *during.begin();
  }
  EXPECT_TRUE(tree(recv).empty());
  {
    IncomingFile in(recv);
    ASSERT_EQ(in.begin("whole.bin", 3), std::nullopt);
    ASSERT_EQ(in.add(to_bytes("xyz")), std::nullopt);
    EXPECT_EQ(in.end(), recv / "whole.bin");
  }
  EXPECT_EQ(tree(recv), (std::set<std::string>{"whole.bin"}));
  EXPECT_EQ(read_file(recv / "whole.bin"), "xyz");
}

TEST_F(Receiver, FolderEntries) {
  IncomingFile in(recv);
  // A folder with a file in it survives an abort; an empty one does not.
  ASSERT_EQ(in.begin("F/", 0), std::nullopt);
  EXPECT_TRUE(fs::is_directory(recv / "F"));
  EXPECT_EQ(in.add(to_bytes("x")), "unexpected file data");
  EXPECT_TRUE(in.active());  // the folder entry stays open
  EXPECT_EQ(in.begin("G/", 0), std::nullopt);  // aborts F, which is empty
  EXPECT_FALSE(fs::exists(recv / "F"));
  EXPECT_EQ(in.end(), recv / "G");
  ASSERT_EQ(deliver(in, file_messages("G/inner.txt", "i")), std::vector<std::string>{"G/inner.txt"});
  ASSERT_EQ(in.begin("G/", 0), std::nullopt);
  in.abort();
  EXPECT_EQ(read_file(recv / "G" / "inner.txt"), "i");

  // Zero-byte files.
  EXPECT_EQ(deliver(in, file_messages("empty.txt", "")), std::vector<std::string>{"empty.txt"});
  EXPECT_TRUE(fs::is_regular_file(recv / "empty.txt"));
  EXPECT_EQ(fs::file_size(recv / "empty.txt"), 0u);
}

TEST_F(Receiver, BatchesAndClipboardTargets) {
  fs::create_directories(recv / "Photos");
  IncomingFile in(recv);
  EXPECT_EQ(deliver(in, file_messages("a.txt", "1")), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(in.clipboard_target(), recv / "a.txt");
  EXPECT_EQ(deliver(in, file_messages("a.txt", "2")), std::vector<std::string>{"a (2).txt"});
  EXPECT_EQ(in.clipboard_target(), recv / "a (2).txt");

  auto photos = deliver(in, {pack_file_begin(7, "Photos/", 0), pack_file_end(7)});
  EXPECT_EQ(photos, std::vector<std::string>{"Photos (2)"});
  EXPECT_EQ(in.clipboard_target(), recv / "Photos (2)");
  EXPECT_EQ(deliver(in, file_messages("Photos/a.jpg", "a")), std::vector<std::string>{"Photos (2)/a.jpg"});
  EXPECT_EQ(in.clipboard_target(), recv / "Photos (2)");
  EXPECT_EQ(deliver(in, file_messages("Photos/sub/b.jpg", "b")),
            std::vector<std::string>{"Photos (2)/sub/b.jpg"});
  EXPECT_EQ(in.clipboard_target(), recv / "Photos (2)");
  EXPECT_EQ(in.received(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  // A nested name sent twice in a batch: the later file never replaces the earlier.
  EXPECT_EQ(deliver(in, file_messages("Photos/a.jpg", "A")), std::vector<std::string>{"Photos (2)/a (2).jpg"});
  EXPECT_EQ(read_file(recv / "Photos (2)" / "a.jpg"), "a");
  EXPECT_EQ(read_file(recv / "Photos (2)" / "a (2).jpg"), "A");
  // The clipboard target stays after the entry ends and through refusals.
  EXPECT_EQ(in.begin("d/", 1), "directory entry has a size");
  EXPECT_EQ(in.clipboard_target(), recv / "Photos (2)");

  in.reset_batch();
  EXPECT_EQ(deliver(in, file_messages("Photos/c.jpg", "c")), std::vector<std::string>{"Photos (3)/c.jpg"});
  EXPECT_EQ(deliver(in, {pack_file_begin(7, "Photos/", 0), pack_file_end(7)}),
            std::vector<std::string>{"Photos (3)"});
}

// A name is free at BEGIN but taken by END (another receiver, or the user saving a file into a
// received folder): the file that took it stays, and the new one gets the next numbered name.
TEST_F(Receiver, ANameTakenBeforeTheEndIsNeverReplaced) {
  IncomingFile first(recv), second(recv);
  ASSERT_EQ(first.begin("clash.txt", 3), std::nullopt);
  ASSERT_EQ(second.begin("clash.txt", 3), std::nullopt);
  ASSERT_EQ(first.add(to_bytes(std::string("one"))), std::nullopt);
  ASSERT_EQ(second.add(to_bytes(std::string("two"))), std::nullopt);
  EXPECT_EQ(first.end(), recv / "clash.txt");
  EXPECT_EQ(second.end(), recv / "clash (2).txt");
  EXPECT_EQ(second.clipboard_target(), recv / "clash (2).txt");
  EXPECT_EQ(read_file(recv / "clash.txt"), "one");
  EXPECT_EQ(read_file(recv / "clash (2).txt"), "two");

  IncomingFile in(recv);
  EXPECT_EQ(deliver(in, file_messages("share/a.txt", "a")), std::vector<std::string>{"share/a.txt"});
  ASSERT_EQ(in.begin("share/notes.txt", 5), std::nullopt);
  write_file(recv / "share" / "notes.txt", "mine");  // the user, while the batch goes on
  ASSERT_EQ(in.add(to_bytes(std::string("yours"))), std::nullopt);
  EXPECT_EQ(in.end(), recv / "share" / "notes (2).txt");
  EXPECT_EQ(in.clipboard_target(), recv / "share");
  EXPECT_EQ(read_file(recv / "share" / "notes.txt"), "mine");
  EXPECT_EQ(read_file(recv / "share" / "notes (2).txt"), "yours");
  // No part file is left beside them.
  EXPECT_EQ(tree(recv), (std::set<std::string>{"clash.txt", "clash (2).txt", "share/", "share/a.txt",
                                                "share/notes.txt", "share/notes (2).txt"}));
}

TEST_F(Receiver, FileSystemErrorsAreThrownAndDeleteNothingThatExisted) {
  IncomingFile in(recv);
  ASSERT_EQ(deliver(in, file_messages("P/a/x.txt", "x")), std::vector<std::string>{"P/a/x.txt"});
  // A file entry where a folder already is: the open fails.
  EXPECT_THROW(in.begin("P/a", 1), fs::filesystem_error);
  EXPECT_FALSE(in.active());
  in.abort();
  EXPECT_EQ(read_file(recv / "P" / "a" / "x.txt"), "x");
  // A folder entry where a file already is.
  EXPECT_THROW(in.begin("P/a/x.txt/", 0), fs::filesystem_error);
  in.abort();
  EXPECT_EQ(read_file(recv / "P" / "a" / "x.txt"), "x");
}
