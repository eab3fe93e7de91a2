// Stand-in (see ../standin_base.h): the Foundation classes our code uses.
#pragma once
#include "NSObjectBase.h"
#include "../CoreFoundation/CoreFoundation.h"
#include "../dispatch/dispatch.h"

typedef struct {
  unsigned long state;
  id __unsafe_unretained* itemsPtr;
  unsigned long* mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;
@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state
                                  objects:(id __unsafe_unretained[])buffer
                                    count:(NSUInteger)len;
@end
@interface NSString : NSObject
@property(readonly) const char* UTF8String;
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
@interface NSArray<ObjectType> : NSObject <NSFastEnumeration>
+ (instancetype)arrayWithObjects:(const ObjectType[])objects count:(NSUInteger)cnt;
- (ObjectType)objectAtIndexedSubscript:(NSUInteger)idx;
@property(readonly) NSUInteger count;
@end
@interface NSDictionary<KeyType, ObjectType> : NSObject <NSFastEnumeration>
- (ObjectType)objectForKeyedSubscript:(KeyType)key;
@end
