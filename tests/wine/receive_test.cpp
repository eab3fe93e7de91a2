// The receiver's folder layer through the real system: folders opened by handle, a file
// created and named relative to its folder without ever replacing one, and links (symbolic
// links and junctions) planted inside the receive folder refused rather than followed.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/receive_at.h"

namespace veralume::transfer {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty receive folder and, beside it, a folder for planted links to point at.
// Both lie under one root, so anything that slips through a link lands where the test can see it
// and TearDown can delete it.
class WindowsReceiveFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // The process id keeps runs at the same time apart; remove_all below clears what an earlier
    // process with the same id left.
    root = fs::path(temp) / ("veralume-receive-" + std::to_string(GetCurrentProcessId()));
    recv = root / "recv";
    outside = root / "outside";
    fs::remove_all(root);
    fs::create_directories(recv);
    fs::create_directories(outside);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a file that cannot be deleted does not fail the
    // test.
    fs::remove_all(root, ec);
  }

  // A junction `link` to the folder `target`, made the way mklink /J makes one.
  static bool make_junction(const fs::path& link, const fs::path& target) {
    // A junction is an empty folder that is then given a reparse point, so the folder has to come
    // first.
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    // Opening a folder takes FILE_FLAG_BACKUP_SEMANTICS; FILE_FLAG_OPEN_REPARSE_POINT opens the
    // link itself and not its target.
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    const USHORT sub_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
    const USHORT print_bytes = static_cast<USHORT>(print.size() * sizeof(wchar_t));
    // REPARSE_DATA_BUFFER for a mount point: tag, lengths, then both names, each ended by a NUL.
    std::vector<unsigned char> buffer(8 + 8 + sub_bytes + 2 + print_bytes + 2);
    auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buffer.data() + at, &v, 2); };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    // The length leaves out the 8-byte header of tag, length and reserved field. For the target
    // C:\t the names take 16 and 8 bytes, the buffer 44, and this field holds 36.
    put16(4, static_cast<USHORT>(buffer.size() - 8));
    put16(8, 0);
    put16(10, sub_bytes);
    // Name offsets count from byte 16, where the names begin, and name lengths leave out the NULs.
    // With a 16-byte substitute name the print name starts at 18, after the NUL.
    put16(12, static_cast<USHORT>(sub_bytes + 2));
    put16(14, print_bytes);
    // Only the characters are copied: the vector starts zeroed, which supplies both NULs and the
    // reserved field.
    std::memcpy(buffer.data() + 16, substitute.c_str(), sub_bytes);
    std::memcpy(buffer.data() + 16 + sub_bytes + 2, print.c_str(), print_bytes);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
    // Close before the removal below: the handle shares nothing, so the folder could not be
    // deleted while it is open.
    CloseHandle(h);
    if (!ok) RemoveDirectoryW(link.c_str());
    return ok;
  }

  static bool make_folder_symlink(const fs::path& link, const fs::path& target) {
    return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  }

  // Whether `link` really is a reparse point now (a system may report success and make none).
  static bool is_reparse_point(const fs::path& link) {
    const DWORD attributes = GetFileAttributesW(link.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass for a reparse point.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }

  fs::path root;
  fs::path recv;
  fs::path outside;
};

TEST_F(WindowsReceiveFolder, CreatesAndNamesRelativeToTheFolderWithoutReplacing) {
  at::Folder dir = at::open_root(recv);
  at::Folder sub = at::open_child(dir, L"sub", true, recv / "sub");
  EXPECT_TRUE(fs::is_directory(recv / "sub"));

  std::error_code ec;
  std::FILE* file = at::create_file(sub, L".a.part", ec);
  ASSERT_NE(file, nullptr) << ec.message();
  std::fputs("new", file);
  std::fclose(file);
  // The name is taken by the first call, so creating must fail and not open or empty the existing
  // file.
  EXPECT_EQ(at::create_file(sub, L".a.part", ec), nullptr);
  EXPECT_EQ(ec, std::errc::file_exists);

  {
    std::FILE* theirs = _wfopen((recv / "sub" / "a.txt").c_str(), L"wb");
    ASSERT_NE(theirs, nullptr);
    // Six bytes here against three in "new", so the file sizes below tell whose content is where.
    std::fputs("theirs", theirs);
    std::fclose(theirs);
  }
  EXPECT_EQ(at::kind_at(sub, L"a.txt"), at::Kind::other);
  // A refused rename must also leave .a.part in place, as the next rename uses it. That one
  // returns an empty error code, which reads as false, for success.
  EXPECT_EQ(at::rename_no_replace(sub, L".a.part", L"a.txt"), std::errc::file_exists);
  EXPECT_EQ(fs::file_size(recv / "sub" / "a.txt"), 6u);  // not replaced
  EXPECT_FALSE(at::rename_no_replace(sub, L".a.part", L"a (2).txt"));
  EXPECT_EQ(fs::file_size(recv / "sub" / "a (2).txt"), 3u);
  EXPECT_FALSE(fs::exists(recv / "sub" / ".a.part"));

  at::remove(sub, L"a (2).txt", false);
  EXPECT_FALSE(fs::exists(recv / "sub" / "a (2).txt"));
  at::close(sub);
  EXPECT_EQ(at::kind_at(dir, L"sub"), at::Kind::folder);
  EXPECT_EQ(at::kind_at(dir, L"missing"), at::Kind::none);
  at::close(dir);
}

TEST_F(WindowsReceiveFolder, PlantedLinksAreNotFollowed) {
  struct Planted {
    const char* kind;
    bool made;
  };
  std::vector<Planted> planted{
      {"junction", make_junction(recv / L"junction", outside) && is_reparse_point(recv / L"junction")},
      {"symlink", make_folder_symlink(recv / L"symlink", outside) && is_reparse_point(recv / L"symlink")}};
  int tried = 0;
  at::Folder dir = at::open_root(recv);
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.kind);
    if (!p.made) {
      std::printf("this system made no %s\n", p.kind);
      continue;
    }
    ++tried;
    const fs::path name(p.kind);
    // Refused both when a missing folder may be created and when it may not. Should the open
    // succeed after all, at::close releases the folder, so no handle is left to hinder TearDown.
    EXPECT_THROW(at::close(at::open_child(dir, name, true, recv / name)), at::LinkRefused);
    EXPECT_THROW(at::close(at::open_child(dir, name, false, recv / name)), at::LinkRefused);
    EXPECT_EQ(at::kind_at(dir, name), at::Kind::other);
    std::error_code ec;
    // The link itself occupies the name, so no file may appear there or in its target.
    EXPECT_EQ(at::create_file(dir, name, ec), nullptr);
    // Removing the link removes the link alone.
    at::remove(dir, name, true);
    EXPECT_TRUE(fs::is_directory(outside));
  }
  at::close(dir);
  // Checked after both kinds of link: nothing was created through either of them.
  EXPECT_TRUE(fs::is_empty(outside));
  // Skip only if neither link could be made; a single kind is enough for the test to count.
  if (tried == 0) GTEST_SKIP() << "this system makes neither junctions nor folder symbolic links";
}

}  // namespace
}  // namespace veralume::transfer
