#pragma once
// A file system that reports a failed write only when the file is closed, as network file systems do:
// while a CloseFailure is alive, close() of a descriptor open on its file closes the descriptor and then
// fails with EIO. The test executable's close() stands in front of the C library's for the whole process
// and passes every other call through. Arm from the test thread; closes on any thread are seen.

#include <filesystem>

namespace QZDL::test {

class CloseFailure {
 public:
  // file: the path the descriptor resolves to (links and folders resolved), as /proc shows it.
  explicit CloseFailure(const std::filesystem::path& file);
  ~CloseFailure();
  CloseFailure(const CloseFailure&) = delete;
  CloseFailure& operator=(const CloseFailure&) = delete;

  // How many closes were made to fail since this one was armed.
  int Failures() const;
};

}  // namespace QZDL::test
