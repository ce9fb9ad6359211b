// What every driver shares: failed checks and the per-process input file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "fuzz_target.hpp"

namespace quorel::fuzz {

void check_failed(const char* what, const char* file, int line) {
  const std::string msg = std::string(file) + ":" + std::to_string(line) + ": check failed: " + what;
#ifdef QUOREL_LIBFUZZER
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
#else
  // CheckFailed is a std::exception: a driver that catches those must rethrow it first, as
  // read_with does, or the failure is lost.
  throw CheckFailed(msg);
#endif
}

std::string write_input(const char* driver, const char* suffix, const std::uint8_t* data, std::size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; process 42 with "merge" and ".xml" then gets
  // /tmp/quorel_fuzz_42_merge.xml.
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorel_fuzz_" + std::to_string(::getpid()) +
                           "_" + driver + suffix;
  // The temporary stream closes when this statement ends, so the caller can open the path at once.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  return path;
}

}  // namespace quorel::fuzz
