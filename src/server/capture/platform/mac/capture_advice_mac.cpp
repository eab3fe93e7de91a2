/*
 * Returns the constant CAPTURE_ADVICE_MAC as this platform's capture advice, computing nothing.
 */
#include "server/capture/notice.h"

namespace veralume {

const char* capture_advice() { return CAPTURE_ADVICE_MAC; }

}  // namespace veralume
