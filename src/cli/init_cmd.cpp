/*
 * Produces starter settings, printed as JSON or YAML or, with no format named, written to
 * sablewirectl.yaml in the current directory. An existing file is never replaced, and each failure
 * it detects returns through checkError with status 1.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/filesystem.h"
#include "base/json_text.h"
#include "base/yaml.h"
#include "cli/handlers.h"
#include "settings/settings_defaults.h"

namespace sw::cli {

int runInit(const std::string& out, bool all) {
  SettingsStore store;
  if (all) {
    setDefaults(store);
  } else {
    setRequiredDefaults(store);
  }
  nlohmann::json settings = store.allSettings();
  if (out == "json") {
    std::printf("%s\n\n", toJSON(settings, 2).c_str());
    return 0;
  }
  // Rejected before anything is written; an empty format is valid and means the file.
  if (!out.empty() && out != "yaml") return checkError(Error("unsupported output type"));
  std::string yamlText = yaml::emit(settings, yaml::EmitOptions{});
  if (out == "yaml") {
    std::printf("%s\n", yamlText.c_str());
    return 0;
  }
  const std::string name = "sablewirectl.yaml";
  struct stat st {};
  // lstat doesn't follow links, so even a dangling symbolic link counts as existing.
  if (::lstat(name.c_str(), &st) == 0) return checkError(Error(fmt::format("{} already exists", name)));
  // O_EXCL: a file that appears between the check and the write is still never overwritten.
  // 0600: the operator puts the API and registry passwords into this file next.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return checkError(Error(fmt::format("{} already exists", name)));
    return checkError(pathError("open", name, errno));
  }
  size_t off = 0;
  while (off < yamlText.size()) {
    // write may take only part of the text; the next round goes on from off, and an interrupted
    // call is repeated.
    ssize_t n = ::write(fd, yamlText.data() + off, yamlText.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return checkError(pathError("write", name, e));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  std::printf("wrote %s\n", name.c_str());
  return 0;
}

}  // namespace sw::cli
