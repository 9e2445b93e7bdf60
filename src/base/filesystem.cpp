/*
 * Puts files behind one interface with two implementations: one makes system calls, the other
 * keeps a map from absolute path to node under a mutex. fs() hands out the current one and setFs
 * swaps it. On the host, file content is written to a temporary file and renamed into place, and
 * trees are removed through directory descriptors, so that links are not followed on the way down.
 * In memory, most calls first turn the path into a map key with resolve while holding the mutex,
 * then choose the errno the kernel would give. Both build their errors with the same helpers, so
 * callers see the same texts and codes.
 */
#include "base/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace sw {
namespace {

HostFileSystem g_host;
// Points at the file system in use and does not own it: whoever installs another one must keep it
// alive until it is swapped out and no caller still holds a reference from fs().
std::atomic<FileSystem*> g_fs{&g_host};

// The reason ends up after a colon in a longer message, so its first letter is lowered: "Is a
// directory" becomes "is a directory".
std::string lowerReason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

}  // namespace

FileSystem& fs() { return *g_fs.load(); }
// Returns the previous file system so that the caller can put it back later; null selects the
// host's.
FileSystem* setFs(FileSystem* f) { return g_fs.exchange(f != nullptr ? f : &g_host); }

// Takes the errno as a number because formatting or a close in between could overwrite the global
// one. The number also stays in the error, so isNotFound() works on it: ENOENT for open on /etc/x
// reads "open /etc/x: no such file or directory".
Error pathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, lowerReason(err)), err);
}

Error notRegularFileError(const std::string& path) {
  return Error(fmt::format("read {}: not a regular file", path));
}

// EFBIG lets a caller tell a file over its limit from other failures without reading the text.
Error tooLargeError(const std::string& path, uint64_t maxBytes) {
  return Error(fmt::format("read {}: larger than the limit of {} bytes", path, maxBytes), EFBIG);
}

// Works on the text alone and asks no file system, so ".." drops the part before it even where
// that part is a link. "/a/./b/../c/" gives "/a/c", "/../x" gives "/x", "../x" stays as it is, and
// "a/.." gives ".". An empty path stays empty.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "";
  bool abs = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that i may stand just past a trailing slash; the empty part
  // found there is dropped, and the next step ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      // A ".." cancels a real name only. With nothing to cancel it is kept in a relative path,
      // where it still means something, and dropped in an absolute one, since the parent of "/" is
      // "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// Splits what follows the root into names that can be walked one at a time: root "/opt/x" with
