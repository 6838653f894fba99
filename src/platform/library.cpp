// Libraries loaded at run time (dlopen).

#include <dlfcn.h>

#include <utility>

#include "platform/platform.h"

namespace QZDL::platform {

Library::~Library() { Unload(); }

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    Unload();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

Library Library::Load(const std::filesystem::path& path) {
  Library library;
  // A name without a folder would make dlopen search the library path: insist on a folder.
  if (!path.has_parent_path()) {
    library.error_ = "not a path: " + path.string();
    return library;
  }
  dlerror();
  library.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle_ == nullptr) {
    const char* text = dlerror();
    library.error_ = text != nullptr ? text : "dlopen failed";
  }
  return library;
}

void* Library::Symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return dlsym(handle_, name);
}

void Library::Unload() {
  if (handle_ != nullptr) {
    dlclose(std::exchange(handle_, nullptr));
  }
}

}  // namespace QZDL::platform
