// The zip job: walks one archive with libzip, entry by entry in the order of its central directory, and
// extracts every entry into the destination folder, chunk by chunk, on the worker thread.

#include <zip.h>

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

// Longer entry names are refused, never cut: the name rules were made for names of this size.
constexpr size_t ENTRY_NAME_BUFFER_SIZE = 256;
constexpr size_t EXTRACT_BUFFER_SIZE = 8192;
// One less than the buffer, as every read asks.
constexpr zip_uint64_t EXTRACT_READ_SIZE = EXTRACT_BUFFER_SIZE - 1;

constexpr const char* BREAK_EXTRACTION = "Break current extraction.";
constexpr const char* DECOMPRESS_ERROR = "decompress error: ";

// What the entry's information must hold for it to be extracted.
constexpr zip_uint64_t NEEDED_STAT =
    ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;

// The archive is only read: closing it writes nothing back.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;

// The entry opened for reading; closed once, explicitly or on the way out of an early return.
class OpenEntry {
 public:
  explicit OpenEntry(zip_file_t* entry) : entry_(entry) {}
  ~OpenEntry() { Close(); }
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;
  zip_file_t* get() const { return entry_; }
  void Close() {
    if (entry_ != nullptr) zip_fclose(std::exchange(entry_, nullptr));
  }

 private:
  zip_file_t* entry_;
};

// How copying an entry's bytes ended. A whole read carries libzip's verdict on them in zip_error:
// ZIP_ER_CRC when they do not match the checksum, ZIP_ER_INCONS when they do not match the size.
struct CopyEnd {
  enum Way { kRead, kStopped, kFailed } way = kRead;
  DecompressErr kind = DECOMPRESS_OK;  // of kFailed, with entry and file closed
  int zip_error = ZIP_ER_OK;
};

int ArchiveError(zip_t* archive) { return zip_error_code_zip(zip_get_error(archive)); }

// The archive bytes a chunk of n extracted bytes stands for.
uint32_t ChunkProgress(uint64_t compressed_size, uint64_t uncompressed_size, zip_int64_t n) {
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

// Deletes the file whose write failed or whose bytes are wrong; through a link the user made, the file
// behind it goes and the link stays. A failure to delete is ignored.
void RemoveWrittenFile(const fs::path& target) {
  std::error_code ec;
  fs::remove(FollowLastLinks(target), ec);
}

// Phase 1: the entry's information and its name, as the archive stores it: libzip's default would guess
// a legacy code page and convert it, where a name that is not UTF-8 must fail the path rules below.
DecompressErr ReadEntryName(zip_t* archive, zip_uint64_t index, zip_stat_t& info, std::string& entry_name) {
  zip_stat_init(&info);
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &info) != 0 ||
      (info.valid & NEEDED_STAT) != NEEDED_STAT) {
    QZLOG_ERROR("Get file info failed, errcode : {}", ArchiveError(archive));
    return ENTRY_INFO_FAILED;
  }
  entry_name.assign(info.name, strnlen(info.name, ENTRY_NAME_BUFFER_SIZE));
  if (entry_name.size() >= ENTRY_NAME_BUFFER_SIZE) {
    QZLOG_ERROR("Entry name of {} bytes is too long, not extracted", std::strlen(info.name));
    return FILESYSTEM_EXCEPTION;
  }
  return DECOMPRESS_OK;
}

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

// Phase 3b: an entry whose bytes cannot be had as they are meant is refused before anything is written
// for it: encrypted (there is no password to give), or of a method this libzip build does not decode.
DecompressErr CheckEntryReadable(const std::string& entry_name, const zip_stat_t& info) {
  if (info.encryption_method != ZIP_EM_NONE) {
    QZLOG_ERROR("Entry {} is encrypted with method {}, which is not read here", entry_name,
                info.encryption_method);
    return OPEN_ENTRY_FAILED;
  }
  if (zip_compression_method_supported(info.comp_method, 0) == 0) {
    QZLOG_ERROR("Entry {} is compressed with method {}, which is not decoded here", entry_name,
                info.comp_method);
    return OPEN_ENTRY_FAILED;
  }
  return DECOMPRESS_OK;
}

// Phase 3c: the file an open entry is written to, with its parent folders; the entry is closed on failure.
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

// Phase 4: the entry's bytes, chunk by chunk, into the file, counted in written. libzip checks the
// checksum and the size when the read reaches the end, and fails that read if either is wrong. A stop
// ends the copy at once, and the file stays cut short.
CopyEnd CopyEntryChunks(const zip_stat_t& info, const UnzipProgressCallback& progress,
                        const std::function<bool()>& stopped, OpenEntry& entry, platform::FileHandle& file,
                        const fs::path& target, uint64_t& written) {
  const auto failed = [&](DecompressErr kind) {
    entry.Close();
    file.Close();
    return CopyEnd{CopyEnd::kFailed, kind, ZIP_ER_OK};
  };
  try {
    std::array<char, EXTRACT_BUFFER_SIZE> buffer{};
    for (;;) {
      if (stopped()) {
        QZLOG_INFO(BREAK_EXTRACTION);
        entry.Close();
        file.Close();
        return CopyEnd{CopyEnd::kStopped, DECOMPRESS_OK, ZIP_ER_OK};
      }
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), EXTRACT_READ_SIZE);
      if (n < 0) {
        const int error = zip_error_code_zip(zip_file_get_error(entry.get()));
        if (error == ZIP_ER_CRC || error == ZIP_ER_INCONS)
          return CopyEnd{CopyEnd::kRead, DECOMPRESS_OK, error};
        return failed(READ_ENTRY_FAILED);
      }
      if (n > 0 && !file.WriteAll(buffer.data(), static_cast<size_t>(n))) {
        const int error = file.error();
        QZLOG_ERROR("Can not create file in decompress {}.", error);
        CopyEnd end = failed(ConvertErrorCode(error));
        RemoveWrittenFile(target);
        return end;
      }
      written += static_cast<uint64_t>(n);
      if (progress) progress(ChunkProgress(info.comp_size, info.size, n));
      if (n == 0) break;
    }
  } catch (const std::exception& e) {
    QZLOG_ERROR("file system error, reason : {}", e.what());
    return failed(FILESYSTEM_EXCEPTION);
  }
  return CopyEnd{};
}

