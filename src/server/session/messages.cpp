// The client message loop: pixel format, encodings, update requests, keys, the pointer,
// cut text and file messages, read one at a time in the order they come.
#include <algorithm>
#include <array>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "common/physical_keys.h"
#include "common/rfb.h"
#include "server/capture/capture.h"
#include "server/capture/frame_feed.h"
#include "server/session/session.h"

namespace veralume {

using asio::awaitable;

namespace {

// Latin-1 bytes as UTF-8 text.
std::string latin1_to_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::pair<double, double> Session::_to_screen_points(int x, int y) const {
  Monitor m = _capture.monitor();
  double fw = _frame_size ? _frame_size->first : m.width;
  double fh = _frame_size ? _frame_size->second : m.height;
  return {m.left + static_cast<double>(x) * m.width / fw, m.top + static_cast<double>(y) * m.height / fh};
}

awaitable<void> Session::_message_loop() {
  const bool view_only = _config->view_only;
  for (;;) {
    std::uint8_t type = co_await _stream.read_u8();
    switch (type) {
      case rfb::MSG_SET_PIXEL_FORMAT: {
        std::array<std::uint8_t, 19> body{};
        co_await _stream.read(body.data(), body.size());
        rfb::PixelFormat pf = rfb::PixelFormat::unpack(ByteView(body.data() + 3, 16));
        if (!pf.true_colour) throw ProtocolError("colour-map pixel formats are not supported");
        _encoder.configure(std::nullopt, pf);
        _cursor_sent.reset();
        _set_full_update();
        break;
      }
      case rfb::MSG_SET_ENCODINGS: {
        std::array<std::uint8_t, 3> head{};
        co_await _stream.read(head.data(), head.size());
        std::size_t count = get_u16(head.data() + 1);
        Bytes raw = co_await _stream.read(count * 4);
        std::vector<std::int32_t> encodings(count);
        for (std::size_t i = 0; i < count; ++i) encodings[i] = get_s32(raw.data() + i * 4);
        // Standard viewers list -307 as DesktopName: only a viewer that speaks the file
        // extension gets its messages, so no other viewer meets a message type it does not know.
        _files_viewer = rfb::lists_file_extension(encodings);
        if (!_key_codes_acked && std::find(encodings.begin(), encodings.end(), rfb::ENC_QEMU_EXTENDED_KEY) != encodings.end()) {
          _key_codes_acked = true;  // once: the acknowledgement cannot be withdrawn
          _key_codes_ack_owed = true;
        }
        co_await _clipboard_encodings(encodings);
        _encoder.configure(std::move(encodings));
        _cursor_sent.reset();
        _feed.hurry();  // the pointer's shape is owed, and the update loop may be waiting for a change
        if (_files_viewer && !_files_announced) {
          _files_announced = true;
          co_await _send(transfer::pack_file_caps(rfb::MSG_SERVER_FILES));
        }
        co_await _announce_fences();
        break;
      }
      case rfb::MSG_FB_UPDATE_REQUEST: {
        std::array<std::uint8_t, 9> body{};
        co_await _stream.read(body.data(), body.size());
        ++_requests_received;
        if (_pushing()) {
          // Updates come unasked: only a request for the whole frame still means something.
          ++_requests_while_pushing;
          if (body[0] != 0) break;
        }
        if (body[0] == 0) _set_full_update();
        _update_requested.set();
        break;
      }
      case rfb::MSG_KEY_EVENT: {
        std::array<std::uint8_t, 7> body{};
        co_await _stream.read(body.data(), body.size());
        if (!view_only && _injector) {
          _injector->key(get_u32(body.data() + 3), body[0] != 0);
          _feed.look_soon();  // the echo shows up within milliseconds
        }
        break;
      }
      case rfb::MSG_POINTER_EVENT: {
        std::array<std::uint8_t, 5> body{};
        co_await _stream.read(body.data(), body.size());
        if (!view_only && _injector) {
          auto [x, y] = _to_screen_points(get_u16(body.data() + 1), get_u16(body.data() + 3));
          _injector->pointer(body[0], x, y);
          _last_viewer_pointer = std::chrono::steady_clock::now();
          if (body[0] != _buttons) _feed.look_soon();  // a click, not a mere move
          _buttons = body[0];
        }
        break;
      }
      case rfb::MSG_CLIENT_CUT_TEXT: {
        std::array<std::uint8_t, 7> body{};
        co_await _stream.read(body.data(), body.size());
        std::uint32_t length = get_u32(body.data() + 3);
        const std::uint32_t extended = length >= 0x80000000u ? 0u - length : 0u;  // abs of a negative s32
        if (_ext_clipboard && extended > 0) {
          if (extended > MAX_CUT_TEXT) throw ProtocolError("clipboard text too large");
          co_await _on_extended_cut_text(extended);
          break;
        }
        if (length > MAX_CUT_TEXT) throw ProtocolError("clipboard text too large");
        Bytes text = co_await _stream.read(length);
        if (_clipboard && !view_only) _write_clipboard([&] { _clipboard->set(latin1_to_utf8(text)); });
        break;
      }
      case rfb::MSG_QEMU_CLIENT: {
        const std::uint8_t subtype = co_await _stream.read_u8();
        if (subtype != rfb::QEMU_EXTENDED_KEY_EVENT)
          throw ProtocolError("unknown QEMU message sub-type " + std::to_string(subtype));
        std::array<std::uint8_t, rfb::QEMU_EXTENDED_KEY_EVENT_BODY> body{};
        co_await _stream.read(body.data(), body.size());
        const rfb::ExtendedKeyEvent e = rfb::parse_extended_key_event(body);
        if (view_only || !_injector) break;
        const auto keysym = _key_codes.event(e.qnum, e.keysym, e.down);
        if (!keysym) break;
        if (_config->keys_by_position)
          _injector->key_code(e.qnum, *keysym, e.down);
        else if (*keysym != 0)
          _injector->key(*keysym, e.down);
        _feed.look_soon();  // the echo shows up within milliseconds
        break;
      }
      case rfb::MSG_CLIENT_FILES:
        co_await _on_client_file();
        break;
      case rfb::MSG_ENABLE_CONTINUOUS_UPDATES:
        co_await _on_enable_continuous_updates();
        break;
      case rfb::MSG_CLIENT_FENCE:
        co_await _on_client_fence();
        break;
      default:
        throw ProtocolError("unknown message type " + std::to_string(type));
    }
    co_await _after_message();
  }
}

}  // namespace veralume
