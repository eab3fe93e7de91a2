// The few Win32 clipboard calls the Windows clipboard needs, behind an interface of our
// own so that the logic in clipboard_win.cpp is built and tested on every platform.
// The real layer is platform/win/clipboard_shim_win.cpp; tests use a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veralume::win {

// A global memory block (HGLOBAL); 0 is no block.
using GlobalBlock = std::uintptr_t;

class ClipboardShim {
 public:
  virtual ~ClipboardShim() = default;

  // GetClipboardSequenceNumber.
  virtual std::uint32_t sequence_number() = 0;
  // IsClipboardFormatAvailable; needs no open clipboard.
  virtual bool is_format_available(std::uint32_t format) = 0;
  // RegisterClipboardFormatW; 0 when the system gives no format.
  virtual std::uint32_t register_format(const std::u16string& name) = 0;

  // OpenClipboard with a window this process owns (a message-only window of the shim), so
  // that EmptyClipboard makes it the owner and SetClipboardData then succeeds; false when
  // another window holds the clipboard open or the window could not be made.
  virtual bool open() = 0;
  // CloseClipboard.
  virtual void close() = 0;
  // EmptyClipboard (its result is of no use to the caller).
  virtual void empty() = 0;

  // Clipboard open: GetClipboardData(format), then the whole block as GlobalSize reports it,
  // read under GlobalLock. Nothing when there is no handle or the block cannot be locked.
  virtual std::optional<std::vector<std::uint8_t>> data(std::uint32_t format) = 0;
  // Clipboard open: the names of the CF_HDROP list as DragQueryFileW gives them (the count
  // with index 0xFFFFFFFF, then each name by its length), in order, as UTF-16 code units.
  // Nothing when there is no CF_HDROP handle.
  virtual std::optional<std::vector<std::u16string>> drop_files() = 0;
  // Clipboard open: SetClipboardData(format, block). On success the system owns the block.
  virtual bool set_data(std::uint32_t format, GlobalBlock block) = 0;

  // GlobalAlloc(GMEM_MOVEABLE, size); 0 when no block was given.
  virtual GlobalBlock global_alloc(std::size_t size) = 0;
  // GlobalLock, copy `bytes` in, GlobalUnlock; false when the block cannot be locked.
  virtual bool global_write(GlobalBlock block, const std::vector<std::uint8_t>& bytes) = 0;
  // GlobalFree: for a block the system did not take.
  virtual void global_free(GlobalBlock block) = 0;
};

}  // namespace veralume::win
