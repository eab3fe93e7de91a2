// The receiver's file-system steps, each one relative to an open folder and none following a
// link: the folder walk, the exclusive creation of a part file, the rename that never replaces,
// the clean-up. The receiver (transfer_receive.cpp) walks down from the receive folder with these, so a
// folder swapped for a link after a name was checked is refused rather than followed.
//
// One layer per system, chosen by the build: platform/posix (descriptors: openat, O_NOFOLLOW,
// renameat2/renameatx_np) and platform/win (handles: CreateFileW and NtCreateFile with a root
// directory, FILE_FLAG_OPEN_REPARSE_POINT, FileRenameInformation without ReplaceIfExists).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace veralume::transfer::at {

// An open folder: a descriptor on POSIX, a HANDLE on Windows.
using Folder = std::intptr_t;
inline constexpr Folder NO_FOLDER = -1;

// A link (symbolic link, junction or other reparse point) where a folder or a new file was to be.
class LinkRefused : public std::runtime_error {
 public:
  LinkRefused() : std::runtime_error("path escapes the receive folder") {}
};

// Opens the receive folder by its path, which the caller has already resolved (every link in
// it followed). On POSIX a link at its last component means that the name was swapped after it
// was resolved, and is refused (LinkRefused). On Windows the open follows it: the caller's
// resolution does not see junctions, and the open itself resolves the path in one step (see
// the Windows layer). Other failures throw filesystem_error.
Folder open_root(const std::filesystem::path& resolved);

// Opens the folder `name` (one component) in `dir` without following a link, creating it first
// when `create` is set and it is missing. A link there is refused (LinkRefused); other failures
// throw filesystem_error naming `report`.
Folder open_child(Folder dir, const std::filesystem::path& name, bool create, const std::filesystem::path& report);

void close(Folder dir) noexcept;

enum class Kind { none, folder, other };
// What `name` in `dir` is, links not followed (a link is `other`).
Kind kind_at(Folder dir, const std::filesystem::path& name);

// Creates the file `name` in `dir` exclusively (never through a link) for writing in binary.
// Nothing, with ec set, when that fails; ec is std::errc::file_exists when the name is taken.
std::FILE* create_file(Folder dir, const std::filesystem::path& name, std::error_code& ec);

// Gives `from` the name `to`, both in `dir`, only when nothing holds that name: never replaces
// anything. std::errc::file_exists when the name is taken.
std::error_code rename_no_replace(Folder dir, const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file (or, with `folder`, the empty folder) `name` in `dir`; failures are ignored.
void remove(Folder dir, const std::filesystem::path& name, bool folder) noexcept;

// Makes the names in `dir` durable where the system needs a call for it (best effort).
void sync(Folder dir) noexcept;

}  // namespace veralume::transfer::at
