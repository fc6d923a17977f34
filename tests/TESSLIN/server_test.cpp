// The in-process server: what registration writes and removes, the class objects and their
// failures, the exported names, and the request the interface handler sends.
#include <cstdio>
#include <unistd.h>

#include <filesystem>

#include "tests/TESSLIN/plugin_fixture.h"

namespace tesslin_test {
namespace {

class ServerTest : public PluginTest {
 protected:
  typedef HRESULT (*GetClassObject)(REFCLSID, REFIID, void**);
  // Looks up the module's exported class-object entry and casts it to its COM signature. The cast
  // goes through a plain function pointer type so that the data-to-function conversion is
  // explicit.
  GetClassObject ClassObject() {
    return reinterpret_cast<GetClassObject>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "DllGetClassObject")));
  }
  // Keeps only the lines of the classes-root dump that lie under CLSID\, so other keys created by
  // a test do not enter the comparison.
  std::vector<std::string> ClassKeys() {
    std::vector<std::string> out;
    for (const std::string& line : win32::ClassesRootDump())
      if (line.rfind("CLSID\\", 0) == 0) out.push_back(line);
    return out;
  }
};

// The expected dump in sorted order. Rows 0 to 2 belong to the page class and rows 3 to 5 to the
// handler class, and the failure tests below pick their expected subsets by these indices.
const std::vector<std::string> kRegistered = {
    "CLSID\\{15E3F6CE-F3DD-454A-8DEA-E4A380FCCB1E} | @ = CCustomPropertyPage",
    "CLSID\\{15E3F6CE-F3DD-454A-8DEA-E4A380FCCB1E}\\InprocServer32 | @ = " TESSLIN_MODULE_PATH,
    "CLSID\\{15E3F6CE-F3DD-454A-8DEA-E4A380FCCB1E}\\InprocServer32 | ThreadingModel = Both",
    "CLSID\\{D1E5209F-68FD-4529-BEE0-5E7A1F47921E} | @ = ICustomProperty",
    "CLSID\\{D1E5209F-68FD-4529-BEE0-5E7A1F47921E}\\InprocServer32 | @ = " TESSLIN_MODULE_PATH,
    "CLSID\\{D1E5209F-68FD-4529-BEE0-5E7A1F47921E}\\InprocServer32 | ThreadingModel = Both",
};

// The fixture starts with the module already registered, so the first check shows that registering
// again leaves the keys unchanged.
TEST_F(ServerTest, RegistrationWritesTheTwoClassKeysAndUnregistrationRemovesOnlyThem) {
  EXPECT_EQ(ClassKeys(), kRegistered);
  ASSERT_EQ(Entry("DllRegisterServer")(), S_OK);
  EXPECT_EQ(ClassKeys(), kRegistered);
  // A depth of zero shows that registration balanced every COM initialization it made.
  EXPECT_EQ(com::CoInitializeDepth(), 0);

  HKEY key;
  // This key differs from the handler's class ID only in its last digit and sits beside an
  // unrelated extension key. Unregistration must delete the exact class keys and leave both of
  // these.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{D1E5209F-68FD-4529-BEE0-5E7A1F47921F}", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ".vorlix", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(Entry("DllUnregisterServer")(), S_OK);
  EXPECT_EQ(win32::ClassesRootDump(),
            (std::vector<std::string>{".vorlix", "CLSID\\{D1E5209F-68FD-4529-BEE0-5E7A1F47921F}"}));
  // Created through the registry, the page needs the registration.
  IUnknown* page = nullptr;
  // With the keys gone, the runtime cannot find the page's class ID.
  EXPECT_EQ(CoCreateInstance(CLSID_CustomPropertyPage, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&page)),
            REGDB_E_CLASSNOTREG);
}