// path "/opt/x/a/b" gives {"a", "b"}, and the root itself gives an empty list. Unlike cleanPath it
// repairs nothing: a path that is not already plain is refused with EINVAL, so what gets removed
// is exactly what was written.
Result<std::vector<std::string>> plainPartsBelow(const std::string& root, const std::string& path) {
  auto refuse = [&](std::string_view why) {
    return fail(Error(fmt::format("remove {}: {}", path, why), EINVAL));
  };
  // The root is the tool's own constant; it must be plain too, and "/" is never removed from.
  if (root.size() < 2 || root.front() != '/' || cleanPath(root) != root) {
    return refuse(fmt::format("{} is not a directory to remove from", quote(root)));
  }
  if (path == root) return std::vector<std::string>{};
  // The slash is part of the comparison; without it "/opt/xy" would pass as lying below "/opt/x".
  if (path.compare(0, root.size() + 1, root + "/") != 0) return refuse(fmt::format("not below {}", root));
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(path).substr(root.size() + 1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // A trailing slash shows up here as an empty last part: "/opt/x/a/" gives "a", then "".
    if (part.empty() || part == "." || part == "..") {
      return refuse("a path with an empty, \".\" or \"..\" part or a trailing \"/\" is not removed");
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// An empty side adds nothing, and an absolute `b` does not replace `a`: "/a" with "/b" gives
// "/a/b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

// Cleans first, so a trailing slash does not count: "/a/b/" gives "/a". A name directly below the
// root gives "/", and a bare name gives ".".
std::string dirName(std::string_view p) {
  std::string c = cleanPath(p);
  size_t pos = c.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return c.substr(0, pos);
}

// The result is empty for "/" and for an empty path, which removeAll relies on to refuse them.
std::string baseName(std::string_view p) {
  std::string c = cleanPath(p);
  size_t pos = c.rfind('/');
  return pos == std::string::npos ? c : c.substr(pos + 1);
}

// ---- host ----

Result<std::string> HostFileSystem::readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started while it is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt a read before any data arrives; that is no failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      // Saved first, because the close below may change errno.
      int e = errno;
      ::close(fd);
      return fail(pathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Reads `fd` to its end, refusing more than `maxBytes` (the size is checked while reading: a file may grow,
// and a pipe reports no size at all). Closes `fd`.
Result<std::string> readToEnd(int fd, const std::string& path, uint64_t maxBytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(pathError("read", path, e));
    }
    if (n == 0) break;
    // Checked before the append, so `out` never grows past the limit. A file of exactly maxBytes
    // is accepted: with a limit of 100 and 90 bytes held, 10 more pass and 11 fail.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return fail(tooLargeError(path, maxBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Opens a regular file for reading and gives its size. O_NONBLOCK: opening a FIFO must not wait for a
// writer; it is refused right after.
Result<std::pair<int, uint64_t>> openRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  // Asks about the descriptor rather than the path, so the answer is for the very file that was
  // opened, even if the name has since been given to another.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(pathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(notRegularFileError(path));
  }
  // On success the descriptor belongs to the caller, who has to close it.
  return std::pair<int, uint64_t>(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace

Result<std::string> HostFileSystem::readRegularFile(const std::string& path, uint64_t maxBytes) {
  auto file = openRegular(path);
  if (!file) return fail(file.error());
  auto [fd, size] = *file;
  // Refuses a file that is plainly too large before reading any of it. readToEnd still counts the
  // bytes, and takes over closing the descriptor.
  if (size > maxBytes) {
    ::close(fd);
    return fail(tooLargeError(path, maxBytes));
  }
  return readToEnd(fd, path, maxBytes);
}

// Takes pipes and devices as well as regular files and refuses only directories. Without
// O_NONBLOCK, opening a FIFO waits here for its writer.
Result<std::string> HostFileSystem::readNamedFile(const std::string& path, uint64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return fail(pathError("read", path, e));
  }
  return readToEnd(fd, path, maxBytes);
}

namespace {

// Owns the descriptor from construction and closes it at the end. The size is the one seen when
// the file was opened and does not follow later growth.
class HostReadHandle : public ReadHandle {
 public:
  HostReadHandle(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  ~HostReadHandle() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  // Fills the whole buffer if it can, so a count below n means the file ended there. pread takes
  // its own offset and leaves the descriptor's position alone, so one call does not disturb the
  // next. For n = 10 and a first read of 6, the second asks for 4 bytes at offset + 6.
  Result<size_t> readAt(uint64_t offset, char* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(pathError("read", path_, errno));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  int fd_;
  uint64_t size_;
  std::string path_;
};

// A copy of an in-memory file, read as the host's would be.
class MemoryReadHandle : public ReadHandle {
 public:
  explicit MemoryReadHandle(std::string data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  Result<size_t> readAt(uint64_t offset, char* buf, size_t n) override {
    // Must come before the subtraction below, which is unsigned and would wrap round for an offset
    // past the end. With 10 bytes of data, offset 8 and n = 5 then give 2 bytes.
    if (offset >= data_.size()) return size_t{0};
    size_t k = std::min<uint64_t>(n, data_.size() - offset);
    std::memcpy(buf, data_.data() + offset, k);
    return k;
  }

 private:
  std::string data_;
};

}  // namespace

Result<std::unique_ptr<ReadHandle>> HostFileSystem::openRead(const std::string& path) {
  auto file = openRegular(path);
  if (!file) return fail(file.error());
  return std::unique_ptr<ReadHandle>(new HostReadHandle(file->first, file->second, path));
}

// Takes no lock itself, since stat and readFile each lock the mutex, which cannot be locked twice
// by one thread. A failed stat is passed over on purpose: readFile then fails too and words the
// error as an open.
Result<std::unique_ptr<ReadHandle>> MemoryFileSystem::openRead(const std::string& path) {
  auto info = stat(path);
  if (info && !info->isRegular) return fail(notRegularFileError(path));
  auto data = readFile(path);
  if (!data) return fail(data.error());
  return std::unique_ptr<ReadHandle>(new MemoryReadHandle(std::move(*data)));
}

namespace {

// A name for a new file beside `path` that no one else picks: the target's name (shortened to leave
// room), the process and a counter.
std::string tempNameFor(const std::string& path, unsigned attempt) {
  // The counter separates threads of this process, and the process number separates processes that
  // write the same target.
  static std::atomic<unsigned> counter{0};
  // Linux file systems commonly allow 255 bytes in a name; cutting the base at 200 leaves space
  // for the dot, ".tmp" and the three numbers.
  std::string base = baseName(path).substr(0, 200);
  return joinPath(dirName(path), fmt::format(".{}.tmp{}-{}-{}", base, ::getpid(), counter++, attempt));
}

// A write may take fewer bytes than offered, so this goes on from where the last one stopped.
// `path` serves only the error text, which names the target and not the temporary file.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

namespace {

// A new file beside `path` (O_EXCL|O_NOFOLLOW: ours alone, whatever was planted under its name) with
// exactly `mode`, filled by `fill`, synced and renamed over the target.
template <typename Fill>
Status replaceAtomically(const std::string& path, mode_t mode, Fill fill) {
  // A directory at the target is an error of the open, as it is for a plain open for writing.
  struct stat st {};
  // lstat looks at the target itself, so a link to a directory is not refused here; the rename
  // below replaces the link.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(pathError("open", path, EISDIR));

  std::string tmp;
  int fd = -1;
  // Only a name already in use leads to another try; any other error would come back each time and
  // is returned at once.
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = tempNameFor(path, attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0 && errno != EEXIST) return fail(pathError("open", path, errno));
  }
  if (fd < 0) return fail(pathError("open", path, EEXIST));
  // For failures while the descriptor is still open. The error is built before this runs, so the
  // close and unlink cannot disturb its errno. Once close has been called, the steps below clean
  // up by hand, as the descriptor must not be closed twice.
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The creation mode passed through the umask; the file gets exactly the asked bits.
  if (::fchmod(fd, mode & 07777) != 0) return abandon(pathError("chmod", path, errno));
  // `fill` writes through the descriptor but must leave it open, as it is still synced and closed
  // here.
  if (Status w = fill(fd); !w) return abandon(w.error());
  // Has to come before the rename: otherwise a crash could leave the target's name on a file whose
  // content never reached the disk.
  if (::fsync(fd) != 0) return abandon(pathError("fsync", path, errno));
  // Some file systems, NFS among them, report a failed write only at close, so the result counts
  // before the target is touched.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("close", path, e));
  }
  // rename replaces a file or a symbolic link at the target itself; it never writes through a link.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("rename", path, e));
  }
  // Make the rename itself durable; the content is already safe, so a failure here changes nothing.
  int dirFd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace

// Until the rename, readers of `path` see the old content, and a failed write leaves it in place.
Status HostFileSystem::writeFile(const std::string& path, std::string_view data, mode_t mode) {
  return replaceAtomically(path, mode, [&](int fd) { return writeAll(fd, data, path); });
}

// A link at `from` is refused by O_NOFOLLOW, and anything but a regular file by the check after
// it. The source stays open across the whole replacement and is closed once, whether or not the
// copy succeeded.
Status HostFileSystem::copyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(pathError("open", from, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    return fail(pathError("copy", from, e));
  }
  // 1 MiB at a time: archives are gigabytes and a sensor host has little memory to spare.
  constexpr size_t kChunk = 1 << 20;
  Status copied = replaceAtomically(to, mode, [&](int out) -> Status {
    std::vector<char> buf(kChunk);
    // Shared by every call and only read, so a block can be compared against it without clearing a
    // buffer each time.
    static const std::vector<char> zeros(kChunk, 0);
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(pathError("read", from, errno));
      }
      if (n == 0) break;
      // A block counts as empty only if all n bytes read are zero. Skipping it is correct because
      // `out` is a new file, in which a range never written reads back as zeros.
      if (std::memcmp(buf.data(), zeros.data(), static_cast<size_t>(n)) == 0) {
        // Left unwritten, the range stays a hole; the final truncate gives the file its length.
        if (::lseek(out, n, SEEK_CUR) < 0) return fail(pathError("seek", to, errno));
      } else if (auto w = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), to); !w) {
        return w;
      }
      offset += n;
    }
    // Seeking past the end does not lengthen a file. If the last of 3 MiB is all zeros, the file
    // would stop at 2 MiB without this; here `offset` has reached 3 MiB, as it counts skipped
    // blocks too.
    if (::ftruncate(out, offset) != 0) return fail(pathError("truncate", to, errno));
    return {};
  });
  ::close(in);
  return copied;
}

// Creates missing parents first by calling itself: "/a/b/c" with only "/a" present makes "/a/b",
// then "/a/b/c". The mode applies to each directory it makes, less the umask; those already there
// are left as they are.
Status HostFileSystem::mkdirAll(const std::string& path, mode_t mode) {
  std::string c = cleanPath(path);
  struct stat st {};
  if (::stat(c.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", c, ENOTDIR));
  }
  std::string parent = dirName(c);
  // Ends the recursion at the top of an absolute or a relative path, where nothing is left to
  // create.
  if (parent != c && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(c.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", c, errno));
  return {};
}

namespace {

// What the removal needs to know of one entry, read without following a link.
struct EntryInfo {
  // Holds the type bits along with the permissions, so S_ISDIR and S_ISLNK can be asked of it.
  mode_t mode = 0;
  dev_t dev = 0;
  bool mountRoot = false;  // the root of a mount (a bind mount of the same file system too)
};

// ENOENT and the like come back as the errno; 0 on success.
int entryInfo(int dirFd, const char* name, EntryInfo& out) {
  // An empty name describes the open directory `dirFd` itself, which is how removeTree looks at
  // its root.
  struct statx stx {};
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0),
              STATX_TYPE | STATX_MODE, &stx) != 0) {
    return errno;
  }
  out.mode = stx.stx_mode;
  out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  // The mask says whether the mount attribute is reported at all. Where it is not, mountRoot stays
  // false and removeEntry has only the device number to go by.
  out.mountRoot = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                  (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return 0;
}

Error mountedError(const std::string& path) {
  return Error(fmt::format("remove {}: a file system is mounted there", path), EXDEV);
}

// Declared ahead because the two functions call each other, one step for each level of the tree.
void removeEntries(int fd, const std::string& fullPath, dev_t treeDev, std::optional<Error>& first);

// Removes `name` below the open directory `dirFd`, depth first, without following symbolic links: a
// link is removed itself, and a directory is entered only through a descriptor opened with O_NOFOLLOW,
// so a link swapped in during the walk cannot lead it out of the tree. Below the top (`treeDev` set), a
// directory on another device, or the root of any mount, is another file system: it is neither entered
// nor removed. Keeps going after a failure and keeps the first one in `first`.
void removeEntry(int dirFd, const std::string& name, const std::string& fullPath,
                 std::optional<dev_t> treeDev, std::optional<Error>& first) {
  // An empty name would stand for the open directory itself.
  if (name.empty() || name == "." || name == "..") {
    if (!first) first = pathError("unlinkat", fullPath, EINVAL);
    return;
  }
  EntryInfo info;
  if (int err = entryInfo(dirFd, name.c_str(), info); err != 0) {
    // An entry that has vanished is what the caller wanted, so ENOENT is not recorded here or
    // further down.
    if (err != ENOENT && !first) first = pathError("lstat", fullPath, err);
    return;
  }
  bool isDir = S_ISDIR(info.mode);
  // mountRoot is tested for files too, since a single file can be bind mounted. The device is
  // compared for directories only, as only they would be entered.
  if (treeDev && (info.mountRoot || (isDir && info.dev != *treeDev))) {
    if (!first) first = mountedError(fullPath);
    return;
  }
  if (isDir) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT && !first) first = pathError("open", fullPath, errno);
    } else {
      // At the top no device is set yet, so the entry's own becomes the one that everything below
      // must match.
      removeEntries(fd, fullPath, treeDev.value_or(info.dev), first);
      ::close(fd);
    }
  }
  // A directory that still holds something fails here as not empty, but `first` already has the
  // deeper error that explains why.
  if (::unlinkat(dirFd, name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    if (!first) first = pathError("unlinkat", fullPath, errno);
  }
}

// Removes everything in the open directory `fd`, keeping to `treeDev` (see removeEntry).
void removeEntries(int fd, const std::string& fullPath, dev_t treeDev, std::optional<Error>& first) {
  // closedir closes the descriptor given to fdopendir, while `fd` is still needed for the removals
  // below; hence the duplicate.
  int dupFd = ::dup(fd);
  DIR* dir = dupFd < 0 ? nullptr : ::fdopendir(dupFd);
  if (dir == nullptr) {
    if (!first) first = pathError("fdopendir", fullPath, errno);
    if (dupFd >= 0) ::close(dupFd);
    return;
  }
  // All names are gathered and the stream closed before anything is removed. The directory is then
  // not changed while it is being read, and the recursion holds one descriptor open per level
  // instead of two.
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(std::move(n));
  }
  ::closedir(dir);
  for (const auto& n : entries) removeEntry(fd, n, fullPath + "/" + n, treeDev, first);
}

// Removes `name` below `dirFd` with everything below it, keeping to its own file system. The path
// itself may be a mount point: its content goes and its own removal fails (busy).
std::optional<Error> removeBelow(int dirFd, const std::string& name, const std::string& fullPath) {
  std::optional<Error> first;
  removeEntry(dirFd, name, fullPath, std::nullopt, first);
  return first;
}

}  // namespace

// The parent directory is opened by path, links in it included, but the last name is handled by
// removeBelow, which removes a link itself. Something already gone counts as success.
Status HostFileSystem::removeAll(const std::string& path) {
  std::string clean = cleanPath(path);
  std::string base = baseName(clean);
  // "/" gives an empty base name, and "." or ".." would name a directory by its position rather
  // than by its entry; none of these can be unlinked from a parent.
  if (clean.empty() || clean == "/" || base.empty() || base == "/" || base == "." || base == "..") {
    return fail(pathError("unlinkat", path, EINVAL));
  }
  std::string parent = dirName(clean);
  int dirFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    // Without the parent there can be nothing below it to remove.
    if (errno == ENOENT) return {};
    return fail(pathError("open", parent, errno));
  }
  // Failures name the paths below the one given, as given.
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  auto err = removeBelow(dirFd, base, shown);
  ::close(dirFd);
  if (err) return fail(*err);
  return {};
}

