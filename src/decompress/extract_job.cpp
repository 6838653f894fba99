// The zip job: walks one archive with minizip's unzip interface and extracts every entry into the
// destination folder, chunk by chunk, on the worker thread.

#include <unzip.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/logger.h"
#include "common/utils.h"
#include "decompress/decompress_controller.h"
#include "platform/platform.h"

namespace QZDL {

namespace {

namespace fs = std::filesystem;

// Entry names are read into a zeroed buffer of this size; longer names are refused, never cut.
constexpr size_t ENTRY_NAME_BUFFER_SIZE = 256;
constexpr size_t EXTRACT_BUFFER_SIZE = 8192;
// One less than the buffer, as every read asks.
constexpr unsigned EXTRACT_READ_SIZE = EXTRACT_BUFFER_SIZE - 1;

constexpr const char* BREAK_EXTRACTION = "Break current extraction.";
constexpr const char* DECOMPRESS_ERROR = "decompress error: ";

struct ArchiveCloser {
  void operator()(void* archive) const { unzClose(archive); }
};
using ArchiveHandle = std::unique_ptr<void, ArchiveCloser>;

// The entry opened for reading; closed once, explicitly (its result tells a checksum mismatch) or on
// the way out of an early return.
class OpenEntry {
 public:
  explicit OpenEntry(unzFile archive) : archive_(archive) {}
  ~OpenEntry() { Close(); }
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;
  int Close() {
    if (archive_ == nullptr) return UNZ_OK;
    return unzCloseCurrentFile(std::exchange(archive_, nullptr));
  }

