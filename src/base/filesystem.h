// The process-wide file-system handle: the host's file system, or an in-memory one in tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace sw {

struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  mode_t mode = 0;  // permission bits
  uint64_t size = 0;
  bool isSymlink = false;  // only from lstat
  uid_t uid = 0;           // owner
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// A regular file opened for reading at any offset, so a large file can be read in bounded pieces.
class ReadHandle {
 public:
  virtual ~ReadHandle() = default;
  // The file's size when it was opened.
  virtual uint64_t size() const = 0;
  // Reads up to `n` bytes at `offset` into `buf`: fewer only at the end of the file.
  virtual Result<size_t> readAt(uint64_t offset, char* buf, size_t n) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // For files named from outside (settings, kubeconfig, soft-sensor file): only a regular file, and at most
  // `maxBytes` of it; a device, FIFO or directory is refused without blocking, and a larger file is refused
  // with an error naming the path and the limit.
  virtual Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes) = 0;
  // For a file the operator names on the command line: a pipe, a process substitution or /dev/stdin too
  // (read to its end, waiting for its writer as a shell would), at most `maxBytes`; a directory is refused.
  virtual Result<std::string> readNamedFile(const std::string& path, uint64_t maxBytes) = 0;
  // Opens a regular file (links followed) for reading in pieces; anything else is refused with
  // notRegularFileError.
  virtual Result<std::unique_ptr<ReadHandle>> openRead(const std::string& path) = 0;
  // Writes the whole file atomically with exactly `mode`: a new file beside the target, synced and
  // renamed over it, so a crash leaves the old content or the new, never half of it. Whatever is at the
  // path (a file, a symbolic link) is replaced, never followed; a running executable can be replaced.
  // `data` is written straight from memory, so a large embedded payload is never copied. For regular
  // files: a kernel interface under /proc or /sys must be written in place.
  virtual Status writeFile(const std::string& path, std::string_view data, mode_t mode) = 0;
  // Copies the regular file `from` to `to` with exactly `mode`, atomically as writeFile does, in bounded
  // chunks so a file of gigabytes never sits in memory, and keeping its holes (an all-zero chunk becomes a
  // hole). A link at `from` is refused, not followed.
  virtual Status copyFile(const std::string& from, const std::string& to, mode_t mode) = 0;
  // Creates the directory with all missing parents.
  virtual Status mkdirAll(const std::string& path, mode_t mode) = 0;
  // Removes the path and everything below it; a missing path succeeds. Symbolic links are removed,
  // never followed, so nothing outside the tree is touched. Another file system mounted below the path
  // is not entered: the removal stops there and fails with EXDEV, naming the mount point. "/" is refused.
  virtual Status removeAll(const std::string& path) = 0;
  // Removes `path`, which must be `root` itself or lie below it written plainly (no empty, "." or ".."
  // part, no trailing "/"; nothing is cleaned), with everything below it. `root` is opened as it is, so a
  // link there (a data disk linked in by the administrator) is followed; every part below it is opened
  // without following links, and a link met on the way or at the path is refused (ELOOP), never
  // followed. Like removeAll, another mounted file system below the path is not entered (EXDEV). For
  // `root` itself only its content goes when it is a link or a mount point. A path that is not there
  // fails with ENOENT or ENOTDIR and nothing else does; refusals fail with EINVAL, ELOOP or EXDEV.
  virtual Status removeTree(const std::string& root, const std::string& path) = 0;
  // Removes one file or empty directory; a missing path is an error.
  virtual Status remove(const std::string& path) = 0;
  // Follows symbolic links.
  virtual Result<FileInfo> stat(const std::string& path) = 0;
  // Entries sorted by name.
  virtual Result<std::vector<DirEntry>> readDir(const std::string& path) = 0;
  // The status of the path itself: a symbolic link at the end of the path is not followed.
  virtual Result<FileInfo> lstat(const std::string& path) = 0;
  // The target a symbolic link holds.
  virtual Result<std::string> readlink(const std::string& path) = 0;
  // Creates `link` as a symbolic link holding `target`; fails when anything is at `link`.
  virtual Status symlink(const std::string& target, const std::string& link) = 0;
  // Renames `from` to `to`, replacing a file or link at `to`.
  virtual Status rename(const std::string& from, const std::string& to) = 0;

  // Follows symbolic links: a link whose target is gone does not exist.
  bool exists(const std::string& path) { return stat(path).has_value(); }
};

