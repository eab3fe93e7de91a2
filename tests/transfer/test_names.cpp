// Safe names, unique names and the receive folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/transfer.h"
#include "helpers.h"
#include "support/temp_dir.h"

using namespace veralume;
using namespace veralume::transfer;
using veralume::testing::TempDir;
using veralume::testing::write_file;
namespace fs = std::filesystem;

// Each pair feeds one input to safe_name() and names the exact result. Only the part after the
// last separator counts, and "\\" separates like "/", so "C:\\Users\\x\\a:b?.txt" becomes
// "a:b?.txt" and then loses ":" and "?". "dir/" has nothing after its separator and falls back to
// "file".
TEST(SafeNames, SafeName) {
  std::string e_acute_200;
  // Two bytes make one character here, so 200 characters are 400 bytes. The expected 180
  // characters are 360 bytes, which a limit counted in bytes would cut short.
  for (int i = 0; i < 200; ++i) e_acute_200 += "\xC3\xA9";
  std::string e_acute_180;
  for (int i = 0; i < 180; ++i) e_acute_180 += "\xC3\xA9";
  // Some literals are split in two because a hex escape takes in as many hex digits as follow it:
  // without the split, the "f" of "fdp.exe" would join the escape before it.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\a:b?.txt", "ab.txt"},
      {"a\tb.txt", "ab.txt"},
      {" .hidden. ", "hidden"},
      {".bashrc", "bashrc"},
      {"...", "file"},
      {"", "file"},
      {"dir/", "file"},
      {"<>:\"|?*", "file"},
      {"a\x01\x1f\n\rb", "ab"},
      // Characters that make a name read as another: bidi overrides and isolates, zero-width
      // characters, C1 controls.
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},
      {"a\xE2\x81\xA6" "b\xE2\x81\xA9" "c\xE2\x80\x8F.txt", "abc.txt"},
      {"zero\xE2\x80\x8B" "width\xEF\xBB\xBF.txt", "zerowidth.txt"},
      {"c1\xC2\x85\xC2\x9B" "x", "c1x"},
      {" . .", "file"},
      {"\xFF.txt", "\xEF\xBF\xBD.txt"},
      {std::string(200, 'x'), std::string(180, 'x')},
      {e_acute_200, e_acute_180},  // characters, not bytes
      // The cut follows the strip, so a cut name may end in a space.
      {std::string(179, 'a') + " b", std::string(179, 'a') + " "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_name(in), out) << "input: " << in;
}

// Components are cleaned one by one, and a trailing separator survives as the folder mark. Exact
// "." and ".." components are dropped, but " .. " with spaces is an ordinary name that strips to
// nothing, hence "a/file/b". When no component is left the result is "file", or "file/" if the
// input ended in a separator.
TEST(SafeNames, SafeRelative) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/../b/", "a/b/"},
      {"a//b", "a/b"},
      {"./a/./b.txt", "a/b.txt"},
      {"/", "file/"},
      {"..", "file"},
      {"", "file"},
      {"a/ .. /b", "a/file/b"},
      {"a\\b\\", "a/b/"},
      {"/etc/passwd", "etc/passwd"},
      {"..\\..\\x", "x"},
      {"C:\\x", "C/x"},
      {"../../../", "file/"},
      {"a/b?c/d|e", "a/bc/de"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_relative(in), out) << "input: " << in;
}

// The part before the first dot decides, in upper or lower case: "Aux.tar.gz" counts because of
// "Aux", while "a.con" does not.
TEST(SafeNames, WindowsDeviceNames) {
  for (const char* name : {"CON", "con", "nul.txt", "Aux.tar.gz", "COM1", "lpt9.doc", "PRN ", "CONIN$"})
    EXPECT_TRUE(is_windows_device_name(name)) << name;
  // COM and LPT need exactly one digit after them, so both "COM" and "COM10" stay ordinary names.
  for (const char* name : {"CONX", "console", "COM", "COM10", "LPTA", "a.con", "nul_", "file"})
    EXPECT_FALSE(is_windows_device_name(name)) << name;
}

TEST(UniqueNames, NumberedBeforeTheSuffix) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "folder";  // created on demand
  // The call makes the missing folders but not the file. The name is not reserved, so until
  // something is written there the next call gives the same answer.
  EXPECT_EQ(unique_path(dir, "report.pdf"), dir / "report.pdf");
  EXPECT_TRUE(fs::is_directory(dir));
  write_file(dir / "report.pdf", "1");
  EXPECT_EQ(unique_path(dir, "report.pdf"), dir / "report (2).pdf");
  write_file(dir / "report (2).pdf", "2");
  EXPECT_EQ(unique_path(dir, "report.pdf"), dir / "report (3).pdf");

  write_file(dir / "archive.tar.gz", "");
  // Only the last suffix is split off: the stem is "archive.tar", and the number lands before
  // ".gz".
  EXPECT_EQ(unique_path(dir, "archive.tar.gz"), dir / "archive.tar (2).gz");
  fs::create_directory(dir / "notes");
  // A folder takes a name just as a file does.
  EXPECT_EQ(unique_path(dir, "notes"), dir / "notes (2)");
  // The name is made safe first.
  EXPECT_EQ(unique_path(dir, "../../x/report.pdf"), dir / "report (3).pdf");

  // A folder-mode name never splits a suffix.
  fs::create_directory(dir / "v1.2");
  // The last argument selects folder mode. With true the whole of "v1.2" is the stem; with false
  // the same name splits at its last dot into "v1" and ".2".
  EXPECT_EQ(_unique_name(dir, "v1.2", true), "v1.2 (2)");
  EXPECT_EQ(_unique_name(dir, "v1.2", false), "v1 (2).2");
  EXPECT_EQ(_unique_name(dir, "fresh.d", true), "fresh.d");
  // Only dots before the last dot: no suffix, the number goes at the end.
  write_file(dir / ".bashrc", "");
  write_file(dir / "..x", "");
  EXPECT_EQ(_unique_name(dir, ".bashrc", false), ".bashrc (2)");
  EXPECT_EQ(_unique_name(dir, "..x", false), "..x (2)");
}

