// Loading of the event library and the calls into it.

#include "eventlog/eventlog_wrapper.h"

#include "common/logger.h"
#include "common/utils.h"

namespace QZDL {

// Loads the event library at run time and forwards event reports to its entry points by name.
// InitLoad stores the outcome in this flag, and each of the three report calls tests it first, so
// before a successful load they return false without a lookup. After that, Invoke asks GetFunction
// for the address, which comes from the cache or from the loaded library.
std::atomic<bool> EventLogWrapper::event_log_loaded_{false};

EventLogWrapper& EventLogWrapper::GetInstance() {
  static EventLogWrapper instance;
  return instance;
}

EventLogWrapper::~EventLogWrapper() { Unload(); }

void EventLogWrapper::InitLoad(const void* address_in_module) {
  std::filesystem::path folder = GetCurrentModuleDir(address_in_module);
  // With the name from the header this gives "libqzeventlogsdk.so".
  std::string file_name = "lib" + WideToAnsi(AnsiToWide(EVENT_LOG_LIBRARY_NAME)) + ".so";
  EventLogWrapper& instance = GetInstance();
  bool loaded = false;
  std::string error = "the module's folder is unknown";
  // Only the folder of this library's own module counts: never the search path or the working directory.
  if (!folder.empty()) {
    loaded = instance.Load(folder / file_name);
    error = instance.load_error_;
  }
  event_log_loaded_.store(loaded);
  if (!loaded) QZLOG_ERROR("Can not load eventlog library:{}", error);
}

bool EventLogWrapper::Load(const std::filesystem::path& path) {
  // A held library is never replaced, since cached entry points still lead into it; Unload has to
  // come first.
  if (library_.IsLoaded()) {
    load_error_ = "a library is already loaded";
    return false;
  }
  // Loaded into a local first, so a failure leaves library_ and library_path_ untouched and only
  // sets load_error_.
  platform::Library library = platform::Library::Load(path);
  if (!library.IsLoaded()) {
    load_error_ = library.error();
    return false;
  }
  library_ = std::move(library);
  library_path_ = path;
  load_error_.clear();
  return true;
}

void* EventLogWrapper::GetFunction(const std::string& name) {
  if (!library_.IsLoaded()) return nullptr;
  MutexLock lock(functions_mutex_);
  auto found = functions_.find(name);
  if (found != functions_.end()) return found->second;
  // A missing entry point is not cached, so it is looked up again next time.
  void* entry = library_.Symbol(name.c_str());
  if (entry != nullptr) functions_.emplace(name, entry);
  return entry;
}

// The cache is emptied before the library goes, because its addresses are invalid once the code is
// unmapped. Without a held library this does nothing.
void EventLogWrapper::Unload() {
  if (!library_.IsLoaded()) return;
  {
    MutexLock lock(functions_mutex_);
    functions_.clear();
  }
  library_.Unload();
}

bool EventLogWrapper::InitInstance(const std::string& app_key, const std::string& region) {
  if (!event_log_loaded_.load()) return false;
  // The texts are passed as pointers into the caller's strings, valid for the duration of this
  // synchronous call.
  return Invoke("EventLogInitInstance", app_key.c_str(), region.c_str());
}

bool EventLogWrapper::SetGlobalProperties(const std::string& app_key, const std::string& properties) {
  if (!event_log_loaded_.load()) return false;
  return Invoke("EventLogSetGlobalProperties", app_key.c_str(), properties.c_str());
}

bool EventLogWrapper::ReportEvent(const std::string& app_key, const std::string& event_name,
                                  const std::string& properties) {
  if (!event_log_loaded_.load()) return false;
  return Invoke("EventLogEvent", app_key.c_str(), event_name.c_str(), properties.c_str());
}

}  // namespace QZDL
