// The module entry: when the library is loaded, the event library beside it is loaded too. Everything
// else is made on first use and torn down by the static destructors when the library is unloaded.

#include "eventlog/eventlog_wrapper.h"

namespace {

// An object of this library, whose address names the library's own module.
const char MODULE_ANCHOR = 0;

__attribute__((constructor)) void QzdlModuleEntry() { QZDL::EventLogWrapper::InitLoad(&MODULE_ANCHOR); }

}  // namespace
