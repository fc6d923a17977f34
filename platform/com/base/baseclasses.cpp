// The framework's objects, class factory, module entry points, server registration and
// property page base.
#include "platform/com/base/baseclasses.h"

// Module handle, set by DllEntryPoint on every notification; registration, string loading and
// dialog creation all read it.
HINSTANCE g_hInst = nullptr;
// Count of live framework objects in the module, class factories included since they derive
// CBaseObject; DllCanUnloadNow needs it at zero.
LONG CBaseObject::m_cObjects = 0;
// Net count of LockServer(TRUE) over LockServer(FALSE) calls, the other half of the unload test.
static LONG s_cLocks = 0;

// ---- Objects ------------------------------------------------------------------------------------

CBaseObject::CBaseObject(const char*) { __atomic_add_fetch(&m_cObjects, 1, __ATOMIC_SEQ_CST); }
CBaseObject::~CBaseObject() { __atomic_sub_fetch(&m_cObjects, 1, __ATOMIC_SEQ_CST); }
// Allocation goes to the process heap, and the operator is noexcept, so a failed HeapAlloc makes
// the new-expression yield null instead of throwing. That is why DllGetClassObject tests the
// pointer it gets back from new.
void* CBaseObject::operator new(size_t size) noexcept { return HeapAlloc(GetProcessHeap(), 0, size); }
void CBaseObject::operator delete(void* block) noexcept { HeapFree(GetProcessHeap(), 0, block); }
LONG CBaseObject::ObjectsActive() { return __atomic_load_n(&m_cObjects, __ATOMIC_SEQ_CST); }

// Without an outer object, the delegating target is this object's own non-delegating IUnknown, so
// calls through m_pUnknown come back here; when aggregated they go to the outer object.
CUnknown::CUnknown(const char* name, LPUNKNOWN outer)
    : CBaseObject(name),
      m_pUnknown(outer ? outer : reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this))) {}

// The HRESULT out-parameter is left untouched, so it keeps whatever the caller put in it
// (CreateInstance passes S_OK).
CUnknown::CUnknown(const char* name, LPUNKNOWN outer, HRESULT*) : CUnknown(name, outer) {}

// Answers only IID_IUnknown, with the non-delegating interface, so an outer object holding it
// controls this object's life; derived classes answer their own interfaces and fall back here.
HRESULT CUnknown::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown)
    return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this)), object);
  *object = nullptr;
  return E_NOINTERFACE;
}

// Atomic, so references may be taken and dropped from several threads.
ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(__atomic_add_fetch(&m_cRef, 1, __ATOMIC_SEQ_CST)); }

// Example: with one reference held, Release takes the count from 1 to 0 and deletes the object,
// returning 0; with three held it returns 2 and nothing is freed.
ULONG CUnknown::NonDelegatingRelease() {
  LONG n = __atomic_sub_fetch(&m_cRef, 1, __ATOMIC_SEQ_CST);
  if (n == 0) {
    m_cRef = 1;  // a destructor that queries itself must not delete twice
    delete this;
    return 0;
  }
  return static_cast<ULONG>(n > 0 ? n : 1);
}

// Adds the reference through the interface itself, so for an aggregated object it lands on the
// outer object's count; unknown must not be null.
HRESULT GetInterface(LPUNKNOWN unknown, void** object) {
  if (!object) return E_POINTER;
  *object = unknown;
  unknown->AddRef();
  return S_OK;
}

// ---- Class factory ---------------------------------------------------------------------------------

