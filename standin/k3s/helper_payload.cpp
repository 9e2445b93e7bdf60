/*
 * Runs an executable that is linked into this program, without unpacking it to disk. The first
 * runHelper call copies the bytes into an in-memory file and keeps a descriptor to it, and later
 * calls execute that same descriptor.
 */
#include "helper_payload.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Linked in as binary objects by the build (ld -r -b binary).
extern "C" {
// The linker defines these symbols at the data itself, so their addresses matter; each end symbol
// lies one past the last byte.
extern const char _binary_k3s_render_start[];
extern const char _binary_k3s_render_end[];
extern const char _binary_containerd_template_start[];
extern const char _binary_containerd_template_end[];
}

namespace sw::standin {
namespace {

// The helper as a read-only descriptor: exec refuses a file that is still open for writing.
Result<int> helperFd() {
  // Only a success is remembered: after a failure this stays -1 and the next call tries again.
  static int fd = -1;
  if (fd >= 0) return fd;
  int rw = ::memfd_create("k3s-render", 0);
  if (rw < 0) return fail(Error(fmt::format("memfd_create: {}", std::strerror(errno)), errno));
  const char* p = _binary_k3s_render_start;
  while (p < _binary_k3s_render_end) {
    ssize_t w = ::write(rw, p, static_cast<size_t>(_binary_k3s_render_end - p));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      ::close(rw);
      return fail(Error(fmt::format("writing the helper: {}", std::strerror(e)), e));
    }
    p += w;
  }
  // The reopen goes through rw's own path, so it must come before rw is closed. Without O_CLOEXEC
  // the new descriptor is inherited by a forked child.
  int ro = ::open(fmt::format("/proc/self/fd/{}", rw).c_str(), O_RDONLY);
  int e = errno;
  ::close(rw);
  if (ro < 0) return fail(Error(fmt::format("reopening the helper: {}", std::strerror(e)), e));
  fd = ro;
  return fd;
}

}  // namespace

// The view points into the program image, so it stays valid for the whole run, but no terminating
// zero follows it.
std::string_view defaultContainerdTemplate() {
  return {_binary_containerd_template_start,
          static_cast<size_t>(_binary_containerd_template_end - _binary_containerd_template_start)};
}

CommandOutput runHelper(const std::vector<std::string>& args, const std::string& input) {
  auto fd = helperFd();
  if (!fd) {
    // A helper that could not be prepared is reported in the same form as a command that failed to
    // run.
    CommandOutput o;
    o.exitCode = -1;
    o.status = fail(fd.error());
    return o;
  }
  Command c;
  c.program = fmt::format("/proc/self/fd/{}", *fd);
  c.args = args;
  c.input = input;
  return runner().run(c);
}

}  // namespace sw::standin
