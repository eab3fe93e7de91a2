// Stand-in (see ../standin_base.h): the Foundation classes our code uses.
#pragma once
#include "NSObjectBase.h"
#include "../CoreFoundation/CoreFoundation.h"
#include "../dispatch/dispatch.h"

// The layout the compiler relies on when it turns a for-in loop into calls of
// countByEnumeratingWithState:. The objects behind itemsPtr are not retained, and a change seen
// through mutationsPtr during the loop raises an exception.
typedef struct {
  unsigned long state;
  id __unsafe_unretained* itemsPtr;
  unsigned long* mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;
// Adopted by the array and dictionary classes below, so both work in for-in loops; a dictionary
// yields its keys.
@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state
                                  objects:(id __unsafe_unretained[])buffer
                                    count:(NSUInteger)len;
@end
typedef NSUInteger NSStringEncoding;
enum { NSUTF8StringEncoding = 4, NSISOLatin1StringEncoding = 5 };
// Declared ahead because NSString returns NSData before that class is defined.
@class NSData;
@interface NSString : NSObject
@property(readonly) const char* UTF8String;
// Counts UTF-16 units, not bytes: "é" as one code point has length 1 but takes two bytes in UTF-8.
// Do not use it as the size of UTF8String.
@property(readonly) NSUInteger length;
@property(readonly) const char* fileSystemRepresentation;
- (instancetype)initWithBytes:(const void*)bytes length:(NSUInteger)len encoding:(NSStringEncoding)encoding;
- (NSData*)dataUsingEncoding:(NSStringEncoding)encoding allowLossyConversion:(BOOL)lossy;
@end
@interface NSData : NSObject
+ (instancetype)dataWithBytes:(const void*)bytes length:(NSUInteger)length;
// The bytes are not NUL-terminated, so read them together with length. The pointer is good while
// the data object lives.
@property(readonly) const void* bytes;
@property(readonly) NSUInteger length;
@end
@interface NSURL : NSObject
+ (instancetype)URLWithString:(NSString*)URLString;
+ (NSURL*)fileURLWithPath:(NSString*)path;
@property(readonly, getter=isFileURL) BOOL fileURL;
// Turns a file reference URL into one based on a path, and is nil for a URL that is not a file
// URL.
@property(readonly, copy) NSURL* filePathURL;
@property(readonly, copy) NSString* path;
@end
@interface NSFileManager : NSObject
@property(class, readonly, strong) NSFileManager* defaultManager;
- (NSString*)stringWithFileSystemRepresentation:(const char*)str length:(NSUInteger)len;
@end
@interface NSException : NSObject
@end
@interface NSNumber : NSObject
@property(readonly) NSInteger integerValue;
@end
@interface NSError : NSObject
@property(readonly, copy) NSString* localizedDescription;
@end
@interface NSValue : NSObject
@property(readonly) const char* objCType;
- (void)getValue:(void*)value size:(NSUInteger)size;  // since 10.13
@end
@interface NSArray<__covariant ObjectType> : NSObject <NSFastEnumeration>
+ (instancetype)arrayWithObjects:(const ObjectType[])objects count:(NSUInteger)cnt;
- (ObjectType)objectAtIndexedSubscript:(NSUInteger)idx;
// Valid indexes run from 0 to count - 1. The subscript method above serves array[i] and raises an
// exception beyond them.
@property(readonly) NSUInteger count;
@end
@interface NSMutableArray<ObjectType> : NSArray<ObjectType>
+ (instancetype)arrayWithCapacity:(NSUInteger)numItems;
- (void)addObject:(ObjectType)anObject;
@end
@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject <NSFastEnumeration>
+ (instancetype)dictionaryWithObjects:(const ObjectType[])objects forKeys:(const id[])keys count:(NSUInteger)cnt;
- (ObjectType)objectForKeyedSubscript:(KeyType)key;
@end
