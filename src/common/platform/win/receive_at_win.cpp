// The receiver's folder steps on Windows: folder handles opened without following reparse
// points (symbolic links, junctions, mount points), and every create, rename and removal
// relative to the open folder handle. Win32 opens only by full path, so the relative opens go
// through NtCreateFile with the folder as its root directory, and the rename through
// NtSetInformationFile(FileRenameInformation) with that folder as RootDirectory and
// ReplaceIfExists false.
#include "common/receive_at.h"

#include <windows.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <string>
#include <vector>

namespace veralume::transfer::at {

namespace fs = std::filesystem;

namespace {

constexpr NTSTATUS NT_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS NT_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS NT_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103L);

// ntdll's entry points, looked up once (ntdll is in every process).
struct Ntdll {
  decltype(&::NtCreateFile) create = nullptr;
  decltype(&::NtSetInformationFile) set_information = nullptr;
  decltype(&::RtlNtStatusToDosError) to_dos = nullptr;
  Ntdll() {
    HMODULE module = ::GetModuleHandleW(L"ntdll.dll");
    if (!module) return;
    create = reinterpret_cast<decltype(&::NtCreateFile)>(
        reinterpret_cast<void*>(::GetProcAddress(module, "NtCreateFile")));
    set_information = reinterpret_cast<decltype(&::NtSetInformationFile)>(
        reinterpret_cast<void*>(::GetProcAddress(module, "NtSetInformationFile")));
    to_dos = reinterpret_cast<decltype(&::RtlNtStatusToDosError)>(
        reinterpret_cast<void*>(::GetProcAddress(module, "RtlNtStatusToDosError")));
  }
};

const Ntdll& ntdll() {
  static const Ntdll calls;
  return calls;
}

HANDLE handle_of(Folder dir) { return reinterpret_cast<HANDLE>(dir); }

std::error_code win_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::filename_too_long);
    default:
      return std::error_code(static_cast<int>(code), std::system_category());
  }
}

std::error_code nt_error(NTSTATUS status) {
  if (status == NT_OBJECT_NAME_COLLISION) return std::make_error_code(std::errc::file_exists);
  if (status == NT_NOT_A_DIRECTORY) return std::make_error_code(std::errc::not_a_directory);
  if (!ntdll().to_dos) return std::make_error_code(std::errc::io_error);
  return win_error(ntdll().to_dos(status));
}

// NtCreateFile for the single component `name` relative to `dir`. Never follows a reparse
// point at `name` (FILE_OPEN_REPARSE_POINT): a link is opened as itself.
NTSTATUS open_relative(HANDLE dir, const fs::path& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                       HANDLE& out) {
  out = INVALID_HANDLE_VALUE;
  if (!ntdll().create) return static_cast<NTSTATUS>(0xC0000002L);  // not implemented
  const std::wstring& text = name.native();
  if (text.empty() || text.size() * sizeof(wchar_t) > 0xfffe || text.find_first_of(L"\\/") != std::wstring::npos)
    return NT_OBJECT_NAME_NOT_FOUND;
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<PWSTR>(text.c_str());
  object_name.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = ntdll().create(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                                         options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (status >= 0) out = h;
  return status;
}

// Attributes of an open handle; 0 when they cannot be read.
DWORD attributes_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return 0;
  return info.FileAttributes;
}

// Keeps `h` only when it is a real folder: a reparse point is refused (LinkRefused).
Folder checked_folder(HANDLE h, const fs::path& report) {
  const DWORD attributes = attributes_of(h);
  if (attributes == 0) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    throw fs::filesystem_error("cannot open folder", report, win_error(code));
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ::CloseHandle(h);
    throw LinkRefused();
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    throw fs::filesystem_error("cannot open folder", report, std::make_error_code(std::errc::not_a_directory));
  }
  return reinterpret_cast<Folder>(h);
}

constexpr ACCESS_MASK FOLDER_ACCESS =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES;

}  // namespace

