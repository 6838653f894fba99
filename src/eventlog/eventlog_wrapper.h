#pragma once
// The only road to the event-reporting library (libqzeventlogsdk.so beside this library): loads it
// once, looks its three entry points up by name (cached under a mutex) and calls them synchronously on
// the reporting thread. Reports return false and do nothing when the library is absent.

#include <atomic>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "common/mutex.h"
#include "platform/platform.h"

namespace QZDL {

// The event library's file name, looked for only in the folder of this library's own module.
inline constexpr const char* EVENT_LOG_LIBRARY_NAME = "qzeventlogsdk";

class EventLogWrapper {
 public:
  static EventLogWrapper& GetInstance();

  // Loads the event library from the folder of the module that contains address_in_module and
  // records the outcome for every later report.
  static void InitLoad(const void* address_in_module);

  // false when a library is already held or the load fails; true after a successful load.
  bool Load(const std::filesystem::path& path);
  // The entry point of that name or nullptr; found entry points are cached.
  void* GetFunction(const std::string& name);
  // Empties the cache and frees the library when one is held.
  void Unload();

  // Looks the entry point up and calls it with the texts; false when it is missing.
  template <typename... Args>
  static bool Invoke(const std::string& name, Args... args) {
    void* entry = GetInstance().GetFunction(name);
    if (entry == nullptr) return false;
    using EntryPoint = bool (*)(Args...);
    return reinterpret_cast<EntryPoint>(entry)(args...);
  }

  // EventLogInitInstance(key, region).
  static bool InitInstance(const std::string& app_key, const std::string& region);
  // EventLogSetGlobalProperties(key, properties JSON).
  static bool SetGlobalProperties(const std::string& app_key, const std::string& properties);
  // EventLogEvent(key, event name, properties JSON).
  static bool ReportEvent(const std::string& app_key, const std::string& event_name,
                          const std::string& properties);

  const std::filesystem::path& library_path() const { return library_path_; }

  EventLogWrapper(const EventLogWrapper&) = delete;
  EventLogWrapper& operator=(const EventLogWrapper&) = delete;

 private:
  EventLogWrapper() = default;
  ~EventLogWrapper();

  // Written at load and unload only (no other thread of the system runs then).
  platform::Library library_;
  std::filesystem::path library_path_;
  std::string load_error_;  // why the last Load failed
  Mutex functions_mutex_;
  std::unordered_map<std::string, void*> functions_ GUARDED_BY(functions_mutex_);

  // The outcome of InitLoad; reports test it first.
  static std::atomic<bool> event_log_loaded_;
};

}  // namespace QZDL
