// The macOS screen grabber's layer over ScreenCaptureKit (macOS 12.3 and later): the
// display list from CoreGraphics, one SCStream per display with its samples handed to the
// portable StreamGrabber, and the host's make_screen_grabber(). Built with ARC.
#import <CoreGraphics/CoreGraphics.h>
#import <CoreMedia/CoreMedia.h>
#import <CoreVideo/CoreVideo.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#include <dispatch/dispatch.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/capture/grabber.h"
#include "server/capture/sck_capture.h"
#include "server/capture/sck_shim.h"

#if !__has_feature(objc_arc)
#error "this file is built with automatic reference counting (-fobjc-arc)"
#endif

namespace {

std::string error_text(NSError* error, const char* fallback) {
  if (error == nil) return fallback;
  NSString* text = error.localizedDescription;
  const char* utf8 = text != nil ? text.UTF8String : nullptr;
  return utf8 != nullptr && *utf8 != '\0' ? std::string(utf8) : std::string(fallback);
}

veralume::mac::FrameStatus frame_status(NSInteger status) {
  using veralume::mac::FrameStatus;
  switch (static_cast<SCFrameStatus>(status)) {
    case SCFrameStatusComplete: return FrameStatus::Complete;
    case SCFrameStatusIdle: return FrameStatus::Idle;
    case SCFrameStatusBlank: return FrameStatus::Blank;
    case SCFrameStatusSuspended: return FrameStatus::Suspended;
    case SCFrameStatusStarted: return FrameStatus::Started;
    case SCFrameStatusStopped: return FrameStatus::Stopped;
  }
  return FrameStatus::Blank;  // a status of a later system: nothing to show
}

veralume::Rect pixel_rect(CGRect r) {
  const double left = std::floor(CGRectGetMinX(r)), top = std::floor(CGRectGetMinY(r));
  const double right = std::ceil(CGRectGetMaxX(r)), bottom = std::ceil(CGRectGetMaxY(r));
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
}

SCStreamConfiguration* stream_configuration(const veralume::mac::StreamSettings& settings) {
  SCStreamConfiguration* config = [[SCStreamConfiguration alloc] init];
  config.width = static_cast<size_t>(settings.width);
  config.height = static_cast<size_t>(settings.height);
  config.pixelFormat = kCVPixelFormatType_32BGRA;
  // Viewers show what they get as sRGB: have the system convert from the display's own
  // colour space (Display P3 on wide-gamut screens) instead of sending its values as they are.
  config.colorSpaceName = kCGColorSpaceSRGB;
  config.minimumFrameInterval = CMTimeMakeWithSeconds(settings.min_frame_interval, 6000);
  config.queueDepth = settings.queue_depth;
  config.showsCursor = settings.shows_cursor ? YES : NO;
  return config;
}

}  // namespace

// Receives one stream's samples on its queue and hands them to the portable handler.
@interface VeralumeStreamOutput : NSObject <SCStreamOutput, SCStreamDelegate>
- (instancetype)initWithHandler:(std::shared_ptr<veralume::mac::StreamHandler>)handler;
- (void)failWith:(NSError*)error fallback:(const char*)fallback;
@end

@implementation VeralumeStreamOutput {
  std::shared_ptr<veralume::mac::StreamHandler> _handler;
}

- (instancetype)initWithHandler:(std::shared_ptr<veralume::mac::StreamHandler>)handler {
  self = [super init];
  if (self != nil) _handler = std::move(handler);
  return self;
}

- (void)failWith:(NSError*)error fallback:(const char*)fallback {
  _handler->stopped(error_text(error, fallback));
}

- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  (void)stream;
  [self failWith:error fallback:"the screen stream stopped"];
}

- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type {
  (void)stream;
  if (type != SCStreamOutputTypeScreen || sampleBuffer == nullptr || !CMSampleBufferIsValid(sampleBuffer)) return;
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sampleBuffer, false);
  if (attachments == nullptr || CFArrayGetCount(attachments) < 1) return;
  NSDictionary* info = (__bridge NSDictionary*)CFArrayGetValueAtIndex(attachments, 0);
  NSNumber* status = info[SCStreamFrameInfoStatus];
  if (status == nil) return;

  veralume::mac::StreamFrame frame;
  frame.status = frame_status(status.integerValue);
  if (frame.status != veralume::mac::FrameStatus::Complete) {
    _handler->frame(std::move(frame));
    return;
  }
  // A complete frame whose picture cannot be read still reaches the handler, without
  // pixels: the changes it brought are then unknown.
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
  if (image == nullptr || CVPixelBufferGetPixelFormatType(image) != kCVPixelFormatType_32BGRA) {
    _handler->frame(std::move(frame));
    return;
  }
  CVPixelBufferRetain(image);
  if (CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    CVPixelBufferRelease(image);
    _handler->frame(std::move(frame));
    return;
  }
  // The frame keeps the buffer locked and retained for as long as the grabber holds it.
  frame.hold = std::shared_ptr<const void>(image, [](const void* held) {
    auto buffer = static_cast<CVPixelBufferRef>(const_cast<void*>(held));
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    CVPixelBufferRelease(buffer);
  });
  frame.data = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(image));
  frame.width = static_cast<int>(CVPixelBufferGetWidth(image));
  frame.height = static_cast<int>(CVPixelBufferGetHeight(image));
  frame.pitch = CVPixelBufferGetBytesPerRow(image);

  // CGRects in pixels, boxed as NSValue (a dictionary form is read too). Anything that
  // cannot be read leaves the changes unknown, so the frames are then compared whole; an
  // empty list is not taken for "nothing changed" either.
  id dirty = info[SCStreamFrameInfoDirtyRects];
  if ([dirty isKindOfClass:[NSArray class]] && ((NSArray*)dirty).count > 0) {
    std::vector<veralume::Rect> rects;
    bool readable = true;
    for (id entry in (NSArray*)dirty) {
      CGRect r;
      if ([entry isKindOfClass:[NSValue class]] && std::strcmp([(NSValue*)entry objCType], @encode(CGRect)) == 0) {
        [(NSValue*)entry getValue:&r size:sizeof r];
      } else if (![entry isKindOfClass:[NSDictionary class]] ||
                 !CGRectMakeWithDictionaryRepresentation((__bridge CFDictionaryRef)entry, &r)) {
        readable = false;
        break;
      }
      rects.push_back(pixel_rect(r));
    }
    if (readable) frame.dirty = std::move(rects);
  }
  _handler->frame(std::move(frame));
}

@end

namespace veralume::mac {

namespace {

class StreamMac final : public Stream {
 public:
  StreamMac(SCStream* stream, VeralumeStreamOutput* output, dispatch_queue_t queue)
      : _stream(stream), _output(output), _queue(queue) {}

  ~StreamMac() override {
    @autoreleasepool {
      // The block keeps the stream and its output alive until the system has stopped.
      SCStream* stream = _stream;
      VeralumeStreamOutput* output = _output;
      [stream stopCaptureWithCompletionHandler:^(NSError* error) {
        (void)error;
        (void)stream;
        (void)output;
      }];
    }
  }

  void reconfigure(const StreamSettings& settings) override {
    @autoreleasepool {
      VeralumeStreamOutput* output = _output;
      [_stream updateConfiguration:stream_configuration(settings)
                 completionHandler:^(NSError* error) {
                   if (error != nil) [output failWith:error fallback:"the screen stream could not be reconfigured"];
                 }];
    }
  }

 private:
  SCStream* _stream;
  VeralumeStreamOutput* _output;
  [[maybe_unused]] dispatch_queue_t _queue;  // the stream's sample queue, kept with it
};

// SCShareableContent, waited for: the grabber runs on a worker thread of its own.
SCShareableContent* shareable_content() {
  __block SCShareableContent* result = nil;
  __block NSError* failure = nil;
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent* content, NSError* error) {
    result = content;
    failure = error;
    dispatch_semaphore_signal(done);
  }];
  if (dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(5 * NSEC_PER_SEC))) != 0)
    throw CaptureError("the system did not list the screens to capture within 5 seconds");
  if (result == nil) throw CaptureError("the screens to capture could not be listed: " +
                                        error_text(failure, "no reason given"));
  return result;
}

