// A minimal container embeds each class of the registered module: it sets
// its site, activates it in place (windowless and in a window), keeps and
// restores its extent, has it draw into a memory DC and reads its class.
#include <gtest/gtest.h>

#ifdef _WIN32

#include <ocidl.h>
#include <olectl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module/module.h"
#include "server/comobject.h"
#include "server/interfaces.h"
#include "support/com_helpers.h"

namespace bmc::test {
namespace {

// GetMiscStatus and QuickActivate must both report exactly this value. The activation test also
// relies on its OLEMISC_SETCLIENTSITEFIRST bit, which calls for the site to be set before the
// control's state is initialised.
constexpr DWORD kMiscStatus = 131473;

// A container's client site with in-place activation, windowless if asked.
class Site final : public IOleClientSite, public IOleInPlaceSiteWindowless {
 public:
  explicit Site(bool windowless) : windowless_(windowless) {
    // Without a display there is no window, and no control can open one
    // inside it.
    window_ = CreateWindowExW(0, L"STATIC", L"container", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                              nullptr, nullptr);
  }
  ~Site() {
    // The tests release the control before the site leaves scope, so its own window is gone by the
    // time the container's is destroyed.
    if (window_) DestroyWindow(window_);
  }

  // The notifications in the order they arrived. Methods that do not go through Log leave no trace
  // here, so the exact comparisons in the tests cover the logged ones alone.
  std::vector<std::string> calls;
  HWND window() const { return window_; }
  // In client coordinates of the container window, 64 by 64 pixels: 74 - 10 and 84 - 20. The
  // windowed test measures the control's window against this width.
  RECT pos = {10, 20, 74, 84};

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The class inherits IUnknown along two paths, so a bare conversion would be ambiguous.
    // IUnknown is answered through IOleClientSite each time, which gives the site one identity;
    // the other interfaces need the address of their own base.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite)
      *ppv = static_cast<IOleClientSite*>(this);
    else if (riid == IID_IOleInPlaceSite || riid == IID_IOleInPlaceSiteEx || riid == IID_IOleWindow ||
             riid == IID_IOleInPlaceSiteWindowless)
      *ppv = static_cast<IOleInPlaceSiteWindowless*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
  // Starts at 1 for the test's own variable. Reading 1 again at the end means the control has
  // returned each reference it took.
  ULONG refs() const { return refs_; }

  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override { return Log("SaveObject"); }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** m) override {
    *m = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** c) override {
    *c = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* hwnd) override {
    *hwnd = window_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return Log("OnInPlaceActivate"); }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return Log("OnUIActivate"); }
  // Reports no frame and no document window, yet succeeds, so a control must cope with both being
  // null. The clip rectangle equals the position, so nothing of the control is cut off.
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT p, LPRECT clip,
                                             LPOLEINPLACEFRAMEINFO) override {
    *frame = nullptr;
    *doc = nullptr;
    *p = pos;
    *clip = pos;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return Log("OnUIDeactivate"); }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return Log("OnInPlaceDeactivate"); }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

  // IOleInPlaceSiteEx
  HRESULT STDMETHODCALLTYPE OnInPlaceActivateEx(BOOL* noRedraw, DWORD flags) override {
    // The pointer is optional for the caller. FALSE tells the control that it does need to redraw
    // itself after activation.
    if (noRedraw) *noRedraw = FALSE;
    // The chosen mode goes into the logged text, so a test can tell from the log alone which way
    // the control was activated.
    return Log(flags & ACTIVATE_WINDOWLESS ? "OnInPlaceActivateEx windowless" : "OnInPlaceActivateEx");
  }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivateEx(BOOL) override { return Log("OnInPlaceDeactivateEx"); }
  HRESULT STDMETHODCALLTYPE RequestUIActivate() override { return S_OK; }

  // IOleInPlaceSiteWindowless
  HRESULT STDMETHODCALLTYPE CanWindowlessActivate() override { return windowless_ ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE GetCapture() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE SetCapture(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetFocus() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE SetFocus(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDC(LPCRECT, DWORD, HDC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReleaseDC(HDC) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InvalidateRect(LPCRECT, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE InvalidateRgn(HRGN, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ScrollRect(INT, INT, LPCRECT, LPCRECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AdjustRect(LPRECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDefWindowMessage(UINT, WPARAM, LPARAM, LRESULT*) override { return S_FALSE; }

 private:
  // Returns S_OK so that a notification can be recorded and answered in one expression.
  HRESULT Log(const char* what) {
    calls.push_back(what);
    return S_OK;
  }
  bool windowless_;
  HWND window_ = nullptr;
  ULONG refs_ = 1;
};

// A 32-bit top-down DIB in a memory DC, filled with one colour.
class Canvas {
 public:
  Canvas(int width, int height, COLORREF fill) : width_(width), height_(height) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    // A negative height puts the top row first in memory, so pixel (x, y) is at y * width + x.
    // With 32 bits a pixel the rows need no padding.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    // bits_ receives the address of the bitmap's own memory. What GDI draws through the DC can be
    // read there directly, and the memory goes away with the bitmap.
    bitmap_ = CreateDIBSection(dc_, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
    // The DC's first bitmap is kept for the destructor, which must select it back: a bitmap still
    // selected into a DC cannot be deleted.
    old_ = SelectObject(dc_, bitmap_);
    // A pixel in memory is 0x00RRGGBB while a COLORREF is 0x00BBGGRR, so red and blue change
    // places: RGB(255, 0, 0) is 0x0000FF as a COLORREF and is stored as 0xFF0000. At() undoes the
    // swap.
    for (int i = 0; i < width * height; ++i)
      bits_[i] = (GetRValue(fill) << 16) | (GetGValue(fill) << 8) | GetBValue(fill);
  }
  ~Canvas() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  COLORREF At(int x, int y) const {
    // GDI may hold drawing calls back in a batch. Without the flush, a direct read of the memory
    // could miss the latest ones.
    GdiFlush();
    // The coordinates are not checked, so they must lie within the width and height. The unused
    // top byte is masked away below, and whatever GDI leaves in it does not affect comparisons.
    const uint32_t p = bits_[y * width_ + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_, height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  uint32_t* bits_ = nullptr;
};

// Draws the whole content into dc at the given bounds, with defaults for the device and no
// metafile bounds. A missing IViewObject comes back as the error code, so the caller's assertion
// shows it.
HRESULT DrawInto(IUnknown* object, HDC dc, const RECTL& bounds) {
  Ref<IViewObject> view;
  HRESULT hr = object->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(view.put()));
  if (FAILED(hr)) return hr;
  return view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0);
}

// Tells whether an interface is offered, and keeps no reference. Success with a null pointer
// counts as not offered.
bool Has(IUnknown* object, REFIID iid) {
  IUnknown* p = nullptr;
  const HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(&p));
  if (p) p->Release();
  return hr == S_OK && p;
}

// Both kinds of control must answer these, and each answer must lead back to the same IUnknown.
const IID* const kEveryControl[] = {&IID_IOleObject,        &IID_IOleInPlaceObjectWindowless,
                                    &IID_IOleInPlaceObject, &IID_IOleInPlaceActiveObject,
                                    &IID_IOleWindow,        &IID_IOleControl,
                                    &IID_IViewObjectEx,     &IID_IViewObject2,
                                    &IID_IViewObject,       &IID_IPersistStreamInit,
                                    &IID_IPersist,          &IID_IProvideClassInfo,
                                    &IID_ISupportErrorInfo};
// The presence of these separates the two kinds: a full control must offer each one and a basic
// control must refuse each one.
const IID* const kFullOnly[] = {&IID_IPersistStorage, &IID_ISpecifyPropertyPages, &IID_IQuickActivate, &IID_IDataObject,
                                &IID_IProvideClassInfo2};

// The extent leaves through the stream as "_cx" then "_cy" and comes back.
void ExpectExtentRoundTrip(IUnknown* object, REFCLSID clsid) {
  Ref<IOleObject> ole;
  ASSERT_EQ(S_OK, object->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(ole.put())));
  Ref<IPersistStreamInit> persist;
  ASSERT_EQ(S_OK, object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(persist.put())));
  CLSID got = GUID_NULL;
  EXPECT_EQ(S_OK, persist->GetClassID(&got));
  EXPECT_TRUE(IsEqualGUID(clsid, got));
  // Width and height differ, so a control that stores them in the wrong order is caught.
  SIZEL size = {1234, 567};
  ASSERT_EQ(S_OK, ole->SetExtent(DVASPECT_CONTENT, &size));
  EXPECT_EQ(S_OK, persist->IsDirty());
  Ref<IStream> stream;
  ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.put()));
  // TRUE asks the control to clear its dirty flag as part of saving, which the next check relies
  // on.
  ASSERT_EQ(S_OK, persist->Save(stream.get(), TRUE));
  EXPECT_EQ(S_FALSE, persist->IsDirty());
  STATSTG stat = {};
  ASSERT_EQ(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(8u, stat.cbSize.QuadPart) << "two unsigned 32-bit values";
  LARGE_INTEGER start = {};
  // Saving left the position at the end of the stream, so it must be rewound before the values can
  // be read.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  uint32_t raw[2] = {};
  ULONG read = 0;
  stream->Read(raw, sizeof raw, &read);
  EXPECT_EQ(1234u, raw[0]);
  EXPECT_EQ(567u, raw[1]);

  Ref<IPersistStreamInit> other;
  // Loading into a second object shows that the extent travels through the stream and is not
  // simply remembered by the first.
  ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistStreamInit,
                                   reinterpret_cast<void**>(other.put())));
  ASSERT_EQ(S_OK, other->InitNew());
  // The read above moved the position on by eight bytes, so the stream is rewound once more.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(S_OK, other->Load(stream.get()));
  Ref<IOleObject> otherOle;
  ASSERT_EQ(S_OK, other->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(otherOle.put())));
  SIZEL loaded = {};
  ASSERT_EQ(S_OK, otherOle->GetExtent(DVASPECT_CONTENT, &loaded));
  EXPECT_EQ(1234, loaded.cx);
  EXPECT_EQ(567, loaded.cy);

  // A stream cut short changes nothing.
  Ref<IStream> shortStream;
  ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, shortStream.put()));
  // Four of the eight bytes: the first value is complete and the second is missing, so Load must
  // fail and the extent loaded before must remain.
  shortStream->Write(raw, 4, nullptr);
  shortStream->Seek(start, STREAM_SEEK_SET, nullptr);
  EXPECT_TRUE(FAILED(other->Load(shortStream.get())));
  ASSERT_EQ(S_OK, otherOle->GetExtent(DVASPECT_CONTENT, &loaded));
  EXPECT_EQ(1234, loaded.cx);
}

