// The file work of the YOLO dataset writer: rebuilding a split's folders, copying images and
// writing label files.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"
#include "core/yolo/yolo_dataset.hpp"

namespace quorel::yolo {

namespace {

namespace stdfs = std::filesystem;

// Deletes `path` when it is a folder. A link to a folder loses only the link: the rebuild
// never reaches into a folder that merely is pointed at.
void remove_folder(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is seen as a link. A path that does not exist needs
  // no work.
  if (::lstat(path.c_str(), &st) != 0) return;
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    // Only links that lead to an existing folder are removed; dangling links and links to files
    // stay, as do ordinary files below.
    if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode) && ::unlink(path.c_str()) != 0)
      throw_errno("cannot remove link", path);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  stdfs::remove_all(path, ec);
  if (ec) throw OsError(ec.value(), "cannot remove folder", path);
}

// Ultralytics keeps its parsed labels in "<split>/labels.cache", keyed by file paths and
// sizes only: after a rebuild with other labels of the same sizes it would be trusted.
void drop_label_caches(const std::string& split_dir) {
  std::error_code ec;
  stdfs::directory_iterator it(split_dir, ec), end;
  // A split folder that cannot be listed, for instance because it does not exist yet, has no
  // caches to drop.
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const stdfs::path& p = it->path();
    if (p.extension() != ".cache") continue;
    std::error_code sec;
    // The type of the entry itself, not of a link's target: a link named *.cache is unlinked even
    // when it points at a folder, while real folders are skipped.
    auto status = it->symlink_status(sec);
    if (sec || stdfs::is_directory(status)) continue;
    // ENOENT means the cache has vanished since it was listed, which is the wanted state.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw_errno("cannot remove label cache", p.string());
  }
}

void close_fd(int fd) { ::close(fd); }

}  // namespace

// Sizes, times and mode come from a single stat before the copy, and go onto the destination once
// its content is complete. Both descriptors are closed on every way out after they have been
// opened.
bool copy_if_absent(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return false;
  struct stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) == 0) return false;
  if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, "cannot copy a folder", src);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno("cannot open", src);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Kept because closing the input may change errno.
    int e = errno;
    close_fd(in);
    throw OsError(e, "cannot create", dst);
  }
  try {
    off_t left = st.st_size;
    bool plain = false;  // sendfile refused: copy through a buffer
    while (left > 0 && !plain) {
      // The null offset makes sendfile advance the input's own file position, so each round, and
      // the buffered copy if it takes over, continues where the last call stopped.
      ssize_t n = ::sendfile(out, in, nullptr, static_cast<size_t>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS) {
          plain = true;
          break;
        }
        throw_errno("copy failed", dst);
      }
      if (n == 0) break;  // the file shrank meanwhile
      left -= n;
    }
    if (plain) {
      char buf[1 << 16];
      // Reads to the end of the file and does not use `left`.
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw_errno("read failed", src);
        }
        if (n == 0) break;
        // A write may accept fewer bytes than offered, so the rest is offered again.
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
          if (w < 0) {
            if (errno == EINTR) continue;
            throw_errno("write failed", dst);
          }
          done += w;
        }
      }
    }
    // The times must be set after the last write, which would otherwise renew the modification
    // time. The access time was noted before the copy read the source.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) throw_errno("cannot set file times", dst);
    // The mode given to open is reduced by the umask, so the exact bits are set here; 07777 drops
    // the file type from st_mode.
    if (::fchmod(out, st.st_mode & 07777) != 0) throw_errno("cannot set permissions", dst);
  } catch (...) {
    close_fd(in);
    close_fd(out);
    throw;
  }
  close_fd(in);
  // Checked, unlike the input's close, because a delayed write error may only show up now.
  if (::close(out) != 0 && errno != EINTR) throw_errno("close failed", dst);
  return true;
}

// Compares resolved paths, so a source that reaches a doomed folder through links is found too.
// The returned path is the unresolved one, as joined from `img_dir` and the item's name.
std::optional<std::string> source_in_rebuilt_folder(const std::string& output_dir, const std::string& img_dir,
                                                    const std::vector<const std::vector<ImageItem>*>& splits) {
  std::vector<std::string> roots;
  for (const char* split : {"train", "val"})
    for (const char* sub : {"images", "labels"}) {
      std::string folder = join(join(output_dir, split), sub);
      struct stat st {};
      // A link is removed as a link (its target survives), so only real folders count.
      if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) roots.push_back(fs::realpath(folder));
    }
  // With no real folder to delete, no source can be lost, and the file checks for each item are
  // spared.
  if (roots.empty()) return std::nullopt;
  for (const auto* items : splits)
    for (const ImageItem& item : *items) {
      if (item.skipped()) continue;
      std::string src = join(img_dir, item.name);
      if (!fs::exists(src)) continue;
      std::string real = fs::realpath(src);
      for (const std::string& root : roots)
        if (fs::is_within(real, root)) return src;
    }
  return std::nullopt;
}

// Deletes the old folders before it copies anything and does not check where the sources lie.
// source_in_rebuilt_folder therefore has to be consulted before the first split is written, or
// images stored in those folders would be gone when their turn comes.
void write_split(const std::string& output_dir, const std::string& split, const std::string& img_dir,
                 const std::vector<ImageItem>& items, LabelKind kind) {
  const std::string split_dir = join(output_dir, split);
  const std::string images = join(split_dir, "images"), labels = join(split_dir, "labels");
  remove_folder(images);
  remove_folder(labels);
  drop_label_caches(split_dir);
  fs::make_dirs(images);
  fs::make_dirs(labels);

  // One set per call, so stems are unique within a split but may recur in the other one. Item
  // order decides which image keeps the plain stem.
  StemSet stems;
  std::string dst, label_path;
  for (const ImageItem& item : items) {
    if (item.skipped()) continue;
    auto [stem, ext] = split_ext(flat_name(item.name));
    // Made unique without the extension, because a.jpg and a.png would otherwise share the label
    // file a.txt; the second becomes a_1.png with a_1.txt.
    const std::string unique = stems.unique(stem);
    dst = images;
    dst += '/';
    dst += unique;
    dst += ext;
    // The result is not used: when the source is missing, the label file is still written.
    copy_if_absent(join(img_dir, item.name), dst);
    label_path = labels;
    label_path += '/';
    label_path += unique;
    label_path += ".txt";
    const std::string text = label_text(item, kind);
    fs::write_file(label_path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
  }
}

}  // namespace quorel::yolo
