// UTF-8 clipboard text with viewers that list the extended clipboard pseudo-encoding: caps on
// each SetEncodings that lists it, host text announced with notify and handed over on request,
// the viewer's notify answered with a request at once and its provide put on the host
// clipboard. Every other viewer keeps the classic Latin-1 cut text.
#include <algorithm>
#include <asio/use_awaitable.hpp>

#include "common/ext_clipboard.h"
#include "common/rfb.h"
#include "server/log.h"
#include "server/session/activity.h"
#include "server/session/session.h"

namespace veralume {

using asio::awaitable;
using session_detail::offload;

namespace {

// Provides of more text than this are compressed on the worker pool, not on the server loop.
constexpr std::size_t OFFLOAD_PROVIDE = 256 * 1024;

}  // namespace

awaitable<void> Session::_clipboard_encodings(const std::vector<std::int32_t>& encodings) {
  _ext_clipboard = std::find(encodings.begin(), encodings.end(), rfb::ENC_EXTENDED_CLIPBOARD) != encodings.end();
  // The viewer answers every caps message with its own.
  if (_ext_clipboard) co_await _send(rfb::pack_server_clipboard_caps());
}

std::size_t Session::_unsolicited_text_limit() const {
  // A viewer that never sent caps gets the defaults (text may be pushed), within what
  // libvncclient takes; one that did gets what its caps allow.
  if (!_viewer_clip_caps) return rfb::CLIP_UNSOLICITED_MAX;
  if (!(*_viewer_clip_caps & rfb::CLIP_PROVIDE) || !(*_viewer_clip_caps & rfb::CLIP_TEXT)) return 0;
  return _viewer_text_size;
}

awaitable<void> Session::_offer_host_text(std::optional<std::string> text) {
  if (!_ext_clipboard) {
    if (text && !text->empty()) co_await _send(rfb::pack_cut_text(rfb::MSG_SERVER_CUT_TEXT, *text));
    co_return;
  }
  if (text && rfb::clipboard_text_to_wire(*text).size() > MAX_CUT_TEXT) {
    log::session().info(log::format("%s clipboard text is too large", _peer.c_str()));
    text.reset();
  }
  const bool had = _host_text.has_value();
  _host_text = std::move(text);
  if (!_host_text && !had) co_return;
  const std::size_t unsolicited = _unsolicited_text_limit();
  if (_host_text && unsolicited > 0 && rfb::clipboard_text_to_wire(*_host_text).size() <= unsolicited) {
    co_await _provide_host_text();
  } else if (!_viewer_clip_caps || (*_viewer_clip_caps & rfb::CLIP_NOTIFY)) {
    co_await _send(rfb::pack_clipboard_notify(rfb::MSG_SERVER_CUT_TEXT, _host_text ? rfb::CLIP_TEXT : 0));
  } else if (_host_text) {
    co_await _provide_host_text();
  }
}

awaitable<void> Session::_provide_host_text() {
  if (!_host_text) co_return;
  if (_host_text->size() < OFFLOAD_PROVIDE) {
    co_await _send(rfb::pack_clipboard_provide_text(rfb::MSG_SERVER_CUT_TEXT, *_host_text));
    co_return;
  }
  // A named function object: g++ 12 destroys a lambda built inside the co_await expression twice.
  auto pack = [text = *_host_text] { return rfb::pack_clipboard_provide_text(rfb::MSG_SERVER_CUT_TEXT, text); };
  Bytes message = co_await offload<Bytes>(_executors.worker, std::move(pack));
  co_await _send(std::move(message));
}

awaitable<void> Session::_on_extended_cut_text(std::size_t length) {
  // The length was checked against MAX_CUT_TEXT before anything was read.
  Bytes body = co_await _stream.read(length);
  rfb::ExtClipboardMessage m;
  try {
    // Inflating and checking up to MAX_CUT_TEXT of text takes a while: on the worker pool.
    auto read = [body = std::move(body)] { return rfb::read_ext_clipboard(body, MAX_CUT_TEXT); };
    if (_executors.worker) {
      m = co_await offload<rfb::ExtClipboardMessage>(_executors.worker, std::move(read));
    } else {
      m = read();
    }
  } catch (const rfb::ExtClipboardError& e) {
    // The message was read whole, so the stream is still in step: it is dropped, the session goes on.
    log::session().warning(log::format("%s extended clipboard message ignored: %s", _peer.c_str(), e.what()));
    co_return;
  }
  const bool to_host = _clipboard && !_config->view_only;
  switch (m.action) {
    case rfb::CLIP_CAPS:
      _viewer_clip_caps = m.flags;
      _viewer_text_size = (m.formats & rfb::CLIP_TEXT) && !m.sizes.empty() ? m.sizes.front() : 0;
      break;
    case rfb::CLIP_REQUEST:
      if (m.formats & rfb::CLIP_TEXT) co_await _provide_host_text();
      break;
    case rfb::CLIP_PEEK:
      co_await _send(rfb::pack_clipboard_notify(rfb::MSG_SERVER_CUT_TEXT, _host_text ? rfb::CLIP_TEXT : 0));
      break;
    case rfb::CLIP_NOTIFY:
      if (to_host && (m.formats & rfb::CLIP_TEXT))
        co_await _send(rfb::pack_clipboard_request(rfb::MSG_SERVER_CUT_TEXT, rfb::CLIP_TEXT));
      break;
    case rfb::CLIP_PROVIDE:
      if (to_host && m.text) {
        _write_clipboard([&] { _clipboard->set(*m.text); });
        // The host clipboard holds the viewer's text now (a write of ours is not polled back).
        _host_text = std::move(m.text);
      }
      break;
  }
}

}  // namespace veralume
