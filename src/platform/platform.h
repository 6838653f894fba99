#pragma once
// The operating-system services the engine needs, behind one small interface (POSIX implementation here).
// Stateless apart from the handles it returns; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace QZDL::platform {

// ---- errors ----
// The calling thread's last system error number (errno here).
int LastError();
// The system's text for an error number.
std::string ErrorText(int error);
// Whether an error number means the volume is full (ENOSPC, EDQUOT).
bool IsDiskFullError(int error);

// ---- files ----
// An open file for writing. Move-only; closes on destruction. Failures keep the system error number.
class FileHandle {
 public:
  enum class Mode {
    kAppend,        // open or create, every write goes to the end
    kCreateAlways,  // create or truncate
  };

  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // An invalid handle on failure; its error() says why.
  static FileHandle Open(const std::filesystem::path& path, Mode mode);

  bool IsOpen() const { return fd_ >= 0; }
  // Writes all bytes, looping over partial writes. false on failure (error() holds the number).
  bool WriteAll(const void* data, size_t size);
  // Pushes the written bytes to the disk (fsync).
  bool Sync();
  // Closes the handle; false when the close reports an error.
  bool Close();
  // The system error number of the last failed call, 0 when none failed.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Moves a file, replacing the destination; across volumes copies and then removes the source.
// On failure ec holds the error (a full destination volume gives an error that IsDiskFullError accepts).
bool MoveFileReplace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Bytes free for an unprivileged writer on the volume that holds path; nullopt when it cannot be read.
std::optional<uint64_t> FreeSpace(const std::filesystem::path& path);

// ---- process and modules ----
// The full path of the shared object (or executable) that contains the given address.
std::filesystem::path ModulePathOf(const void* address_in_module);
// The process's command-line arguments, argv[0] first (/proc/self/cmdline here).
std::vector<std::string> CommandLineArguments();

// A library loaded at run time. Move-only; unloads on destruction.
class Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library at exactly this path (never from the search path); an unloaded Library on failure.
  static Library Load(const std::filesystem::path& path);
  bool IsLoaded() const { return handle_ != nullptr; }
  // The entry point of that name, or nullptr.
  void* Symbol(const char* name) const;
  // Unloads now (the destructor does the same).
  void Unload();
  // The loader's text for a failed Load, empty otherwise.
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// ---- text ----
// UTF-8 to wide text and back; invalid input throws std::system_error (std::errc::illegal_byte_sequence).
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// ---- time ----
// Every time the engine reads goes through these two clocks, so that tests can drive it.
// Nanoseconds of a steady clock that never goes back.
int64_t SteadyNowNs();
// Milliseconds since 1970 UTC.
int64_t WallNowMs();

// Test hook (unit tests only): while frozen, both clocks stand still and move only by
// AdvanceClockForTest; unfrozen, they run on from where they stood, so the steady clock never goes back.
void FreezeClockForTest(bool frozen);
void AdvanceClockForTest(int64_t ns);

}  // namespace QZDL::platform
