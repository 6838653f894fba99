#include "sdk_library.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace qzdl_test {

namespace fs = std::filesystem;

namespace {

constexpr const char* RECORD_ENV = "QZDL_EVENTLOG_RECORD";

// mkdtemp replaces the X's in place, so it needs the string's own writable buffer. An empty path
// reports failure to the constructor.
fs::path MakeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "qzdl_integration_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return fs::path(pattern);
}

}  // namespace

SdkLibrary::SdkLibrary(bool with_event_library) {
  folder_ = MakeTempFolder();
  if (folder_.empty()) {
    load_error_ = "no temporary folder";
    return;
  }
  library_path_ = folder_ / "libqzdownloadsdk.so";
  event_library_path_ = folder_ / "libqzeventlogsdk.so";
  events_file_ = folder_ / "events.jsonl";
  std::error_code ec;
  fs::copy_file(QZDL_SDK_LIBRARY, library_path_, ec);
  // The !ec test keeps a failure of the first copy from being overwritten by the result of the
  // second.
  if (!ec && with_event_library) fs::copy_file(QZDL_EVENT_STUB_LIBRARY, event_library_path_, ec);
  if (ec) {
    load_error_ = "copy failed: " + ec.message();
    return;
  }
  // The stand-in reads the variable at every call; it is set before any thread of the library runs.
  setenv(RECORD_ENV, events_file_.c_str(), 1);
  // RTLD_NOW makes an unresolved symbol fail here, where load_error_ can report it, and RTLD_LOCAL
  // keeps this copy's symbols from satisfying those of libraries loaded later.
  handle_ = dlopen(library_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) load_error_ = dlerror();
}

SdkLibrary::~SdkLibrary() {
  Unload();
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

void* SdkLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

void SdkLibrary::Unload() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    // Clearing the handle makes a second call, such as the destructor's, do nothing and turns
    // later Symbol() lookups into nullptr.
    handle_ = nullptr;
  }
}

fs::path SdkLibrary::MakeFolder(const std::string& name) const {
  fs::path path = folder_ / name;
  fs::create_directories(path);
  return path;
}

std::vector<EventCall> SdkLibrary::EventCalls() const {
  std::vector<EventCall> calls;
  std::ifstream in(events_file_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // With exceptions off, a line that is not valid JSON, such as one still being written, is
    // skipped; each call rereads the file from the start, so a later call can pick it up.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.contains("entry") || !record.contains("args")) continue;
    EventCall call;
    call.function = record["entry"].get<std::string>();
    for (const auto& arg : record["args"])
      call.args.push_back(arg.is_string() ? arg.get<std::string>() : "<null>");
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::pair<std::string, nlohmann::json>> SdkLibrary::Events() const {
  std::vector<std::pair<std::string, nlohmann::json>> events;
  for (const EventCall& call : EventCalls()) {
    if (call.function != "EventLogEvent" || call.args.size() != 3) continue;
    // Properties that fail to parse become a discarded JSON value, so the event still counts.
    events.emplace_back(call.args[1], nlohmann::json::parse(call.args[2], nullptr, false));
  }
  return events;
}

int SdkLibrary::WaitForState(int state, int timeout_ms) const {
  auto get_state = Get<decltype(::QZDLSDKGetSDKState)>("QZDLSDKGetSDKState");
  if (get_state == nullptr) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The state is read once before the deadline matters, so a timeout of 0 still returns a real
  // state.
  int seen = get_state();
  while (seen != state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = get_state();
  }
  return seen;
}

EventHold::EventHold(const SdkLibrary& sdk, const std::string& event_name) {
  // The library has already loaded its stand-in; this only takes a second reference to it.
  handle_ = dlopen(sdk.event_library_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle_ == nullptr) return;
  auto hold = reinterpret_cast<void (*)(const char*)>(dlsym(handle_, "QzdlStubHoldEvent"));
  wait_held_ = reinterpret_cast<bool (*)(int)>(dlsym(handle_, "QzdlStubWaitHeld"));
  auto release = reinterpret_cast<void (*)()>(dlsym(handle_, "QzdlStubRelease"));
  if (hold == nullptr || wait_held_ == nullptr || release == nullptr) return;
  hold(event_name.c_str());
  // Set last, since armed() and WaitHeld() take a non-null release_ as proof that all three
  // functions were found and the hold was requested.
  release_ = release;
}

EventHold::~EventHold() {
  // The release must precede dlclose, as release_ points into the library that handle_ keeps
  // mapped.
  Release();
  if (handle_ != nullptr) dlclose(handle_);
}

bool EventHold::WaitHeld(int timeout_ms) const { return release_ != nullptr && wait_held_(timeout_ms); }

void EventHold::Release() {
  if (release_ != nullptr) release_();
}

bool IsMapped(const fs::path& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path ends a maps line, so only the tail is compared: a 30-character path against a
    // 100-character line starts at 70. The size test comes first because the unsigned subtraction
    // would wrap on a shorter line.
    if (line.size() >= path.native().size() &&
        line.compare(line.size() - path.native().size(), std::string::npos, path.native()) == 0) {
      return true;
    }
  }
  return false;
}

int ThreadCount() {
  int count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  // The pipe is drained first, so a command with much output cannot block on a full pipe while
  // pclose waits for it to exit.
  pclose(pipe);
  return output;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace qzdl_test