// The in-place dance with a windowless site, then with a windowed one.
void ExpectInPlaceActivation(REFCLSID clsid) {
  for (bool windowless : {true, false}) {
    SCOPED_TRACE(windowless ? "windowless" : "windowed");
    // Declared outside the inner block so that it outlives the control's interfaces and its count
    // can still be read after they are gone.
    Site site(windowless);
    {
      Ref<IOleObject> ole;
      ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                       reinterpret_cast<void**>(ole.put())));
      DWORD status = 0;
      ASSERT_EQ(S_OK, ole->GetMiscStatus(DVASPECT_CONTENT, &status));
      ASSERT_EQ(kMiscStatus, status);
      ASSERT_TRUE(status & OLEMISC_SETCLIENTSITEFIRST);
      // The site goes in before InitNew, in the order that the status bit checked above demands.
      ASSERT_EQ(S_OK, ole->SetClientSite(&site));
      Ref<IPersistStreamInit> persist;
      ASSERT_EQ(S_OK, ole->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(persist.put())));
      ASSERT_EQ(S_OK, persist->InitNew());
      RECT pos = site.pos;
      if (!windowless && !site.window()) {
        // The control cannot make its window: it says so and leaves the site as it was.
        EXPECT_TRUE(FAILED(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, nullptr, &pos)));
        // The site was told of an activation before the window failed, so it must be told of the
        // end as well; otherwise it would believe the control still active.
        EXPECT_EQ((std::vector<std::string>{"OnInPlaceActivateEx", "OnInPlaceDeactivateEx"}), site.calls);
        ASSERT_EQ(S_OK, ole->SetClientSite(nullptr));
        // persist still holds the object here. A count of 1 on the site therefore comes from the
        // control letting go of it, not from the control's destruction.
        ole = Ref<IOleObject>();
        EXPECT_EQ(1u, site.refs()) << "the control gives back every reference on the site";
        continue;
      }
      ASSERT_EQ(S_OK, ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, site.window(), &pos));
      Ref<IOleInPlaceObject> inPlace;
      ASSERT_EQ(S_OK, ole->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(inPlace.put())));
      HWND own = nullptr;
      if (windowless) {
        EXPECT_EQ(std::vector<std::string>{"OnInPlaceActivateEx windowless"}, site.calls);
        // A windowless control has no window to report, so success here would mean that it had
        // opened one after all.
        EXPECT_TRUE(FAILED(inPlace->GetWindow(&own)));
      } else {
        EXPECT_EQ(std::vector<std::string>{"OnInPlaceActivateEx"}, site.calls);
        ASSERT_EQ(S_OK, inPlace->GetWindow(&own));
        EXPECT_TRUE(IsChild(site.window(), own));
        RECT r;
        GetWindowRect(own, &r);
        // The width of site.pos, 74 - 10, so the control's window fills exactly the place it was
        // given.
        EXPECT_EQ(64, r.right - r.left);
      }
      ASSERT_EQ(S_OK, ole->DoVerb(OLEIVERB_UIACTIVATE, nullptr, &site, 0, site.window(), &pos));
      EXPECT_EQ("OnUIActivate", site.calls.back());
      // Close must take the control out of UI activation and in-place activation by itself. The
      // deactivation notice is checked as the last entry, after whatever else Close reported.
      ASSERT_EQ(S_OK, ole->Close(OLECLOSE_NOSAVE));
      EXPECT_EQ("OnInPlaceDeactivateEx", site.calls.back());
      if (!windowless) {
        EXPECT_FALSE(IsWindow(own)) << "the control's window goes with deactivation";
      }
      // Cleared while the interfaces are still held; they are released at the closing brace,
      // before the site's count is read.
      ASSERT_EQ(S_OK, ole->SetClientSite(nullptr));
    }
    EXPECT_EQ(1u, site.refs()) << "the control gives back every reference on the site";
  }
}

