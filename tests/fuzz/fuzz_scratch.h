#pragma once
// The scratch folder of a fuzz target: made once, removed when the fuzzer exits, with a bound on the size
// of the files a run may write (inputs may describe huge outputs).

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

inline std::filesystem::path& ScratchFolder() {
  static std::filesystem::path folder;
  return folder;
}

// Makes the scratch folder under the temporary folder, named after the target.
inline const std::filesystem::path& MakeScratchFolder(const std::string& target) {
  std::string name = (std::filesystem::temp_directory_path() / (target + "_XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  ScratchFolder() = name;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(ScratchFolder(), ec);
  });
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {
    64u << 20, 64u << 20
  };
  ::setrlimit(RLIMIT_FSIZE, &limit);
  return ScratchFolder();
}

inline void WriteFile(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void WriteFile(const std::filesystem::path& path, const std::string& data) {
  WriteFile(path, data.data(), data.size());
}

}  // namespace fuzz
