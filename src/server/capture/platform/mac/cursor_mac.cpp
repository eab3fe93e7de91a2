// This platform layer does not report the pointer yet: viewers see none.
#include "server/capture/cursor.h"

namespace veralume {

std::unique_ptr<CursorSource> make_cursor_source() { return nullptr; }

}  // namespace veralume