// Bitmap 102 of the module, which every basic control paints, stretched.
void LoadControlBitmap(Canvas& source) {
  // This finds a DLL that is already loaded and does not load one, so an object of the module must
  // exist before the call.
  HMODULE dll = GetModuleHandleA("BrenikMotionCtrl.dll");
  ASSERT_NE(nullptr, dll) << "the object comes from the registered DLL";
  // With zero for both sizes and no flags, the bitmap comes in its stored dimensions, which the
  // checks below rely on.
  HBITMAP bitmap = static_cast<HBITMAP>(LoadImageW(dll, MAKEINTRESOURCEW(102), IMAGE_BITMAP, 0, 0, 0));
  ASSERT_NE(nullptr, bitmap);
  BITMAP info = {};
  GetObject(bitmap, sizeof info, &info);
  EXPECT_EQ(16, info.bmWidth);
  EXPECT_EQ(16, info.bmHeight);
  // The loaded bitmap may have been converted to the screen's colour format, so the depth is read
  // from the raw resource. Its data begins with the header itself, without the file header that a
  // .bmp file has.
  HRSRC res = FindResourceW(dll, MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(2) /* RT_BITMAP */);
  ASSERT_NE(nullptr, res);
  auto* header = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(dll, res)));
  // Four bits a pixel give 2^4 = 16 colours.
  EXPECT_EQ(4, header->biBitCount) << "16 colours";

  HDC memory = CreateCompatibleDC(source.dc());
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(source.dc(), 0, 0, 16, 16, memory, 0, 0, SRCCOPY);
  // The bitmap must leave the DC before it can be deleted.
  SelectObject(memory, old);
  DeleteDC(memory);
  DeleteObject(bitmap);
}

