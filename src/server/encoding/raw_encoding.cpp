// Raw: the region's pixels in the viewer's format. Keeps no state: the same rectangle of the
// same frame gives the same bytes for every viewer with the same pixel format.
#include "server/encoding/encodings.h"

namespace veralume::encoding {

void raw_rect(Bytes& out, const Frame& frame, const Rect& r, const rfb::PixelFormat& pf) {
  rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_RAW);
  pf.append_from_bgrx(out, region_start(frame, r), frame.stride(), r.w, r.h);
}

}  // namespace veralume::encoding