// Walks from the root one name at a time, each opened relative to the directory before it, so a
// renamed or swapped parent cannot redirect the rest of the path. Unlike removeAll, it reports a
// path that does not exist as an error.
Status HostFileSystem::removeTree(const std::string& root, const std::string& path) {
  auto parts = plainPartsBelow(root, path);
  if (!parts) return fail(parts.error());
  // The root is taken as it is: the administrator may have made it a link to another disk.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("stat", path, errno));
  std::optional<Error> first;
  if (parts->empty()) {
    EntryInfo self;
    if (int err = entryInfo(fd, "", self); err != 0) {
      ::close(fd);
      return fail(pathError("stat", path, err));
    }
    removeEntries(fd, path, self.dev, first);
    ::close(fd);
    // The root itself goes only when it is a plain directory: a link or a mount point is the
    // administrator's and stays, emptied.
    struct stat st {};
    // lstat sees a link at the root's path as a link, where the open above followed it. The tests
    // run left to right, so rmdir is tried only once the content is gone without error and the
    // root is a plain directory.
    if (!first && ::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !self.mountRoot &&
        ::rmdir(root.c_str()) != 0 && errno != ENOENT) {
      first = pathError("unlinkat", path, errno);
    }
    if (first) return fail(*first);
    return {};
  }
  std::string walked = root;
  for (size_t i = 0; i < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    walked += "/" + part;
    EntryInfo info;
    if (int err = entryInfo(fd, part.c_str(), info); err != 0) {
      ::close(fd);
      return fail(pathError("stat", path, err));
    }
    if (S_ISLNK(info.mode)) {
      ::close(fd);
      return fail(Error(fmt::format("remove {}: {} is a symbolic link, not followed", path, walked), ELOOP));
    }
    // The last part is not opened here: it may be a file, and removeBelow deals with either kind.
    if (i + 1 == parts->size()) break;
    if (!S_ISDIR(info.mode)) {
      ::close(fd);
      return fail(pathError("stat", path, ENOTDIR));
    }
    // O_NOFOLLOW: a link swapped in since the look above is refused by the open itself.
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    if (next < 0) {
      if (err == ELOOP) {
        return fail(
            Error(fmt::format("remove {}: {} is a symbolic link, not followed", path, walked), ELOOP));
      }
      return fail(pathError("stat", path, err));
    }
    // The descriptor moves one level down; the one above is already closed, so exactly one is open
    // at any point in the walk.
    fd = next;
  }
  first = removeBelow(fd, parts->back(), path);
  ::close(fd);
  if (first) return fail(*first);
  return {};
}