void ExpectStretchedOnto(const Canvas& source, IUnknown* object) {
  const COLORREF ground = RGB(255, 0, 255);
  Canvas canvas(80, 80, ground);
  // A 64 by 64 area for a 16 by 16 bitmap, so each source pixel covers a block of 4 by 4. The
  // margin of 8 on each side reveals drawing outside the bounds.
  ASSERT_EQ(S_OK, DrawInto(object, canvas.dc(), RECTL{8, 8, 72, 72}));
  int wrong = 0;
  for (int y = 0; y < 80; ++y) {
    for (int x = 0; x < 80; ++x) {
      const bool inside = x >= 8 && x < 72 && y >= 8 && y < 72;
      // Integer division maps a block to its source pixel: x = 8 to 11 gives 0, and x = 71 gives
      // 63 / 4 = 15, the last column.
      const COLORREF want = inside ? source.At((x - 8) / 4, (y - 8) / 4) : ground;
      // The counter moves on a mismatch alone, and the first five are reported one by one. The
      // total is checked after the loops, so a wholly wrong picture does not flood the log.
      if (canvas.At(x, y) != want && ++wrong <= 5) ADD_FAILURE() << "pixel " << x << "," << y;
    }
  }
  EXPECT_EQ(0, wrong);
}

void ExpectStretchedBitmap(IUnknown* object) {
  Canvas source(16, 16, RGB(0, 0, 0));
  LoadControlBitmap(source);
  ExpectStretchedOnto(source, object);
}

void ExpectClassInformation(IUnknown* object, REFCLSID clsid) {
  Ref<IProvideClassInfo> provide;
  ASSERT_EQ(S_OK, object->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(provide.put())));
  Ref<ITypeInfo> info;
  ASSERT_EQ(S_OK, provide->GetClassInfo(info.put()));
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
  EXPECT_TRUE(IsEqualGUID(clsid, attr->guid));
  EXPECT_EQ(TKIND_COCLASS, attr->typekind);
  info->ReleaseTypeAttr(attr);
}

class Controls : public ::testing::Test {
 protected:
  // OLE must be initialised on the test's thread before objects are created or embedded. S_FALSE,
  // for a thread already initialised, is a success too, and each success needs its
  // OleUninitialize.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr))); }
  void TearDown() override { OleUninitialize(); }
};

