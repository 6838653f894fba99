#include "hdiff/new_tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "hdiff/unique_fd.h"
#include "hdiff/varint.h"

namespace QZDL::hdiff {
namespace {

int MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  struct stat st {};
  // An existing folder is written into; anything else (a file, a symbolic link) is an error.
  if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return DIRPATCH_PATCH_FILE_ERROR;
}

int MakeEmptyFile(const std::string& path, bool no_follow) {
  FileSink f(16);
  if (f.Create(path, no_follow) || f.Close()) return DIRPATCH_PATCH_FILE_ERROR;
  return 0;
}

}  // namespace

NewTreeWriter::NewTreeWriter(const DirDiffInfo& info, const DirDiffHead& head, const std::string& old_root,
                             const std::string& new_root, DirPatchListener* listener, Checksum* new_check,
                             Checksum* copy_check, size_t buffer_size)
    : info_(info),
      head_(head),
      old_root_(old_root),
      new_root_(new_root),
      listener_(listener),
      new_check_(new_check),
      copy_check_(copy_check),
      buffer_size_(buffer_size) {}

int NewTreeWriter::Fail(int rc) {
  if (error_ == 0) error_ = rc;
  return rc;
}

int NewTreeWriter::Write(const uint8_t* data, size_t n) {
  while (n > 0) {
    if (!current_) {
      if (int rc = WalkToNextRef()) return rc;
      if (!current_) return Fail(kFormatError);  // more output than the reference sizes
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, current_left_));
    if (current_->Write(data, take) != 0) return Fail(DIRPATCH_PATCH_FILE_ERROR);
    if (new_check_) new_check_->Update(data, take);
    written_ += take;
    current_left_ -= take;
    data += take;
    n -= take;
    if (current_left_ == 0) {
      int rc = current_->Close();
      current_.reset();
      if (rc) return Fail(DIRPATCH_PATCH_FILE_ERROR);
    }
  }
  return 0;
}

int NewTreeWriter::Finish() {
  if (current_) return Fail(kFormatError);
  if (int rc = WalkToNextRef()) return rc;
  return current_ ? Fail(kFormatError) : 0;
}

int NewTreeWriter::WalkToNextRef() {
  while (index_ < head_.new_paths.size()) {
    size_t i = index_++;
    const std::string& rel = head_.new_paths[i];
    if (i == 0 && info_.new_is_dir) continue;  // the output folder, made before the walk
    if (listener_) listener_->OnNewPath(rel);
    // The new folder is the caller's fresh one, so no user made a link in it: paths from the diff are never
    // opened through a symbolic link there; only the caller's own path (index 0) is.
    if (ref_ < head_.new_refs.size() && head_.new_refs[ref_] == i) {
      uint64_t size = head_.new_ref_sizes[ref_++];
      if (size > 0) {
        current_ = std::make_unique<FileSink>(buffer_size_);
        if (current_->Create(NewPath(i), i != 0)) return Fail(DIRPATCH_PATCH_FILE_ERROR);
        current_left_ = size;
        return 0;
      }
    } else if (pair_ < head_.pairs.size() && head_.pairs[pair_].first == i) {
      if (int rc = CopyOld(head_.pairs[pair_++].second, i)) return Fail(rc);
      continue;
    }
    if (int rc = IsFolderPath(rel) ? MakeFolder(NewPath(i)) : MakeEmptyFile(NewPath(i), i != 0)) {
      return Fail(rc);
    }
  }
  return 0;
}

int NewTreeWriter::CopyOld(uint64_t old_index, size_t new_index) {
  std::string source = info_.old_is_dir ? JoinPath(old_root_, head_.old_paths[old_index]) : old_root_;
  FileSink out(buffer_size_);
  if (out.Create(NewPath(new_index), new_index != 0)) return DIRPATCH_PATCH_FILE_ERROR;
  if (!source.empty()) {
    // The old folder is the user's: a link there is followed, as for the old reference files.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in.Valid() || ::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return DIRPATCH_PATCH_FILE_ERROR;
    std::vector<uint8_t> buf(buffer_size_);
    for (uint64_t pos = 0;;) {
      size_t got = 0;
      if (PreadFull(in.Get(), pos, buf.data(), buf.size(), &got)) return DIRPATCH_PATCH_FILE_ERROR;
      if (got == 0) break;
      if (copy_check_) copy_check_->Update(buf.data(), got);
      if (out.Write(buf.data(), got)) return DIRPATCH_PATCH_FILE_ERROR;
      pos += got;
    }
  }
  return out.Close() ? DIRPATCH_PATCH_FILE_ERROR : 0;
}

}  // namespace QZDL::hdiff
