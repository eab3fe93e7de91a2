// Stand-in for <sys/xattr.h> of the macOS SDK: the calls the macOS layer makes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define XATTR_NOFOLLOW 0x0001

extern "C" int setxattr(const char* path, const char* name, const void* value, size_t size, uint32_t position,
                        int options);