TEST_F(Controls, EveryClassIsAControlOfItsKind) {
  size_t count = 0;
  const module::ClassEntry* classes = module::Classes(&count);
  for (size_t i = 0; i < count; ++i) {
    const module::ClassEntry& c = classes[i];
    SCOPED_TRACE(c.progId);
    CLSID registered;
    ASSERT_EQ(S_OK, ResolveProgID(c.progId, &registered)) << "the module must be registered";
    Ref<IUnknown> object;
    ASSERT_EQ(S_OK, CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(object.put())));
    // A bare pointer without a reference of its own; object keeps it valid through the loop.
    IUnknown* identity = object.get();
    for (const IID* iid : kEveryControl) {
      IUnknown* p = nullptr;
      ASSERT_EQ(S_OK, object->QueryInterface(*iid, reinterpret_cast<void**>(&p)));
      IUnknown* back = nullptr;
      ASSERT_EQ(S_OK, p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)));
      EXPECT_EQ(identity, back) << "one identity through every interface";
      back->Release();
      p->Release();
    }
    // An equality rather than an implication: it fails when a full control lacks one of these and
    // also when a basic control offers one.
    for (const IID* iid : kFullOnly) EXPECT_EQ(c.kind == ControlKind::Full, Has(object.get(), *iid));

    ExpectExtentRoundTrip(object.get(), *c.clsid);
    ExpectClassInformation(object.get(), *c.clsid);
    // A full control draws a frame and text instead of the bitmap, so the pixel comparison applies
    // to basic ones.
    if (c.kind == ControlKind::Basic) ExpectStretchedBitmap(object.get());
  }
}

TEST_F(Controls, BasicControlsActivateInPlace) { ExpectInPlaceActivation(guids::CLSID_CTolAxis); }

// Pixels of the area r of window w that differ from the source stretched
// over r, as the window shows them.
int PixelsOffTheBitmap(HWND w, const RECT& r, const Canvas& source) {
  const int width = r.right - r.left, height = r.bottom - r.top;
  Canvas shown(width, height, RGB(255, 0, 255));
  HDC dc = GetDC(w);
  // The container has no WS_CLIPCHILDREN style, so its DC also covers the area of child windows
  // and the copy holds what they painted. The area r is in client coordinates of w.
  BitBlt(shown.dc(), 0, 0, width, height, dc, r.left, r.top, SRCCOPY);
  ReleaseDC(w, dc);
  int off = 0;
  // Multiplying before dividing keeps the mapping exact in integers: at width 64 over a 16-pixel
  // source, x = 63 gives 63 * 16 / 64 = 15, whereas 16 / 64 first would give 0 throughout.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      off += shown.At(x, y) != source.At(x * source.width() / width, y * source.height() / height);
  return off;
}

// A window needs a display; under Wine that is an X server. Without one the
// windowed path is not run at all, which must not pass unnoticed.
bool UnderWineWithoutDisplay() {
  // Wine's ntdll exports this function and the one in Windows does not, so its presence tells the
  // two apart.
  const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  // Without a buffer the call returns the size it would need, including the terminator, and 0 when
  // the variable is absent. A value such as ":99" gives 4.
  return wine && GetEnvironmentVariableA("DISPLAY", nullptr, 0) == 0;
}

// In a window of its own the control paints its bitmap on screen; hidden, it
// leaves the container's face; shown again, it is back and paints again.
TEST_F(Controls, AWindowedControlPaintsItsBitmapAndAgainAfterHideAndShow) {
  if (UnderWineWithoutDisplay())
    FAIL() << "no display: DISPLAY is not set, so no window can be shown (scripts/test.sh runs the Wine legs on Xvfb)";
  Site site(false);
  ASSERT_NE(nullptr, site.window()) << "no container window on this display (error " << GetLastError() << ")";
  // Shows the container without activating it. It has to be visible, since a child window counts
  // as visible only when its parents are.
  ShowWindow(site.window(), SW_SHOWNA);
  UpdateWindow(site.window());
  Canvas source(16, 16, RGB(0, 0, 0));
  {
    Ref<IOleObject> ole;
    ASSERT_EQ(S_OK, CoCreateInstance(guids::CLSID_CTolAxis, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                     reinterpret_cast<void**>(ole.put())));
    // Done after the object exists, because the bitmap is taken from the DLL that creating it has
    // loaded.
    LoadControlBitmap(source);
    ASSERT_EQ(S_OK, ole->SetClientSite(&site));
    RECT pos = site.pos;
    ASSERT_EQ(S_OK, ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, site.window(), &pos));
    Ref<IOleInPlaceObject> inPlace;
    ASSERT_EQ(S_OK, ole->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(inPlace.put())));
    HWND own = nullptr;
    ASSERT_EQ(S_OK, inPlace->GetWindow(&own));

    // UpdateWindow paints what is invalid now, so nothing is waited for.
    auto onScreen = [&] {
      // The container paints first and the control after it, so that the container's background
      // cannot end up over the control's picture.
      UpdateWindow(site.window());
      UpdateWindow(own);
      return PixelsOffTheBitmap(site.window(), pos, source);
    };
    EXPECT_TRUE(IsWindowVisible(own));
    EXPECT_EQ(0, onScreen()) << "after activation";

    ASSERT_EQ(S_OK, ole->DoVerb(OLEIVERB_HIDE, nullptr, &site, 0, site.window(), &pos));
    // Hiding keeps the window handle valid, so the same handle can be tested again after the
    // control is shown.
    EXPECT_FALSE(IsWindowVisible(own));
    EXPECT_GT(onScreen(), 0) << "hidden, the container's own face shows";

    ASSERT_EQ(S_OK, ole->DoVerb(OLEIVERB_SHOW, nullptr, &site, 0, site.window(), &pos));
    EXPECT_TRUE(IsWindowVisible(own)) << "shown again after hiding";
    EXPECT_EQ(0, onScreen()) << "after hide and show";

    ASSERT_EQ(S_OK, ole->Close(OLECLOSE_NOSAVE));
    ASSERT_EQ(S_OK, ole->SetClientSite(nullptr));
  }
  EXPECT_EQ(1u, site.refs());
}