// Phase 5: closes the entry and the file of a whole read and decides the result. A file whose bytes are
// wrong is not left in the destination.
DecompressErr CloseEntryFile(OpenEntry& entry, int zip_error, uint64_t written, uint64_t header_size,
                             platform::FileHandle& file, const fs::path& target) {
  entry.Close();
  if (zip_error == ZIP_ER_OK && written != header_size) {
    QZLOG_ERROR("Entry gave {} bytes, its header says {}", written, header_size);
    zip_error = ZIP_ER_INCONS;
  }
  // Some file systems report a failed write only when the file is closed; such a file is not whole.
  const bool file_closed = file.Close();
  if (!file_closed) QZLOG_ERROR("Can not create file in decompress {}.", file.error());
  if (!file_closed || zip_error != ZIP_ER_OK) RemoveWrittenFile(target);
  // The entry's verdict decides first: wrong bytes are reported as such even when the file's close
  // failed too.
  if (zip_error != ZIP_ER_OK) {
    QZLOG_ERROR("close file failed, errcode : {}", zip_error);
    return CLOSE_ENTRY_FAILED;
  }
  if (!file_closed) return ConvertErrorCode(file.error());
  return DECOMPRESS_OK;
}

}  // namespace

std::optional<DecompressErr> DecompressController::ExtractCurrentFile(
    zip_t* archive, zip_uint64_t index, const FilePath& dest_folder, bool without_path,
    const UnzipProgressCallback& progress, const std::weak_ptr<std::atomic<bool>>& stop_flag) {
  zip_stat_t info;
  std::string entry_name;
  DecompressErr kind = ReadEntryName(archive, index, info, entry_name);
  if (kind != DECOMPRESS_OK) return kind;
  FilePath entry_path;
  kind = ResolveEntryPath(entry_name, entry_path);
  if (kind != DECOMPRESS_OK) return kind;
  const bool is_folder = !entry_name.empty() && (entry_name.back() == '/' || entry_name.back() == '\\');

  // Every entry becomes a plain folder or a plain file: the mode bits stored with it (a symbolic link's,
  // for one) are never applied, so a link entry lands as a file that holds the link's text.
  if (is_folder) return without_path ? DECOMPRESS_OK : MakeEntryFolder(dest_folder / entry_path);

  kind = CheckEntryReadable(entry_name, info);
  if (kind != DECOMPRESS_OK) return kind;
  OpenEntry entry(zip_fopen_index(archive, index, 0));
  if (entry.get() == nullptr) {
    QZLOG_ERROR("Open current file failed, errcode : {}", ArchiveError(archive));
    return OPEN_ENTRY_FAILED;
  }
  const fs::path relative(entry_path.native());
  const fs::path target_relative = without_path ? relative.filename() : relative;
  const fs::path target = (dest_folder / FilePath(target_relative)).ToLongPath();
  platform::FileHandle file;
  kind = CreateEntryFile(target, entry, file);
  if (kind != DECOMPRESS_OK) return kind;
  const std::function<bool()> stopped = [&stop_flag] { return IsStopped(stop_flag); };
  uint64_t written = 0;
  const CopyEnd copied = CopyEntryChunks(info, progress, stopped, entry, file, target, written);
  if (copied.way == CopyEnd::kStopped) return std::nullopt;
  if (copied.way == CopyEnd::kFailed) return copied.kind;
  return CloseEntryFile(entry, copied.zip_error, written, info.size, file, target);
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
    const auto stop = [] {
      QZLOG_INFO(BREAK_EXTRACTION);
      return true;
    };
    const std::string zip_path = zip_file.ToLongPath().string();
    int open_error = ZIP_ER_OK;
    // Only the central directory is read here; each entry's local header is read when the entry opens.
    // ZIP_CHECKCONS is not asked: libzip 1.7 refuses the zip64 archives that Info-ZIP's zip writes with it.
    ArchiveHandle archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &open_error));
    if (!archive) {
      QZLOG_ERROR("Decompress open file failed, filepath: {}", zip_file.ToUtf8());
      return failure(OPEN_ZIP_FAILED, "Decompress open file failed");
    }
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    if (entries <= 0) {
      QZLOG_ERROR("Decompress goto first file failed, filepath: {}", zip_file.ToUtf8());
      return failure(ITERATE_ZIP_FAILED, "Decompress goto first file failed");
    }
    for (zip_int64_t index = 0; index < entries; ++index) {
      if (IsStopped(stop_flag)) return stop();
      // A stop seen inside the entry ends the walk there, whatever the flag holds by now: a stopped
      // extraction never reports, so the run that follows extracts the archive again.
      const std::optional<DecompressErr> kind = ExtractCurrentFile(
          archive.get(), static_cast<zip_uint64_t>(index), dest_folder, without_path, progress, stop_flag);
      if (!kind) return true;
      if (*kind != DECOMPRESS_OK) return failure(*kind, DECOMPRESS_ERROR + std::to_string(*kind));
    }
    if (IsStopped(stop_flag)) return stop();
    report = Report{DECOMPRESS_OK, false, ""};
    return true;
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
