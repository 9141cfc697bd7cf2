// The OLE control aspects of an automation object: what a container calls
// to embed it (client site, verbs, in-place activation with or without a
// window of its own), draw it, keep its extent in a stream or a storage and
// learn its class. All interfaces live in one object per automation object
// and share the object's identity: their IUnknown goes to the controlling
// unknown.
#include <windows.h>
#include <ole2.h>
#include <ocidl.h>
#include <olectl.h>
#include <shlobj.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "runtime/controls.h"
#include "runtime/inproc.h"

namespace bmc {
namespace {

// What a container should know before it sets up the object: site first,
// active when visible, inside-out, no links inside, recompose on resize.
constexpr DWORD kMiscStatus = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INSIDEOUT |
                              OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE;
// The flags add up as 131072 + 256 + 128 + 16 + 1. A container can read the status from the
// registry before it creates the object, so a changed flag needs the registration changed as well.
static_assert(kMiscStatus == 131473, "the registered MiscStatus");

constexpr int kBitmapId = 102;
// Side in pixels of the source square that DrawBasic stretches; it has to match the bitmap
// resource, or the picture is cropped or read beyond its edge.
constexpr int kBitmapSize = 16;
// An array rather than a pointer, because DrawFull takes the text length from sizeof, less one for
// the terminator.
constexpr char kFullControlText[] = "ATL 7.0 : TolXYTable";
constexpr wchar_t kWindowClass[] = L"BrenikMotionCtrlControl";
constexpr wchar_t kContentsStream[] = L"Contents";

// A new control is one inch square, in HIMETRIC.
constexpr LONG kDefaultExtent = 2540;

// The calling thread's last error as a failure, never as success.
HRESULT LastFailure() {
  // HRESULT_FROM_WIN32(0) is S_OK, so a call that failed without setting an error code needs
  // E_FAIL to be seen as a failure.
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Looks the module up by the address of this very function, which gives the library that holds the
// code and not the host's executable. The reference count is left unchanged, so the handle must
// not be freed.
HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// Takes the pointer by reference so that the caller's variable becomes null; a second call on it
// then does nothing.
template <class I>
void ReleaseAndClear(I*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Adds the new reference before dropping the old one. If the slot has the only reference to an
// object and is given that same object, the count goes 1, 2, 1; the other order would destroy it
// at 0.
template <class I>
void Hold(I*& slot, I* value) {
  if (value) value->AddRef();
  ReleaseAndClear(slot);
  slot = value;
}

// The two faces a control can have.
HRESULT DrawBasic(HDC hdc, const RECT& r) {
  HBITMAP bitmap =
      static_cast<HBITMAP>(LoadImageW(ThisModule(), MAKEINTRESOURCEW(kBitmapId), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
  if (!bitmap) return LastFailure();
  HDC memory = CreateCompatibleDC(hdc);
  if (!memory) {
    DeleteObject(bitmap);
    return E_OUTOFMEMORY;
  }
  // The previous bitmap is kept because GDI does not delete a bitmap that is still selected into a
  // DC; it goes back in before the clean-up below.
  HGDIOBJ old = SelectObject(memory, bitmap);
  // The whole source square is scaled to r without keeping its proportions: on a 32 by 64
  // rectangle each source pixel covers 2 by 4.
  const BOOL done = StretchBlt(hdc, r.left, r.top, r.right - r.left, r.bottom - r.top, memory, 0, 0, kBitmapSize,
                               kBitmapSize, SRCCOPY);
  SelectObject(memory, old);
  DeleteDC(memory);
  DeleteObject(bitmap);
  return done ? S_OK : E_FAIL;
}

HRESULT DrawFull(HDC hdc, const RECT& r) {
  // The clip region in effect is noted and put back afterwards; a DC without
  // one gets none again.
  HRGN noted = CreateRectRgn(0, 0, 0, 0);
  // GetClipRgn copies into an existing region, hence the empty one made first. It returns 1 only
  // when the DC has a clip region; 0 means none and -1 an error.
  const bool hadClip = noted && GetClipRgn(hdc, noted) == 1;
  HRGN bounds = CreateRectRgnIndirect(&r);
  // The DC takes a copy of the region, so bounds remains ours to delete.
  if (bounds) SelectClipRgn(hdc, bounds);
  // Uses whatever pen and brush are selected in the DC, so the container decides the outline and
  // fill.
  Rectangle(hdc, r.left, r.top, r.right, r.bottom);
  // With this alignment the point given to TextOutA is the middle of the text's baseline: a 100 by
  // 40 rectangle at the origin puts it at (50, 20).
  const UINT align = SetTextAlign(hdc, TA_CENTER | TA_BASELINE);
  TextOutA(hdc, (r.left + r.right) / 2, (r.top + r.bottom) / 2, kFullControlText,
           static_cast<int>(sizeof kFullControlText - 1));
  if (align != GDI_ERROR) SetTextAlign(hdc, align);
  SelectClipRgn(hdc, hadClip ? noted : nullptr);
  if (bounds) DeleteObject(bounds);
  if (noted) DeleteObject(noted);
  return S_OK;
}

// Declared ahead because WindowClass needs its address, while its body needs the complete
// ControlAspects class.
LRESULT CALLBACK ControlWindowProc(HWND, UINT, WPARAM, LPARAM);

// The interfaces of each kind, as ControlAspects::Find hands them out.
bool Offers(ControlKind kind, REFIID riid) {
  // Answers from the kind alone, without an object, so that a query for a foreign interface
  // creates nothing. The tables must stay in step with Find: an interface listed only there is
  // refused before Find is asked, and one listed only here fails after the object has been made.
  static const IID* const basic[] = {&IID_IOleObject,
                                     &IID_IOleInPlaceObjectWindowless,
                                     &IID_IOleInPlaceObject,
                                     &IID_IOleWindow,
                                     &IID_IOleInPlaceActiveObject,
                                     &IID_IOleControl,
                                     &IID_IViewObjectEx,
                                     &IID_IViewObject2,
                                     &IID_IViewObject,
                                     &IID_IPersistStreamInit,
                                     &IID_IPersist};
  static const IID* const full[] = {&IID_IPersistStorage, &IID_ISpecifyPropertyPages, &IID_IQuickActivate,
                                    &IID_IDataObject, &IID_IProvideClassInfo2};
  for (const IID* iid : basic)
    if (*iid == riid) return true;
  if (kind == ControlKind::Full)
    for (const IID* iid : full)
      if (*iid == riid) return true;
  return false;
}

ATOM WindowClass() {
  // The initializer runs once, even with several threads, and its result is kept: after a failed
  // registration every later call returns 0 again.
  static ATOM atom = [] {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    // Both faces are scaled to the client area, so a change of width or height must invalidate the
    // whole window and not just the uncovered strip.
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &ControlWindowProc;
    wc.hInstance = ThisModule();
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc);
  }();
  return atom;
}

}  // namespace

// Carries the container-facing state of one automation object. A container sets a site, then
// DoVerb leads to Activate, which gets the in-place site, position and perhaps a window;
// UIDeactivate and InPlaceDeactivate undo this in the opposite order. Only the extent is
// persistent, and dirty_ tracks whether it differs from what was last stored. The class has no
// reference count of its own: AddRef and Release go to the controlling unknown, and
// DestroyControlAspects ends its life.
class ControlAspects final : public IOleObject,
                             public IOleInPlaceObjectWindowless,
                             public IOleInPlaceActiveObject,
                             public IOleControl,
                             public IViewObjectEx,
                             public IPersistStreamInit,
                             public IPersistStorage,
                             public ISpecifyPropertyPages,
                             public IQuickActivate,
                             public IDataObject,
                             public IProvideClassInfo2 {
 public:
  explicit ControlAspects(const ControlIdentity& id) : id_(id) {}
  ~ControlAspects() {
    // Comes first because it still has to notify the in-place site, and because the window's user
    // data points to this object until it is cleared there.
    InPlaceDeactivate();
    ReleaseAndClear(site_);
    ReleaseAndClear(adviseHolder_);
    ReleaseAndClear(dataAdviseHolder_);
    ReleaseAndClear(viewSink_);
    ReleaseAndClear(storage_);
  }

  bool Full() const { return id_.kind == ControlKind::Full; }

  // The interface of this object that riid names, or null.
  void* Find(REFIID riid) {
    // Each cast selects the base subobject with the matching function table; a plain conversion of
    // this to void* would hand out the wrong table for most interfaces. No reference is added
    // here, that is left to QueryControlAspect.
    if (riid == IID_IOleObject) return static_cast<IOleObject*>(this);
    // IOleWindow is a base of several of the inherited interfaces, so one path to it is chosen and
    // used for every request. IPersist below is settled the same way.
    if (riid == IID_IOleInPlaceObjectWindowless || riid == IID_IOleInPlaceObject || riid == IID_IOleWindow)
      return static_cast<IOleInPlaceObjectWindowless*>(this);
    if (riid == IID_IOleInPlaceActiveObject) return static_cast<IOleInPlaceActiveObject*>(this);
    if (riid == IID_IOleControl) return static_cast<IOleControl*>(this);
    if (riid == IID_IViewObjectEx || riid == IID_IViewObject2 || riid == IID_IViewObject)
      return static_cast<IViewObjectEx*>(this);
    if (riid == IID_IPersistStreamInit || riid == IID_IPersist) return static_cast<IPersistStreamInit*>(this);
    // A basic control ends here; the interfaces below exist in the class but are handed out for
    // the full kind only.
    if (!Full()) return nullptr;
    if (riid == IID_IPersistStorage) return static_cast<IPersistStorage*>(this);
    if (riid == IID_ISpecifyPropertyPages) return static_cast<ISpecifyPropertyPages*>(this);
    if (riid == IID_IQuickActivate) return static_cast<IQuickActivate*>(this);
    if (riid == IID_IDataObject) return static_cast<IDataObject*>(this);
    if (riid == IID_IProvideClassInfo2) return static_cast<IProvideClassInfo2*>(this);
    return nullptr;
  }

  // IUnknown: the object's identity
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // COM requires every interface of an object to answer for the same IUnknown, so a query made
    // here must give what the automation object itself would give.
    return id_.controlling->QueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return id_.controlling->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return id_.controlling->Release(); }

  // IOleObject
  HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override {
    // A null site is accepted and just releases the old one, which is how a container lets go of
    // the control.
    Hold(site_, site);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) override {
    if (!site) return E_POINTER;
    *site = site_;
    if (site_) site_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close(DWORD saveOption) override {
    InPlaceDeactivate();
    // OLECLOSE_PROMPTSAVE is handled like OLECLOSE_SAVEIFDIRTY, with no question to the user;
    // OLECLOSE_NOSAVE drops the change. Saving goes through the site, as the container owns the
    // place where the control is stored.
    if (site_ && dirty_ && (saveOption == OLECLOSE_SAVEIFDIRTY || saveOption == OLECLOSE_PROMPTSAVE)) {
      site_->SaveObject();
      if (adviseHolder_) adviseHolder_->SendOnSave();
    }
    if (adviseHolder_) adviseHolder_->SendOnClose();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override {
    if (!moniker) return E_POINTER;
    *moniker = nullptr;
    // Only the container can name the control within its document, so there is no answer without a
    // site.
    return site_ ? site_->GetMoniker(assign, which, moniker) : E_UNEXPECTED;
  }
  HRESULT STDMETHODCALLTYPE InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject** data) override {
    if (data) *data = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND, LPCRECT pos) override {
    // The verb's site only fills a gap; a site set earlier through SetClientSite stays in force.
    if (site && !site_) Hold(site_, site);
    switch (verb) {
      case OLEIVERB_PRIMARY:
      case OLEIVERB_SHOW:
      case OLEIVERB_UIACTIVATE: return Activate(true, pos);
      case OLEIVERB_INPLACEACTIVATE: return Activate(false, pos);
      // Hiding gives up the UI but keeps the in-place state and the window, so a later show needs
      // no new negotiation with the site.
      case OLEIVERB_HIDE:
        UIDeactivate();
        if (window_) ShowWindow(window_, SW_HIDE);
        return S_OK;
      case OLEIVERB_DISCARDUNDOSTATE: return S_OK;
      // Negative numbers are verbs defined by OLE, so an unhandled one such as OLEIVERB_PROPERTIES
      // (-7) is a failure. An unknown positive number, say 5, gets a success code that tells the
      // container the verb is not valid for this object.
      default: return verb < 0 ? E_NOTIMPL : OLEOBJ_S_INVALIDVERB;
    }
  }
  // The verbs are read from the class's registry entries, so the list follows the registration and
  // not the cases in DoVerb.
  HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** verbs) override { return OleRegEnumVerbs(*id_.clsid, verbs); }
  HRESULT STDMETHODCALLTYPE Update() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE IsUpToDate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* clsid) override { return GetClassID(clsid); }
  HRESULT STDMETHODCALLTYPE GetUserType(DWORD form, LPOLESTR* type) override {
    return OleRegGetUserType(*id_.clsid, form, type);
  }
  HRESULT STDMETHODCALLTYPE SetExtent(DWORD aspect, SIZEL* size) override {
    if (!size) return E_POINTER;
    // The size belongs to the content aspect alone, although drawing and hit tests also take the
    // opaque and transparent aspects.
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    SetSize(*size);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, SIZEL* size) override {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    *size = extent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(IAdviseSink* sink, DWORD* connection) override {
    // The holder is made when the first caller needs it; code that sends notifications therefore
    // has to test for null, which simply means that nobody has subscribed.
    if (!adviseHolder_ && FAILED(CreateOleAdviseHolder(&adviseHolder_))) return E_OUTOFMEMORY;
    return adviseHolder_->Advise(sink, connection);
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD connection) override {
    return adviseHolder_ ? adviseHolder_->Unadvise(connection) : OLE_E_NOCONNECTION;
  }
  HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** e) override {
    if (!e) return E_POINTER;
    *e = nullptr;
    if (!adviseHolder_ && FAILED(CreateOleAdviseHolder(&adviseHolder_))) return E_OUTOFMEMORY;
    return adviseHolder_->EnumAdvise(e);
  }
  HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD aspect, DWORD* status) override {
    if (!status) return E_POINTER;
    *status = aspect == DVASPECT_CONTENT ? kMiscStatus : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

  // IOleWindow
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* hwnd) override {
    if (!hwnd) return E_POINTER;
    *hwnd = window_;
    return window_ ? S_OK : E_FAIL;  // windowless or not active: no window
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceObject
  HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override {
    // Makes repeated calls harmless: Close, the destructor and the failure paths of Activate call
    // this without checking the state.
    if (!inPlaceActive_) return S_OK;
    // The UI has to go first, since UIDeactivate still reports to the in-place site that is
    // released below.
    UIDeactivate();
    // Cleared before the window is destroyed and the site is told, so a call that comes back in
    // from either returns at once.
    inPlaceActive_ = false;
    if (window_) {
      // DestroyWindow sends messages to the window procedure; with the pointer cleared they get
      // default handling and no longer reach this object.
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
      window_ = nullptr;
    }
    if (inPlaceSite_) {
      IOleInPlaceSiteEx* ex = nullptr;
      // The site must hear of the end through the same interface that announced the start, which
      // activatedEx_ records. The plain notification also serves if the extended interface cannot
      // be obtained.
      if (activatedEx_ &&
          SUCCEEDED(inPlaceSite_->QueryInterface(IID_IOleInPlaceSiteEx, reinterpret_cast<void**>(&ex))) && ex) {
        ex->OnInPlaceDeactivateEx(TRUE);
        ex->Release();
      } else {
        inPlaceSite_->OnInPlaceDeactivate();
      }
    }
    ReleaseAndClear(inPlaceSite_);
    windowless_ = false;
    activatedEx_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UIDeactivate() override {
    if (!uiActive_) return S_OK;
    // Reset before the calls out, because the frame, the document or the site may call back in and
    // must not start this sequence again.
    uiActive_ = false;
    if (frame_) frame_->SetActiveObject(nullptr, nullptr);
    if (document_) document_->SetActiveObject(nullptr, nullptr);
    if (inPlaceSite_) inPlaceSite_->OnUIDeactivate(FALSE);
    ReleaseAndClear(frame_);
    ReleaseAndClear(document_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT pos, LPCRECT) override {
    if (!pos) return E_POINTER;
    // Kept even without a window, because Draw falls back on it for a windowless control. The
    // second rectangle, the clip, is not used.
    pos_ = *pos;
    if (window_)
      SetWindowPos(window_, nullptr, pos_.left, pos_.top, pos_.right - pos_.left, pos_.bottom - pos_.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override { return E_NOTIMPL; }

  // IOleInPlaceObjectWindowless: no input of its own
  HRESULT STDMETHODCALLTYPE OnWindowMessage(UINT, WPARAM, LPARAM, LRESULT* result) override {
    // S_FALSE tells the container that the message was not handled and that its default treatment
    // applies.
    if (result) *result = 0;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget** target) override {
    if (target) *target = nullptr;
    return E_NOTIMPL;
  }

  // IOleInPlaceActiveObject: no accelerators, menus or tools
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }

  // IOleControl: no mnemonics, no events, nothing taken from the ambience
  HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO* info) override {
    if (!info) return E_POINTER;
    info->hAccel = nullptr;
    info->cAccel = 0;
    info->dwFlags = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnMnemonic(MSG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL) override { return S_OK; }

  // IViewObject, IViewObject2, IViewObjectEx
  HRESULT STDMETHODCALLTYPE Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC hdc, LPCRECTL bounds, LPCRECTL,
                                 BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) override {
    if (!ContentAspect(aspect)) return DV_E_DVASPECT;
    if (!hdc) return E_INVALIDARG;
    RECT r;
    // Bounds passed by the container take precedence over the stored position. When inactive and
    // without bounds the call is refused, since pos_ then describes no current placement.
    if (bounds) {
      r = {bounds->left, bounds->top, bounds->right, bounds->bottom};
    } else if (inPlaceActive_) {
      r = pos_;  // a windowless control draws where the container placed it
    } else {
      return E_INVALIDARG;
    }
    return Paint(hdc, r);
  }
  HRESULT STDMETHODCALLTYPE GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** set) override {
    if (!set) return E_POINTER;
    *set = nullptr;
    return S_FALSE;  // no particular colours
  }
  HRESULT STDMETHODCALLTYPE Freeze(DWORD, LONG, void*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unfreeze(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override {
    // One sink at a time: a new one replaces the old, and null ends the notifications that SetSize
    // sends.
    Hold(viewSink_, sink);
    viewAspects_ = aspects;
    viewFlags_ = flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override {
    if (aspects) *aspects = viewAspects_;
    if (flags) *flags = viewFlags_;
    if (sink) {
      *sink = viewSink_;
      if (viewSink_) viewSink_->AddRef();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) override {
    return GetExtent(aspect, size);
  }
  HRESULT STDMETHODCALLTYPE GetRect(DWORD aspect, LPRECTL rect) override {
    if (!rect) return E_POINTER;
    if (!ContentAspect(aspect)) return DV_E_DVASPECT;
    *rect = {pos_.left, pos_.top, pos_.right, pos_.bottom};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetViewStatus(DWORD* status) override {
    if (!status) return E_POINTER;
    // The bitmap covers every pixel; the full control's face depends on the
    // container's brush.
    *status = Full() ? 0 : VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT at, LONG, DWORD* hit) override {
    if (!bounds || !hit) return E_POINTER;
    // The whole rectangle counts as the control. PtInRect leaves out the right and bottom edges:
    // with bounds from (0, 0) to (10, 10), the point (9, 9) is a hit and (10, 5) is outside.
    if (!ContentAspect(aspect)) return DV_E_DVASPECT;
    *hit = PtInRect(bounds, at) ? HITRESULT_HIT : HITRESULT_OUTSIDE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT probe, LONG, DWORD* hit) override {
    if (!bounds || !probe || !hit) return E_POINTER;
    if (!ContentAspect(aspect)) return DV_E_DVASPECT;
    // Receives the overlap, of which only the existence matters. Rectangles that merely touch,
    // such as 0 to 10 and 10 to 20 across, do not overlap and count as outside.
    RECT both;
    *hit = IntersectRect(&both, bounds, probe) ? HITRESULT_HIT : HITRESULT_OUTSIDE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNaturalExtent(DWORD, LONG, DVTARGETDEVICE*, HDC, DVEXTENTINFO*, LPSIZEL) override {
    return E_NOTIMPL;  // the container keeps the extent it has
  }

  // IPersist, IPersistStreamInit: the extent, "_cx" then "_cy"
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = *id_.clsid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(LPSTREAM stream) override {
    if (!stream) return E_POINTER;
    // Read into a local first, so that extent_ changes only when both values have arrived. Save
    // writes the same 8 bytes in the same order, and the two must change together.
    ULONG values[2] = {};
    ULONG got = 0;
    const HRESULT hr = stream->Read(values, sizeof values, &got);
    if (FAILED(hr)) return hr;
    if (got != sizeof values) return STG_E_READFAULT;  // a short stream keeps the present extent
    extent_ = {static_cast<LONG>(values[0]), static_cast<LONG>(values[1])};
    dirty_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(LPSTREAM stream, BOOL clearDirty) override {
    if (!stream) return E_POINTER;
    const ULONG values[2] = {static_cast<ULONG>(extent_.cx), static_cast<ULONG>(extent_.cy)};
    ULONG written = 0;
    const HRESULT hr = stream->Write(values, sizeof values, &written);
    if (FAILED(hr)) return hr;
    if (written != sizeof values) return STG_E_WRITEFAULT;
    // A caller that stores a mere copy passes FALSE, and the control then still counts as changed
    // with respect to its own storage.
    if (clearDirty) dirty_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    // Two 4-byte values, so 8 bytes: exactly what Save writes.
    size->QuadPart = 2 * sizeof(ULONG);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InitNew() override {
    extent_ = {kDefaultExtent, kDefaultExtent};
    dirty_ = false;
    return S_OK;
  }

  // IPersistStorage: the same two values in the storage's "Contents" stream
  HRESULT STDMETHODCALLTYPE InitNew(IStorage* storage) override {
    if (!storage) return E_POINTER;
    Hold(storage_, storage);
    return InitNew();
  }
  HRESULT STDMETHODCALLTYPE Load(IStorage* storage) override {
    if (!storage) return E_POINTER;
    IStream* stream = nullptr;
    HRESULT hr = storage->OpenStream(kContentsStream, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
    if (FAILED(hr)) return hr;
    // The argument's type selects the stream overload, so both persistence interfaces share one
    // format and one check for short data.
    hr = Load(stream);
    stream->Release();
    // Held only after a successful load; a failed one leaves the earlier storage in place.
    if (SUCCEEDED(hr)) Hold(storage_, storage);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Save(IStorage* storage, BOOL) override {
    if (!storage) return E_POINTER;
    IStream* stream = nullptr;
    // STGM_CREATE replaces a stream left by an earlier save, so saving twice into one storage
    // works.
    HRESULT hr = storage->CreateStream(kContentsStream, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream);
    if (FAILED(hr)) return hr;
    // FALSE keeps the dirty mark: the container may still fail to commit the storage, and only
    // SaveCompleted confirms the save.
    hr = Save(stream, FALSE);
    stream->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SaveCompleted(IStorage* storage) override {
    // A null storage means that the control goes on with the one it has; after HandsOffStorage the
    // container passes the storage to use from now on.
    if (storage) Hold(storage_, storage);
    dirty_ = false;
    if (adviseHolder_) adviseHolder_->SendOnSave();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE HandsOffStorage() override {
    ReleaseAndClear(storage_);
    return S_OK;
  }

  // ISpecifyPropertyPages: none
  HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override {
    if (!pages) return E_POINTER;
    pages->cElems = 0;
    pages->pElems = nullptr;
    return S_OK;
  }

  // IQuickActivate: the site and the view sink in one call
  HRESULT STDMETHODCALLTYPE QuickActivate(QACONTAINER* container, QACONTROL* control) override {
    if (!container || !control) return E_POINTER;
    // Containers of earlier versions pass a shorter QACONTAINER; the site and
    // the sink are in every version.
    if (container->cbSize < offsetof(QACONTAINER, pAdviseSink) + sizeof container->pAdviseSink ||
        control->cbSize < sizeof(QACONTROL))
      return E_INVALIDARG;
    // Goes through the normal setters so that references are counted in one place. A null member
    // leaves the present site or sink alone.
    if (container->pClientSite) SetClientSite(container->pClientSite);
    if (container->pAdviseSink) SetAdvise(DVASPECT_CONTENT, 0, container->pAdviseSink);
    // Saved because the memset also wipes cbSize. The caller's own size is cleared, which may
    // exceed the structure known here, and fields not filled in below stay zero.
    const ULONG size = control->cbSize;
    std::memset(control, 0, size);
    control->cbSize = size;
    control->dwMiscStatus = kMiscStatus;
    GetViewStatus(&control->dwViewStatus);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetContentExtent(LPSIZEL size) override { return SetExtent(DVASPECT_CONTENT, size); }
  HRESULT STDMETHODCALLTYPE GetContentExtent(LPSIZEL size) override { return GetExtent(DVASPECT_CONTENT, size); }

  // IDataObject: the control's picture as a metafile
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!format || !medium) return E_POINTER;
    // Checks the request before anything is allocated; the comparison is with S_OK because
    // anything else means that no picture is delivered.
    const HRESULT ok = QueryGetData(format);
    if (ok != S_OK) return ok;
    HDC hdc = CreateMetaFileW(nullptr);
    if (!hdc) return E_OUTOFMEMORY;
    SetMapMode(hdc, MM_ANISOTROPIC);
    SetWindowOrgEx(hdc, 0, 0, nullptr);
    // The window extent equals the control's extent, so drawing coordinates run from 0 to 2540 for
    // a new control and whoever plays the metafile can scale the picture to any rectangle.
    SetWindowExtEx(hdc, extent_.cx, extent_.cy, nullptr);
    Paint(hdc, RECT{0, 0, extent_.cx, extent_.cy});
    // Closing ends the recording and frees the DC; from here on the metafile handle is what has to
    // be freed on failure.
    HMETAFILE picture = CloseMetaFile(hdc);
    if (!picture) return E_FAIL;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_SHARE, sizeof(METAFILEPICT));
    auto* mfp = block ? static_cast<METAFILEPICT*>(GlobalLock(block)) : nullptr;
    // Covers both a failed allocation and a failed lock, so the block is freed only if there is
    // one.
    if (!mfp) {
      if (block) GlobalFree(block);
      DeleteMetaFile(picture);
      return E_OUTOFMEMORY;
    }
    mfp->mm = MM_ANISOTROPIC;
    // With MM_ANISOTROPIC these give the suggested size in HIMETRIC, the unit extent_ is already
    // in.
    mfp->xExt = extent_.cx;
    mfp->yExt = extent_.cy;
    mfp->hMF = picture;
    GlobalUnlock(block);
    medium->tymed = TYMED_MFPICT;
    medium->hMetaFilePict = block;
    // Null hands ownership to the receiver, whose ReleaseStgMedium frees the block and the
    // metafile in it.
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    if (!format) return E_POINTER;
    if (format->cfFormat != CF_METAFILEPICT) return DV_E_FORMATETC;
    // tymed is a set of media the caller can take, so a request for TYMED_MFPICT together with
    // TYMED_ENHMF is accepted too.
    if (!(format->tymed & TYMED_MFPICT)) return DV_E_TYMED;
    if (!ContentAspect(format->dwAspect)) return DV_E_DVASPECT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out) out->ptd = nullptr;
    return DATA_S_SAMEFORMATETC;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** e) override {
    if (!e) return E_POINTER;
    *e = nullptr;
    // Formats are offered for reading only, in line with SetData, which accepts none.
    if (direction != DATADIR_GET) return E_NOTIMPL;
    // The single format listed must be one that QueryGetData accepts; -1 stands for the whole
    // content and not one page of it.
    FORMATETC picture = {CF_METAFILEPICT, nullptr, DVASPECT_CONTENT, -1, TYMED_MFPICT};
    return SHCreateStdEnumFmtEtc(1, &picture, e);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override {
    if (!dataAdviseHolder_ && FAILED(CreateDataAdviseHolder(&dataAdviseHolder_))) return E_OUTOFMEMORY;
    return dataAdviseHolder_->Advise(static_cast<IDataObject*>(this), format, flags, sink, connection);
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD connection) override {
    return dataAdviseHolder_ ? dataAdviseHolder_->Unadvise(connection) : OLE_E_NOCONNECTION;
  }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** e) override {
    if (!e) return E_POINTER;
    *e = nullptr;
    if (!dataAdviseHolder_ && FAILED(CreateDataAdviseHolder(&dataAdviseHolder_))) return E_OUTOFMEMORY;
    return dataAdviseHolder_->EnumAdvise(e);
  }

  // IProvideClassInfo, IProvideClassInfo2
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override { return ModuleTypeInfo(*id_.clsid, info); }
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = GUID_NULL;
    // An unknown kind is the caller's error; the known one is a proper question for which there is
    // no answer here.
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    return E_NOTIMPL;  // no control raises events
  }

  // The face of the control on hdc within r.
  HRESULT Paint(HDC hdc, const RECT& r) { return Full() ? DrawFull(hdc, r) : DrawBasic(hdc, r); }

 private:
  static bool ContentAspect(DWORD aspect) {
    // Containers that draw in passes ask for the opaque and transparent parts separately; either
    // request is treated as one for the whole face.
    return aspect == DVASPECT_CONTENT || aspect == DVASPECT_OPAQUE || aspect == DVASPECT_TRANSPARENT;
  }

  void SetSize(const SIZEL& size) {
    // Setting the present size again neither marks the control as changed nor notifies the view:
    // 2540 by 2540 on a new control has no effect, 5080 by 2540 has both.
    if (size.cx == extent_.cx && size.cy == extent_.cy) return;
    extent_ = size;
    dirty_ = true;
    if (viewSink_) viewSink_->OnViewChange(DVASPECT_CONTENT, -1);
  }

  // In-place activation: windowless where the site allows it, otherwise in
  // a child window of the site's window; then, if asked, UI activation.
  HRESULT Activate(bool ui, LPCRECT posHint) {
    if (!site_) return E_UNEXPECTED;
    if (!inPlaceActive_) {
      IOleInPlaceSite* ips = nullptr;
      // The answer is a success code, so SUCCEEDED is true for it; the container has to compare
      // the value to learn that nothing was activated.
      if (FAILED(site_->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&ips))) || !ips)
        return OLEOBJ_S_CANNOT_DOVERB_NOW;
      // A refusal comes as S_FALSE, which FAILED would not notice, hence the comparison with S_OK.
      // CanWindowlessActivate below is read in the same way.
      if (ips->CanInPlaceActivate() != S_OK) {
        ips->Release();
        return OLEOBJ_S_CANNOT_DOVERB_NOW;
      }
      IOleInPlaceSiteWindowless* windowless = nullptr;
      if (SUCCEEDED(ips->QueryInterface(IID_IOleInPlaceSiteWindowless, reinterpret_cast<void**>(&windowless))) &&
          windowless) {
        windowless_ = windowless->CanWindowlessActivate() == S_OK;
        BOOL noRedraw = FALSE;
        // A site with the windowless interface is told through the extended call even if it wants
        // a window; the flag then is 0 instead of ACTIVATE_WINDOWLESS.
        HRESULT hr = windowless->OnInPlaceActivateEx(&noRedraw, windowless_ ? ACTIVATE_WINDOWLESS : 0);
        windowless->Release();
        if (FAILED(hr)) {
          ips->Release();
          windowless_ = false;
          return hr;
        }
        activatedEx_ = true;
      } else {
        windowless_ = false;
        const HRESULT hr = ips->OnInPlaceActivate();
        if (FAILED(hr)) {
          ips->Release();
          return hr;
        }
      }
      // Takes over the reference from QueryInterface without another AddRef; InPlaceDeactivate
      // releases it.
      inPlaceSite_ = ips;
      // Set before the window is created, since InPlaceDeactivate returns early without it and
      // could not undo the activation if creation fails.
      inPlaceActive_ = true;

      IOleInPlaceFrame* frame = nullptr;
      IOleInPlaceUIWindow* document = nullptr;
      // The hint from DoVerb is only a starting value: GetWindowContext overwrites it, and it
      // remains in use if that call fails.
      RECT pos = posHint ? *posHint : RECT{}, clip = pos;
      OLEINPLACEFRAMEINFO frameInfo = {};
      frameInfo.cb = sizeof frameInfo;
      if (SUCCEEDED(ips->GetWindowContext(&frame, &document, &pos, &clip, &frameInfo))) {
        // Hold adds a reference of its own, so those returned by GetWindowContext are dropped
        // right after, leaving one for each member.
        Hold(frame_, frame);
        Hold(document_, document);
        if (frame) frame->Release();
        if (document) document->Release();
      }
      pos_ = pos;
      if (!windowless_) {
        HWND parent = nullptr;
        ips->GetWindow(&parent);
        if (!WindowClass()) {
          // The site has already been told of the activation, so it must also be told of its end;
          // this also gives back the in-place site.
          InPlaceDeactivate();
          return LastFailure();
        }
        window_ =
            CreateWindowExW(0, kWindowClass, L"", WS_CHILD | WS_CLIPSIBLINGS, pos_.left, pos_.top,
                            pos_.right - pos_.left, pos_.bottom - pos_.top, parent, nullptr, ThisModule(), nullptr);
        if (!window_) {
          InPlaceDeactivate();
          return LastFailure();
        }
        // Set only once the window exists, so messages sent during creation get default handling.
        // The window is created without WS_VISIBLE and therefore has no paint to miss before this
        // point.
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      }
    }
    // Also when already in place: a control hidden by OLEIVERB_HIDE keeps its
    // window, and showing it again must bring that window back.
    if (window_ && !(GetWindowLongPtrW(window_, GWL_STYLE) & WS_VISIBLE)) ShowWindow(window_, SW_SHOWNA);
    // Also reached when the control was already in place, so OLEIVERB_INPLACEACTIVATE followed by
    // OLEIVERB_UIACTIVATE adds just this step; uiActive_ keeps the site from being told twice.
    if (ui && !uiActive_) {
      uiActive_ = true;
      inPlaceSite_->OnUIActivate();
      IOleInPlaceActiveObject* active = this;
      if (frame_) frame_->SetActiveObject(active, nullptr);
      if (document_) document_->SetActiveObject(active, nullptr);
      // Null tells the frame that the control needs no room for tools, so the frame may keep its
      // own.
      if (frame_) frame_->SetBorderSpace(nullptr);
    }
    return S_OK;
  }

  ControlIdentity id_;
  SIZEL extent_ = {kDefaultExtent, kDefaultExtent};
  // Position in client pixels of the container's window, unlike extent_, which is in HIMETRIC;
  // neither is derived from the other.
  RECT pos_ = {};
  // Set only by SetSize; cleared by loading, by InitNew, by SaveCompleted and by a stream save
  // that asks for it.
  bool dirty_ = false;
  bool inPlaceActive_ = false;
  bool uiActive_ = false;
  // Decided by the site anew at each activation; while it is true, window_ stays null and the
  // container calls Draw.
  bool windowless_ = false;
  bool activatedEx_ = false;  // the site was told through IOleInPlaceSiteEx
  HWND window_ = nullptr;
  IOleClientSite* site_ = nullptr;
  IOleInPlaceSite* inPlaceSite_ = nullptr;
  IOleInPlaceFrame* frame_ = nullptr;
  IOleInPlaceUIWindow* document_ = nullptr;
  IOleAdviseHolder* adviseHolder_ = nullptr;
  IDataAdviseHolder* dataAdviseHolder_ = nullptr;
  IAdviseSink* viewSink_ = nullptr;
  DWORD viewAspects_ = 0, viewFlags_ = 0;
  IStorage* storage_ = nullptr;
};

namespace {

LRESULT CALLBACK ControlWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Zero until Activate has stored the pointer and again once deactivation has cleared it; in both
  // phases the default procedure takes every message, painting included.
  auto* aspects = reinterpret_cast<ControlAspects*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_PAINT && aspects) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    RECT client;
    // Client coordinates start at (0, 0), so the face fills the window wherever pos_ has placed it
    // in the parent.
    GetClientRect(hwnd, &client);
    aspects->Paint(hdc, client);
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

HRESULT QueryControlAspect(ControlAspects** aspects, const ControlIdentity& identity, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Asked before the allocation below, so an automation object that no container embeds never gets
  // an aspects object.
  if (!Offers(identity.kind, riid)) return E_NOINTERFACE;
  // Made on the first request and kept in the caller's slot; later queries must pass the same slot
  // to reach the same state.
  if (!*aspects) {
    *aspects = new (std::nothrow) ControlAspects(identity);
    if (!*aspects) return E_OUTOFMEMORY;
  }
  void* found = (*aspects)->Find(riid);
  if (!found) return E_NOINTERFACE;
  *ppv = found;
  // The reference belongs to the controlling unknown, to which the Release of the returned
  // interface goes as well.
  identity.controlling->AddRef();
  return S_OK;
}

// For the owner of the slot to call, since no Release deletes the object; null is allowed.
void DestroyControlAspects(ControlAspects* aspects) { delete aspects; }

// Windows refuses to unregister a class that still has windows, so all controls must be
// deactivated first. WindowClass keeps its cached atom and does not register again, so no windowed
// activation may follow.
void ReleaseControlResources() { UnregisterClassW(kWindowClass, ThisModule()); }

}  // namespace bmc
