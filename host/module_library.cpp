/*
 * Opens a module's shared library, looks up the two functions needed to create modules from it,
 * and ties the library's lifetime to a ModuleLibrary object. Two alternative sets of helpers, one
 * built on the Windows loader and one on dlopen, offer the same three operations, so the class
 * itself has no platform branches. A non-null handle means ownership: it moves with the object and
 * is closed by the destructor or by move assignment. The export pointers lead into the loaded
 * library, so the object has to outlive their use.
 */
#include <utility>

#include "host/host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#endif

namespace quillmoor::host {

namespace {

#if defined(_WIN32)
void* OpenLibrary(const std::string& path, std::string* error) {
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) {
    *error =
        "cannot load module library " + path + " (error " + std::to_string(GetLastError()) + ")";
  }
  return reinterpret_cast<void*>(handle);
}
void* Symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void CloseLibrary(void* handle) {
  FreeLibrary(static_cast<HMODULE>(handle));
}
#else
void* OpenLibrary(const std::string& path, std::string* error) {
  // A bare name would make dlopen search the system's paths; a path is meant here.
  const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
  // instead of a later call. RTLD_LOCAL keeps its symbols from satisfying those of libraries
  // loaded afterwards.
  void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message once read, so it is called a single time and the result kept.
    const char* why = dlerror();
    *error = "cannot load module library " + path + ": " + (why ? why : "unknown error");
  }
  return handle;
}
void* Symbol(void* handle, const char* name) {
  return dlsym(handle, name);
}
void CloseLibrary(void* handle) {
  dlclose(handle);
}
#endif

}  // namespace

ModuleLibrary ModuleLibrary::Load(const std::string& path) {
  std::string error;
  void* handle = OpenLibrary(path, &error);
  if (handle == nullptr) throw Error(error);
  ModuleLibrary library;
  // The object takes the handle before the lookups, so a throw further down still closes the
  // library.
  library.m_handle = handle;
  library.m_path = path;
  library.m_exports.get_module_properties =
      reinterpret_cast<GetModulePropertiesFunction>(Symbol(handle, "getModuleProperties"));
  library.m_exports.make_module =
      reinterpret_cast<MakeModuleFunction>(Symbol(handle, "makeModule"));
  if (library.m_exports.get_module_properties == nullptr ||
      library.m_exports.make_module == nullptr) {
    // The destructor closes the handle.
    throw Error(path + " is not a module library: it does not export getModuleProperties and " +
                "makeModule");
  }
  return library;
}

// Wraps functions already present in the program. No handle is set here, as there is no library to
// close.
ModuleLibrary ModuleLibrary::Bind(ModuleExports exports) {
  ModuleLibrary library;
  library.m_exports = exports;
  library.m_path = "(linked in)";
  return library;
}

// Emptying the other object's handle leaves exactly one owner, so the library is closed once.
ModuleLibrary::ModuleLibrary(ModuleLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)),
      m_exports(other.m_exports),
      m_path(std::move(other.m_path)) {}

ModuleLibrary& ModuleLibrary::operator=(ModuleLibrary&& other) noexcept {
  // Without this test a self-move would close the library and then keep its stale handle.
  if (this != &other) {
    if (m_handle != nullptr) CloseLibrary(m_handle);
    m_handle = std::exchange(other.m_handle, nullptr);
    m_exports = other.m_exports;
    m_path = std::move(other.m_path);
  }
  return *this;
}

ModuleLibrary::~ModuleLibrary() {
  if (m_handle != nullptr) CloseLibrary(m_handle);
}

std::string DefaultModulePath() {
#if defined(_WIN32)
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self, n);
  const auto slash = dir.find_last_of("\\/");
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  return dir + "\\Module.dll";
#else
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // "./x" stands in, which the cut at the last slash turns into ".", the current directory.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
  dir = dir.substr(0, dir.find_last_of('/'));
  // In a build tree the module is beside the program; installed, it is in the package's own
  // library folder, which the build names relative to the program's.
  std::string beside = dir + "/quillmoor.so";
#if defined(QUILLMOOR_INSTALLED_MODULE)
  // The installed path is returned only when nothing lies beside the program and the installed
  // file exists. If both are missing, the path beside the program is the result.
  if (access(beside.c_str(), F_OK) != 0) {
    const auto installed =
        std::filesystem::path(dir + "/" QUILLMOOR_INSTALLED_MODULE).lexically_normal();
    if (access(installed.c_str(), F_OK) == 0) return installed.string();
  }
#endif
  return beside;
#endif
}

}  // namespace quillmoor::host
