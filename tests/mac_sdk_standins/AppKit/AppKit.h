// Stand-in (see ../standin_base.h): the AppKit pasteboard and image classes our code uses.
#pragma once
#import <Foundation/Foundation.h>

// A pasteboard type is a plain string under another name, so the compiler accepts an NSString
// wherever a type is expected.
typedef NSString* NSPasteboardType;
STANDIN_EXTERN_C NSPasteboardType const NSPasteboardTypeString;
STANDIN_EXTERN_C NSPasteboardType const NSPasteboardTypePNG;  // since 10.13
STANDIN_EXTERN_C NSPasteboardType const NSPasteboardTypeTIFF;

typedef enum : NSInteger {
  NSPasteboardAccessBehaviorDefault = 0,
  NSPasteboardAccessBehaviorAsk = 1,
  NSPasteboardAccessBehaviorAlwaysAllow = 2,
  NSPasteboardAccessBehaviorAlwaysDeny = 3,
} NSPasteboardAccessBehavior STANDIN_INTRODUCED(15.4);

// writeObjects: takes objects of this protocol. The category below adds it to NSURL, so an array
// of file URLs can be written directly.
@protocol NSPasteboardWriting <NSObject>
@end
@interface NSURL (NSPasteboardSupport) <NSPasteboardWriting>
@end

@interface NSPasteboardItem : NSObject <NSPasteboardWriting>
@property(readonly, copy) NSArray<NSPasteboardType>* types;
- (NSString*)stringForType:(NSPasteboardType)type;
@end

@interface NSPasteboard : NSObject
@property(class, readonly, strong) NSPasteboard* generalPasteboard;
// Rises when the pasteboard gets new contents, so a poll can compare it with the last value seen
// before it reads any data.
@property(readonly) NSInteger changeCount;
@property(readonly, copy) NSArray<NSPasteboardItem*>* pasteboardItems;
// Needs an @available check for macOS 15.4 at the point of use, as does the enum type it returns.
@property(readonly) NSPasteboardAccessBehavior accessBehavior STANDIN_INTRODUCED(15.4);
- (id)propertyListForType:(NSPasteboardType)dataType;
- (NSString*)stringForType:(NSPasteboardType)dataType;
- (NSData*)dataForType:(NSPasteboardType)dataType;
- (NSInteger)clearContents;
- (BOOL)setString:(NSString*)string forType:(NSPasteboardType)dataType;
- (BOOL)setData:(NSData*)data forType:(NSPasteboardType)dataType;
- (BOOL)writeObjects:(NSArray<id<NSPasteboardWriting>>*)objects;
@end

typedef enum : NSUInteger {
  NSBitmapImageFileTypeTIFF = 0,
  NSBitmapImageFileTypeBMP = 1,
  NSBitmapImageFileTypeGIF = 2,
  NSBitmapImageFileTypeJPEG = 3,
  NSBitmapImageFileTypePNG = 4,
  NSBitmapImageFileTypeJPEG2000 = 5,
} NSBitmapImageFileType;  // since 10.12

// Turns encoded image bytes into a bitmap and back into another format. TIFF data from NSImage,
// for example, goes in through imageRepWithData: and comes out as PNG with
// NSBitmapImageFileTypePNG.
@interface NSBitmapImageRep : NSObject
+ (instancetype)imageRepWithData:(NSData*)data;
- (NSData*)representationUsingType:(NSBitmapImageFileType)storageType properties:(NSDictionary<NSString*, id>*)properties;
@end

@interface NSImage : NSObject
- (instancetype)initWithData:(NSData*)data;
// Gives TIFF bytes whatever format the image was loaded from, and nil if the image cannot be
// represented.
@property(readonly, strong) NSData* TIFFRepresentation;
@end
