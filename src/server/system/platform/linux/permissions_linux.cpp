// An X11 desktop asks for no privacy permissions: both probes report granted.
#include "server/system/permissions.h"

namespace veralume {

bool accessibility_trusted(bool) { return true; }

bool screen_recording_allowed(bool /*request*/) { return true; }

}  // namespace veralume
