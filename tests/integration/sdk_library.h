#pragma once
// A fresh instance of the built library as a host sees it: the library and the event library stand-in
// are copied into a new temporary folder and the copy is loaded with dlopen, so each test gets its own
// statics, its own event record and its own sdklogs folder. Exports are resolved by name.

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "qzdownloadsdk.h"

namespace qzdl_test {

// One call into the event library, as the stand-in recorded it.
struct EventCall {
  std::string function;           // "EventLogInitInstance", "EventLogSetGlobalProperties", "EventLogEvent"
  std::vector<std::string> args;  // the texts, in the order of the call
};

class SdkLibrary {
 public:
  // with_event_library false leaves the stand-in out of the folder.
  explicit SdkLibrary(bool with_event_library = true);
  ~SdkLibrary();
  SdkLibrary(const SdkLibrary&) = delete;
  SdkLibrary& operator=(const SdkLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& load_error() const { return load_error_; }

  // The export of that name, or nullptr.
  void* Symbol(const char* name) const;
  template <typename F>
  F* Get(const char* name) const {
    return reinterpret_cast<F*>(Symbol(name));
  }

  // dlclose now (the destructor also does it).
  void Unload();

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& library_path() const { return library_path_; }
  const std::filesystem::path& event_library_path() const { return event_library_path_; }
  std::filesystem::path log_file() const { return folder_ / "sdklogs" / "QZDownloadLog.log"; }

  // A new folder for the test's own files, removed with the instance.
  std::filesystem::path MakeFolder(const std::string& name) const;

  // Every call recorded so far, in order.
  std::vector<EventCall> EventCalls() const;
  // The events (EventLogEvent calls) recorded so far: name and parsed properties.
  std::vector<std::pair<std::string, nlohmann::json>> Events() const;

  // Polls QZDLSDKGetSDKState until it returns state, at most timeout_ms; the last state seen.
  int WaitForState(int state, int timeout_ms = 10000) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path library_path_;
  std::filesystem::path event_library_path_;
  std::filesystem::path events_file_;
  void* handle_ = nullptr;
  std::string load_error_;
};

// Holds the library thread that sends the next event of one name inside the event library stand-in
// (it is recorded first), so that the test can act at the moment that thread is busy there, with the
// thread's later work still to come. Released by Release() or the destructor (the stand-in itself lets
// go after 30 s). The library must be loaded with its stand-in.
class EventHold {
 public:
  EventHold(const SdkLibrary& sdk, const std::string& event_name);
  ~EventHold();
  EventHold(const EventHold&) = delete;
  EventHold& operator=(const EventHold&) = delete;

  // False when the stand-in's controls were not found.
  bool armed() const { return release_ != nullptr; }
  // Waits until a thread is held; false when none came within timeout_ms.
  bool WaitHeld(int timeout_ms = 20000) const;
  void Release();

 private:
  void* handle_ = nullptr;
  bool (*wait_held_)(int) = nullptr;
  void (*release_)() = nullptr;
};

// Whether a file of this path is mapped into the process (/proc/self/maps).
bool IsMapped(const std::filesystem::path& path);
// The number of threads of this process (/proc/self/task).
int ThreadCount();
// The output of a command (popen); empty when it cannot run.
std::string RunCommand(const std::string& command);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace qzdl_test

// Resolves the export of this name with its type from the public header.
#define SDK_FN(library, name) ((library).Get<decltype(::name)>(#name))
