// hpatch_dir(): applies an HDIFF19 folder diff. The old reference files are read as one stream, the new
// reference files are cut from the embedded diff's output while the new path list is walked in order.

#include "hdiff/dir_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <unordered_map>

#include "hdiff/byte_stream.h"
#include "hdiff/checksum.h"
#include "hdiff/decompress_stream.h"
#include "hdiff/diff_file.h"
#include "hdiff/file_sink.h"
#include "hdiff/hpatch.h"
#include "hdiff/new_tree_writer.h"
#include "hdiff/old_data.h"
#include "hdiff/old_ref_stream.h"
#include "hdiff/patch_formats.h"
#include "hdiff/varint.h"

namespace QZDL::hdiff {
namespace {

constexpr char VERSION[] = "HDIFF19";
constexpr size_t MAX_HEADER = 1024;
constexpr size_t MAX_NAME = 259;
// Caps one digest's length, which also keeps 4 * digest_size from overflowing when the head data's
// position is computed.
constexpr uint64_t MAX_DIGEST = 64;
// Head data larger than this (paths and lists) is refused rather than loaded.
constexpr uint64_t MAX_HEAD_DATA = 256ull << 20;

// Parses the text head, then the number fields, then works out where each following section
// starts. The sections lie in this order: four digest slots, head data, private_extern bytes,
// extern_size bytes, embedded diff. Nothing after the header is loaded here except the embedded
// diff's own header.
int ReadDirDiffInfo(const DiffFile& diff, DirDiffInfo* info) {
  std::string head;
  if (int rc = ReadHead(diff, 0, diff.Size(), MAX_HEADER, &head)) return rc;
  size_t amp = head.find('&');
  if (amp == std::string::npos || amp >= 260 || head.compare(0, amp, VERSION) != 0 ||
      amp != sizeof(VERSION) - 1) {
    return kFormatError;
  }
  // For a head of "HDIFF19&zstd&crc32" and a NUL, amp is 7, amp2 is 12 and nul is 18, so the names
  // are cut from 8 to 11 and 13 to 17 and the numbers start at 19. Either name may be empty.
  size_t amp2 = head.find('&', amp + 1);
  if (amp2 == std::string::npos || amp2 - amp - 1 > MAX_NAME) return kFormatError;
  size_t nul = head.find('\0', amp2 + 1);
  if (nul == std::string::npos || nul - amp2 - 1 > MAX_NAME) return kFormatError;
  info->compressor = head.substr(amp + 1, amp2 - amp - 1);
  info->checksum = head.substr(amp2 + 1, nul - amp2 - 1);
  SpanReader r(reinterpret_cast<const uint8_t*>(head.data()) + nul + 1, head.size() - nul - 1);
  // The order of this array is the order of the varints in the diff, so an entry can't be moved
  // without misreading every field after it.
  uint64_t* fields[] = {&info->old_is_dir,    &info->new_is_dir,   &info->old_count,      &info->old_sum,
                        &info->new_count,     &info->new_sum,      &info->old_ref_count,  &info->old_ref_size,
                        &info->new_ref_count, &info->new_ref_size, &info->pair_count,     &info->same_size,
                        &info->exec_count,    &info->reserved,     &info->private_extern, &info->extern_size,
                        &info->head_size,     &info->head_comp,    &info->digest_size};
  for (uint64_t* f : fields) {
    if (r.ReadUvarint(f)) return kFormatError;
  }
  if (info->old_is_dir > 1 || info->new_is_dir > 1 || info->digest_size > MAX_DIGEST) return kFormatError;
  info->slots_begin = nul + 1 + r.Position();
  uint64_t pos = info->slots_begin + 4 * info->digest_size;
  info->head_begin = pos;
  // A head_comp of 0 means the head data is stored plain and takes head_size bytes in the file.
  uint64_t stored_head = info->head_comp != 0 ? info->head_comp : info->head_size;
  // Each addition is checked because the lengths come straight from the diff; a wrapped sum could
  // otherwise pass the test against diff.Size().
  if (AddOverflows(pos, stored_head, &pos) || AddOverflows(pos, info->private_extern, &pos) ||
      AddOverflows(pos, info->extern_size, &pos) || pos > diff.Size()) {
    return kFormatError;
  }
  if (ReadCompressedDiffInfo(diff, pos, diff.Size(), &info->embedded)) return kFormatError;
  const CompressedDiffInfo& e = info->embedded;
  // The embedded diff works on the joined reference files, so its old and new sizes must equal the
  // totals declared here. Its compressor name may be empty, but if present it must match the outer
  // one, which is the name later tested by OpenDirDiff.
  if (e.old_size != info->old_ref_size || e.new_size != info->new_ref_size ||
      (!e.compressor.empty() && e.compressor != info->compressor)) {
    return kFormatError;
  }
  return 0;
}

// The folder that holds path ("" for the root's direct children).
std::string ParentOf(const std::string& path) {
  // Drops a folder's own trailing slash first, so "a/b/" gives "a/" rather than itself; "a/b" also
  // gives "a/", and "a" gives "".
  std::string p = IsFolderPath(path) ? path.substr(0, path.size() - 1) : path;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// Splits sum bytes into exactly count NUL-terminated paths. Bytes left over after the last path
// are an error, as is a path without its NUL.
int ReadPaths(SpanReader& r, uint64_t count, uint64_t sum, std::vector<std::string>* paths) {
  // An oversized sum is cut to one byte more than remains: still too much for the reader to
  // supply, but a value that survives the cast to size_t.
  const uint8_t* bytes = r.Take(static_cast<size_t>(std::min<uint64_t>(sum, r.Remaining() + 1)));
  // Each path takes at least its NUL, so a count above sum can't be met.
  if (bytes == nullptr || count > sum) return kFormatError;
  paths->clear();
  const char* p = reinterpret_cast<const char*>(bytes);
  const char* end = p + sum;
  for (uint64_t i = 0; i < count; ++i) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    if (nul == nullptr) return kFormatError;
    paths->emplace_back(p, nul);
    p = nul + 1;
  }
  return p == end ? 0 : kFormatError;
}

// Decodes a strictly increasing index list, each value stored as its distance from the previous
// index plus one. The values 0, 0, 3 give 0, 1, 5. Duplicates can't be expressed, and each index
// is below limit, so callers may use it as a subscript unchecked.
int ReadIncreasing(SpanReader& r, uint64_t count, uint64_t limit, std::vector<uint64_t>* out) {
  out->clear();
  uint64_t next = 0;  // prev + 1
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t d = 0;
    uint64_t index = 0;
    if (r.ReadUvarint(&d) || AddOverflows(next, d, &index) || index >= limit) return kFormatError;
    out->push_back(index);
    next = index + 1;
  }
  return 0;
}

// Paths must stay inside the root, and every entry's folder must be listed before it.
int CheckPathList(const std::vector<std::string>& paths, bool is_dir) {
  // Entry 0 is the root itself, stored as an empty path. When the side is a single file, that is
  // the only entry and JoinPath turns it into the root path unchanged.
  if (paths.empty() || !paths[0].empty()) return kFormatError;
  if (!is_dir) return paths.size() == 1 ? 0 : kFormatError;
  std::unordered_map<std::string, size_t> folders;
  folders.emplace("", 0);
  for (size_t i = 1; i < paths.size(); ++i) {
    // The separate empty test is needed because IsSafeRelativePath accepts an empty path, which is
    // allowed only for entry 0.
    if (paths[i].empty() || !IsSafeRelativePath(paths[i])) return kFormatError;
    // Folder keys keep their trailing slash, so "a/b" needs an earlier "a/"; an earlier file named
    // "a" doesn't count as its parent.
    if (folders.count(ParentOf(paths[i])) == 0) return kFormatError;
    if (IsFolderPath(paths[i])) folders.emplace(paths[i], i);
  }
  return 0;
}

int ParseHead(const DirDiffInfo& info, const std::vector<uint8_t>& data, DirDiffHead* h) {
  // Every list entry takes at least one byte, which bounds the counts by the data size.
  if (info.old_ref_count > data.size() || info.new_ref_count > data.size() || info.pair_count > data.size() ||
      info.exec_count > data.size()) {
    return kFormatError;
  }
  // One reader runs through all the lists, so the calls must stay in stored order: old paths, new
  // paths, old references, new references, their sizes, copy pairs, executables, reserved tail.
  SpanReader r(data.data(), data.size());
  if (ReadPaths(r, info.old_count, info.old_sum, &h->old_paths) ||
      ReadPaths(r, info.new_count, info.new_sum, &h->new_paths) ||
      CheckPathList(h->old_paths, info.old_is_dir != 0) ||
      CheckPathList(h->new_paths, info.new_is_dir != 0)) {
    return kFormatError;
  }
  const uint64_t old_n = h->old_paths.size();
  const uint64_t new_n = h->new_paths.size();
  if (ReadIncreasing(r, info.old_ref_count, old_n, &h->old_refs) ||
      ReadIncreasing(r, info.new_ref_count, new_n, &h->new_refs)) {
    return kFormatError;
  }
  uint64_t total = 0;
  h->new_ref_sizes.clear();
  for (uint64_t i = 0; i < info.new_ref_count; ++i) {
    uint64_t size = 0;
    if (r.ReadUvarint(&size) || AddOverflows(total, size, &total)) return kFormatError;
    // A folder may appear among the new references only with size 0, and the root of a folder tree
    // not at all, since neither can receive file data.
    if ((size > 0 && IsFolderPath(h->new_paths[h->new_refs[i]])) ||
        (info.new_is_dir && h->new_refs[i] == 0)) {
      return kFormatError;
    }
    h->new_ref_sizes.push_back(size);
  }
  // The sizes cut the embedded diff's output into files, so together they must use up exactly that
  // output.
  if (total != info.new_ref_size) return kFormatError;
  h->pairs.clear();
  // New indexes in the pairs strictly increase, while old indexes may move either way from the
  // previous one plus one.
  uint64_t next_new = 0;
  uint64_t next_old = 0;
  for (uint64_t i = 0; i < info.pair_count; ++i) {
    uint64_t d = 0;
    uint64_t new_index = 0;
    uint32_t tag = 0;
    uint64_t v = 0;
    if (r.ReadUvarint(&d) || AddOverflows(next_new, d, &new_index) || new_index >= new_n) return kFormatError;
    // The one-bit tag is the direction of the old index. After old index 4, next_old is 5: tag 0
    // with 2 gives 7, tag 1 with 2 gives 3, and tag 1 with 1 gives 4 again, so one old file can be
    // copied to several new paths.
    if (ReadTaggedUvarint(r, 1, &tag, &v)) return kFormatError;
    uint64_t old_index = 0;
    if (tag == 0) {
      if (AddOverflows(next_old, v, &old_index)) return kFormatError;
    } else {
      // A larger step back would wrap below zero.
      if (v > next_old) return kFormatError;
      old_index = next_old - v;
    }
    // Both ends of a copy must be files. Index 0 is refused only when that side is a folder,
    // because for a single file it is the file itself.
    if (old_index >= old_n || IsFolderPath(h->new_paths[new_index]) ||
        IsFolderPath(h->old_paths[old_index]) || (info.old_is_dir && old_index == 0) ||
        (info.new_is_dir && new_index == 0)) {
      return kFormatError;
    }
    h->pairs.emplace_back(new_index, old_index);
    next_new = new_index + 1;
    next_old = old_index + 1;
  }
  // A new path is filled from the embedded diff or copied, never both.
  for (size_t i = 0, j = 0; i < h->new_refs.size() && j < h->pairs.size();) {
    if (h->new_refs[i] == h->pairs[j].first) return kFormatError;
    // Both lists strictly increase, so advancing the side with the smaller index finds any shared
    // one in a single pass.
    if (h->new_refs[i] < h->pairs[j].first)
      ++i;
    else
      ++j;
  }
  if (ReadIncreasing(r, info.exec_count, new_n, &h->executables)) return kFormatError;
  return r.Remaining() == info.reserved ? 0 : kFormatError;
}

// Reads exactly n bytes in pieces of at most 1 MiB. The vector grows only as pieces arrive, so a
// stream that fails early doesn't cost the whole declared size.
int ReadAll(ByteStream& in, uint64_t n, std::vector<uint8_t>* out) {
  out->clear();
  while (out->size() < n) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n - out->size(), 1u << 20));
    size_t at = out->size();
    out->resize(at + take);
    if (int rc = in.Read(out->data() + at, take)) return rc;
  }
  return 0;
}

