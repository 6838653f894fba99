// hpatch_dir(): applies an HDIFF19 folder diff.

#include "hdiff/hpatch.h"

namespace QZDL::hdiff {

int hpatch_dir(const std::string& old_dir, const std::string& diff_file, const std::string& new_dir,
               bool load_old_whole, size_t cache_size, size_t max_open_files, const CheckSumSet& checksum_set,
               DirPatchListener* listener, uint64_t diff_offset, uint64_t diff_size) {
  (void)old_dir; (void)diff_file; (void)new_dir; (void)load_old_whole; (void)cache_size; (void)max_open_files;
  (void)checksum_set; (void)listener; (void)diff_offset; (void)diff_size;
  return DIRPATCH_DIRDIFFINFO_ERROR;
}

}  // namespace QZDL::hdiff
