/*
 * Path arithmetic on slash-separated text, file identity checks, whole-file reads and writes, and
 * replacement of a file through a temporary beside it. The lexical functions build on each other:
 * absolute paths are normalised text, and relative and resolved paths start from absolute ones.
 * AtomicFile is created for a destination, takes its content through write() or a released
 * descriptor, and then needs one of the two commits. A commit flushes the data, gives the file its
 * final name and syncs the folder, in that order; without it the destructor deletes the temporary.
 */
#include "core/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "core/common/errors.hpp"

namespace quorel::fs {

namespace {

// Empty pieces are kept: "/a//b" gives "", "a", "", "b", so callers filter them. The views point
// into `path` and must not outlive its storage.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // `<=` lets a trailing slash yield a last empty piece: for "a/", i reaches 2, the size, and one
  // more round pushes "".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) throw OsError(ec.value(), "cannot read the current folder", ".");
  return cwd.string();
}

// write() may accept fewer bytes than asked, so the loop advances by what was taken. On an error
// it throws with `fd` still open; closing it is up to the caller.
void write_all(int fd, std::span<const std::uint8_t> data, const std::string& path) {
  const std::uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write failed", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// EINTR is not retried: Linux has already released the descriptor by then, and a second close
// could hit one that another thread just opened.
void close_checked(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) throw_errno("close failed", path);
}


}  // namespace

// Works on the text alone, so "link/.." vanishes even where link is a symbolic link.
std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  int initial = 0;
  // Exactly two leading slashes are kept, as POSIX gives them a meaning of their own; three or
  // more collapse to one, so "///a" becomes "/a".
  if (path[0] == '/') initial = (path.size() > 1 && path[1] == '/' && (path.size() < 3 || path[2] != '/')) ? 2 : 1;
  std::vector<std::string_view> out;
  for (auto c : split_components(path)) {
    if (c.empty() || c == ".") continue;
    // A ".." stays when a relative path has nothing left to cancel: "../../a/../b" gives
    // "../../b". At the root it falls through both branches and is dropped, so "/.." gives "/".
    if (c != ".." || (initial == 0 && out.empty()) || (!out.empty() && out.back() == "..")) {
      out.push_back(c);
    } else if (!out.empty()) {
      out.pop_back();
    }
  }
  std::string res(static_cast<size_t>(initial), '/');
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) res.push_back('/');
    res.append(out[i]);
  }
  return res.empty() ? "." : res;
}

std::string abspath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return normpath(path);
  std::string joined = current_dir();
  if (!path.empty()) {
    // With "/" as current folder, a second slash would make "//x", which normpath keeps as a
    // distinct root.
    if (joined.back() != '/') joined.push_back('/');
    joined.append(path);
  }
  return normpath(joined);
}

// weakly_canonical resolves links in the part that exists and appends the rest, so a file not yet
// created can be resolved too.
std::string realpath(std::string_view path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::path(abspath(path)), ec);
  if (ec) return abspath(path);  // a loop or an unreadable folder: keep the lexical form
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return normpath(s);
}

std::string dirname(std::string_view path) {
  size_t i = path.rfind('/');
  std::string head(path.substr(0, i == std::string_view::npos ? 0 : i + 1));
  // A head made of slashes alone is the root and keeps them: "/a" gives "/", while "a/b" gives "a"
  // and a bare "a" gives "".
  bool all_slash = !head.empty() && head.find_first_not_of('/') == std::string::npos;
  if (!all_slash) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}

