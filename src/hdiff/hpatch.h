#pragma once
// Applies patches made by HDiffPatch's diff tool: single files (HDIFF13, HDIFFSF20, bsdiff, VCDIFF) and
// whole folders (HDIFF19). Streams with bounded memory; callable from any thread, no shared state.
// Paths are UTF-8. Results are HDiffPatch's own return codes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QZDL::hdiff {

enum ReturnCode : int {
  HPATCH_SUCCESS = 0,
  HPATCH_OPTIONS_ERROR = 1,
  HPATCH_OPENREAD_ERROR = 2,
  HPATCH_OPENWRITE_ERROR = 3,
  HPATCH_FILEREAD_ERROR = 4,
  HPATCH_FILEWRITE_ERROR = 5,
  HPATCH_FILEDATA_ERROR = 6,
  HPATCH_FILECLOSE_ERROR = 7,
  HPATCH_MEM_ERROR = 8,
  HPATCH_HDIFFINFO_ERROR = 9,
  HPATCH_COMPRESSTYPE_ERROR = 10,
  HPATCH_HPATCH_ERROR = 11,
  HPATCH_PATHTYPE_ERROR = 12,
  HPATCH_TEMPPATH_ERROR = 13,
  HPATCH_DELETEPATH_ERROR = 14,
  HPATCH_RENAMEPATH_ERROR = 15,
  HPATCH_SPATCH_ERROR = 16,
  HPATCH_BSPATCH_ERROR = 17,
  HPATCH_VCPATCH_ERROR = 18,
  HPATCH_DECOMPRESSER_OPEN_ERROR = 20,
  HPATCH_DECOMPRESSER_CLOSE_ERROR = 21,
  HPATCH_DECOMPRESSER_MEM_ERROR = 22,
  HPATCH_DECOMPRESSER_DECOMPRESS_ERROR = 23,
  HPATCH_FILEWRITE_NO_SPACE_ERROR = 24,
  HPATCH_MULTITHREAD_ERROR = 25,
  DIRPATCH_DIRDIFFINFO_ERROR = 101,
  DIRPATCH_CHECKSUMTYPE_ERROR = 102,
  DIRPATCH_CHECKSUMSET_ERROR = 103,
  DIRPATCH_CHECKSUM_DIFFDATA_ERROR = 104,
  DIRPATCH_CHECKSUM_OLDDATA_ERROR = 105,
  DIRPATCH_CHECKSUM_NEWDATA_ERROR = 106,
  DIRPATCH_CHECKSUM_COPYDATA_ERROR = 107,
  DIRPATCH_PATCH_ERROR = 108,
  DIRPATCH_LAOD_DIRDIFFDATA_ERROR = 109,
  DIRPATCH_OPEN_OLDPATH_ERROR = 110,
  DIRPATCH_OPEN_NEWPATH_ERROR = 111,
  DIRPATCH_CLOSE_OLDPATH_ERROR = 112,
  DIRPATCH_CLOSE_NEWPATH_ERROR = 113,
  DIRPATCH_PATCHBEGIN_ERROR = 114,
  DIRPATCH_PATCHFINISH_ERROR = 115,
  DIRPATCH_PATCH_FILE_ERROR = 116,
};

// Which checksum a folder patch uses and which of its four checks run. No checksum named means the one
// the diff names.
struct CheckSumSet {
  const char* checksum_name = nullptr;
  bool check_old_ref_data = true;
  bool check_new_ref_data = true;
  bool check_copy_file_data = true;
  bool check_dir_diff_data = true;
};

// Hears about a folder patch as it runs; nullptr means the default listener (which does nothing more).
class DirPatchListener {
 public:
  virtual ~DirPatchListener() = default;
  // Called before a new file or folder is written, with its path relative to the new folder ("a/b.txt",
  // folders ending in '/'), in the diff's path order. Not called for the new folder itself.
  virtual void OnNewPath(const std::string& relative_path) { (void)relative_path; }
};

// Patches old_file with diff_file into new_file (overwritten). diff_size 0 means "to the end of the file".
// An empty old_file means an empty old file. On failure new_file is removed. Neither load_old_whole nor
// vcdiff_in_memory changes memory use: the old file is always read at random positions.
int hpatch(const std::string& old_file, const std::string& diff_file, const std::string& new_file,
           bool load_old_whole, size_t cache_size, uint64_t diff_offset, uint64_t diff_size,
           bool vcdiff_checksum, bool vcdiff_in_memory);

// Patches the folder old_dir with the folder diff diff_file into new_dir (created or written into).
// Paths in the diff that would leave new_dir or old_dir are refused (DIRPATCH_LAOD_DIRDIFFDATA_ERROR) before
// anything is written. On failure what was written so far stays: patch into a folder of your own.
// At most max_open_files files are open at a time (never fewer than 4 are used).
int hpatch_dir(const std::string& old_dir, const std::string& diff_file, const std::string& new_dir,
               bool load_old_whole, size_t cache_size, size_t max_open_files, const CheckSumSet& checksum_set,
               DirPatchListener* listener, uint64_t diff_offset, uint64_t diff_size);

}  // namespace QZDL::hdiff
