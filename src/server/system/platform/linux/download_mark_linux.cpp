// Linux desktops have no mark for downloaded files that anything checks: nothing is marked.
#include "server/system/download_mark.h"

namespace veralume {

std::unique_ptr<DownloadMark> make_download_mark() { return std::make_unique<NoDownloadMark>(); }

}  // namespace veralume