namespace {

// One factory per DllGetClassObject call, bound to one template row; its life follows its own
// reference count, apart from CUnknown's delegation.
class CClassFactory : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate* row) : CBaseObject("Class Factory"), m_row(row) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The count starts at 0: the first AddRef, made in DllGetClassObject, makes it 1 and the last
  // Release deletes the factory.
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG n = --m_cRef;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // An aggregated object hands out only its own (non-delegating) IUnknown.
    if (outer && iid != IID_IUnknown) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    // The template's function may set hr to a failure yet still return an object; that object has
    // no reference yet, so it is deleted outright.
    CUnknown* obj = m_row->CreateInstance(outer, &hr);
    if (!obj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
      delete obj;
      return hr;
    }
    // The temporary reference keeps the object alive through the query. Example: count 0, then 1
    // here, 2 after a successful query, 1 after the Release, held by the caller; a failed query
    // drops it from 1 to 0 and deletes it.
    obj->NonDelegatingAddRef();
    hr = obj->NonDelegatingQueryInterface(iid, object);
    obj->NonDelegatingRelease();
    return hr;
  }
  // Each lock keeps DllCanUnloadNow at S_FALSE until an unlock matches it.
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock)
      __atomic_add_fetch(&s_cLocks, 1, __ATOMIC_SEQ_CST);
    else
      __atomic_sub_fetch(&s_cLocks, 1, __ATOMIC_SEQ_CST);
    return S_OK;
  }

 private:
  const CFactoryTemplate* m_row;
  LONG m_cRef = 0;
};

}  // namespace

// Takes the first template in table order whose class ID matches; the new factory's count is 1 and
// that reference is the caller's.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < g_cTemplates; ++i) {
    if (!g_Templates[i].IsClassID(clsid)) continue;
    auto* factory = new CClassFactory(&g_Templates[i]);
    if (!factory) return E_OUTOFMEMORY;
    factory->AddRef();
    *object = static_cast<IClassFactory*>(factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// S_OK only when there are no server locks and no framework objects, factories included, are
// alive.
STDAPI DllCanUnloadNow() {
  return __atomic_load_n(&s_cLocks, __ATOMIC_SEQ_CST) == 0 && CBaseObject::ObjectsActive() == 0 ? S_OK : S_FALSE;
}

// Resources are registered on process attach and unregistered on detach; thread notifications only
// refresh g_hInst.
BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID) {
  g_hInst = instance;
  if (reason == DLL_PROCESS_ATTACH)
    RegisterModuleResources(instance, &g_ModuleResources);
  else if (reason == DLL_PROCESS_DETACH)
    UnregisterModuleResources(instance);
  return TRUE;
}

// ---- Server registration ------------------------------------------------------------------------------

namespace {

// "CLSID\{...}" for a class identifier, in a caller's buffer of at least 46 characters.
void ClassKeyName(REFCLSID clsid, char* key) {
  // 39 wide characters hold the 38-character braced GUID and its terminator; with the 6 prefix
  // characters the key has 44 before its terminator.
  OLECHAR wide[39];
  StringFromGUID2(clsid, wide, 39);
  const char prefix[] = "CLSID\\";
  int n = 0;
  for (const char* p = prefix; *p; ++p) key[n++] = *p;
  // Narrowing each OLECHAR keeps its low byte, which is enough for a GUID string's hex digits,
  // braces and hyphens.
  for (int i = 0; i < 38; ++i) key[n++] = static_cast<char>(wide[i]);
  key[n] = 0;
}

// The byte count includes the terminating zero, as REG_SZ data carries it.
HRESULT SetString(HKEY key, LPCSTR name, LPCSTR text) {
  DWORD len = 0;
  while (text[len]) ++len;
  LSTATUS st = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), len + 1);
  return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
}

HRESULT RegisterClass(const CFactoryTemplate& row, LPCSTR modulePath) {
  char keyName[64];
  ClassKeyName(*row.m_ClsID, keyName);
  char name[128];
  int n = 0;
  // The display name is narrowed character by character and cut at 127 so the terminator fits.
  for (const WCHAR* p = row.m_Name; *p && n < 127; ++p) name[n++] = static_cast<char>(*p);
  name[n] = 0;
  HKEY key = nullptr;
  LSTATUS st = RegCreateKeyExA(HKEY_CLASSES_ROOT, keyName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                               &key, nullptr);
  if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  HRESULT hr = SetString(key, "", name);
  HKEY server = nullptr;
  if (SUCCEEDED(hr)) {
    st = RegCreateKeyExA(key, "InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &server,
                         nullptr);
    hr = HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  }
  if (SUCCEEDED(hr)) hr = SetString(server, "", modulePath);
  if (SUCCEEDED(hr)) hr = SetString(server, "ThreadingModel", "Both");
  if (server) RegCloseKey(server);
  RegCloseKey(key);
  // What was written before a failure stays: the failure is the caller's to report, and
  // unregistering removes a class's keys whole.
  return hr;
}

