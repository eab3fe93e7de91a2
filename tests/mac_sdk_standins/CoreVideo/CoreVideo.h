// Stand-in (see ../standin_base.h): CoreVideo pixel buffers.
#pragma once
#include "../CoreFoundation/CoreFoundation.h"
typedef struct __CVBuffer* CVBufferRef;
// Image and pixel buffers are the same pointer type, so the result of CMSampleBufferGetImageBuffer
// goes to the calls below without a cast.
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;
typedef int32_t CVReturn;
enum { kCVReturnSuccess = 0 };
typedef uint64_t CVPixelBufferLockFlags;
enum : CVPixelBufferLockFlags { kCVPixelBufferLock_ReadOnly = 0x00000001 };
enum : OSType { kCVPixelFormatType_32BGRA = 0x42475241 };  // 'BGRA'
STANDIN_EXTERN_C CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef texture);
STANDIN_EXTERN_C void CVPixelBufferRelease(CVPixelBufferRef texture);
// Lock before the CPU reads the base address, and unlock afterwards with the same flags.
STANDIN_EXTERN_C CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags lockFlags);
STANDIN_EXTERN_C CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags unlockFlags);
STANDIN_EXTERN_C OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
STANDIN_EXTERN_C void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer);
STANDIN_EXTERN_C size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
STANDIN_EXTERN_C size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
// Rows may be padded, so row y starts at base + y * bytesPerRow. A BGRA row of 100 pixels needs
// 400 bytes but may occupy more.
STANDIN_EXTERN_C size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer);