// The digest of the diff without its own slot.
int DiffDigest(const DiffFile& diff, uint64_t slot_begin, uint64_t slot_size, Checksum& check,
               size_t buffer) {
  std::vector<uint8_t> buf(buffer);
  for (uint64_t pos = 0; pos < diff.Size();) {
    // The slot is jumped over as a whole. With size 0 there is nothing to skip, and the size test
    // keeps the loop from standing still here.
    if (pos == slot_begin && slot_size > 0) {
      pos += slot_size;
      continue;
    }
    // Stopping at the slot makes pos land exactly on slot_begin. With a 4096-byte buffer and an
    // 8-byte slot at 5000, the reads take 4096 and 904 bytes, then pos jumps to 5008.
    uint64_t stop = pos < slot_begin ? slot_begin : diff.Size();
    size_t take = static_cast<size_t>(std::min<uint64_t>(stop - pos, buf.size()));
    size_t got = 0;
    if (int rc = diff.ReadAt(pos, buf.data(), take, &got)) return rc;
    // take never reaches past diff.Size(), so a short read means the file no longer supplies the
    // bytes it had when opened.
    if (got != take) return HPATCH_FILEREAD_ERROR;
    check.Update(buf.data(), got);
    pos += got;
  }
  return 0;
}

int StreamDigest(OldData& data, Checksum& check, size_t buffer) {
  std::vector<uint8_t> buf(buffer);
  for (uint64_t pos = 0; pos < data.Size();) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(data.Size() - pos, buf.size()));
    if (int rc = data.ReadAt(pos, buf.data(), take)) return rc;
    check.Update(buf.data(), take);
    pos += take;
  }
  return 0;
}

