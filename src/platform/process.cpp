// The file of a loaded module and the process's command line (Linux).

#include <link.h>

#include <fstream>
#include <iterator>

#include "platform/platform.h"

namespace QZDL::platform {

namespace {

// Carries the address being looked for into the loader callback and the match back out.
struct ModuleSearch {
  uintptr_t address = 0;
  // Tells "no module matched" apart from a match with an empty name.
  bool found = false;
  std::string name;
};

int FindModule(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    // Segment addresses in the headers are relative to the load base. With base 0x10000, p_vaddr
    // 0x1000 and p_memsz 0x500, the segment covers 0x11000 up to but not including 0x11500.
    uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    if (search->address >= begin && search->address < begin + segment.p_memsz) {
      search->found = true;
      search->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
      // A nonzero result ends dl_iterate_phdr's walk, so later modules cannot overwrite the match.
      return 1;
    }
  }
  return 0;
}

}  // namespace

std::filesystem::path ModulePathOf(const void* address_in_module) {
  ModuleSearch search;
  search.address = reinterpret_cast<uintptr_t>(address_in_module);
  dl_iterate_phdr(FindModule, &search);
  if (!search.found) return {};
  std::error_code ec;
  if (search.name.empty()) {
    // The main program carries no name in the loader's list.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
  }
  std::filesystem::path path = std::filesystem::absolute(search.name, ec);
  // When the absolute form cannot be built, the loader's own spelling is still returned.
  return ec ? std::filesystem::path(search.name) : path;
}

std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> arguments;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return arguments;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // An unterminated last argument runs to the end of the data; start then passes all.size() and
    // the loop ends.
    if (end == std::string::npos) end = all.size();
    // Empty arguments are kept: the bytes a,0,0,b,0 give "a", "" and "b".
    arguments.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return arguments;
}

}  // namespace QZDL::platform