// The full control's face: its bounds as a rectangle, clipped to them, with
// "ATL 7.0 : TolXYTable" centred on the baseline at their centre.
void ExpectFullFace(IUnknown* object) {
  const COLORREF ground = RGB(0, 128, 0);
  {
    Canvas canvas(240, 80, ground);  // a fresh DC: black pen, white brush, no clip
    // These bounds put the centre at x = (10 + 230) / 2 = 120 and y = (10 + 70) / 2 = 40, the
    // numbers used in the checks on the text.
    ASSERT_EQ(S_OK, DrawInto(object, canvas.dc(), RECTL{10, 10, 230, 70}));
    EXPECT_EQ(RGB(0, 0, 0), canvas.At(10, 10));
    // GDI leaves the right and bottom edges out of a rectangle, so with bounds ending at 230 and
    // 70 the last frame pixel is at 229, 69.
    EXPECT_EQ(RGB(0, 0, 0), canvas.At(229, 69));
    EXPECT_EQ(RGB(0, 0, 0), canvas.At(120, 10));
    EXPECT_EQ(RGB(255, 255, 255), canvas.At(12, 12));
    EXPECT_EQ(ground, canvas.At(5, 5));
    EXPECT_EQ(ground, canvas.At(235, 75));
    // The start values are the wrong way round on purpose: if no black pixel is found, right stays
    // below left and the assertion after the loops fails.
    int left = 1000, right = -1, top = 1000, bottom = -1;
    // The loops begin one pixel inside the frame, so its black lines are not taken for text. Pure
    // black alone counts, so softened glyph edges are ignored.
    for (int y = 11; y < 69; ++y)
      for (int x = 11; x < 229; ++x)
        if (canvas.At(x, y) == RGB(0, 0, 0)) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    ASSERT_GE(right, left) << "text is drawn";
    // A few pixels of tolerance, because the blank space at the two ends of the text need not be
    // equal.
    EXPECT_NEAR(120, (left + right) / 2.0, 3.0) << "centred on (left + right) / 2";
    EXPECT_LE(bottom, 40) << "no glyph of the text goes below the baseline at (top + bottom) / 2";
    EXPECT_GE(bottom, 36);
    EXPECT_GT(right - left, 60) << "the whole text";
    // GetClipRgn copies into a region that must already exist, hence the empty one. It returns 0
    // when the DC has no clip region and 1 when it has one.
    HRGN clip = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(0, GetClipRgn(canvas.dc(), clip)) << "a DC without a clip region has none again";
    DeleteObject(clip);
  }
  {
    // Bounds narrower than the text: nothing outside them; the DC's own clip
    // region comes back.
    Canvas canvas(240, 80, ground);
    HRGN own = CreateRectRgn(0, 0, 200, 80);
    // The DC takes a copy of the region, so own remains the test's to compare with and to delete.
    SelectClipRgn(canvas.dc(), own);
    // The bounds are 40 pixels wide and the text was just shown to be wider than 60, so it would
    // spill over both sides unless it is clipped. The DC's own region reaches to 200 and would not
    // hide the spill.
    ASSERT_EQ(S_OK, DrawInto(object, canvas.dc(), RECTL{100, 10, 140, 70}));
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 240; ++x)
        if (x < 100 || x >= 140 || y < 10 || y >= 70) {
          ASSERT_EQ(ground, canvas.At(x, y)) << x << "," << y;
        }
    HRGN clip = CreateRectRgn(0, 0, 0, 0);
    ASSERT_EQ(1, GetClipRgn(canvas.dc(), clip));
    // Equal to the region set before drawing, not to its overlap with the bounds: the control must
    // restore the clip and not just narrow it.
    EXPECT_TRUE(EqualRgn(clip, own));
    DeleteObject(clip);
    DeleteObject(own);
  }
}