std::string basename(std::string_view path) {
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

// Drops the shared leading components, then climbs one ".." per component left in `start`:
// "/a/b/c" from "/a/d" gives "../b/c". Equal paths give ".".
std::string relpath(std::string_view path, std::string_view start) {
  if (path.empty()) throw InvalidArgument("no path specified");
  // Both strings need names here, because the component views below point into them.
  const std::string abs_start = abspath(start);
  const std::string abs_path = abspath(path);
  auto a = split_components(abs_start);
  auto b = split_components(abs_path);
  auto strip = [](std::vector<std::string_view>& v) {
    std::vector<std::string_view> r;
    for (auto c : v)
      if (!c.empty()) r.push_back(c);
    v = r;
  };
  strip(a);
  strip(b);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string res;
  for (size_t i = common; i < a.size(); ++i) res += res.empty() ? ".." : "/..";
  for (size_t i = common; i < b.size(); ++i) {
    if (!res.empty()) res.push_back('/');
    res.append(b[i]);
  }
  return res.empty() ? "." : res;
}

// Compares text, so both arguments must already be in the same normalised form.
bool is_within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root.empty()) return false;
  if (root.back() == '/') return path.substr(0, root.size()) == root;
  // The slash after the prefix is what keeps "/a/bc" out of "/a/b".
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

// stat follows links, so a dangling link counts as absent, as does a path that cannot be reached.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Device and inode together identify a file, which also matches hard links and symbolic links to
// it.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // One of them does not exist (yet): "missing/../b.xml" still ends up at b.xml once its
  // folders are made, so compare where the paths lead, with existing links resolved.
  return realpath(a) == realpath(b);
}

void FileSet::add(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0)
    by_inode_.emplace(std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino), path);
  by_resolved_.emplace(realpath(path), path);
}

