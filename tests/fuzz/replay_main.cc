// Runs a fuzz target over files instead of under the fuzzer: each argument
// is a file, or a directory whose files are all run, so that the corpus of
// a target is replayed by the ordinary test run with any compiler.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_common.h"

namespace {

// The files at `arg`, as absolute paths: a target may change the
// working directory while it runs.
std::vector<std::string> files_of(const char* arg) {
  char* real = realpath(arg, nullptr);
  if (real == nullptr) {
    std::fprintf(stderr, "cannot find %s\n", arg);
    std::exit(2);
  }
  const std::string path = real;
  std::free(real);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "cannot find %s\n", path.c_str());
    std::exit(2);
  }
  if (!S_ISDIR(st.st_mode)) return {path};
  std::vector<std::string> files;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "cannot list %s\n", path.c_str());
    std::exit(2);
  }
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') files.push_back(path + "/" + e->d_name);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    for (std::string& file : files_of(argv[i])) files.push_back(std::move(file));
  }
  size_t runs = 0;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string data;
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
      data.append(block, static_cast<size_t>(in.gcount()));
    }
    if (!in.eof() || in.bad()) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    std::fprintf(stderr, "%s\n", file.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++runs;
  }
  if (runs == 0) {
    std::fprintf(stderr, "no input to run\n");
    return 2;
  }
  std::printf("%zu inputs run, every check held\n", runs);
  return 0;
}
