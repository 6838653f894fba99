// The module entry: when the library is loaded, the event library beside it is loaded too. Everything
// else is made on first use and torn down by the static destructors when the library is unloaded.

#include "eventlog/eventlog_wrapper.h"

namespace {

// An object of this library, whose address names the library's own module.
const char MODULE_ANCHOR = 0;

// The event library's entry points the system calls.
constexpr const char* EVENT_ENTRY_POINTS[] = {"EventLogInitInstance", "EventLogSetGlobalProperties",
                                              "EventLogEvent"};

__attribute__((constructor)) void QzdlModuleEntry() {
  QZDL::EventLogWrapper::InitLoad(&MODULE_ANCHOR);
  // Entry points are resolved now, while the loader runs this entry anyway. A first lookup made later
  // by the run loop would need the loader's lock, which an unloading host holds while the static
  // destructors wait for the run loop to finish its queued jobs.
  for (const char* name : EVENT_ENTRY_POINTS) QZDL::EventLogWrapper::GetInstance().GetFunction(name);
}

}  // namespace