Status HostFileSystem::remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

namespace {

// The type goes into the flags and is masked out of the mode, leaving permission, set-id and
// sticky bits.
FileInfo infoOf(const struct stat& st) {
  return FileInfo{S_ISDIR(st.st_mode),
                  S_ISREG(st.st_mode),
                  static_cast<mode_t>(st.st_mode & 07777),
                  static_cast<uint64_t>(st.st_size),
                  S_ISLNK(st.st_mode),
                  st.st_uid};
}

}  // namespace

Result<FileInfo> HostFileSystem::stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return infoOf(st);
}

// Describes a link itself where stat describes what it points to, so only this call can report
// isSymlink.
Result<FileInfo> HostFileSystem::lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("lstat", path, errno));
  return infoOf(st);
}

Result<std::string> HostFileSystem::readlink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(pathError("readlink", path, errno));
    // readlink cuts a long target without saying so, and a full buffer may hold such a cut one. A
    // 300-byte target fills the first 256 bytes, the buffer doubles to 512, and the next call
    // returns 300, which is known to be complete.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Status HostFileSystem::symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail(pathError("symlink " + target, link, errno));
  return {};
}

Status HostFileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(pathError("rename " + from, to, errno));
  return {};
}

Result<std::vector<DirEntry>> HostFileSystem::readDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return fail(pathError("open", path, errno));
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Not every file system reports the type with the name; only then is a stat spent on the
    // entry.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::stat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({name, isDir});
  }
  ::closedir(d);
  // readdir promises no order; sorting gives the same result each time, and the order the
  // in-memory version has from its map.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// ---- memory ----