// Tries IFilterMapper2 first and falls back to IFilterMapper; the result lands in mapper as an
// IUnknown either way.
HRESULT GetFilterMapper(IUnknown** mapper) {
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(mapper));
  if (FAILED(hr))
    hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                          reinterpret_cast<void**>(mapper));
  return hr;
}

}  // namespace

// Registering and unregistering both need a filter mapper to be obtainable, or the call fails with
// its error.
HRESULT AMovieDllRegisterServer2(BOOL doRegister) {
  char path[MAX_PATH];
  DWORD len = GetModuleFileNameA(g_hInst, path, MAX_PATH);
  if (len == 0) return HRESULT_FROM_WIN32(GetLastError());
  // A path that fills the buffer was cut: registering it would name the wrong file.
  if (len >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  // A succeeding result, S_FALSE included when COM was already set up on this thread, is balanced
  // by CoUninitialize. Any failure is dropped here so the work still goes ahead.
  HRESULT hr = CoInitialize(nullptr);
  bool uninit = SUCCEEDED(hr);
  hr = S_OK;
  if (doRegister) {
    // Stops at the first class that fails, so the classes after it are not written.
    for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) hr = RegisterClass(g_Templates[i], path);
  }
  IUnknown* mapper = nullptr;
  if (SUCCEEDED(hr)) hr = GetFilterMapper(&mapper);
  if (SUCCEEDED(hr) && !doRegister) {
    for (int i = 0; i < g_cTemplates; ++i) {
      char keyName[64];
      ClassKeyName(*g_Templates[i].m_ClsID, keyName);
      // Every template's key is tried even after a failure. A key that is already gone counts as
      // success, and only the first error is kept.
      LSTATUS st = RegDeleteTreeA(HKEY_CLASSES_ROOT, keyName);
      if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND && SUCCEEDED(hr))
        hr = HRESULT_FROM_WIN32(static_cast<DWORD>(st));
    }
  }
  if (mapper) mapper->Release();
  if (uninit) CoUninitialize();
  return hr;
}

// ---- Property page base -----------------------------------------------------------------------------

CBasePropertyPage::CBasePropertyPage(const char* name, LPUNKNOWN outer, int dialogId, int titleId)
    : CUnknown(name, outer), m_DialogId(dialogId), m_TitleId(titleId) {}

HRESULT CBasePropertyPage::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (iid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// A site can be set only while none is held and cleared only while one is; the page holds one
// reference to it.
HRESULT CBasePropertyPage::SetPageSite(IPropertyPageSite* site) {
  if (site) {
    if (m_pPageSite) return E_UNEXPECTED;
    m_pPageSite = site;
    m_pPageSite->AddRef();
  } else {
    if (!m_pPageSite) return E_UNEXPECTED;
    m_pPageSite->Release();
    m_pPageSite = nullptr;
  }
  return S_OK;
}

// One object connects through OnConnect and zero disconnects through OnDisconnect; any other count
// is refused.
HRESULT CBasePropertyPage::SetObjects(ULONG count, IUnknown** objects) {
  if (count == 1) {
    if (!objects || !objects[0]) return E_POINTER;
    m_bObjectSet = TRUE;
    return OnConnect(objects[0]);
  }
  if (count == 0) {
    m_bObjectSet = FALSE;
    return OnDisconnect();
  }
  return E_UNEXPECTED;
}

HRESULT CBasePropertyPage::GetPageInfo(PROPPAGEINFO* info) {
  if (!info) return E_POINTER;
  WCHAR title[128];
  // n counts characters without the terminator, so the copy allocates and copies n + 1.
  int n = LoadStringW(g_hInst, static_cast<UINT>(m_TitleId), title, 128);
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof(OLECHAR) * static_cast<SIZE_T>(n + 1)));
  if (!copy) return E_OUTOFMEMORY;
  for (int i = 0; i <= n; ++i) copy[i] = title[i];
  // The page's size is its dialog's, in pixels: created once off screen to measure it.
  HWND probe = CreateDialogParamA(g_hInst, MAKEINTRESOURCEA(m_DialogId), nullptr, nullptr, 0);
  if (!probe) {
    CoTaskMemFree(copy);
    return E_FAIL;
  }
  RECT r;
  GetClientRect(probe, &r);
  DestroyWindow(probe);
  info->cb = sizeof(PROPPAGEINFO);
  info->pszTitle = copy;
  info->size = SIZE{r.right - r.left, r.bottom - r.top};
  info->pszDocString = nullptr;
  info->pszHelpFile = nullptr;
  info->dwHelpContext = 0;
  return S_OK;
}

