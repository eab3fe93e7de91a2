// Updates encoded once for every viewer that needs the same one. Viewers that were sent the
// same frame, get the same new frame and speak the same stateless encoding (Raw, Tight) with
// the same parameters need byte-identical updates: the first of them encodes it on the worker
// pool, the others wait for it and send the same bytes. On the server loop only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "server/async_event.h"
#include "server/capture/frame.h"
#include "server/capture/pointer_frames.h"
#include "server/encoding/encoder.h"
#include "server/encoding/lossy.h"

namespace veralume {

class UpdateCache {
 public:
  // The update from `prev` (null: none, the whole frame) to `cur`, with what it does to the
  // viewer's picture; null when nothing changed.
  using Message = std::shared_ptr<const EncodedUpdate>;
  using Make = std::function<std::optional<EncodedUpdate>()>;

  // Keeps the updates of the latest `capacity` distinct requests for the newest frame asked
  // for; a request for another frame lets go of the finished updates of the ones before.
  explicit UpdateCache(asio::any_io_executor loop, std::size_t capacity = 8);

  // The update from `prev` to `cur` with `params`: the one another viewer asked for when
  // there is one (waiting for it while it is made), else made by `make` on `pool` and kept for
  // the others. A failure reaches every viewer that waited and is not kept. `variant` sets
  // apart updates that differ beyond the parameters (moves sent as CopyRect or not).
  asio::awaitable<Message> get(FramePtr prev, FramePtr cur, const Encoder::Params& params,
                               asio::any_io_executor pool, Make make, std::uint32_t variant = 0);

  // Lets go of every finished update (and the frames it holds).
  void clear();

  // Frames with the pointer drawn in, shared by the viewers that need them.
  PointerFrames& pointer_frames() { return _pointer_frames; }

  // Viewers whose update loops run: an encode can serve others only while there are two or
  // more (one alone is better off with encodings that keep state between updates).
  void add_viewer() { ++_viewers; }
  void remove_viewer() { --_viewers; }
  std::size_t viewers() const { return _viewers; }

  std::uint64_t encodes() const { return _encodes; }
  std::uint64_t shared() const { return _shared; }

 private:
  struct Entry {
    explicit Entry(const asio::any_io_executor& loop) : ready(loop) {}
    FramePtr prev, cur;
    Encoder::Params params;
    std::uint32_t variant = 0;
    AsyncEvent ready;
    Message message;
    std::exception_ptr error;
  };

  asio::any_io_executor _loop;
  std::size_t _capacity;
  std::vector<std::shared_ptr<Entry>> _entries;  // oldest first
  std::size_t _viewers = 0;
  std::uint64_t _encodes = 0;
  std::uint64_t _shared = 0;
  PointerFrames _pointer_frames;
};

}  // namespace veralume