namespace {

std::vector<std::string> splitPath(const std::string& clean) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i) parts.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

// Turns a path into the key its node has in the map, with links along the way replaced by their
// targets. The caller must hold the mutex. With a link "/cur" to "v2", "/cur/bin" gives "/v2/bin".
// followLast decides whether a link in the last place is followed or named itself. The result need
// not exist, so callers look it up.
Result<std::string> MemoryFileSystem::resolve(const std::string& path, bool followLast) const {
  std::vector<std::string> parts = splitPath(cleanPath("/" + path));
  std::string done = "/";
  int hops = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string next = joinPath(done, parts[i]);
    bool last = i + 1 == parts.size();
    auto it = nodes_.find(next);
    if (it != nodes_.end() && it->second.isLink && (!last || followLast)) {
      // Links that point at each other would loop forever; after 40 the walk gives up with ELOOP,
      // as Linux does.
      if (++hops > 40) return fail(pathError("stat", path, ELOOP));
      const std::string& target = it->second.data;
      // A relative target counts from the directory that holds the link, which is `done` at this
      // point. The parts not yet walked are added behind it.
      std::string rest = target.rfind('/', 0) == 0 ? target : joinPath(done, target);
      for (size_t k = i + 1; k < parts.size(); ++k) rest += "/" + parts[k];
      parts = splitPath(cleanPath(rest));
      done = "/";
      // The loop's ++i wraps this largest value round to 0.
      i = static_cast<size_t>(-1);  // walk the new path from the top
      continue;
    }
    if (!last && it != nodes_.end() && !it->second.isDir) return fail(pathError("stat", path, ENOTDIR));
    done = next;
  }
  return done;
}

