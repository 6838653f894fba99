#pragma once
// Writes folder patches in HDiffPatch's folder diff format for cases the shared vectors lack: an empty
// old folder patched into new files and folders, without compression or checksums. Any thread.

#include <string>
#include <utility>
#include <vector>

namespace QZDL::test {

// One path of the new folder: a folder when it ends with '/', else a file with the given content.
struct NewFolderPath {
  std::string path;
  std::string content;
};

// The diff bytes; paths must be given in byte-wise sorted order, parents before their contents.
std::string MakeFolderDiffFromEmpty(const std::vector<NewFolderPath>& paths);

}  // namespace QZDL::test
