/*
 * Checks an output path before work starts, makes its folders while recording which ones are new,
 * undoes that, and compares two listings of a folder. The functions share no state: the caller
 * carries the list of made folders, or the earlier listing, from one call to the next.
 */
#include "core/fs/targets.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"

namespace quorel::fs {

std::string output_folder_fault(const std::string& path) {
  struct stat st {};
  const std::string target = path.empty() ? "." : path;
  if (::stat(target.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : "is not a folder";
  // ENOTDIR counts as missing so that the climb below can name the culprit: "/dev/null/out" fails
  // with it, its parent "/dev/null" exists but is no folder, and the result is "cannot be made:
  // /dev/null is not a folder".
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

std::vector<std::string> make_dirs_recorded(const std::string& path) {
  std::vector<std::string> missing;
  struct stat st {};
  // Lexical parents of the path as given, innermost first, up to the first one that exists.
  for (std::string p = normpath(path.empty() ? "." : path); ::stat(p.c_str(), &st) != 0;) {
    missing.push_back(p);
    const std::string up = dirname(p);
    // A relative path ends at an empty parent: "out/a" collects "out/a", then "out", and stops.
    if (up.empty() || up == p) break;
    p = up;
  }
  std::vector<std::string> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      // Only a successful mkdir is recorded. A folder that someone else made since the stat gives
      // EEXIST and stays out of the list, so a later cleanup does not try to remove it.
      made.push_back(*it);
    } else if (errno != EEXIST) {
      // Saved first, because the rmdir calls in the cleanup can overwrite errno.
      const int err = errno;
      remove_empty_folders(made);
      throw OsError(err, "cannot create folder", path);
    }
  }
  return made;
}

void remove_empty_folders(const std::vector<std::string>& made) noexcept {
  // One that holds anything stops the walk: the folders around it hold it too. One already
  // gone (taken away by an earlier call) is passed over.
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT) return;
}

std::map<std::string, FileStamp> folder_files(const std::string& folder) {
  std::map<std::string, FileStamp> out;
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string p = (folder.empty() ? std::string() : folder + "/") + name;
    // lstat does not follow links, so a link is left out even when it leads to a regular file.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[name] = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::int64_t>(st.st_size),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> untouched_files(const std::map<std::string, FileStamp>& before,
                                         const std::map<std::string, FileStamp>& after) {
  std::vector<std::string> out;
  for (const auto& [name, stamp] : before) {
    auto it = after.find(name);
    // Names found only in `after` are ignored, and a changed ctime alone is enough to drop a file.
    if (it != after.end() && it->second == stamp) out.push_back(name);
  }
  return out;
}

}  // namespace quorel::fs
