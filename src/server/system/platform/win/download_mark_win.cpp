// Windows: the Zone.Identifier stream, so the attachment checks (SmartScreen, Office's
// protected view) treat a received file as one from the Internet.
#include <windows.h>

#include <string>

#include "server/system/download_mark.h"

namespace veralume {

namespace {

class ZoneMark final : public DownloadMark {
 public:
  bool mark(const std::filesystem::path& file) override {
    const std::wstring stream = file.wstring() + L":Zone.Identifier";
    HANDLE h = ::CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::string text = zone_identifier_text();
    DWORD written = 0;
    const BOOL ok = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(h);
    return ok && written == text.size();
  }
};

}  // namespace

std::unique_ptr<DownloadMark> make_download_mark() { return std::make_unique<ZoneMark>(); }

}  // namespace veralume