 private:
  unzFile archive_;
};

// The archive bytes a chunk of n extracted bytes stands for.
uint32_t ChunkProgress(uint64_t compressed_size, uint64_t uncompressed_size, int n) {
  if (n <= 0 || uncompressed_size == 0) return 0;
  double bytes = static_cast<double>(compressed_size) *
                 (static_cast<double>(n) / static_cast<double>(uncompressed_size));
  // A forged header can claim sizes whose ratio does not fit the callback's type.
  if (bytes >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(bytes);
}

// An entry path (with '/' separators) that names a place outside any folder it is joined to: an
// absolute path or one with a parent-folder component.
bool LeavesFolder(const fs::path& relative) {
  if (relative.has_root_name() || relative.has_root_directory()) return true;
  for (const fs::path& element : relative) {
    if (element == "..") return true;
  }
  return false;
}

// Deletes the file whose write failed; through a link the user made, the file behind it goes and the
// link stays. A failure to delete is ignored.
void RemoveWrittenFile(const fs::path& target) {
  std::error_code ec;
  fs::remove(FollowLastLinks(target), ec);
}

// Phase 1: the current entry's header and its name, which must be read whole.
DecompressErr ReadEntryName(unzFile archive, unz_file_info64& info, std::string& entry_name) {
  std::array<char, ENTRY_NAME_BUFFER_SIZE> name{};
  int result = unzGetCurrentFileInfo64(archive, &info, name.data(), name.size(), nullptr, 0, nullptr, 0);
  if (result != UNZ_OK) {
    QZLOG_ERROR("Get file info failed, errcode : {}", result);
    return ENTRY_INFO_FAILED;
  }
  if (info.size_filename >= name.size()) {
    QZLOG_ERROR("Entry name of {} bytes is too long, not extracted", info.size_filename);
    return FILESYSTEM_EXCEPTION;
  }
  entry_name.assign(name.data(), strnlen(name.data(), name.size()));
  if (entry_name.size() != info.size_filename) {
    // The system would see the name up to the NUL only, not the name that the rules below check.
    QZLOG_ERROR("Entry name {} holds a NUL character, not extracted", entry_name);
    return FILESYSTEM_EXCEPTION;
  }
  return DECOMPRESS_OK;
}

// Stored (0) and deflate, the methods this minizip build decodes. Debian's is built without bzip2: it opens
// a bzip2 entry all the same and hands out its compressed bytes with no checksum check, so an entry of any
// other method is refused before it is opened.
bool MethodIsDecoded(uLong method) { return method == 0 || method == Z_DEFLATED; }

// Phase 2: the entry's relative path, refused when it would leave the destination folder.
DecompressErr ResolveEntryPath(const std::string& entry_name, FilePath& entry_path) {
  try {
    // Archives made on Windows use '\': both separators are read as folder separators.
    entry_path = HostRelativePath(entry_name);
  } catch (const std::exception& e) {
    QZLOG_ERROR("file system error, reason : {}", e.what());
    return FILESYSTEM_EXCEPTION;
  }
  // Entries are judged by their names alone. Links already in the destination were made by the user
  // (the library never creates one) and are followed like any folder or file.
  if (LeavesFolder(fs::path(entry_path.native()))) {
    QZLOG_ERROR("Entry {} would be written outside the destination folder, not extracted", entry_name);
    return FILESYSTEM_EXCEPTION;
  }
  return DECOMPRESS_OK;
}

// Phase 3a: a folder entry.
DecompressErr MakeEntryFolder(const FilePath& folder) {
  std::error_code ec;
  fs::create_directories(folder.ToLongPath(), ec);
  if (ec) {
    QZLOG_ERROR("Create directories failed {}", ec.message());
    return WRITE_FILE_FAILED;
  }
  return DECOMPRESS_OK;
}

// Phase 3b: the file an open entry is written to, with its parent folders; the entry is closed on failure.
DecompressErr CreateEntryFile(const fs::path& target, OpenEntry& entry, platform::FileHandle& file) {
  const fs::path parent = target.parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) {
      QZLOG_ERROR("Can not create directory in decompress {}.", ec.value());
      entry.Close();
      return WRITE_FILE_FAILED;
    }
  }
  file = platform::FileHandle::Open(target, platform::FileHandle::Mode::kCreateAlways);
  if (!file.IsOpen()) {
    QZLOG_ERROR("Can not create file in decompress {}.", file.error());
    entry.Close();
    return ConvertErrorCode(file.error());
  }
  return DECOMPRESS_OK;
}

// Phase 4: the entry's bytes, chunk by chunk, into the file, counted in written. nullopt once the entry
// is read to its end; otherwise what the extraction returns (DECOMPRESS_OK for a stop), with entry and
// file closed.
std::optional<DecompressErr> CopyEntryChunks(unzFile archive, const unz_file_info64& info,
                                             const UnzipProgressCallback& progress,
                                             const std::function<bool()>& stopped, OpenEntry& entry,
                                             platform::FileHandle& file, const fs::path& target,
                                             uint64_t& written) {
  try {
    std::array<char, EXTRACT_BUFFER_SIZE> buffer{};
    for (;;) {
      if (stopped()) {
        QZLOG_INFO(BREAK_EXTRACTION);
        entry.Close();
        file.Close();
        return DECOMPRESS_OK;
      }
      int n = unzReadCurrentFile(archive, buffer.data(), EXTRACT_READ_SIZE);
      if (n < 0) {
        entry.Close();
        file.Close();
        return READ_ENTRY_FAILED;
      }
      if (n > 0 && !file.WriteAll(buffer.data(), static_cast<size_t>(n))) {
        const int error = file.error();
        QZLOG_ERROR("Can not create file in decompress {}.", error);
        entry.Close();
        file.Close();
        RemoveWrittenFile(target);
        return ConvertErrorCode(error);
      }
      written += static_cast<uint64_t>(n);
      if (progress) progress(ChunkProgress(info.compressed_size, info.uncompressed_size, n));
      if (n == 0) break;
    }
  } catch (const std::exception& e) {
    QZLOG_ERROR("file system error, reason : {}", e.what());
    entry.Close();
    file.Close();
    return FILESYSTEM_EXCEPTION;
  }
  return std::nullopt;
}

// Phase 5: closes the entry and the file of a whole read and decides the result.
DecompressErr CloseEntryFile(OpenEntry& entry, uint64_t written, uint64_t header_size,
                             platform::FileHandle& file, const fs::path& target) {
  int result = entry.Close();
  // minizip checks the checksum only when the bytes read reach the size in the header; a header that
  // promises more than the data holds closes cleanly. Such an entry is as wrong as a checksum mismatch.
  if (result == UNZ_OK && written != header_size) {
    QZLOG_ERROR("Entry gave {} bytes, its header says {}", written, header_size);
    result = UNZ_CRCERROR;
  }
  // Some file systems report a failed write only when the file is closed; such a file is not whole and
  // goes, whichever close decides the report.
  const bool file_closed = file.Close();
  if (!file_closed) {
    QZLOG_ERROR("Can not create file in decompress {}.", file.error());
    RemoveWrittenFile(target);
  }
  // The entry's close decides first: a checksum mismatch is reported as such, and its file stays unless
  // the file's own close failed.
  if (result != UNZ_OK) {
    QZLOG_ERROR("close file failed, errcode : {}", result);
    return CLOSE_ENTRY_FAILED;
  }
  if (!file_closed) return ConvertErrorCode(file.error());
  return DECOMPRESS_OK;
}

}  // namespace

