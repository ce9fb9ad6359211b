// File-system plumbing shared by every writer: whole-file reads and writes, lexical path
// handling with POSIX semantics, link resolution, and atomic replacement of a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::fs {

// posixpath.normpath: collapses "//", "." and "a/.." lexically; keeps a leading "//".
std::string normpath(std::string_view path);
// posixpath.abspath: normpath of the path joined to the current folder when relative.
std::string abspath(std::string_view path);
// os.path.realpath: absolute, with every existing symbolic link resolved; missing parts kept.
std::string realpath(std::string_view path);
// posixpath.dirname / basename.
std::string dirname(std::string_view path);
std::string basename(std::string_view path);
// posixpath.relpath(path, start). InvalidArgument for an empty path.
std::string relpath(std::string_view path, std::string_view start);
// True when `path` equals `root` or lies below it (both absolute and normalised).
bool is_within(std::string_view path, std::string_view root);

bool exists(const std::string& path);  // follows links: a broken link is missing
// True when both paths name the same file: the same inode when both exist (links and hard
// links followed), else the same resolved path (".." and the existing links resolved).
bool same_file(const std::string& a, const std::string& b);

// Files known by identity, for asking whether a path names one of them as same_file would:
// by device and inode when the path exists, else by its resolved path.
class FileSet {
 public:
  void add(const std::string& path);
  // The path (as added) of the member that `path` names, or nullopt.
  std::optional<std::string> find(const std::string& path) const;

 private:
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> by_inode_;
  std::map<std::string, std::string> by_resolved_;
};

std::vector<std::uint8_t> read_file(const std::string& path);
// Creates or truncates `path`, writes `data`, flushes it to stable storage when `sync`.
void write_file(const std::string& path, std::span<const std::uint8_t> data, bool sync);
// Creates `path` with `mode` and fails (OsError EEXIST) when anything exists there, a link
// included; the content is flushed to stable storage before the call returns.
void write_new_file(const std::string& path, std::span<const std::uint8_t> data, unsigned mode);
// Writes `data` to `path` without following a link in its last component.
void write_file_nofollow(const std::string& path, std::span<const std::uint8_t> data);
// mkdir -p. Existing folders are fine.
void make_dirs(const std::string& path);
// Flushes a folder's entries (a completed rename) to stable storage; errors are ignored.
void sync_dir(const std::string& path) noexcept;

// Refusal when `dest` exists and is not a regular file (links followed): what a rename over it
// would replace is not a file of ours.
void refuse_unless_regular(const std::string& dest);

// Renames the regular file at `path` (or a link to one) to `aside`, replacing a regular file
// there, and syncs the folder; false, with nothing moved, when `path` holds no regular file.
// Refusal when `aside` exists and is not a regular file.
bool move_aside(const std::string& path, const std::string& aside);

// The process's file-creation mask, read without changing it.
unsigned current_umask();

// A temporary file next to its destination, unique to this call, renamed over the
// destination by commit(). Destroyed uncommitted, it removes itself. A destination that exists
// and is not a regular file (a device, a named pipe, a folder, or a link to one) is refused
// with Refusal, when the writer is made and again before the rename: a rename would put a
// plain file in place of what the name stood for.
class AtomicFile {
 public:
  explicit AtomicFile(std::string destination);
  // With the permission bits `mode`, held from the file's creation on (0600 for a secret).
  AtomicFile(std::string destination, unsigned mode);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int fd() const { return fd_; }
  const std::string& temp_path() const { return temp_; }
  const std::string& destination() const { return dest_; }

  void write(std::span<const std::uint8_t> data);
  void write(std::string_view text);
  // Hands the descriptor to someone else (who will close it); commit() then only renames.
  int release_fd();
  // Flushes the content to stable storage, renames it over the destination, syncs the folder.
  void commit();
  // As commit(), but fails (OsError EEXIST) when anything, a link included, is at the destination.
  void commit_new();

 private:
  std::string dest_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;

  void flush();
  void finish();
};

}  // namespace quorel::fs
