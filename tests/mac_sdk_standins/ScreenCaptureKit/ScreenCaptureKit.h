// Stand-in (see ../standin_base.h): ScreenCaptureKit (macOS 12.3) as our code uses it.
#pragma once
#include "../CoreGraphics/CoreGraphics.h"
#include "../CoreMedia/CoreMedia.h"
#include "../Foundation/Foundation.h"

#if STANDIN_SINCE(120300)
// These names exist when VERALUME_STANDIN_MACOS is 120300 or more. Below that, code that uses them
// fails the type check.
typedef NSInteger SCStreamOutputType;
enum : NSInteger { SCStreamOutputTypeScreen = 0 };
typedef NSInteger SCFrameStatus;
// A complete frame carries a new image, while an idle one reports that nothing changed, so check
// the status before taking the image buffer.
enum : NSInteger {
  SCFrameStatusComplete = 0, SCFrameStatusIdle = 1, SCFrameStatusBlank = 2,
  SCFrameStatusSuspended = 3, SCFrameStatusStarted = 4, SCFrameStatusStopped = 5,
};
typedef NSString* SCStreamFrameInfo;
// Both names are keys into the attachment dictionary of a sample buffer, reached through
// CMSampleBufferGetSampleAttachmentsArray.
STANDIN_EXTERN_C SCStreamFrameInfo const SCStreamFrameInfoStatus;
STANDIN_EXTERN_C SCStreamFrameInfo const SCStreamFrameInfoDirtyRects;

// A display from SCShareableContent goes into a content filter. The filter and a configuration
// make a stream, which needs an output added before its frames can be received.
@interface SCDisplay : NSObject
@property(readonly) CGDirectDisplayID displayID;
// Width and height are in points, whereas the stream configuration takes its output size in
// pixels, so a scaled display needs a conversion.
@property(readonly) NSInteger width;
@property(readonly) NSInteger height;
@property(readonly) CGRect frame;
@end
@interface SCWindow : NSObject
@end
@interface SCShareableContent : NSObject
+ (void)getShareableContentWithCompletionHandler:(void (^)(SCShareableContent* shareableContent,
                                                           NSError* error))completionHandler;
@property(readonly) NSArray<SCDisplay*>* displays;
@end
@interface SCContentFilter : NSObject
- (instancetype)initWithDisplay:(SCDisplay*)display excludingWindows:(NSArray<SCWindow*>*)excluded;
@end
@interface SCStreamConfiguration : NSObject
@property size_t width;
@property size_t height;
// Sets the shortest time between frames: 1/60 of a second caps the stream at 60 frames per second.
@property CMTime minimumFrameInterval;
@property OSType pixelFormat;
@property BOOL showsCursor;
// The number of frames the stream's pool holds. A handler that keeps buffers too long uses up the
// pool and stalls delivery.
@property NSInteger queueDepth;
// A Core Foundation string such as kCGColorSpaceSRGB, which ARC does not manage.
@property CFStringRef colorSpaceName;
@end
@class SCStream;
// Called on the queue given to addStreamOutput, so state shared with other threads needs its own
// synchronisation.
@protocol SCStreamOutput <NSObject>
- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer ofType:(SCStreamOutputType)type;
@end
@protocol SCStreamDelegate <NSObject>
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error;
@end
@interface SCStream : NSObject
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(id<SCStreamDelegate>)delegate;
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(dispatch_queue_t)sampleHandlerQueue
                  error:(NSError**)error;
- (void)updateConfiguration:(SCStreamConfiguration*)streamConfig completionHandler:(void (^)(NSError* error))completionHandler;
- (void)startCaptureWithCompletionHandler:(void (^)(NSError* error))completionHandler;
- (void)stopCaptureWithCompletionHandler:(void (^)(NSError* error))completionHandler;
@end
#endif

#if STANDIN_SINCE(140000)
@interface SCScreenshotManager : NSObject
@end
#endif