// The inode lookup catches other names of an added file, hard links included. The resolved path
// catches a file that did not exist when it was added. The result is the path as it was given to
// add().
std::optional<std::string> FileSet::find(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    auto it = by_inode_.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    if (it != by_inode_.end()) return it->second;
  }
  auto it = by_resolved_.find(realpath(path));
  if (it != by_resolved_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open", path);
  std::vector<std::uint8_t> out;
  struct stat st;
  // Opening a folder read-only succeeds, so it has to be turned away here, with errno set by hand.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    throw_errno("is a directory", path);
  }
  auto failed = [&] {
    // close() may overwrite errno, so the read's own error is saved around it.
    int e = errno;
    ::close(fd);
    errno = e;
    throw_errno("read failed", path);
  };
  // The size the file states is read straight into place (no second copy of a large file);
  // anything past it (a file still growing, or one whose size says 0, as /proc's do) after.
  if (st.st_size > 0) {
    const auto size = static_cast<size_t>(st.st_size);
    out.resize(size);
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, out.data() + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed();
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < size) {  // it shrank meanwhile: what it holds now
      out.resize(got);
      ::close(fd);
      return out;
    }
  }
  std::uint8_t buf[1 << 16];
  // Runs until read() returns 0, so a file of exactly the stated size costs one extra call.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed();
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Truncates in place: readers can see a partly written file, unlike with AtomicFile.
void write_file(const std::string& path, std::span<const std::uint8_t> data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("cannot open for writing", path);
  try {
    write_all(fd, data, path);
    if (sync && ::fsync(fd) != 0) throw_errno("fsync failed", path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Kept outside the try block: if this threw inside it, the handler would close the descriptor a
  // second time.
  close_checked(fd, path);
}

// O_EXCL makes an existing name an error, even a dangling link. The umask still applies to `mode`.
void write_new_file(const std::string& path, std::span<const std::uint8_t> data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw_errno("cannot create", path);
  try {
    write_all(fd, data, path);
    if (::fsync(fd) != 0) throw_errno("fsync failed", path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  close_checked(fd, path);
}

// O_NOFOLLOW concerns the last component alone; links among the parent folders are still followed.
void write_file_nofollow(const std::string& path, std::span<const std::uint8_t> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("cannot open for writing", path);
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  close_checked(fd, path);
}

// A missing destination passes, and so does a link to a regular file, since stat looks at the
// target.
void refuse_unless_regular(const std::string& dest) {
  struct stat st;
  if (::stat(dest.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw Refusal("refusing to replace " + dest + ": it exists and is not a regular file");
}

// Returns false when there is no regular file to move. An existing regular file at `aside` is
// replaced by the rename.
bool move_aside(const std::string& path, const std::string& aside) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  refuse_unless_regular(aside);
  if (::rename(path.c_str(), aside.c_str()) != 0) throw_errno("cannot rename", path);
  sync_dir(dirname(aside));
  return true;
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw OsError(ec.value(), "cannot create folder", path);
}

// Best effort: failures are ignored. The empty path stands for the current folder, matching what
// dirname returns for a bare name.
void sync_dir(const std::string& path) noexcept {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Read from /proc because umask() can report the value only by changing it for the whole process.
unsigned current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The text after the six characters of "Umask:" is octal: "0022" gives 022, and 0666 & ~022
    // makes a new file 0644.
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

AtomicFile::AtomicFile(std::string destination, unsigned mode) : dest_(std::move(destination)) {
  refuse_unless_regular(dest_);
  std::string dir = dirname(dest_);
  std::string base = basename(dest_);
  // The temporary shares the destination's folder because rename cannot cross file systems:
  // "out/a.xml" uses "out/.a.xml.XXXXXX.partial", with the X's filled in by mkstemps.
  std::string tmpl = (dir.empty() ? std::string() : dir + "/") + "." + base + ".XXXXXX.partial";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkstemps creates the file readable by its owner only; a wider mode is set right after.
  fd_ = ::mkstemps(buf.data(), static_cast<int>(std::string_view(".partial").size()));
  // The temporary's name means nothing to the caller: the error names the file asked for and
  // the folder it was to be written in.
  if (fd_ < 0) {
    // Saved first, as building the message could change errno.
    const int err = errno;
    throw OsError(err, "cannot create a temporary file", dest_,
                  "cannot be written in " + (dir.empty() ? std::string("the current folder") : dir) + ": " +
                      std::strerror(err));
  }
  temp_.assign(buf.data());
  // fchmod ignores the umask, so `mode` must already have it taken out, as the one-argument
  // constructor does.
  if ((mode & 07777) != 0600) (void)::fchmod(fd_, mode & 07777);
}

// The finished file gets the usual permissions of a new file.
AtomicFile::AtomicFile(std::string destination) : AtomicFile(std::move(destination), 0666 & ~current_umask()) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

// Errors of the content's own writes name the destination: that is the file the caller asked
// for, and the temporary sits in the same folder, on the same disk.
void AtomicFile::write(std::span<const std::uint8_t> data) { write_all(fd_, data, dest_); }

void AtomicFile::write(std::string_view text) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The caller now owns the descriptor and must close it. write() no longer works afterwards, while
// flush() reopens the temporary by its path.
int AtomicFile::release_fd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void AtomicFile::flush() {
  if (fd_ >= 0) {
    if (::fsync(fd_) != 0) throw_errno("fsync failed", dest_);
    int fd = fd_;
    // Cleared before closing, so the destructor does not close it again if close_checked throws.
    fd_ = -1;
    close_checked(fd, dest_);
  } else {
    // The content went through another descriptor: flush it by path.
    int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot reopen", temp_);
    int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) throw_errno("fsync failed", dest_);
  }
}

void AtomicFile::finish() {
  // From here the destructor leaves the temporary's name alone.
  committed_ = true;
  sync_dir(dirname(dest_));
}

void AtomicFile::commit() {
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  flush();
  // Checked again because the destination may have changed since the constructor looked.
  refuse_unless_regular(dest_);
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) throw_errno("cannot rename", dest_);
  finish();
}

void AtomicFile::commit_new() {
  flush();
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, dest_.c_str(), RENAME_NOREPLACE) == 0) return finish();
  // These two codes mean the flag or the call is unsupported; others, such as EEXIST for a name
  // already taken, are real failures.
  if (errno != EINVAL && errno != ENOSYS) throw_errno("cannot rename", dest_);
  // A file system without the no-replace rename: a hard link also refuses an existing name.
  if (::link(temp_.c_str(), dest_.c_str()) != 0) throw_errno("cannot rename", dest_);
  ::unlink(temp_.c_str());
  finish();
}

}  // namespace quorel::fs
