/*
 * Builds the process table from the numbered directories under /proc. listProcesses reads each
 * status file once and hands its text to three small parsers, which share statusField to find
 * their line. The parsers touch no files, so they work on any status text.
 */
#include "host/processes.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/filesystem.h"

namespace sw {

namespace {

// The value of the first "Key:" line of a /proc/PID/status text, leading blanks dropped.
std::optional<std::string_view> statusField(std::string_view status, std::string_view key) {
  for (size_t pos = 0; pos < status.size();) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    // The key includes its colon, so a longer field name with the same beginning does not match. A
    // line shorter than the key simply compares unequal.
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    // A view into `status`, valid only as long as that text lives.
    return line;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> processNameFromStatus(std::string_view status) {
  auto name = statusField(status, "Name:");
  if (!name) return fail("no Name field in the process status");
  return std::string(*name);
}

bool runsAsRootFromStatus(std::string_view status) {
  auto ids = statusField(status, "Uid:");
  if (!ids) return false;
  // Real, effective, saved and file-system user ids; the first two must be 0.
  std::string_view line = *ids;
  // For "0 0 0 0" both rounds read 0 and the result is true; "1000 0 0 0", a set-user-id program
  // started by a user, fails in the first round. A missing second id also gives false.
  for (int n = 0; n < 2; ++n) {
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    int id = -1;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (ec != std::errc() || id != 0) return false;
    line.remove_prefix(static_cast<size_t>(p - line.data()));
  }
  return true;
}

bool exitedFromStatus(std::string_view status) {
  auto state = statusField(status, "State:");
  return state && !state->empty() && (state->front() == 'Z' || state->front() == 'X');
}

Result<std::vector<ProcessEntry>> listProcesses(const std::string& procRoot) {
  auto entries = fs().readDir(procRoot);
  if (!entries) return fail(entries.error());
  std::vector<ProcessEntry> out;
  for (const auto& e : *entries) {
    int pid = 0;
    auto [p, ec] = std::from_chars(e.name.data(), e.name.data() + e.name.size(), pid);
    // The whole name must be a positive number, which leaves out entries such as "self" and "net".
    if (ec != std::errc() || p != e.name.data() + e.name.size() || pid <= 0) continue;
    // An entry whose status cannot be read is still listed, with nameKnown false, so callers must
    // check that before using the name.
    ProcessEntry entry{pid, "", false};
    // A process may end between the listing and this read.
    if (auto status = fs().readFile(joinPath(procRoot, e.name + "/status"))) {
      if (auto name = processNameFromStatus(*status)) {
        entry.name = *name;
        entry.nameKnown = true;
      }
      entry.root = runsAsRootFromStatus(*status);
      entry.exited = exitedFromStatus(*status);
    }
    out.push_back(std::move(entry));
  }
  // Sorts by number, so 9 comes before 10, whatever order the directory gave.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

Result<std::string> processExecutable(int pid, const std::string& procRoot) {
  return fs().readlink(joinPath(procRoot, std::to_string(pid) + "/exe"));
}

}  // namespace sw