// Each failure case starts from an unregistered state, injects a write fault under one key prefix
// and checks which rows survive.
TEST_F(ServerTest, RegistrationFailuresAreReportedAndKeepWhatWasWritten) {
  ASSERT_EQ(Entry("DllUnregisterServer")(), S_OK);
  // The prefix matches only the page's class ID, so the failure leaves the handler's three rows
  // (indices 3 to 5) written, and the result is the Win32 error wrapped as an HRESULT.
  win32::FailRegistryWritesUnder("CLSID\\{15E3F6CE", ERROR_ACCESS_DENIED);
  EXPECT_EQ(Entry("DllRegisterServer")(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ClassKeys(), std::vector<std::string>(kRegistered.begin() + 3, kRegistered.end()));
  win32::ClearRegistryFaults();

  // A failure inside a class's keys stops there: the class key and its name, written before
  // it, stay with the class of the row before (the handler's row comes first); nothing after
  // it is written.
  struct Case {
    // Key prefix under which writes fail.
    const char* where;
    // Rows expected to remain after the failed registration.
    std::vector<std::string> kept;
  } const cases[] = {
      {"CLSID\\{D1E5209F-68FD-4529-BEE0-5E7A1F47921E}\\InprocServer32", {kRegistered[3]}},
      {"CLSID\\{15E3F6CE-F3DD-454A-8DEA-E4A380FCCB1E}\\InprocServer32",
       {kRegistered[0], kRegistered[3], kRegistered[4], kRegistered[5]}},
  };
  // For example, failing under the page's InprocServer32 keeps row 0 (the page's name, written
  // before the failing subkey) plus all three handler rows, which were written earlier.
  for (const Case& c : cases) {
    ASSERT_EQ(Entry("DllUnregisterServer")(), S_OK);
    win32::FailRegistryWritesUnder(c.where, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Entry("DllRegisterServer")(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) << c.where;
    EXPECT_EQ(ClassKeys(), c.kept) << c.where;
    win32::ClearRegistryFaults();
  }
  // Registered again over a whole registration, a failure leaves the earlier one alone.
  ASSERT_EQ(Entry("DllRegisterServer")(), S_OK);
  // The keys already exist from the full registration just before, so a failure partway through
  // must not remove them.
  win32::FailRegistryWritesUnder("CLSID\\{15E3F6CE-F3DD-454A-8DEA-E4A380FCCB1E}\\InprocServer32", ERROR_ACCESS_DENIED);
  EXPECT_EQ(Entry("DllRegisterServer")(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ClassKeys(), kRegistered);
  win32::ClearRegistryFaults();

  // Without either filter mapper: the mapper's failure, after the keys are written.
  com::FailSystemClass(CLSID_FilterMapper2, REGDB_E_CLASSNOTREG);
  EXPECT_EQ(Entry("DllRegisterServer")(), S_OK) << "the first mapper stands in for the second";
  com::FailSystemClass(CLSID_FilterMapper, E_OUTOFMEMORY);
  // With both mappers failing, the second mapper's own error comes back even though every key row
  // was written.
  EXPECT_EQ(Entry("DllRegisterServer")(), E_OUTOFMEMORY);
  EXPECT_EQ(ClassKeys(), kRegistered);
  // Unregistration asks for the mapper first and deletes nothing without it.
  EXPECT_EQ(Entry("DllUnregisterServer")(), E_OUTOFMEMORY);
  EXPECT_EQ(ClassKeys(), kRegistered);
  EXPECT_EQ(com::CoInitializeDepth(), 0);
}

// Registration must detect a module path longer than MAX_PATH before it writes any key, and report
// it as an insufficient buffer.
TEST_F(ServerTest, AModulePathTooLongToRegisterWritesNothing) {
  ASSERT_EQ(Entry("DllUnregisterServer")(), S_OK);
  namespace fs = std::filesystem;
  // The two long components alone add 250 characters; with the separators and "TESSLIN.so" the
  // path is at least 263 characters, which passes MAX_PATH (260) whatever the temp directory is.
  fs::path dir = fs::temp_directory_path() / ("tesslin-" + std::to_string(getpid())) / std::string(150, 'd') /
                 std::string(100, 'e');
  fs::create_directories(dir);
  fs::path copy = dir / "TESSLIN.so";
  fs::copy_file(TESSLIN_MODULE_PATH, copy, fs::copy_options::overwrite_existing);
  ASSERT_GT(copy.string().size(), static_cast<size_t>(MAX_PATH));
  // Loading the copy gives a second module instance, and its DllRegisterServer uses its own long
  // file name.
  HMODULE far = LoadLibraryA(copy.c_str());
  ASSERT_NE(far, nullptr);
  auto reg = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(far, "DllRegisterServer")));
  EXPECT_EQ(reg(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_TRUE(ClassKeys().empty());
  FreeLibrary(far);
  // Removes the whole per-process tree, not just the copy, so reruns under the same pid start
  // clean.
  fs::remove_all(fs::temp_directory_path() / ("tesslin-" + std::to_string(getpid())));
}

TEST_F(ServerTest, TheModuleExportsExactlyItsFiveEntryPoints) {
  // The --defined-only flag drops imported symbols, so only what the module itself defines is
  // listed.
  std::string command = std::string("nm -D --defined-only '") + TESSLIN_MODULE_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    char type;
    char name[400];
    // Each line is "address type name". Types T, D, B and W cover text, initialized data,
    // uninitialized data and weak symbols. The width 399 keeps the name within its 400-byte
    // buffer, and lines with fewer fields fail the match.
    if (sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'D' || type == 'B' || type == 'W'))
      names.push_back(name);
  }
  // A nonzero status would mean the listing is not trustworthy, so the test stops there.
  ASSERT_EQ(pclose(pipe), 0);
  // Sorting makes the comparison independent of the order in which nm prints symbols.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain", "DllRegisterServer",
                                             "DllUnregisterServer"}));
}

