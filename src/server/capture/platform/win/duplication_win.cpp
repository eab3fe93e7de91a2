// The desktop duplication of one display behind DuplicationShim: a Direct3D 11 device on the
// adapter that drives the display, IDXGIOutput1::DuplicateOutput, and each new frame copied
// to a staging texture that the CPU maps.
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <memory>
#include <vector>

#include "server/capture/duplication.h"

namespace veralume::win {

namespace {

// Takes the pointer by reference so that it is null afterwards: a second call does nothing, and
// close() can run after an open() that got only part of the way.
template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Call open() first, then acquire() repeatedly. The pixels handed out lie in the mapped staging
// texture, so they last only until the next acquire(), open() or close().
class DxgiDuplication final : public DuplicationShim {
 public:
  ~DxgiDuplication() override { close(); }

  bool remote_session() override { return GetSystemMetrics(SM_REMOTESESSION) != 0; }

  // Finds the output whose desktop rectangle equals the display's: left 1920, top 0, 2560 x 1440
  // matches {1920, 0, 4480, 1440}. A false return leaves no interface held.
  bool open(const Monitor& display) override {
    close();
    IDXGIFactory1* factory = nullptr;
    if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory)))) return false;
    IDXGIAdapter1* adapter = nullptr;
    IDXGIOutput* output = nullptr;
    // Testing output before enumerating again stops the matching adapter from being overwritten by
    // the next one.
    for (UINT a = 0; !output && factory->EnumAdapters1(a, &adapter) != DXGI_ERROR_NOT_FOUND; ++a) {
      IDXGIOutput* candidate = nullptr;
      for (UINT o = 0; adapter->EnumOutputs(o, &candidate) != DXGI_ERROR_NOT_FOUND; ++o) {
        DXGI_OUTPUT_DESC desc{};
        candidate->GetDesc(&desc);
        const RECT& r = desc.DesktopCoordinates;
        // Rotated displays come unrotated from the duplication: left to GDI.
        if (desc.AttachedToDesktop && r.left == display.left && r.top == display.top &&
            r.right - r.left == display.width && r.bottom - r.top == display.height &&
            (desc.Rotation == DXGI_MODE_ROTATION_IDENTITY || desc.Rotation == DXGI_MODE_ROTATION_UNSPECIFIED)) {
          output = candidate;
          break;
        }
        release(candidate);
      }
      // The adapter that owns the match stays referenced, since the device has to be created on
      // it.
      if (!output) release(adapter);
    }
    release(factory);
    if (!output) return false;

    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0};
    // Direct3D demands the UNKNOWN driver type when an adapter is given; HARDWARE would make the
    // call fail.
    HRESULT hr = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, ARRAYSIZE(levels),
                                   D3D11_SDK_VERSION, &_device, nullptr, &_context);
    release(adapter);
    IDXGIOutput1* output1 = nullptr;
    if (SUCCEEDED(hr)) hr = output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1));
    release(output);
    // Not supported (some drivers, a session without a console), too many duplications,
    // or a secure desktop: the caller grabs with GDI.
    if (SUCCEEDED(hr)) hr = output1->DuplicateOutput(_device, &_duplication);
    release(output1);
    if (FAILED(hr)) {
      close();
      return false;
    }
    return true;
  }

  // Unmapping needs the context and staging texture, and ReleaseFrame needs the duplication, so
  // both come before the interfaces go.
  void close() override {
    _unmap();
    if (_duplication && _holding) _duplication->ReleaseFrame();
    _holding = false;
    release(_staging);
    release(_duplication);
    release(_context);
    release(_device);
    _width = _height = 0;
  }

  // Waits up to timeout for a new image. Rectangles are appended to frame before the copy and the
  // mapping, which can still fail, so its contents count only when the result is Frame.
  Result acquire(std::chrono::milliseconds timeout, DuplicatedFrame& frame) override {
    if (!_duplication) return Result::Failed;
    _unmap();
    // A pointer-only update or an early failure returns with the frame still held;
    // AcquireNextFrame refuses to run until it is given back.
    if (_holding) {
      _duplication->ReleaseFrame();
      _holding = false;
    }
    DXGI_OUTDUPL_FRAME_INFO info{};
    IDXGIResource* resource = nullptr;
    HRESULT hr = _duplication->AcquireNextFrame(static_cast<UINT>(timeout.count()), &info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return Result::NoChange;
    // The duplication is dead after this, for example on a mode change or desktop switch; only
    // another open() gets a working one.
    if (hr == DXGI_ERROR_ACCESS_LOST) return Result::AccessLost;
    if (FAILED(hr)) return Result::Failed;
    _holding = true;
    // Only the pointer changed: no new image.
    if (info.LastPresentTime.QuadPart == 0) {
      release(resource);
      return Result::NoChange;
    }
    ID3D11Texture2D* texture = nullptr;
    hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
    release(resource);
    if (FAILED(hr)) return Result::Failed;

    // The rectangles: moves first (as the system asks them applied), then the dirty ones.
    if (info.TotalMetadataBufferSize > 0) {
      // The total covers moves and dirty rectangles together, so either list fits alone. The
      // buffer is reused for the second once the first has been copied into frame.
      _metadata.resize(info.TotalMetadataBufferSize);
      UINT used = 0;
      hr = _duplication->GetFrameMoveRects(static_cast<UINT>(_metadata.size()),
                                           reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(_metadata.data()), &used);
      if (hr == DXGI_ERROR_ACCESS_LOST) return release(texture), Result::AccessLost;
      if (FAILED(hr)) return release(texture), Result::Failed;
      const auto* moves = reinterpret_cast<const DXGI_OUTDUPL_MOVE_RECT*>(_metadata.data());
      // used counts bytes, not entries: a move takes 24 (a POINT and a RECT), so 48 means two
      // moves.
      for (UINT i = 0; i < used / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++i) {
        // Edges become position and size: {100, 50, 300, 200} is stored as 100, 50, 200, 150.
        const RECT& d = moves[i].DestinationRect;
        frame.moved.push_back({static_cast<int>(moves[i].SourcePoint.x), static_cast<int>(moves[i].SourcePoint.y),
                               {d.left, d.top, d.right - d.left, d.bottom - d.top}});
      }
      hr = _duplication->GetFrameDirtyRects(static_cast<UINT>(_metadata.size()),
                                            reinterpret_cast<RECT*>(_metadata.data()), &used);
      if (hr == DXGI_ERROR_ACCESS_LOST) return release(texture), Result::AccessLost;
      if (FAILED(hr)) return release(texture), Result::Failed;
      const auto* dirty = reinterpret_cast<const RECT*>(_metadata.data());
      for (UINT i = 0; i < used / sizeof(RECT); ++i)
        frame.dirty.push_back({dirty[i].left, dirty[i].top, dirty[i].right - dirty[i].left, dirty[i].bottom - dirty[i].top});
    }

    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // The staging texture is kept while the size holds. If creating it fails, _staging stays null
    // and the next frame tries again.
    if (!_staging || static_cast<int>(desc.Width) != _width || static_cast<int>(desc.Height) != _height) {
      release(_staging);
      // Starting from the frame's own description keeps its format, which CopyResource needs; a
      // staging texture may have no bind flags.
      D3D11_TEXTURE2D_DESC staging = desc;
      staging.Usage = D3D11_USAGE_STAGING;
      staging.BindFlags = 0;
      staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      staging.MiscFlags = 0;
      staging.MipLevels = 1;
      staging.ArraySize = 1;
      staging.SampleDesc.Count = 1;
      staging.SampleDesc.Quality = 0;
      if (FAILED(_device->CreateTexture2D(&staging, nullptr, &_staging))) return release(texture), Result::Failed;
      _width = static_cast<int>(desc.Width);
      _height = static_cast<int>(desc.Height);
    }
    _context->CopyResource(_staging, texture);
    release(texture);
    // The frame is copied: the system may draw the next one while we read this.
    _duplication->ReleaseFrame();
    _holding = false;

    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Map without flags blocks until the queued copy has finished, so the CPU reads complete
    // pixels.
    if (FAILED(_context->Map(_staging, 0, D3D11_MAP_READ, 0, &mapped))) return Result::Failed;
    _mapped = true;
    frame.data = static_cast<const std::uint8_t*>(mapped.pData);
    frame.width = _width;
    frame.height = _height;
    // Rows may be padded: 1366 pixels of 4 bytes fill 5464, yet the pitch can be larger. Step from
    // row to row by pitch, not by width.
    frame.pitch = mapped.RowPitch;
    return Result::Frame;
  }

 private:
  // Does nothing when no mapping is open. It has to run before the staging texture is released or
  // copied into again.
  void _unmap() {
    if (_mapped && _context && _staging) _context->Unmap(_staging, 0);
    _mapped = false;
  }

  ID3D11Device* _device = nullptr;
  ID3D11DeviceContext* _context = nullptr;
  IDXGIOutputDuplication* _duplication = nullptr;
  ID3D11Texture2D* _staging = nullptr;
  std::vector<std::uint8_t> _metadata;
  bool _holding = false;  // a frame acquired and not released
  bool _mapped = false;
  // Size of the staging texture last created, compared with each new frame.
  int _width = 0, _height = 0;
};

}  // namespace

// The shim comes back unopened: acquire() answers Failed until open() succeeds.
std::unique_ptr<DuplicationShim> make_duplication_shim() { return std::make_unique<DxgiDuplication>(); }

}  // namespace veralume::win
