// Error numbers of the calling thread and their texts.

#include <cerrno>
#include <system_error>

#include "platform/platform.h"

namespace QZDL::platform {

int LastError() { return errno; }

std::string ErrorText(int error) { return std::generic_category().message(error); }

bool IsDiskFullError(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace QZDL::platform