DecompressErr DecompressController::ExtractCurrentFile(unzFile archive, const FilePath& dest_folder,
                                                       bool without_path,
                                                       const UnzipProgressCallback& progress,
                                                       const std::weak_ptr<std::atomic<bool>>& stop_flag) {
  unz_file_info64 info{};
  std::string entry_name;
  DecompressErr kind = ReadEntryName(archive, info, entry_name);
  if (kind != DECOMPRESS_OK) return kind;
  FilePath entry_path;
  kind = ResolveEntryPath(entry_name, entry_path);
  if (kind != DECOMPRESS_OK) return kind;
  const bool is_folder = !entry_name.empty() && (entry_name.back() == '/' || entry_name.back() == '\\');

  // Every entry becomes a plain folder or a plain file: the mode bits stored with it (a symbolic link's,
  // for one) are never applied, so a link entry lands as a file that holds the link's text.
  if (is_folder) return without_path ? DECOMPRESS_OK : MakeEntryFolder(dest_folder / entry_path);

  if (!MethodIsDecoded(info.compression_method)) {
    QZLOG_ERROR("Entry {} is compressed with method {}, which is not decoded here", entry_name,
                info.compression_method);
    return OPEN_ENTRY_FAILED;
  }
  const int result = unzOpenCurrentFile(archive);
  if (result != UNZ_OK) {
    QZLOG_ERROR("Open current file failed, errcode : {}", result);
    return OPEN_ENTRY_FAILED;
  }
  OpenEntry entry(archive);
  const fs::path relative(entry_path.native());
  const fs::path target_relative = without_path ? relative.filename() : relative;
  const fs::path target = (dest_folder / FilePath(target_relative)).ToLongPath();
  platform::FileHandle file;
  kind = CreateEntryFile(target, entry, file);
  if (kind != DECOMPRESS_OK) return kind;
  const std::function<bool()> stopped = [&stop_flag] { return IsStopped(stop_flag); };
  uint64_t written = 0;
  if (std::optional<DecompressErr> ended =
          CopyEntryChunks(archive, info, progress, stopped, entry, file, target, written))
    return *ended;
  return CloseEntryFile(entry, written, info.uncompressed_size, file, target);
}

bool DecompressController::ExtractAllJob::operator()() const {
  JobScope scope;
  std::optional<Report> report;  // none when stopped
  bool result = false;

  auto walk = [&]() -> bool {
    const auto failure = [&](DecompressErr kind, std::string message) {
      report = Report{kind, true, std::move(message)};
      return false;
    };
    zlib_filefunc64_def file_functions{};
    fill_fopen64_filefunc(&file_functions);
    const std::string zip_path = zip_file.ToLongPath().string();
    ArchiveHandle archive(unzOpen2_64(zip_path.c_str(), &file_functions));
    if (!archive) {
      QZLOG_ERROR("Decompress open file failed, filepath: {}", zip_file.ToUtf8());
      return failure(OPEN_ZIP_FAILED, "Decompress open file failed");
    }
    if (unzGoToFirstFile(archive.get()) != UNZ_OK) {
      QZLOG_ERROR("Decompress goto first file failed, filepath: {}", zip_file.ToUtf8());
      return failure(ITERATE_ZIP_FAILED, "Decompress goto first file failed");
    }
    int next = UNZ_OK;
    do {
      if (IsStopped(stop_flag)) {
        QZLOG_INFO(BREAK_EXTRACTION);
        return true;
      }
      DecompressErr kind = ExtractCurrentFile(archive.get(), dest_folder, without_path, progress, stop_flag);
      if (kind != DECOMPRESS_OK) return failure(kind, DECOMPRESS_ERROR + std::to_string(kind));
      next = unzGoToNextFile(archive.get());
    } while (next == UNZ_OK);
    if (IsStopped(stop_flag)) {
      QZLOG_INFO(BREAK_EXTRACTION);
      return true;
    }
    if (next == UNZ_END_OF_LIST_OF_FILE) {
      report = Report{DECOMPRESS_OK, false, ""};
      return true;
    }
    QZLOG_ERROR("Extract file failed, filepath: {}", zip_file.ToUtf8());
    QZLOG_ERROR("errcode : {}", next);
    return failure(ITERATE_ZIP_FAILED, "Extract file failed error: " + std::to_string(next));
  };

  try {
    result = walk();  // the archive is closed when walk returns
  } catch (const std::exception& e) {
    // An admitted job always reports, so the task never waits for an extraction that died.
    QZLOG_ERROR("file system error, reason : {}", e.what());
    report = Report{FILESYSTEM_EXCEPTION, true, DECOMPRESS_ERROR + std::to_string(FILESYSTEM_EXCEPTION)};
    result = false;
  }
  scope.End();
  if (report && callback) callback(report->kind, report->remove_source, report->message);
  return result;
}

}  // namespace QZDL
