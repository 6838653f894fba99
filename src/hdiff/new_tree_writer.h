#pragma once
// Writes the new side of a folder patch: walks the new path list in order, making folders, empty files
// and copies of old files, and cuts the embedded diff's output into the new reference files. Single-
// threaded; owns the one new file open at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hdiff/checksum.h"
#include "hdiff/dir_patch.h"
#include "hdiff/file_sink.h"
#include "hdiff/hpatch.h"

namespace QZDL::hdiff {

class NewTreeWriter : public OutputSink {
 public:
  // The checksums (may be null) receive the new reference data and the copied files' data.
  NewTreeWriter(const DirDiffInfo& info, const DirDiffHead& head, const std::string& old_root,
                const std::string& new_root, DirPatchListener* listener, Checksum* new_check,
                Checksum* copy_check, size_t buffer_size);

  // Walks up to the first new reference file that takes data.
  int Walk() { return WalkToNextRef(); }
  // The embedded diff's output: the new reference files in list order.
  int Write(const uint8_t* data, size_t n) override;
  uint64_t Written() const override { return written_; }
  // Walks the rest of the list once the embedded diff is done.
  int Finish();
  // The first failure of the writer itself (DIRPATCH_PATCH_FILE_ERROR or kFormatError), or 0.
  int Error() const { return error_; }

 private:
  int Fail(int rc);
  std::string NewPath(size_t index) const { return JoinPath(new_root_, head_.new_paths[index]); }
  // Handles entries until one that takes data from the embedded diff is open (or the list ends).
  int WalkToNextRef();
  int CopyOld(uint64_t old_index, size_t new_index);

  const DirDiffInfo& info_;
  const DirDiffHead& head_;
  std::string old_root_;
  std::string new_root_;
  DirPatchListener* listener_;
  Checksum* new_check_;
  Checksum* copy_check_;
  size_t buffer_size_;
  size_t index_ = 0;  // next entry of the new path list
  size_t ref_ = 0;    // next new reference
  size_t pair_ = 0;   // next same-file pair
  std::unique_ptr<FileSink> current_;
  uint64_t current_left_ = 0;
  uint64_t written_ = 0;
  int error_ = 0;
};

}  // namespace QZDL::hdiff