Result<std::string> MemoryFileSystem::readFile(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto r = resolve(path, true);
  if (!r) return fail(pathError("open", path, r.error().code()));
  auto it = nodes_.find(*r);
  // "/" has no node of its own, so it must be tested before the missing-node check, which would
  // call it absent.
  if (*r == "/") return fail(pathError("read", path, EISDIR));
  if (it == nodes_.end()) return fail(pathError("open", path, ENOENT));
  if (it->second.unreadable) return fail(pathError("open", path, EACCES));
  if (it->second.isDir) return fail(pathError("read", path, EISDIR));
  return it->second.data;
}

Result<std::string> MemoryFileSystem::readNamedFile(const std::string& path, uint64_t maxBytes) {
  auto info = stat(path);
  if (info && info->isDir) return fail(pathError("read", path, EISDIR));
  return readRegularFile(path, maxBytes);
}

Result<std::string> MemoryFileSystem::readRegularFile(const std::string& path, uint64_t maxBytes) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(cleanPath(path));
  if (it == nodes_.end()) return fail(pathError("open", path, ENOENT));
  if (it->second.unreadable) return fail(pathError("open", path, EACCES));
  if (it->second.isDir) return fail(notRegularFileError(path));
  if (it->second.data.size() > maxBytes) return fail(tooLargeError(path, maxBytes));
  return it->second.data;
}

Status MemoryFileSystem::writeFile(const std::string& path, std::string_view data, mode_t mode) {
  std::lock_guard<std::mutex> l(mu_);
  // Like the host's: a new file renamed over the target, so a link there is replaced, not followed.
  auto r = resolve(path, false);
  if (!r) return fail(pathError("open", path, r.error().code()));
  std::string parent = dirName(*r);
  // "/" is always there but not in the map, so only other parents are looked up. Parents are not
  // created here, just as on the host.
  if (parent != "/") {
    auto p = nodes_.find(parent);
    if (p == nodes_.end()) return fail(pathError("open", path, ENOENT));
    if (!p->second.isDir) return fail(pathError("open", path, ENOTDIR));
  }
  auto it = nodes_.find(*r);
  if (*r == "/" || (it != nodes_.end() && it->second.isDir)) return fail(pathError("open", path, EISDIR));
  Node& n = nodes_[*r];
  n.data = std::string(data);
  n.mode = mode & 07777;
  n.isLink = false;
  return {};
}

Status MemoryFileSystem::mkdirAll(const std::string& path, mode_t mode) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> chain;
  // Collected from the path upwards, "/a/b" and then "/a", and walked in reverse below so that
  // each parent exists before its child.
  for (std::string p = cleanPath("/" + path); p != "/"; p = dirName(p)) chain.push_back(p);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto r = resolve(*it, true);
    if (!r) return fail(pathError("mkdir", *it, r.error().code()));
    auto n = nodes_.find(*r);
    if (n == nodes_.end()) {
      nodes_[*r] = Node{true, "", mode & 07777, false, false};
    } else if (!n->second.isDir) {
      return fail(pathError("mkdir", *it, ENOTDIR));
    }
  }
  return {};
}

// Works on the map key `top`, with the mutex held by the caller; `shown` is the same place as the
// user wrote it, for error texts. keepTop empties a directory but leaves it standing, and leaves a
// top that is not a directory untouched. A missing top counts as removed.
Status MemoryFileSystem::removeSubtree(const std::string& top, const std::string& shown, bool keepTop) {
  auto it = nodes_.find(top);
  if (it == nodes_.end()) return {};
  // A link is a node of its own: removing it leaves what it points to alone.
  if (!it->second.isDir) {
    if (!keepTop) nodes_.erase(it);
    return {};
  }
  // Keys are ordered by path, so everything below `top` lies in one run that starts at this
  // prefix. The slash keeps "/ab" out of the run for "/a".
  std::string prefix = top + "/";
  std::vector<std::string> mounts;
  for (auto c = nodes_.lower_bound(prefix); c != nodes_.end() && c->first.rfind(prefix, 0) == 0; ++c) {
    if (c->second.isMount) mounts.push_back(c->first);
  }
  // What another file system holds stays, and so do the directories that lead to it.
  auto kept = [&](const std::string& p) {
    for (const auto& m : mounts) {
      // Keeps the mount itself, what lies below it and the directories above it: with a mount at
      // "/d/x/m", "/d/x" and "/d/x/m/f" stay while "/d/y" goes.
      if (p == m || p.rfind(m + "/", 0) == 0 || m.rfind(p + "/", 0) == 0) return true;
    }
    return false;
  };
  for (auto c = nodes_.lower_bound(prefix); c != nodes_.end() && c->first.rfind(prefix, 0) == 0;) {
    c = kept(c->first) ? std::next(c) : nodes_.erase(c);
  }
  // Only the first mount in path order is named, its path rebuilt on `shown` by cutting the key of
  // `top` off the front.
  if (!mounts.empty()) return fail(mountedError(shown + mounts.front().substr(top.size())));
  if (keepTop) return {};
  // The content is gone by now; the mount point itself is busy, as it is for the host.
  if (it->second.isMount) return fail(pathError("unlinkat", shown, EBUSY));
  nodes_.erase(it);
  return {};
}

