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
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // For files named from outside (settings, kubeconfig, soft-sensor file): only a regular file, and at most
  // `maxBytes` of it; a device, FIFO or directory is refused without blocking, and a larger file is refused
  // with an error naming the path and the limit.
  virtual Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes) = 0;
  // Writes the whole file, replacing earlier content; `mode` applies when the file is created and is
  // then enforced, so a credentials file never keeps looser bits from an earlier write.
  virtual Status writeFile(const std::string& path, std::string_view data, mode_t mode) = 0;
  // Creates the directory with all missing parents.
  virtual Status mkdirAll(const std::string& path, mode_t mode) = 0;
  // Removes the path and everything below it; a missing path succeeds.
  virtual Status removeAll(const std::string& path) = 0;
  // Removes one file or empty directory; a missing path is an error.
  virtual Status remove(const std::string& path) = 0;
  // Follows symbolic links.
  virtual Result<FileInfo> stat(const std::string& path) = 0;
  // Entries sorted by name.
  virtual Result<std::vector<DirEntry>> readDir(const std::string& path) = 0;

  bool exists(const std::string& path) { return stat(path).has_value(); }
};

FileSystem& fs();
// Replaces the process-wide handle; nullptr restores the host's file system. Returns the previous one.
FileSystem* setFs(FileSystem* f);

class HostFileSystem : public FileSystem {
 public:
  Result<std::string> readFile(const std::string& path) override;
  Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes) override;
  Status writeFile(const std::string& path, std::string_view data, mode_t mode) override;
  Status mkdirAll(const std::string& path, mode_t mode) override;
  Status removeAll(const std::string& path) override;
  Status remove(const std::string& path) override;
  Result<FileInfo> stat(const std::string& path) override;
  Result<std::vector<DirEntry>> readDir(const std::string& path) override;
};

// In-memory file system for tests. Paths are taken as given (absolute, no links).
class MemoryFileSystem : public FileSystem {
 public:
  Result<std::string> readFile(const std::string& path) override;
  Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes) override;
  Status writeFile(const std::string& path, std::string_view data, mode_t mode) override;
  Status mkdirAll(const std::string& path, mode_t mode) override;
  Status removeAll(const std::string& path) override;
  Status remove(const std::string& path) override;
  Result<FileInfo> stat(const std::string& path) override;
  Result<std::vector<DirEntry>> readDir(const std::string& path) override;

  // Makes later reads of `path` fail with EACCES (for unreadable-file cases).
  void denyRead(const std::string& path);
  mode_t modeOf(const std::string& path) const;

 private:
  struct Node {
    bool isDir = false;
    std::string data;
    mode_t mode = 0;
    bool unreadable = false;
  };
  std::map<std::string, Node> nodes_;
  mutable std::mutex mu_;
};

// The error a failed system call gives, in the form "op path: reason" (errno kept as the code).
Error pathError(std::string_view op, const std::string& path, int err);
// The refusals of readRegularFile: "read PATH: not a regular file", "read PATH: larger than the limit of N
// bytes".
Error notRegularFileError(const std::string& path);
Error tooLargeError(const std::string& path, uint64_t maxBytes);

// Joins path parts, dropping duplicate and trailing separators ("" + "k3s" gives "k3s").
std::string joinPath(std::string_view a, std::string_view b);
std::string cleanPath(std::string_view p);
std::string dirName(std::string_view p);
std::string baseName(std::string_view p);

}  // namespace sw
