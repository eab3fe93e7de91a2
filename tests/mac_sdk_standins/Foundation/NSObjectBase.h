// Stand-in (see ../standin_base.h): the root class and protocol.
#pragma once
#include "../objc/objc.h"
typedef long NSInteger;
typedef unsigned long NSUInteger;
@class NSString;
@protocol NSObject
- (BOOL)isKindOfClass:(Class)aClass;
@end
__attribute__((objc_root_class))
@interface NSObject <NSObject>
+ (instancetype)alloc;
+ (Class)class;
- (instancetype)init;
@end