Status MemoryFileSystem::removeAll(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto r = resolve(path, false);
  if (!r) return r.error().code() == ENOENT ? Status{} : fail(pathError("unlinkat", path, r.error().code()));
  if (*r == "/") return fail(pathError("unlinkat", path, EINVAL));
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return removeSubtree(*r, shown, false);
}

Status MemoryFileSystem::removeTree(const std::string& root, const std::string& path) {
  auto parts = plainPartsBelow(root, path);
  if (!parts) return fail(parts.error());
  std::lock_guard<std::mutex> l(mu_);
  // The root is followed as the host follows it; nothing below it is.
  auto r = resolve(root, true);
  if (!r) return fail(pathError("stat", path, r.error().code()));
  auto top = nodes_.find(*r);
  if (top == nodes_.end()) return fail(pathError("stat", path, ENOENT));
  if (!top->second.isDir) return fail(pathError("stat", path, ENOTDIR));
  if (parts->empty()) {
    // Looked up by the path as written, because `top` was found through the link and no longer
    // shows that there was one.
    auto self = nodes_.find(cleanPath(root));
    bool link = self != nodes_.end() && self->second.isLink;
    return removeSubtree(*r, path, link || top->second.isMount);
  }
  // `at` is the map key below the resolved root, `walked` the same place as the user wrote it;
  // they differ when the root is a link.
  std::string at = *r;
  std::string walked = root;
  for (size_t i = 0; i < parts->size(); ++i) {
    at += "/" + (*parts)[i];
    walked += "/" + (*parts)[i];
    auto it = nodes_.find(at);
    if (it == nodes_.end()) return fail(pathError("stat", path, ENOENT));
    if (it->second.isLink) {
      return fail(Error(fmt::format("remove {}: {} is a symbolic link, not followed", path, walked), ELOOP));
    }
    if (i + 1 < parts->size() && !it->second.isDir) return fail(pathError("stat", path, ENOTDIR));
  }
  return removeSubtree(at, path, false);
}

Status MemoryFileSystem::remove(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto r = resolve(path, false);
  if (!r) return fail(pathError("remove", path, r.error().code()));
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) return fail(pathError("remove", path, ENOENT));
  std::string prefix = *r + "/";
  // The first key at or after the prefix is a child if there is one, so one look tells whether the
  // directory is empty.
  auto child = nodes_.lower_bound(prefix);
  if (child != nodes_.end() && child->first.rfind(prefix, 0) == 0) {
    return fail(pathError("remove", path, ENOTEMPTY));
  }
  nodes_.erase(it);
  return {};
}

Result<FileInfo> MemoryFileSystem::stat(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto r = resolve(path, true);
  if (!r) return fail(pathError("stat", path, r.error().code()));
  if (*r == "/") return FileInfo{true, false, 0755, 0};
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) return fail(pathError("stat", path, ENOENT));
  return FileInfo{it->second.isDir, !it->second.isDir, it->second.mode, it->second.data.size(), false,
                  it->second.uid};
}

Result<FileInfo> MemoryFileSystem::lstat(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto r = resolve(path, false);
  if (!r) return fail(pathError("lstat", path, r.error().code()));
  if (*r == "/") return FileInfo{true, false, 0755, 0};
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) return fail(pathError("lstat", path, ENOENT));
  const Node& n = it->second;
  // As on Linux, a link has mode 0777 and its size is the length of its target text.
  if (n.isLink) return FileInfo{false, false, 0777, n.data.size(), true, n.uid};
  return FileInfo{n.isDir, !n.isDir, n.mode, n.data.size(), false, n.uid};
}

Result<std::string> MemoryFileSystem::readlink(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto r = resolve(path, false);
  if (!r) return fail(pathError("readlink", path, r.error().code()));
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) return fail(pathError("readlink", path, ENOENT));
  if (!it->second.isLink) return fail(pathError("readlink", path, EINVAL));
  return it->second.data;
}

Status MemoryFileSystem::symlink(const std::string& target, const std::string& link) {
  std::lock_guard<std::mutex> l(mu_);
  auto r = resolve(link, false);
  if (!r) return fail(pathError("symlink " + target, link, r.error().code()));
  // Whatever already stands at the place is an error, even a dangling link, since followLast is
  // false. The target is stored as given and need not exist.
  if (*r == "/" || nodes_.count(*r) != 0) return fail(pathError("symlink " + target, link, EEXIST));
  std::string parent = dirName(*r);
  if (parent != "/") {
    auto p = nodes_.find(parent);
    if (p == nodes_.end()) return fail(pathError("symlink " + target, link, ENOENT));
    if (!p->second.isDir) return fail(pathError("symlink " + target, link, ENOTDIR));
  }
  nodes_[*r] = Node{false, target, 0777, false, true};
  return {};
}

