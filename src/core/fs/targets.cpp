#include "core/fs/targets.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/fs/files.hpp"

namespace quorel::fs {

std::string output_folder_fault(const std::string& path) {
  struct stat st {};
  const std::string target = path.empty() ? "." : path;
  if (::stat(target.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : "is not a folder";
  if (errno != ENOENT && errno != ENOTDIR) return "";
  // Missing: making it needs its nearest existing ancestor to be a folder.
  std::string parent = abspath(target);
  while (parent != "/") {
    parent = dirname(parent);
    if (::stat(parent.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : "cannot be made: " + parent + " is not a folder";
    if (errno != ENOENT && errno != ENOTDIR) return "";
  }
  return "";
}

}  // namespace quorel::fs