class SckShimMac final : public SckShim {
 public:
  bool capture_allowed() override { return CGPreflightScreenCaptureAccess(); }

  std::vector<DisplayInfo> displays() override {
    uint32_t count = 0;
    if (CGGetActiveDisplayList(0, nullptr, &count) != kCGErrorSuccess)
      throw CaptureError("CGGetActiveDisplayList failed");
    std::vector<CGDirectDisplayID> ids(count);
    if (count > 0 && CGGetActiveDisplayList(count, ids.data(), &count) != kCGErrorSuccess)
      throw CaptureError("CGGetActiveDisplayList failed");
    ids.resize(count);
    const CGDirectDisplayID main = CGMainDisplayID();
    std::vector<DisplayInfo> list;
    for (CGDirectDisplayID id : ids) {
      const CGRect b = CGDisplayBounds(id);
      DisplayInfo d;
      d.id = id;
      d.bounds = {static_cast<int>(b.origin.x), static_cast<int>(b.origin.y), static_cast<int>(b.size.width),
                  static_cast<int>(b.size.height)};
      if (CGDisplayModeRef mode = CGDisplayCopyDisplayMode(id)) {
        d.pixel_width = static_cast<int>(CGDisplayModeGetPixelWidth(mode));
        d.pixel_height = static_cast<int>(CGDisplayModeGetPixelHeight(mode));
        CGDisplayModeRelease(mode);
      }
      d.main = id == main;
      list.push_back(d);
    }
    return list;
  }

  std::unique_ptr<Stream> start(std::uint32_t id, const StreamSettings& settings,
                                std::shared_ptr<StreamHandler> handler) override {
    // An exception leaving an @autoreleasepool block skips draining the pool: failures are
    // caught inside it and thrown again once it has drained.
    std::unique_ptr<Stream> made;
    std::optional<CaptureError> failure;
    @autoreleasepool {
      try {
        made = _start(id, settings, std::move(handler));
      } catch (const CaptureError& e) {
        failure = e;
      }
    }
    if (failure) throw *failure;
    return made;
  }

 private:
  // The body of start(); called inside an autorelease pool.
  static std::unique_ptr<Stream> _start(std::uint32_t id, const StreamSettings& settings,
                                        std::shared_ptr<StreamHandler> handler) {
    {
      SCShareableContent* content = shareable_content();
      SCDisplay* display = nil;
      for (SCDisplay* candidate in content.displays)
        if (candidate.displayID == id) display = candidate;
      if (display == nil) throw CaptureError("the display is not among the screens the system lets us capture");

      SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:display excludingWindows:@[]];
      VeralumeStreamOutput* output = [[VeralumeStreamOutput alloc] initWithHandler:std::move(handler)];
      SCStream* stream = [[SCStream alloc] initWithFilter:filter
                                            configuration:stream_configuration(settings)
                                                 delegate:output];
      dispatch_queue_t queue = dispatch_queue_create("veralume.screen-stream", DISPATCH_QUEUE_SERIAL);
      NSError* error = nil;
      if (![stream addStreamOutput:output type:SCStreamOutputTypeScreen sampleHandlerQueue:queue error:&error])
        throw CaptureError("the screen stream could not be set up: " + error_text(error, "no reason given"));
      [stream startCaptureWithCompletionHandler:^(NSError* failure) {
        if (failure != nil) [output failWith:failure fallback:"the screen stream could not be started"];
      }];
      return std::make_unique<StreamMac>(stream, output, queue);
    }
  }
};

}  // namespace

std::shared_ptr<SckShim> make_sck_shim() { return std::make_shared<SckShimMac>(); }

}  // namespace veralume::mac

namespace veralume {

std::unique_ptr<ScreenGrabber> make_screen_grabber() {
  return std::make_unique<mac::StreamGrabber>(mac::make_sck_shim());
}

}  // namespace veralume