// WM_INITDIALOG carries the page pointer that Activate passes to CreateDialogParamA. It is kept in
// the window's DWLP_USER slot so later messages find the page; messages that find no pointer
// return FALSE.
INT_PTR CALLBACK CBasePropertyPage::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CBasePropertyPage* page;
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    page = reinterpret_cast<CBasePropertyPage*>(lParam);
    if (!page) return TRUE;
    page->m_hwnd = hwnd;
  } else {
    page = reinterpret_cast<CBasePropertyPage*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    if (!page) return FALSE;
  }
  return page->OnReceiveMessage(hwnd, message, wParam, lParam);
}

INT_PTR CBasePropertyPage::OnReceiveMessage(HWND, UINT, WPARAM, LPARAM) { return 0; }

HRESULT CBasePropertyPage::Activate(HWND parent, LPCRECT rect, BOOL) {
  if (!rect) return E_POINTER;
  // Needs an object from SetObjects and no window yet, so Deactivate must come before another
  // Activate.
  if (!m_bObjectSet || m_hwnd) return E_UNEXPECTED;
  HWND hwnd =
      CreateDialogParamA(g_hInst, MAKEINTRESOURCEA(m_DialogId), parent, DialogProc, reinterpret_cast<LPARAM>(this));
  if (!hwnd) return E_OUTOFMEMORY;
  m_hwnd = hwnd;
  // OnActivate runs before Move and Show, while the window is still hidden.
  OnActivate();
  Move(rect);
  return Show(SW_SHOWNORMAL);
}

HRESULT CBasePropertyPage::Deactivate() {
  if (!m_hwnd) return E_UNEXPECTED;
  // The derived page sees OnDeactivate while its window and controls still exist.
  OnDeactivate();
  DestroyWindow(m_hwnd);
  m_hwnd = nullptr;
  return S_OK;
}

HRESULT CBasePropertyPage::Show(UINT command) {
  if (!m_hwnd) return E_UNEXPECTED;
  if (command != SW_SHOW && command != SW_SHOWNORMAL && command != SW_HIDE) return E_INVALIDARG;
  ShowWindow(m_hwnd, static_cast<int>(command));
  InvalidateRect(m_hwnd, nullptr, TRUE);
  return S_OK;
}

HRESULT CBasePropertyPage::Move(LPCRECT rect) {
  if (!rect) return E_POINTER;
  if (!m_hwnd) return E_UNEXPECTED;
  MoveWindow(m_hwnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
  return S_OK;
}

// A clean page returns S_OK without calling OnApplyChanges. A failed apply leaves the page dirty,
// so a later Apply tries again.
HRESULT CBasePropertyPage::Apply() {
  if (!m_bObjectSet || !m_pPageSite) return E_UNEXPECTED;
  if (!m_bDirty) return S_OK;
  HRESULT hr = OnApplyChanges();
  if (SUCCEEDED(hr)) {
    m_bDirty = FALSE;
    m_pPageSite->OnStatusChange(PROPPAGESTATUS_CLEAN);
  }
  return hr;
}