Status MemoryFileSystem::rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> l(mu_);
  auto failWith = [&](int err) { return fail(pathError("rename " + from, to, err)); };
  auto rf = resolve(from, false);
  if (!rf) return failWith(rf.error().code());
  auto rt = resolve(to, false);
  if (!rt) return failWith(rt.error().code());
  auto src = nodes_.find(*rf);
  if (src == nodes_.end()) return failWith(ENOENT);
  // Renaming something to itself succeeds without change, but only after the check above that it
  // exists.
  if (*rf == *rt) return {};
  std::string parent = dirName(*rt);
  if (parent != "/") {
    auto p = nodes_.find(parent);
    if (p == nodes_.end()) return failWith(ENOENT);
    if (!p->second.isDir) return failWith(ENOTDIR);
  }
  bool srcDir = src->second.isDir;
  // A directory cannot move into itself: "/a" to "/a/b" would cut the tree off from its root.
  if (srcDir && rt->rfind(*rf + "/", 0) == 0) return failWith(EINVAL);
  // An existing target may be replaced only by its own kind, and a directory only while empty,
  // following rename(2).
  if (auto dst = nodes_.find(*rt); dst != nodes_.end()) {
    if (dst->second.isDir && !srcDir) return failWith(EISDIR);
    if (!dst->second.isDir && srcDir) return failWith(ENOTDIR);
    auto child = nodes_.lower_bound(*rt + "/");
    if (dst->second.isDir && child != nodes_.end() && child->first.rfind(*rt + "/", 0) == 0) {
      return failWith(ENOTEMPTY);
    }
    nodes_.erase(dst);
  }
  // Everything below the source is taken out of the map first and put back afterwards, so the loop
  // cannot meet keys it has just added. For "/a" to "/b", "/a/x/y" loses the prefix "/a/" and
  // becomes "/b/x/y".
  std::vector<std::pair<std::string, Node>> moved;
  std::string prefix = *rf + "/";
  for (auto c = nodes_.lower_bound(prefix); c != nodes_.end() && c->first.rfind(prefix, 0) == 0;) {
    moved.emplace_back(*rt + "/" + c->first.substr(prefix.size()), std::move(c->second));
    c = nodes_.erase(c);
  }
  Node self = std::move(src->second);
  nodes_.erase(*rf);
  nodes_[*rt] = std::move(self);
  for (auto& [p, n] : moved) nodes_[p] = std::move(n);
  return {};
}

Result<std::vector<DirEntry>> MemoryFileSystem::readDir(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto r = resolve(path, true);
  if (!r) return fail(pathError("open", path, r.error().code()));
  auto self = nodes_.find(*r);
  if (*r != "/" && (self == nodes_.end() || !self->second.isDir)) {
    return fail(pathError("open", path, self == nodes_.end() ? ENOENT : ENOTDIR));
  }
  // For the root, adding a slash would give "//", which matches no key.
  std::string prefix = *r == "/" ? "/" : *r + "/";
  std::vector<DirEntry> out;
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    std::string rest = it->first.substr(prefix.size());
    // The run holds the whole subtree; a remaining slash marks something deeper. Below "/a", "b"
    // is listed and "b/c" is not.
    if (rest.find('/') == std::string::npos) out.push_back({rest, it->second.isDir});
  }
  return out;
}

// Gives the same refusals as the host's copy. Each call it makes locks the mutex for itself, so it
// must not be held here.
Status MemoryFileSystem::copyFile(const std::string& from, const std::string& to, mode_t mode) {
  auto info = lstat(from);
  if (!info) return fail(pathError("open", from, info.error().code()));
  if (info->isSymlink) return fail(pathError("open", from, ELOOP));
  if (!info->isRegular) return fail(pathError("copy", from, EINVAL));
  auto data = readFile(from);
  if (!data) return fail(data.error());
  return writeFile(to, *data, mode);
}

void MemoryFileSystem::chown(const std::string& path, uid_t uid) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_[cleanPath(path)].uid = uid;
}

void MemoryFileSystem::mountAt(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto r = resolve(path, true);
  // Only an existing directory can become a mount point; for any other path the call does nothing.
  if (auto it = r ? nodes_.find(*r) : nodes_.end(); it != nodes_.end() && it->second.isDir) {
    it->second.isMount = true;
  }
}

void MemoryFileSystem::denyRead(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_[cleanPath(path)].unreadable = true;
}

mode_t MemoryFileSystem::modeOf(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto r = resolve(path, true);
  auto it = r ? nodes_.find(*r) : nodes_.end();
  // 0 stands for a path without a node, so it cannot be told apart from a file whose mode is 0.
  return it == nodes_.end() ? 0 : it->second.mode;
}

}  // namespace sw
