// The general pasteboard behind mac::PasteboardShim, and the macOS make_clipboard().
// Every call runs in its own autorelease pool (the server thread has none of its own), and
// an Objective-C exception becomes the call's neutral result: nothing read, nothing written.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/clipboard/clipboard_mac.h"
#include "server/clipboard/pasteboard_shim.h"

#if __has_feature(objc_arc)
#define VERALUME_AUTORELEASE(object) (object)
#define VERALUME_RETAIN(object) (object)
#define VERALUME_RELEASE(object) (void)(object)
#else
#define VERALUME_AUTORELEASE(object) [(object) autorelease]
#define VERALUME_RETAIN(object) [(object) retain]
#define VERALUME_RELEASE(object) [(object) release]
#endif

namespace veralume::mac {

namespace {

using ByteVector = std::vector<std::uint8_t>;

NSString* file_url_type() { return @"public.file-url"; }
NSString* filenames_type() { return @"NSFilenamesPboardType"; }

NSPasteboardType image_type(ImageType type) {
  return type == ImageType::PNG ? NSPasteboardTypePNG : NSPasteboardTypeTIFF;
}

// UTF-8 text; what cannot be converted (a lone surrogate) is replaced rather than losing
// the whole text.
std::string to_utf8(NSString* text) {
  NSData* data = [text dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
  if (data == nil || data.length == 0) return {};
  return std::string(static_cast<const char*>(data.bytes), data.length);
}

// UTF-8 text; bytes that are not UTF-8 are read as Latin-1 rather than lost.
NSString* to_ns_string(const std::string& text) {
  NSString* result = [[NSString alloc] initWithBytes:text.data()
                                              length:text.size()
                                            encoding:NSUTF8StringEncoding];
  if (result == nil) {
    result = [[NSString alloc] initWithBytes:text.data()
                                      length:text.size()
                                    encoding:NSISOLatin1StringEncoding];
  }
  return VERALUME_AUTORELEASE(result);
}

NSString* to_ns_path(const std::string& path) {
  return [[NSFileManager defaultManager] stringWithFileSystemRepresentation:path.c_str()
                                                                     length:path.size()];
}

std::string to_path(NSString* path) {
  const char* representation = path.fileSystemRepresentation;  // raises when it has none
  return representation ? std::string(representation) : std::string();
}

std::optional<ByteVector> to_bytes(NSData* data) {
  if (data == nil) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(data.bytes);
  if (bytes == nullptr || data.length == 0) return ByteVector{};
  return ByteVector(bytes, bytes + data.length);
}

NSData* to_ns_data(const ByteVector& bytes) {
  return [NSData dataWithBytes:bytes.data() length:bytes.size()];
}

// Runs `body` in an autorelease pool; an Objective-C exception gives `fallback`. The
// exception is caught inside the pool: one that left the pool would leave it undrained, and
// this thread has no outer pool to drain it later.
template <class Body, class Result = decltype(std::declval<Body&>()())>
Result guarded(Body&& body, Result fallback) {
  @autoreleasepool {
    @try {
      return body();
    } @catch (NSException* exception) {
      (void)exception;
    }
  }
  return fallback;
}

template <class Body>
void guarded_write(Body&& body) {
  @autoreleasepool {
    @try {
      body();
    } @catch (NSException* exception) {
      (void)exception;
    }
  }
}

class GeneralPasteboard final : public PasteboardShim {
 public:
  GeneralPasteboard() {
    @autoreleasepool {
      _pb = VERALUME_RETAIN([NSPasteboard generalPasteboard]);
    }
  }
  ~GeneralPasteboard() override { VERALUME_RELEASE(_pb); }
  GeneralPasteboard(const GeneralPasteboard&) = delete;
  GeneralPasteboard& operator=(const GeneralPasteboard&) = delete;

  std::int64_t change_count() override {
    return guarded([&] { return static_cast<std::int64_t>([_pb changeCount]); }, std::int64_t{0});
  }

  Access access() override {
#if defined(__MAC_15_4) && __MAC_OS_X_VERSION_MAX_ALLOWED >= __MAC_15_4
    if (@available(macOS 15.4, *)) {
      return guarded(
          [&] {
            switch ([_pb accessBehavior]) {
              case NSPasteboardAccessBehaviorDefault: return Access::Default;
              case NSPasteboardAccessBehaviorAsk: return Access::Ask;
              case NSPasteboardAccessBehaviorAlwaysAllow: return Access::AlwaysAllow;
              case NSPasteboardAccessBehaviorAlwaysDeny: return Access::AlwaysDeny;
            }
            return Access::Ask;  // a setting this build does not know: do not read
          },
          Access::Ask);
    }
#endif
    return Access::Unknown;
  }

  std::vector<std::vector<std::string>> item_types() override {
    return guarded(
        [&] {
          std::vector<std::vector<std::string>> all;
          for (NSPasteboardItem* item in [_pb pasteboardItems]) {
            std::vector<std::string> types;
            for (NSPasteboardType type in item.types) types.push_back(to_utf8(type));
            all.push_back(std::move(types));
          }
          return all;
        },
        // A failure reads as a concealed item: nothing is sent.
        std::vector<std::vector<std::string>>{{"org.nspasteboard.ConcealedType"}});
  }

  std::vector<std::string> item_file_urls() override {
    return guarded(
        [&] {
          std::vector<std::string> urls;
          for (NSPasteboardItem* item in [_pb pasteboardItems]) {
            NSString* url = [item stringForType:file_url_type()];
            urls.push_back(url != nil ? to_utf8(url) : std::string());
          }
          return urls;
        },
        std::vector<std::string>{});
  }

  std::optional<std::string> file_url_path(const std::string& text) override {
    return guarded(
        [&]() -> std::optional<std::string> {
          NSURL* url = [NSURL URLWithString:to_ns_string(text)];
          if (url == nil || !url.isFileURL) return std::nullopt;
          // A file reference URL ("file:///.file/id=...") becomes its path URL first.
          NSURL* path_url = url.filePathURL;
          NSString* path = (path_url != nil ? path_url : url).path;
          if (path == nil || path.length == 0) return std::nullopt;
          return to_path(path);
        },
        std::optional<std::string>{});
  }

  std::vector<std::string> filenames() override {
    return guarded(
        [&] {
          std::vector<std::string> names;
          id list = [_pb propertyListForType:filenames_type()];
          if (![list isKindOfClass:[NSArray class]]) return names;
          for (id entry in (NSArray*)list) {
            if (![entry isKindOfClass:[NSString class]]) continue;
            NSString* name = (NSString*)entry;
            if (name.length > 0) names.push_back(to_path(name));
          }
          return names;
        },
        std::vector<std::string>{});
  }

  std::optional<std::string> string() override {
    return guarded(
        [&]() -> std::optional<std::string> {
          NSString* text = [_pb stringForType:NSPasteboardTypeString];
          if (text == nil) return std::nullopt;
          return to_utf8(text);
        },
        std::optional<std::string>{});
  }

  std::optional<ByteVector> data(ImageType type) override {
    return guarded([&] { return to_bytes([_pb dataForType:image_type(type)]); },
                   std::optional<ByteVector>{});
  }

  std::optional<ByteVector> png_from_tiff(const ByteVector& tiff) override {
    return guarded(
        [&]() -> std::optional<ByteVector> {
          NSBitmapImageRep* rep = [NSBitmapImageRep imageRepWithData:to_ns_data(tiff)];
          if (rep == nil) return std::nullopt;
          return to_bytes([rep representationUsingType:NSBitmapImageFileTypePNG properties:@{}]);
        },
        std::optional<ByteVector>{});
  }

  std::optional<ByteVector> tiff_from_image(const ByteVector& image_bytes) override {
    return guarded(
        [&]() -> std::optional<ByteVector> {
          NSImage* image =
              VERALUME_AUTORELEASE([[NSImage alloc] initWithData:to_ns_data(image_bytes)]);
          if (image == nil) return std::nullopt;
          return to_bytes(image.TIFFRepresentation);
        },
        std::optional<ByteVector>{});
  }

  void clear_contents() override {
    guarded_write([&] { [_pb clearContents]; });
  }

  void set_string(const std::string& text) override {
    guarded_write([&] { [_pb setString:to_ns_string(text) forType:NSPasteboardTypeString]; });
  }

  void write_file_urls(const std::vector<std::string>& paths) override {
    guarded_write([&] {
      NSMutableArray<NSURL*>* urls = [NSMutableArray arrayWithCapacity:paths.size()];
      for (const auto& path : paths) {
        NSString* name = to_ns_path(path);
        if (name != nil) [urls addObject:[NSURL fileURLWithPath:name]];
      }
      [_pb writeObjects:urls];
    });
  }

  void set_data(ImageType type, const ByteVector& bytes) override {
    guarded_write([&] { [_pb setData:to_ns_data(bytes) forType:image_type(type)]; });
  }

 private:
  NSPasteboard* _pb = nil;  // the general pasteboard, held for the object's lifetime
};

}  // namespace

}  // namespace veralume::mac

namespace veralume {

std::unique_ptr<Clipboard> make_clipboard() {
  return std::make_unique<mac::Clipboard>(std::make_unique<mac::GeneralPasteboard>());
}

}  // namespace veralume