TEST_F(ServerTest, TheModuleCarriesItsVersionBlockAndManifest) {
  const VERSION_BLOCK* version = win32::ModuleVersion(module_);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->language, 1033);
  EXPECT_EQ(version->fileVersionMS, 0x00010001u);
  EXPECT_EQ(version->fileVersionLS, 0x000000A7u);
  EXPECT_EQ(version->productVersionMS, 0x00010001u);
  EXPECT_EQ(version->productVersionLS, 0x000000A7u);
  std::vector<std::pair<std::string, std::string>> strings;
  for (UINT i = 0; i < version->stringCount; ++i)
    strings.emplace_back(version->strings[i].name, version->strings[i].value);
  // Compared as an ordered list, so the string table's order is checked as well as its contents.
  EXPECT_EQ(strings, (std::vector<std::pair<std::string, std::string>>{
                         {"FileDescription", "Custom Driver Propery Page"},
                         {"ProductName", "Custom Driver Propery Page"},
                         {"FileVersion", "1.1.0.167"},
                         {"ProductVersion", "1.1.0.167"},
                     }));
  const char* manifest = win32::ModuleManifest(module_);
  ASSERT_NE(manifest, nullptr);
  // Only substrings are checked, so the manifest's formatting and other elements may vary.
  EXPECT_NE(std::string(manifest).find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(std::string(manifest).find(">true</dpiAware>"), std::string::npos);
}

