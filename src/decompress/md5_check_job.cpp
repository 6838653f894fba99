// The MD5 check job: compares a downloaded file's digest with the expected one on the worker thread.

#include "common/logger.h"
#include "common/utils.h"
#include "decompress/decompress_controller.h"

namespace QZDL {

bool DecompressController::MD5CheckJob::operator()() const {
  JobScope scope;
  // A stopped check counts as a match: the task then finds itself stopped and does nothing.
  const bool matches = FileMD5Compare(file, md5, stop_flag);
  scope.End();
  if (callback) callback(matches);
  return true;
}

}  // namespace QZDL