// Digest i of the four, each k bytes long; with k = 8, digest 2 is bytes 16 to 23. The order is
// old references, new references, copied files, diff.
std::vector<uint8_t> Slot(const std::vector<uint8_t>& slots, uint64_t k, int i) {
  return {slots.begin() + static_cast<std::ptrdiff_t>(k * i),
          slots.begin() + static_cast<std::ptrdiff_t>(k * (i + 1))};
}

}  // namespace

// Tests the path part by part: no leading slash and no empty, "." or ".." part. "a/b/" passes
// because the loop ends after its trailing slash, while "a//b" fails on the empty middle part. The
// test is on the text alone and doesn't touch the file system.
bool IsSafeRelativePath(const std::string& path) {
  if (path.empty()) return true;
  if (path.front() == '/') return false;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string::npos ? path.size() : slash;
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

bool IsFolderPath(const std::string& p) { return !p.empty() && p.back() == '/'; }

// The result loses a folder's trailing slash, so "out" and "a/b/" give "out/a/b". An empty rel
// returns root as given, slash included.
std::string JoinPath(const std::string& root, const std::string& rel) {
  if (rel.empty()) return root;
  std::string p = root;
  if (!p.empty() && p.back() != '/') p += '/';
  p += rel;
  if (IsFolderPath(p)) p.pop_back();
  return p;
}

namespace {

// The checksums a patch is checked with, and the four digests the diff holds for them.
struct DirChecks {
  // A null pointer means that check is off; the later phases test the pointer and not the caller's
  // options.
  std::unique_ptr<Checksum> old_check, new_check, copy_check;
  std::vector<uint8_t> slots;
};

// Phase 1: the diff's header, checked against the old path's kind and the known compressors.
int OpenDirDiff(const std::string& old_dir, const std::string& diff_file, uint64_t diff_offset,
                uint64_t diff_size, DiffFile& diff, DirDiffInfo& info) {
  struct stat old_st {};
  // An empty old_dir stands for no old data and skips stat; the kind test below then accepts it
  // only if the diff expects a single file.
  if (!old_dir.empty() && ::stat(old_dir.c_str(), &old_st) != 0) return HPATCH_PATHTYPE_ERROR;
  if (int rc = diff.Open(diff_file, diff_offset, diff_size)) return rc;
  // Only a malformed header becomes the header error; a failed read keeps its own code.
  if (int rc = ReadDirDiffInfo(diff, &info)) return rc == kFormatError ? DIRPATCH_DIRDIFFINFO_ERROR : rc;
  if (info.old_is_dir ? (old_dir.empty() || !S_ISDIR(old_st.st_mode))
                      : (!old_dir.empty() && !S_ISREG(old_st.st_mode))) {
    return HPATCH_PATHTYPE_ERROR;
  }

  // The compressor name matters only if some section is really compressed, so a diff stored plain
  // passes with any name.
  if ((info.head_comp != 0 || info.embedded.AnyCompressed()) && !IsKnownCompressor(info.compressor)) {
    return HPATCH_COMPRESSTYPE_ERROR;
  }
  return 0;
}

// Phase 2: the head data (paths and lists), decompressed when stored so.
int LoadDirHead(const DiffFile& diff, const DirDiffInfo& info, size_t buffer_size, DirDiffHead& head) {
  // Tested before any allocation, as head_size is the decompressed length and could be far larger
  // than the diff.
  if (info.head_size > MAX_HEAD_DATA) return DIRPATCH_LAOD_DIRDIFFDATA_ERROR;
  std::unique_ptr<ByteStream> in = std::make_unique<DiffRegionStream>(
      diff, info.head_begin, info.head_comp != 0 ? info.head_comp : info.head_size, buffer_size);
  // The name has already passed IsKnownCompressor in OpenDirDiff, which is why the result isn't
  // tested for nullptr.
  if (info.head_comp != 0) {
    in = MakeDecompressStream(info.compressor, std::move(in), info.head_size, buffer_size);
  }
  std::vector<uint8_t> data;
  if (ReadAll(*in, info.head_size, &data) || ParseHead(info, data, &head))
    return DIRPATCH_LAOD_DIRDIFFDATA_ERROR;
  return 0;
}

// Phase 3: the checksums asked for, with the digests they are compared with; the diff's own data is
// checked here.
int SetUpDirChecks(const DiffFile& diff, const DirDiffInfo& info, const CheckSumSet& checksum_set,
                   size_t buffer_size, DirChecks& checks) {
  // Checks without a checksum in the diff are switched off: there is nothing to compare with.
  const bool any_check = checksum_set.check_old_ref_data || checksum_set.check_new_ref_data ||
                         checksum_set.check_copy_file_data || checksum_set.check_dir_diff_data;
  const bool checking = any_check && !info.checksum.empty();
  if (!checking) return 0;
  // A null checksum_name accepts whatever the diff uses; otherwise the two names must be equal.
  if (checksum_set.checksum_name != nullptr && info.checksum != checksum_set.checksum_name) {
    return DIRPATCH_CHECKSUMTYPE_ERROR;
  }
  auto make = [&] { return MakeChecksum(info.checksum); };
  std::unique_ptr<Checksum> probe = make();
  if (!probe) return DIRPATCH_CHECKSUMTYPE_ERROR;
  // The slot length in the diff must match what the algorithm produces, or the comparisons with
  // Slot could never succeed.
  if (probe->DigestSize() != info.digest_size) return DIRPATCH_CHECKSUMSET_ERROR;
  std::vector<uint8_t>& slots = checks.slots;
  slots.resize(4 * info.digest_size);
  size_t got = 0;
  if (diff.ReadAt(info.slots_begin, slots.data(), slots.size(), &got) || got != slots.size()) {
    return DIRPATCH_DIRDIFFINFO_ERROR;
  }
  if (checksum_set.check_dir_diff_data) {
    // The diff's digest is the last of the four slots. It covers everything else in the window,
    // including the header and the other three digests.
    uint64_t slot3 = info.slots_begin + 3 * info.digest_size;
    if (int rc = DiffDigest(diff, slot3, info.digest_size, *probe, buffer_size)) return rc;
    if (probe->Final() != Slot(slots, info.digest_size, 3)) return DIRPATCH_CHECKSUM_DIFFDATA_ERROR;
  }
  if (checksum_set.check_old_ref_data) checks.old_check = make();
  if (checksum_set.check_new_ref_data) checks.new_check = make();
  if (checksum_set.check_copy_file_data) checks.copy_check = make();
  return 0;
}

// Phase 4: the old reference files as one stream, checked whole before anything is written.
int OpenOldRefs(const std::string& old_dir, const DirDiffInfo& info, const DirDiffHead& head,
                size_t buffer_size, DirChecks& checks, OldRefStream& old_refs) {
  // The order of old_refs fixes each file's offset in the joined stream, and the embedded diff
  // addresses old data by those offsets.
  for (uint64_t index : head.old_refs) {
    std::string path = info.old_is_dir ? JoinPath(old_dir, head.old_paths[index]) : old_dir;
    if (!old_refs.Add(path)) return DIRPATCH_OPEN_OLDPATH_ERROR;
  }
  // A changed total length is caught here even when no checksum is in use.
  if (old_refs.Size() != info.old_ref_size) return DIRPATCH_OPEN_OLDPATH_ERROR;
  if (checks.old_check) {
    if (StreamDigest(old_refs, *checks.old_check, buffer_size)) return DIRPATCH_OPEN_OLDPATH_ERROR;
    if (checks.old_check->Final() != Slot(checks.slots, info.digest_size, 0)) {
      return DIRPATCH_CHECKSUM_OLDDATA_ERROR;
    }
  }
  return 0;
}

// Phase 5: the new tree, written by walking its path list while the embedded diff makes the new
// reference files, then checked against its digests.
int WriteNewTree(const std::string& old_dir, const std::string& new_dir, DirPatchListener* listener,
                 const DiffFile& diff, const DirDiffInfo& info, const DirDiffHead& head, size_t buffer_size,
                 DirChecks& checks, OldRefStream& old_refs) {
  if (info.new_is_dir) {
    std::error_code ec;
    // The error code is left unread because the stat below decides: an already existing folder is
    // fine, anything else that isn't a folder fails.
    std::filesystem::create_directories(new_dir, ec);
    struct stat st {};
    if (::stat(new_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DIRPATCH_OPEN_NEWPATH_ERROR;
  }
  // The writer is handed plain pointers to the checksums, which stay owned by checks; their
  // digests are taken below once Finish has succeeded.
  NewTreeWriter writer(info, head, old_dir, new_dir, listener, checks.new_check.get(),
                       checks.copy_check.get(), buffer_size);
  if (writer.Walk()) return writer.Error() == kFormatError ? DIRPATCH_PATCH_ERROR : writer.Error();
  int rc = PatchCompressedDiff(diff, info.embedded, old_refs, writer, buffer_size);
  if (rc == 0) rc = writer.Finish();
  if (rc != 0) {
    // The writer's own error takes precedence, since the patch code may only report that its
    // output failed.
    if (writer.Error() != 0) rc = writer.Error();
    // Decompressor codes and DIRPATCH_PATCH_FILE_ERROR reach the caller unchanged; every other
    // failure is folded into DIRPATCH_PATCH_ERROR. The range test relies on the decompressor codes
    // being numbered consecutively between these two.
    if (rc == kFormatError || rc < HPATCH_DECOMPRESSER_OPEN_ERROR ||
        rc > HPATCH_DECOMPRESSER_DECOMPRESS_ERROR) {
      rc = rc == DIRPATCH_PATCH_FILE_ERROR ? rc : DIRPATCH_PATCH_ERROR;
    }
    return rc;
  }
  if (checks.new_check && checks.new_check->Final() != Slot(checks.slots, info.digest_size, 1))
    return DIRPATCH_CHECKSUM_NEWDATA_ERROR;
  if (checks.copy_check && checks.copy_check->Final() != Slot(checks.slots, info.digest_size, 2))
    return DIRPATCH_CHECKSUM_COPYDATA_ERROR;
  return 0;
}

// Phase 6: the executable bits of the new files that carry them.
int SetExecutables(const std::string& new_dir, const DirDiffInfo& info, const DirDiffHead& head) {
  for (uint64_t index : head.executables) {
    const std::string& rel = head.new_paths[index];
    // Folders are passed over without an error. Index 0 is skipped only for a folder tree; for a
    // single file it is the file to mark.
    if (IsFolderPath(rel) || (index == 0 && info.new_is_dir)) continue;
    std::string path = JoinPath(new_dir, rel);
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link at this path fails the regular-file test
    // instead of having its target's mode changed. The bits are added to the existing mode.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::chmod(path.c_str(), st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH) != 0) {
      return DIRPATCH_PATCH_FILE_ERROR;
    }
  }
  return 0;
}

}  // namespace

// Runs the phases in order and returns the first nonzero code. Each phase relies on the checks of
// those before it: the lists are parsed with the header's counts, and the tree is written with
// indexes ParseHead has already bounded.
int hpatch_dir(const std::string& old_dir, const std::string& diff_file, const std::string& new_dir,
               bool load_old_whole, size_t cache_size, size_t max_open_files, const CheckSumSet& checksum_set,
               DirPatchListener* listener, uint64_t diff_offset, uint64_t diff_size) {
  (void)load_old_whole;  // old data is always read at random positions
  const size_t buffer_size = StreamBufferSize(cache_size);
  DiffFile diff;
  DirDiffInfo info;
  if (int rc = OpenDirDiff(old_dir, diff_file, diff_offset, diff_size, diff, info)) return rc;
  DirDiffHead head;
  if (int rc = LoadDirHead(diff, info, buffer_size, head)) return rc;
  DirChecks checks;
  if (int rc = SetUpDirChecks(diff, info, checksum_set, buffer_size, checks)) return rc;
  // Besides the old reference files: the diff, one new file, and a copy's source.
  OldRefStream old_refs(OldCacheSize(cache_size), max_open_files > 3 ? max_open_files - 3 : 1);
  if (int rc = OpenOldRefs(old_dir, info, head, buffer_size, checks, old_refs)) return rc;
  if (int rc = WriteNewTree(old_dir, new_dir, listener, diff, info, head, buffer_size, checks, old_refs))
    return rc;
  return SetExecutables(new_dir, info, head);
}

}  // namespace QZDL::hdiff
