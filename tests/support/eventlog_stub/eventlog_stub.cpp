// Stand-in of the event library for tests: records every call as one JSON line
// {"entry": "<entry point>", "args": [<texts in order>]} in the file that QZDL_EVENTLOG_RECORD names
// (nothing is recorded when it is unset). Every call succeeds.
// A test can also hold the thread that sends one event (QzdlStubHoldEvent): the call is recorded, then
// waits until the test releases it (or 30 s have passed), so the test acts while that thread is busy.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#define QZDL_STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex record_mutex;  // keeps lines from threads whole and in one order

void Record(const char* entry, std::initializer_list<const char*> args) {
  const char* file = std::getenv("QZDL_EVENTLOG_RECORD");
  if (file == nullptr || *file == '\0') return;
  nlohmann::json line = {{"entry", entry}, {"args", nlohmann::json::array()}};
  for (const char* arg : args)
    line["args"].push_back(arg != nullptr ? nlohmann::json(arg) : nlohmann::json(nullptr));
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lock(record_mutex);
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* bytes = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, bytes, left);
    if (written <= 0) break;
    bytes += written;
    left -= static_cast<size_t>(written);
  }
  ::close(fd);
}

// The hold of one event: armed by the test, taken by the first call of that name, ended by the test.
struct Hold {
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  std::string armed;  // the event name to hold; empty when none is armed
  bool held = false;  // a call waits in the hold
  bool released = false;
};

Hold& TheHold() {
  static Hold hold;
  return hold;
}

void WaitIfHeld(const char* event_name) {
  Hold& hold = TheHold();
  std::unique_lock<std::mutex> lock(hold.mutex);
  if (hold.armed.empty() || event_name == nullptr || hold.armed != event_name) return;
  hold.armed.clear();
  hold.held = true;
  hold.changed.notify_all();
  hold.changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold.released; });
  hold.held = false;
}

}  // namespace

// Test controls (not part of the event library's interface).
QZDL_STUB_EXPORT void QzdlStubHoldEvent(const char* event_name) {
  Hold& hold = TheHold();
  std::lock_guard<std::mutex> lock(hold.mutex);
  hold.armed = event_name != nullptr ? event_name : "";
  hold.released = false;
}

QZDL_STUB_EXPORT bool QzdlStubWaitHeld(int timeout_ms) {
  Hold& hold = TheHold();
  std::unique_lock<std::mutex> lock(hold.mutex);
  return hold.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return hold.held; });
}

QZDL_STUB_EXPORT void QzdlStubRelease() {
  Hold& hold = TheHold();
  std::lock_guard<std::mutex> lock(hold.mutex);
  hold.armed.clear();
  hold.released = true;
  hold.changed.notify_all();
}

QZDL_STUB_EXPORT bool EventLogInitInstance(const char* app_key, const char* region) {
  Record("EventLogInitInstance", {app_key, region});
  return true;
}

#ifndef QZDL_STUB_WITHOUT_GLOBAL_PROPERTIES
QZDL_STUB_EXPORT bool EventLogSetGlobalProperties(const char* app_key, const char* properties) {
  Record("EventLogSetGlobalProperties", {app_key, properties});
  return true;
}
#endif

QZDL_STUB_EXPORT bool EventLogEvent(const char* app_key, const char* event_name, const char* properties) {
  Record("EventLogEvent", {app_key, event_name, properties});
  WaitIfHeld(event_name);
  return true;
}