TEST_F(ServerTest, ClassObjectsAndTheirRefusals) {
  auto get = ClassObject();
  void* object = nullptr;
  // The class object itself answers only IClassFactory. An unknown class ID is refused outright,
  // and the out pointer stays null in both cases.
  EXPECT_EQ(get(CLSID_CustomPropertyPage, IID_IPropertyPage, &object), E_NOINTERFACE);
  EXPECT_EQ(get(IID_IKsObject, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(get(CLSID_CustomPropertyPage, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  Filter filter;
  // Aggregating the page under an owner is refused when the interface asked for is not IUnknown.
  EXPECT_EQ(factory->CreateInstance(filter.Proxy(), IID_IPropertyPage, &object), E_NOINTERFACE);
  IPropertyPage* page = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPropertyPage, reinterpret_cast<void**>(&page)), S_OK);
  EXPECT_EQ(page->IsPageDirty(), S_FALSE);
  IUnknown* none = nullptr;
  // The page accepts exactly one object. A count of two is unexpected, and a single null object is
  // a pointer error.
  EXPECT_EQ(page->SetObjects(2, &none), E_UNEXPECTED);
  EXPECT_EQ(page->SetObjects(1, &none), E_POINTER);
  RECT r{0, 0, 10, 10};
  EXPECT_EQ(page->Activate(nullptr, &r, FALSE), E_UNEXPECTED) << "no object yet";
  // The live page keeps the module loaded until it is released.
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  page->Release();
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  // After the page and factory are released, only the server lock holds the module.
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "the lock";
  ASSERT_EQ(get(CLSID_CustomPropertyPage, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  // Balances the lock taken above on a freshly obtained factory, since the lock belongs to the
  // module and not to one factory.
  factory->LockServer(FALSE);
  factory->Release();

  // The handler exists only inside a filter's proxy.
  ASSERT_EQ(get(CLSID_CustomPropertyInterfaceHandler, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &object),
            static_cast<HRESULT>(0x80040202));  // VFW_E_NEED_OWNER
  factory->Release();
  EXPECT_EQ(object, nullptr);
}

// Only the case with a usable handle gets an aggregated handler; the other two must yield none.
TEST_F(ServerTest, TheHandlerNeedsItsOwnersKernelHandle) {
  struct Case {
    const char* name;
    com::FilterProxyOptions options;
    bool aggregated;
  } const cases[] = {
      {"no IKsObject", {false, false}, false},
      {"null handle", {true, true}, false},
      {"handle", {false, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Filter filter(c.options);
    ICustomProperty* p = filter.Property();
    EXPECT_EQ(p != nullptr, c.aggregated);
    // Releases the handler's reference so that the unload check below sees no live objects.
    if (p) p->Release();
  }
  // A failed creation leaves no object behind.
  EXPECT_EQ(CanUnloadNow(), S_OK);

  // The factory reports why: the owner's missing IKsObject, or a null handle from it.
  struct Failure {
    const char* name;
    com::FilterProxyOptions options;
    // The result CreateInstance must return for this owner.
    HRESULT result;
  } const failures[] = {
      {"no IKsObject", {false, false}, E_NOINTERFACE},
      {"null handle", {true, true}, E_UNEXPECTED},
      {"handle", {false, true}, S_OK},
  };
  auto get = ClassObject();
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    com::RemoveInterfaceHandler(KSPROPSETID_CustomDevice);
    Filter filter(f.options);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(CLSID_CustomPropertyInterfaceHandler, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IUnknown* inner = nullptr;
    EXPECT_EQ(factory->CreateInstance(filter.Proxy(), IID_IUnknown, reinterpret_cast<void**>(&inner)), f.result);
    // An inner object is returned exactly when creation succeeds, never alongside a failure.
    EXPECT_EQ(inner != nullptr, SUCCEEDED(f.result));
    if (inner) inner->Release();
    factory->Release();
  }
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(ServerTest, EachCallIsOneSynchronousPropertyRequestOnTheFiltersHandle) {
  Filter filter;
  ICustomProperty* p = filter.Property();
  ASSERT_NE(p, nullptr);
  // The driver holds 77 for property 251, so a read must return it through one GET request.
  filter.driver.Store(251, 77);
  ULONG value = 0;
  ASSERT_EQ(p->GetSetProperty(251, &value, FALSE), S_OK);
  EXPECT_EQ(value, 77u);
  KSPROPERTY seen = filter.driver.lastProperty();
  EXPECT_TRUE(seen.Set == KSPROPSETID_CustomDevice);
  EXPECT_EQ(seen.Id, 251u);
  EXPECT_EQ(seen.Flags, static_cast<ULONG>(KSPROPERTY_TYPE_GET));
  // The length is the four bytes of the ULONG value.
  EXPECT_EQ(filter.driver.lastLength(), 4u);
  value = 90;
  ASSERT_EQ(p->GetSetPropertyEx(251, &value, 4, TRUE), S_OK);
  EXPECT_EQ(filter.driver.lastProperty().Flags, static_cast<ULONG>(KSPROPERTY_TYPE_SET));
  EXPECT_EQ(filter.driver.lastLength(), 4u);
  EXPECT_EQ(filter.driver.Stored(251), 90u);
  // The log holds exactly these two requests, so each call made one round trip with no retries or
  // extra queries.
  EXPECT_EQ(filter.driver.TakeLog(), (Requests{Get(251), Set(251, 90)}));

  // Failures come back as the driver gave them, and a failed read leaves the value.
  struct Failure {
    ULONG id;
    BOOL set;
    NTSTATUS status;
  } const failures[] = {
      {7, FALSE, STATUS_NOT_FOUND},
      {0, TRUE, STATUS_INVALID_DEVICE_REQUEST},
      {251, FALSE, STATUS_UNSUCCESSFUL},
      {251, FALSE, STATUS_INVALID_PARAMETER},
  };
  // Only the 251 cases inject a status; ids 7 and 0 fail with the driver's own response. Each
  // status must arrive converted by the same status-to-HRESULT mapping.
  for (const Failure& f : failures) {
    if (f.id == 251) filter.driver.Fail(f.id, f.set, f.status);
    // The sentinel shows that a failed read does not write into the caller's value.
    value = 0xDEADBEEF;
    EXPECT_EQ(p->GetSetProperty(f.id, &value, f.set), com::HresultFromStatus(f.status)) << f.id;
    if (!f.set) {
      EXPECT_EQ(value, 0xDEADBEEFu);
    }
  }
  // A null value is refused before any request.
  filter.driver.ClearLog();
  EXPECT_EQ(p->GetSetProperty(251, nullptr, FALSE), E_POINTER);
  EXPECT_EQ(p->GetSetPropertyEx(251, nullptr, 4, TRUE), E_POINTER);
  EXPECT_TRUE(filter.driver.Log().empty());

  // The handler's IUnknown is its owner's.
  IKsObject* ks = nullptr;
  // The handler delegates QueryInterface to its owner, so it can hand out the owner's IKsObject.
  ASSERT_EQ(p->QueryInterface(IID_IKsObject, reinterpret_cast<void**>(&ks)), S_OK);
  EXPECT_NE(ks->KsGetObjectHandle(), nullptr);
  ULONG before = filter.Proxy()->AddRef();
  // The handler's AddRef goes to the owner's count: the proxy reached before, so the handler's
  // call returns before + 1, and the proxy's Release brings it back.
  EXPECT_EQ(p->AddRef(), before + 1);
  EXPECT_EQ(filter.Proxy()->Release(), before);
  p->Release();
  ks->Release();
  p->Release();
}

}  // namespace
}  // namespace tesslin_test