TEST(UniqueNames, NumberedCopiesStopAtTheLimitAndHintsSkipTheTakenOnes) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  write_file(dir / "a", "");
  // Together with the plain "a" this takes each number from 2 up to and including the limit, so no
  // candidate is left and both functions must throw instead of counting on.
  for (unsigned long long n = 2; n <= MAX_NUMBERED_COPIES; ++n) write_file(dir / ("a (" + std::to_string(n) + ")"), "");
  EXPECT_THROW(unique_path(dir, "a"), std::runtime_error);
  EXPECT_THROW(_unique_name(dir, "a", true), std::runtime_error);

  // The hints live outside the calls and are passed by pointer, so what one search learned carries
  // over to the next search for the same name.
  NumberHints hints;
  write_file(dir / "b.txt", "");
  EXPECT_EQ(unique_path(dir, "b.txt", &hints), dir / "b (2).txt");
  write_file(dir / "b (2).txt", "");
  EXPECT_EQ(unique_path(dir, "b.txt", &hints), dir / "b (3).txt");
  // The hint starts the next search past the copies it has seen taken: a copy freed below it
  // is not looked for again.
  fs::remove(dir / "b (2).txt");
  write_file(dir / "b (3).txt", "");
  // The previous call saw copy 2 taken, so this search starts after it, finds copy 3 taken and
  // gives 4.
  EXPECT_EQ(unique_path(dir, "b.txt", &hints), dir / "b (4).txt");
  // Without hints the search starts at 2 again and finds the copy that was just removed.
  EXPECT_EQ(unique_path(dir, "b.txt"), dir / "b (2).txt");
}

TEST(UniqueNames, LinksCountAsTakenOnlyWhenTheirTargetExists) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "recv";
  fs::create_directories(dir);
  fs::create_symlink(tmp.path() / "missing", dir / "dangling.txt");
  // The check follows the link. Its target is missing, so the name counts as free although a
  // directory entry exists.
  EXPECT_EQ(unique_path(dir, "dangling.txt"), dir / "dangling.txt");
  write_file(tmp.path() / "outside.txt", "x");
  fs::create_symlink(tmp.path() / "outside.txt", dir / "live.txt");
  EXPECT_EQ(unique_path(dir, "live.txt"), dir / "live (2).txt");
}

// The argument stands for the home folder. "Downloads" wins if it is a folder there; otherwise
// "downloads" is used, and missing levels are created, even the home folder itself as in the
// second case.
TEST(ReceiveDir, DownloadsThenLowerCaseDownloads) {
  TempDir tmp;
  const fs::path with = tmp.path() / "with";
  fs::create_directories(with / "Downloads");
  EXPECT_EQ(receive_dir(with), with / "Downloads" / "Quillet");
  EXPECT_TRUE(fs::is_directory(with / "Downloads" / "Quillet"));
  EXPECT_EQ(receive_dir(with), with / "Downloads" / "Quillet");  // existing is fine

  const fs::path without = tmp.path() / "without";
  EXPECT_EQ(receive_dir(without), without / "downloads" / "Quillet");
  EXPECT_TRUE(fs::is_directory(without / "downloads" / "Quillet"));

  // "Downloads" that is not a folder does not count.
  const fs::path file_home = tmp.path() / "filehome";
  write_file(file_home / "Downloads", "not a folder");
  // The file "Downloads" and the folder "downloads" must exist side by side, so this case needs a
  // file system that tells upper and lower case apart.
  EXPECT_EQ(receive_dir(file_home), file_home / "downloads" / "Quillet");

  // A folder that cannot be made is an error.
  write_file(tmp.path() / "plain", "");
  // The home is itself a regular file, so no folder can be made beneath it.
  EXPECT_THROW(receive_dir(tmp.path() / "plain"), fs::filesystem_error);
}

TEST(ReceiveDir, FollowsHome) {
  TempDir tmp;
  const char* old = std::getenv("HOME");
  // Copied because the pointer from getenv() may no longer be valid after setenv(). From here on
  // the pointer only tells whether HOME was set.
  std::string saved = old ? old : "";
  ::setenv("HOME", tmp.path().c_str(), 1);
  fs::path got = receive_dir();
  // HOME goes back before the expectations run. If it was unset it is unset again, since an empty
  // value would not be the same state.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  EXPECT_EQ(got, tmp.path() / "downloads" / "Quillet");
  EXPECT_TRUE(fs::is_directory(got));
}