FileSystem& fs();
// Replaces the process-wide handle; nullptr restores the host's file system. Returns the previous one.
FileSystem* setFs(FileSystem* f);

class HostFileSystem : public FileSystem {
 public:
  Result<std::string> readFile(const std::string& path) override;
  Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes) override;
  Result<std::string> readNamedFile(const std::string& path, uint64_t maxBytes) override;
  Result<std::unique_ptr<ReadHandle>> openRead(const std::string& path) override;
  Status writeFile(const std::string& path, std::string_view data, mode_t mode) override;
  Status copyFile(const std::string& from, const std::string& to, mode_t mode) override;
  Status mkdirAll(const std::string& path, mode_t mode) override;
  Status removeAll(const std::string& path) override;
  Status removeTree(const std::string& root, const std::string& path) override;
  Status remove(const std::string& path) override;
  Result<FileInfo> stat(const std::string& path) override;
  Result<std::vector<DirEntry>> readDir(const std::string& path) override;
  Result<FileInfo> lstat(const std::string& path) override;
  Result<std::string> readlink(const std::string& path) override;
  Status symlink(const std::string& target, const std::string& link) override;
  Status rename(const std::string& from, const std::string& to) override;
};

// In-memory file system for tests. Paths are absolute; symbolic links are nodes, followed as the host
// follows them.
class MemoryFileSystem : public FileSystem {
 public:
  Result<std::string> readFile(const std::string& path) override;
  Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes) override;
  Result<std::string> readNamedFile(const std::string& path, uint64_t maxBytes) override;
  Result<std::unique_ptr<ReadHandle>> openRead(const std::string& path) override;
  Status writeFile(const std::string& path, std::string_view data, mode_t mode) override;
  Status copyFile(const std::string& from, const std::string& to, mode_t mode) override;
  Status mkdirAll(const std::string& path, mode_t mode) override;
  Status removeAll(const std::string& path) override;
  Status removeTree(const std::string& root, const std::string& path) override;
  Status remove(const std::string& path) override;
  Result<FileInfo> stat(const std::string& path) override;
  Result<std::vector<DirEntry>> readDir(const std::string& path) override;
  Result<FileInfo> lstat(const std::string& path) override;
  Result<std::string> readlink(const std::string& path) override;
  Status symlink(const std::string& target, const std::string& link) override;
  Status rename(const std::string& from, const std::string& to) override;

  // Makes later reads of `path` fail with EACCES (for unreadable-file cases).
  void denyRead(const std::string& path);
  // Gives the path (itself, not a link's target) an owner other than root.
  void chown(const std::string& path, uid_t uid);
  // Marks the directory as the mount point of another file system: removals stop there, as on a host.
  void mountAt(const std::string& path);
  mode_t modeOf(const std::string& path) const;

 private:
  struct Node {
    bool isDir = false;
    std::string data;
    mode_t mode = 0;
    bool unreadable = false;
    bool isLink = false;  // `data` holds the link's target
    uid_t uid = 0;
    bool isMount = false;
  };
  // Removes `top` (already resolved) with everything below it, keeping mount points and what leads to
  // them; `keepTop` keeps the node itself (only its content goes). `shown` names `top` in errors.
  Status removeSubtree(const std::string& top, const std::string& shown, bool keepTop);
  // The path with every symbolic link along it resolved (the last element's only if `followLast`), or
  // the errno that stops the walk.
  Result<std::string> resolve(const std::string& path, bool followLast) const;
  std::map<std::string, Node> nodes_;
  mutable std::mutex mu_;
};

// The error a failed system call gives, in the form "op path: reason" (errno kept as the code).
Error pathError(std::string_view op, const std::string& path, int err);
// The refusals of readRegularFile: "read PATH: not a regular file", "read PATH: larger than the limit of N
// bytes".
Error notRegularFileError(const std::string& path);
Error tooLargeError(const std::string& path, uint64_t maxBytes);

// The parts of `path` below `root` when `path` is `root` or lies below it written plainly (see
// FileSystem::removeTree); otherwise the refusal, with EINVAL.
Result<std::vector<std::string>> plainPartsBelow(const std::string& root, const std::string& path);

// Joins path parts, dropping duplicate and trailing separators ("" + "k3s" gives "k3s").
std::string joinPath(std::string_view a, std::string_view b);
std::string cleanPath(std::string_view p);
std::string dirName(std::string_view p);
std::string baseName(std::string_view p);

}  // namespace sw
