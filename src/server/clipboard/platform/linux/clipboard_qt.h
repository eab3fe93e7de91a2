// The Linux host clipboard over Qt's clipboard (make_clipboard() on Linux), with the limits of
// its hand-off to the GUI thread open to tests.
#pragma once

#include <chrono>
#include <memory>

#include "server/clipboard/clipboard.h"

namespace veralume::x11 {

// How long a call from the server thread waits for the GUI thread: `handoff` until the GUI
// thread takes the call up (else it is withdrawn and never runs), `run` until it finishes it
// (else it finishes on its own, unwaited for). A call never holds its caller much longer than
// handoff + run.
struct HandoffLimits {
  std::chrono::milliseconds handoff{2000};
  std::chrono::milliseconds run{2000};
};

// make_clipboard() with other limits.
std::unique_ptr<Clipboard> make_qt_clipboard(HandoffLimits limits);

}  // namespace veralume::x11
