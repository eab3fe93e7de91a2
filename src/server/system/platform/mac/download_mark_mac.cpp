// macOS: the quarantine attribute, so Gatekeeper checks a received program before it runs.
#include <sys/xattr.h>

#include <ctime>

#include "server/system/download_mark.h"

namespace veralume {

namespace {

class QuarantineMark final : public DownloadMark {
 public:
  bool mark(const std::filesystem::path& file) override {
    const std::string value = quarantine_value(std::time(nullptr));
    return ::setxattr(file.c_str(), "com.apple.quarantine", value.data(), value.size(), 0, XATTR_NOFOLLOW) == 0;
  }
};

}  // namespace

std::unique_ptr<DownloadMark> make_download_mark() { return std::make_unique<QuarantineMark>(); }

}  // namespace veralume
