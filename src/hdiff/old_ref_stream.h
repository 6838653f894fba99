#pragma once
// The old reference files of a folder patch read as one stream at random positions; at most a given
// number of them are open at a time (least recently used closed first). Single-threaded; owns the
// descriptors it opened.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "hdiff/old_data.h"
#include "hdiff/unique_fd.h"

namespace QZDL::hdiff {

class OldRefStream : public OldData {
 public:
  OldRefStream(size_t cache_size, size_t max_open);
  // Appends a file; false if it is not a regular file. Symbolic links in the old folder were made by its
  // user and are followed; an empty path is an empty file.
  bool Add(const std::string& path);
  uint64_t Size() const override { return size_; }

 protected:
  int RawReadAt(uint64_t pos, uint8_t* dst, size_t n) override;

 private:
  struct File {
    std::string path;
    uint64_t begin = 0;
    uint64_t size = 0;
  };
  int OpenFd(size_t index, int* fd);

  size_t max_open_;
  std::vector<File> files_;
  uint64_t size_ = 0;
  std::list<std::pair<size_t, UniqueFd>> open_;  // most recently used first
};

}  // namespace QZDL::hdiff