// The full control's further aspects: storage, pages, quick activation,
// its picture.
void ExpectFullAspects(IUnknown* object, REFCLSID clsid, Site* site) {
  Ref<IPersistStorage> persist;
  ASSERT_EQ(S_OK, object->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(persist.put())));
  Ref<IOleObject> ole;
  ASSERT_EQ(S_OK, object->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(ole.put())));
  // This extent stays in force to the end of the function; the checks on the stored copy, the
  // content extent and the metafile all expect it.
  SIZEL size = {3000, 1500};
  ASSERT_EQ(S_OK, ole->SetExtent(DVASPECT_CONTENT, &size));
  Ref<IStorage> storage;
  // Without a name the storage is a temporary file, which disappears when its last reference is
  // released.
  ASSERT_EQ(S_OK, StgCreateDocfile(nullptr, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DELETEONRELEASE,
                                   0, storage.put()));
  ASSERT_EQ(S_OK, persist->Save(storage.get(), FALSE));
  // Saving to a storage ends with this call: until then the object may not write to its storage
  // again. The dirty flag is checked once the pair is complete.
  ASSERT_EQ(S_OK, persist->SaveCompleted(nullptr));
  EXPECT_EQ(S_FALSE, persist->IsDirty());
  Ref<IPersistStorage> other;
  ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistStorage,
                                   reinterpret_cast<void**>(other.put())));
  ASSERT_EQ(S_OK, other->Load(storage.get()));
  Ref<IOleObject> otherOle;
  ASSERT_EQ(S_OK, other->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(otherOle.put())));
  SIZEL loaded = {};
  ASSERT_EQ(S_OK, otherOle->GetExtent(DVASPECT_CONTENT, &loaded));
  EXPECT_EQ(3000, loaded.cx);
  EXPECT_EQ(1500, loaded.cy);

  Ref<ISpecifyPropertyPages> pages;
  ASSERT_EQ(S_OK, object->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(pages.put())));
  // Filled with junk beforehand, so the checks show that GetPages writes both fields even though
  // it has no pages to report.
  CAUUID list = {5, reinterpret_cast<GUID*>(1)};
  ASSERT_EQ(S_OK, pages->GetPages(&list));
  EXPECT_EQ(0u, list.cElems);
  EXPECT_EQ(nullptr, list.pElems);

  Ref<IQuickActivate> quick;
  ASSERT_EQ(S_OK, object->QueryInterface(IID_IQuickActivate, reinterpret_cast<void**>(quick.put())));
  QACONTAINER container = {};
  // The caller must state the size of both structures before the call, and the control must leave
  // its one unchanged.
  container.cbSize = sizeof container;
  container.pClientSite = site;
  QACONTROL control = {};
  control.cbSize = sizeof control;
  ASSERT_EQ(S_OK, quick->QuickActivate(&container, &control));
  EXPECT_EQ(kMiscStatus, control.dwMiscStatus);
  EXPECT_EQ(sizeof control, control.cbSize);
  Ref<IOleClientSite> got;
  // SetClientSite was not called here, so finding the site shows that QuickActivate stored the one
  // passed in the container structure.
  ASSERT_EQ(S_OK, ole->GetClientSite(got.put()));
  EXPECT_EQ(static_cast<IOleClientSite*>(site), got.get());
  SIZEL content = {};
  ASSERT_EQ(S_OK, quick->GetContentExtent(&content));
  EXPECT_EQ(3000, content.cx);

  Ref<IDataObject> data;
  ASSERT_EQ(S_OK, object->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(data.put())));
  FORMATETC format = {CF_METAFILEPICT, nullptr, DVASPECT_CONTENT, -1, TYMED_MFPICT};
  EXPECT_EQ(S_OK, data->QueryGetData(&format));
  STGMEDIUM medium = {};
  ASSERT_EQ(S_OK, data->GetData(&format, &medium));
  EXPECT_EQ(static_cast<DWORD>(TYMED_MFPICT), medium.tymed);
  auto* picture = static_cast<METAFILEPICT*>(GlobalLock(medium.hMetaFilePict));
  ASSERT_NE(nullptr, picture);
  // The picture takes its width from the control's extent, so this is again the 3000 set at the
  // start.
  EXPECT_EQ(3000, picture->xExt);
  EXPECT_NE(nullptr, picture->hMF);
  // Unlocked before the medium is released, because that call frees the metafile and the memory
  // block holding the picture.
  GlobalUnlock(medium.hMetaFilePict);
  ReleaseStgMedium(&medium);
  FORMATETC text = {CF_TEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  EXPECT_EQ(DV_E_FORMATETC, data->QueryGetData(&text));
  // The site lives on the caller's stack, so the control has to let go of it before the caller
  // returns.
  ole->SetClientSite(nullptr);
}

