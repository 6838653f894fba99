// Prints the library's MD5 digest of a file (the digest code that checks downloaded and patched files),
// as md5sum does: "DIGEST  FILE". Usage: bench_md5 FILE

#include <cstdio>
#include <string>

#include "common/utils.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_md5 FILE\n");
    return 64;
  }
  const std::string digest = QZDL::GetFileMD5(QZDL::FilePath(std::string(argv[1])));
  if (digest.empty()) return 1;
  std::printf("%s  %s\n", digest.c_str(), argv[1]);
  return 0;
}
