// Stand-in (see ../standin_base.h): CoreMedia sample buffers and times.
#pragma once
#include "../CoreVideo/CoreVideo.h"
typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef uint32_t CMTimeFlags;
typedef int64_t CMTimeEpoch;
// The time in seconds is value divided by timescale: value 1 with timescale 60 is a sixtieth of a
// second.
typedef struct {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;
typedef double Float64;
STANDIN_EXTERN_C CMTime CMTimeMakeWithSeconds(Float64 seconds, int32_t preferredTimescale);
STANDIN_EXTERN_C Boolean CMSampleBufferIsValid(CMSampleBufferRef sbuf);
STANDIN_EXTERN_C CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf, Boolean createIfNecessary);
// The image buffer is borrowed from the sample buffer. Retain it to use it after the sample buffer
// is gone.
STANDIN_EXTERN_C CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf);
