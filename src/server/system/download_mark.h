// The host's mark of a file that came from elsewhere, put on every file received from a
// viewer so that the host's own protections for downloads look at it before it is opened:
// the quarantine attribute on macOS, the Zone.Identifier stream on Windows. Linux desktops
// have no such mark, so there it is nothing. Standard library only.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace veralume {

class DownloadMark {
 public:
  virtual ~DownloadMark() = default;
  // Marks a received regular file. False when the mark could not be put on it (the file stays
  // as it is). Never throws. Called on the worker pool, one file at a time per session.
  virtual bool mark(const std::filesystem::path& file) = 0;
};

// Marks nothing (a system without such a mark).
class NoDownloadMark final : public DownloadMark {
 public:
  bool mark(const std::filesystem::path&) override { return true; }
};

// macOS: the value of the "com.apple.quarantine" attribute for a file received at `when`:
// flags, the time in hexadecimal, the receiving program and no event identifier.
std::string quarantine_value(std::time_t when);
// Windows: the text of the "Zone.Identifier" stream of a file from the Internet zone.
std::string zone_identifier_text();

// The host's mark (defined by the platform layer chosen at build time).
std::unique_ptr<DownloadMark> make_download_mark();

}  // namespace veralume
