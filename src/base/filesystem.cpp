#include "base/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace sw {
namespace {

HostFileSystem g_host;
std::atomic<FileSystem*> g_fs{&g_host};

std::string lowerReason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

}  // namespace

FileSystem& fs() { return *g_fs.load(); }
FileSystem* setFs(FileSystem* f) { return g_fs.exchange(f != nullptr ? f : &g_host); }

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, lowerReason(err)), err);
}

Error notRegularFileError(const std::string& path) {
  return Error(fmt::format("read {}: not a regular file", path));
}

Error tooLargeError(const std::string& path, uint64_t maxBytes) {
  return Error(fmt::format("read {}: larger than the limit of {} bytes", path, maxBytes), EFBIG);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "";
  bool abs = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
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

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string dirName(std::string_view p) {
  std::string c = cleanPath(p);
  size_t pos = c.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return c.substr(0, pos);
}

std::string baseName(std::string_view p) {
  std::string c = cleanPath(p);
  size_t pos = c.rfind('/');
  return pos == std::string::npos ? c : c.substr(pos + 1);
}

// ---- host ----

Result<std::string> HostFileSystem::readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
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
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> HostFileSystem::readRegularFile(const std::string& path, uint64_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused right after.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(pathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return fail(S_ISREG(st.st_mode) ? tooLargeError(path, maxBytes) : notRegularFileError(path));
  }
  // The size is checked again while reading: the file may grow, and some report no size at all.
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
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return fail(tooLargeError(path, maxBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status HostFileSystem::writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  // The creation mode passes through the umask and leaves an existing file's bits alone; credentials
  // must never stay readable by others, so tighten an existing file to the asked bits.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~mode) != 0) ::fchmod(fd, st.st_mode & mode & 07777);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(pathError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(pathError("close", path, errno));
  return {};
}

Status HostFileSystem::mkdirAll(const std::string& path, mode_t mode) {
  std::string c = cleanPath(path);
  struct stat st {};
  if (::stat(c.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", c, ENOTDIR));
  }
  std::string parent = dirName(c);
  if (parent != c && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(c.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", c, errno));
  return {};
}

Status HostFileSystem::removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(pathError("unlinkat", path, ec.value()));
  return {};
}

Status HostFileSystem::remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

Result<FileInfo> HostFileSystem::stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return FileInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<mode_t>(st.st_mode & 07777),
                  static_cast<uint64_t>(st.st_size)};
}

Result<std::vector<DirEntry>> HostFileSystem::readDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return fail(pathError("open", path, errno));
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::stat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({name, isDir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// ---- memory ----

Result<std::string> MemoryFileSystem::readFile(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(cleanPath(path));
  if (it == nodes_.end()) return fail(pathError("open", path, ENOENT));
  if (it->second.unreadable) return fail(pathError("open", path, EACCES));
  if (it->second.isDir) return fail(pathError("read", path, EISDIR));
  return it->second.data;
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
  std::string c = cleanPath(path);
  std::lock_guard<std::mutex> l(mu_);
  std::string parent = dirName(c);
  if (parent != "/" && parent != ".") {
    auto p = nodes_.find(parent);
    if (p == nodes_.end()) return fail(pathError("open", path, ENOENT));
    if (!p->second.isDir) return fail(pathError("open", path, ENOTDIR));
  }
  auto it = nodes_.find(c);
  if (it != nodes_.end() && it->second.isDir) return fail(pathError("open", path, EISDIR));
  Node& n = nodes_[c];
  n.data = std::string(data);
  n.mode = it == nodes_.end() ? mode : (n.mode & mode);
  return {};
}

Status MemoryFileSystem::mkdirAll(const std::string& path, mode_t mode) {
  std::string c = cleanPath(path);
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> chain;
  for (std::string p = c; p != "/" && p != "."; p = dirName(p)) chain.push_back(p);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto n = nodes_.find(*it);
    if (n == nodes_.end()) {
      nodes_[*it] = Node{true, "", mode, false};
    } else if (!n->second.isDir) {
      return fail(pathError("mkdir", *it, ENOTDIR));
    }
  }
  return {};
}

Status MemoryFileSystem::removeAll(const std::string& path) {
  std::string c = cleanPath(path);
  std::lock_guard<std::mutex> l(mu_);
  nodes_.erase(c);
  std::string prefix = c == "/" ? "/" : c + "/";
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.rfind(prefix, 0) == 0;) {
    it = nodes_.erase(it);
  }
  return {};
}

Status MemoryFileSystem::remove(const std::string& path) {
  std::string c = cleanPath(path);
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(c);
  if (it == nodes_.end()) return fail(pathError("remove", path, ENOENT));
  auto child = nodes_.lower_bound(c + "/");
  if (child != nodes_.end() && child->first.rfind(c + "/", 0) == 0) {
    return fail(pathError("remove", path, ENOTEMPTY));
  }
  nodes_.erase(it);
  return {};
}

Result<FileInfo> MemoryFileSystem::stat(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  std::string c = cleanPath(path);
  if (c == "/") return FileInfo{true, false, 0755, 0};
  auto it = nodes_.find(c);
  if (it == nodes_.end()) return fail(pathError("stat", path, ENOENT));
  return FileInfo{it->second.isDir, !it->second.isDir, it->second.mode, it->second.data.size()};
}

Result<std::vector<DirEntry>> MemoryFileSystem::readDir(const std::string& path) {
  std::string c = cleanPath(path);
  std::lock_guard<std::mutex> l(mu_);
  auto self = nodes_.find(c);
  if (c != "/" && (self == nodes_.end() || !self->second.isDir)) {
    return fail(pathError("open", path, self == nodes_.end() ? ENOENT : ENOTDIR));
  }
  std::string prefix = c == "/" ? "/" : c + "/";
  std::vector<DirEntry> out;
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    std::string rest = it->first.substr(prefix.size());
    if (rest.find('/') == std::string::npos) out.push_back({rest, it->second.isDir});
  }
  return out;
}

void MemoryFileSystem::denyRead(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_[cleanPath(path)].unreadable = true;
}

mode_t MemoryFileSystem::modeOf(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(cleanPath(path));
  return it == nodes_.end() ? 0 : it->second.mode;
}

}  // namespace sw