// Until the XY table class comes to the module, a class of this test stands
// for the full control: the aspects are the base class's, not the table's.
struct TestPad : public IDispatch {
  static const IID& Iid() {
    static const IID iid = {0x5B0C1D2E, 0x3F40, 0x4A51, {0x86, 0x27, 0x38, 0x49, 0x5A, 0x6B, 0x7C, 0x8D}};
    return iid;
  }
};
constexpr CLSID kTestPadClsid = {0x5B0C1D2F, 0x3F40, 0x4A51, {0x86, 0x27, 0x38, 0x49, 0x5A, 0x6B, 0x7C, 0x8D}};

class CTestPad : public AutomationObject<CTestPad, TestPad, &kTestPadClsid, ControlKind::Full> {
 public:
  // An empty table: the pad has no members of its own, and the tests use what the base class
  // provides.
  static dispatch::MemberTable Members() { return dispatch::MemberTable{nullptr, 0}; }
};

// The test pad's class object, registered for this program only.
class PadFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // The comma expression clears the result first and then returns the error code.
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = this;
    return S_OK;
  }
  // Fixed answers, since no count is kept: the factory is a local variable of the test and lives
  // until after it is revoked. That is also why QueryInterface adds no reference.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    return CTestPad::Create(outer, riid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

TEST_F(Controls, TheFullControlEmbedsThroughOleCreateAndDrawsItsFace) {
  PadFactory factory;
  DWORD cookie = 0;
  // From here until the class object is revoked, creating kTestPadClsid by way of COM reaches this
  // factory. REGCLS_MULTIPLEUSE lets it serve the several objects that the helpers create.
  ASSERT_EQ(S_OK, CoRegisterClassObject(kTestPadClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
  {
    Site site(true);
    Ref<IStorage> storage;
    ASSERT_EQ(S_OK,
              StgCreateDocfile(nullptr, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DELETEONRELEASE, 0,
                               storage.put()));
    Ref<IOleObject> ole;
    // OleCreate needs both the site and the storage, and the check below expects the control to
    // have been given the site. OLERENDER_NONE asks for no cached picture, so drawing comes from
    // the control.
    ASSERT_EQ(S_OK, OleCreate(kTestPadClsid, IID_IOleObject, OLERENDER_NONE, nullptr, &site, storage.get(),
                              reinterpret_cast<void**>(ole.put())));
    Ref<IOleClientSite> got;
    ASSERT_EQ(S_OK, ole->GetClientSite(got.put()));
    EXPECT_EQ(static_cast<IOleClientSite*>(&site), got.get());
    got = Ref<IOleClientSite>();
    for (const IID* iid : kEveryControl) EXPECT_TRUE(Has(ole.get(), *iid));
    for (const IID* iid : kFullOnly) EXPECT_TRUE(Has(ole.get(), *iid));
    ExpectFullFace(ole.get());
    ExpectFullAspects(ole.get(), kTestPadClsid, &site);
    Ref<IProvideClassInfo2> info;
    ASSERT_EQ(S_OK, ole->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(info.put())));
    // Starts as a real IID, so the check for GUID_NULL shows that the failing call clears it.
    GUID source = IID_IDispatch;
    EXPECT_TRUE(FAILED(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source))) << "no control raises events";
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, source));
  }
  // Runs before the revocation because it creates new pads by class ID.
  ExpectInPlaceActivation(kTestPadClsid);
  CoRevokeClassObject(cookie);
}

TEST_F(Controls, TheXYTableIsTheFullControl) {
  CLSID clsid;
  if (FAILED(ResolveProgID("BrenikMotionCtrl.TolXYTable.1", &clsid)))
    GTEST_SKIP() << "BrenikMotionCtrl.TolXYTable.1 is not registered by this module yet";
  // Declared before the storage and the control's interfaces, so it is destroyed after them and
  // the control can still release it.
  Site site(true);
  Ref<IStorage> storage;
  ASSERT_EQ(S_OK, StgCreateDocfile(nullptr, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DELETEONRELEASE,
                                   0, storage.put()));
  Ref<IOleObject> ole;
  ASSERT_EQ(S_OK, OleCreate(clsid, IID_IOleObject, OLERENDER_NONE, nullptr, &site, storage.get(),
                            reinterpret_cast<void**>(ole.put())));
  ExpectFullFace(ole.get());
  ExpectFullAspects(ole.get(), clsid, &site);
  ExpectClassInformation(ole.get(), clsid);
  Ref<IProvideClassInfo2> info;
  ASSERT_EQ(S_OK, ole->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(info.put())));
  ole->Close(OLECLOSE_NOSAVE);
}

}  // namespace
}  // namespace bmc::test

#endif
