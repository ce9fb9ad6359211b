// Whether a path can serve as the output folder a command is about to fill: checked before
// any long work, so a run never ends by failing to write what it spent minutes producing.
// Folders a run makes are remembered, so a run that ends without writing anything can take
// them away again; and the files already in a folder can be told from those a run rewrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorel::fs {

// Empty when `path` is a folder (links followed) or can be made as one: it does not exist and
// its nearest existing ancestor is a folder. Otherwise the reason in plain words, to follow the
// path in a message: "is not a folder", "cannot be made: /dev/null is not a folder". A path
// that cannot be examined (no permission) is let through; the write then says why.
std::string output_folder_fault(const std::string& path);

// Makes `path` and its missing parents; returns the folders it made, outermost first (empty
// when the folder was there). OsError naming `path` when one cannot be made.
std::vector<std::string> make_dirs_recorded(const std::string& path);
// Removes the folders of `made` (as make_dirs_recorded returned them) that are empty, innermost
// first; a folder that holds anything stays, and so do the folders around it. Never throws.
void remove_empty_folders(const std::vector<std::string>& made) noexcept;

// What identifies a file's content as it stands: a rewrite or a replacement changes it.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The regular files directly in `folder`, by name (a missing folder has none).
std::map<std::string, FileStamp> folder_files(const std::string& folder);
// The names of `before` still there with the same stamp in `after`: files nobody rewrote.
std::vector<std::string> untouched_files(const std::map<std::string, FileStamp>& before,
                                         const std::map<std::string, FileStamp>& after);

}  // namespace quorel::fs