// The receive folder is opened following reparse points, unlike every folder below it. The
// caller's resolution of the path cannot see junctions (std::filesystem does not take them for
// links), so a receive folder that the user made a junction would otherwise be refused. Here
// the open is itself the resolution: the handle is the folder the path leads to at this
// moment, with no later step by name that a swap could slip between, and everything below is
// walked from this handle.
Folder open_root(const fs::path& resolved) {
  HANDLE h = ::CreateFileW(resolved.c_str(), FOLDER_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw fs::filesystem_error("cannot open folder", resolved, win_error(::GetLastError()));
  return checked_folder(h, resolved);
}

Folder open_child(Folder dir, const fs::path& name, bool create, const fs::path& report) {
  HANDLE h;
  NTSTATUS status = open_relative(handle_of(dir), name, FOLDER_ACCESS, create ? FILE_OPEN_IF : FILE_OPEN,
                                  FILE_DIRECTORY_FILE, h);
  if (status == NT_NOT_A_DIRECTORY) {
    // Something other than a folder holds the name: a link to a file is refused like any
    // link, anything else is an error.
    if (kind_at(dir, name) == Kind::other) {
      HANDLE probe;
      if (open_relative(handle_of(dir), name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, probe) >= 0) {
        const DWORD attributes = attributes_of(probe);
        ::CloseHandle(probe);
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) throw LinkRefused();
      }
    }
  }
  if (status < 0) throw fs::filesystem_error(create ? "cannot create folder" : "cannot open folder", report, nt_error(status));
  return checked_folder(h, report);
}

void close(Folder dir) noexcept {
  if (dir != NO_FOLDER && dir != 0) ::CloseHandle(handle_of(dir));
}

Kind kind_at(Folder dir, const fs::path& name) {
  HANDLE h;
  if (open_relative(handle_of(dir), name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, h) < 0) return Kind::none;
  const DWORD attributes = attributes_of(h);
  ::CloseHandle(h);
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::other;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::folder : Kind::other;
}

std::FILE* create_file(Folder dir, const fs::path& name, std::error_code& ec) {
  HANDLE h;
  const NTSTATUS status = open_relative(handle_of(dir), name, GENERIC_WRITE | DELETE, FILE_CREATE,
                                        FILE_NON_DIRECTORY_FILE, h);
  if (status < 0) {
    ec = nt_error(status);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ec = std::make_error_code(std::errc::too_many_files_open);
    ::CloseHandle(h);
    remove(dir, name, false);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (!file) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    _close(fd);
    remove(dir, name, false);
  }
  return file;
}

std::error_code rename_no_replace(Folder dir, const fs::path& from, const fs::path& to) {
  if (!ntdll().set_information) return std::make_error_code(std::errc::function_not_supported);
  HANDLE h;
  const NTSTATUS status = open_relative(handle_of(dir), from, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
  if (status < 0) return nt_error(status);
  // FILE_RENAME_INFO has the layout of the native FILE_RENAME_INFORMATION. The native call
  // takes the name as it is, relative to RootDirectory (the Win32 one may make it absolute).
  const std::wstring& target = to.native();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = handle_of(dir);
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS renamed = ntdll().set_information(h, &io, info, static_cast<ULONG>(buffer.size()),
                                                   static_cast<FILE_INFORMATION_CLASS>(FileRenameInformation));
  ::CloseHandle(h);
  return renamed < 0 ? nt_error(renamed) : std::error_code();
}

void remove(Folder dir, const fs::path& name, bool folder) noexcept {
  HANDLE h;
  if (open_relative(handle_of(dir), name, DELETE, FILE_OPEN, folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE,
                    h) < 0)
    return;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  ::CloseHandle(h);
}

// NTFS journals its folder changes; a folder handle cannot be flushed without write access
// to the volume, so there is nothing to do.
void sync(Folder) noexcept {}

}  // namespace veralume::transfer::at
