/*
 * Turns kernel text tables into small answers: a release number, swap totals, a module's state,
 * and the processes behind a port. Most texts are split by lineList, then by fields, and a line
 * that does not fit is passed over rather than failing the call. The port lookup joins two sources
 * on the socket inode: listening sockets give the inodes, and each process's open sockets are
 * matched against them. Nothing is cached, so every call reads the tables again.
 */
#include "host/system_facts.h"

#include <charconv>
#include <map>
#include <set>

#include "base/filesystem.h"
#include "base/strings.h"
#include "host/listening_sockets.h"
#include "host/processes.h"

namespace sw {
namespace {

// Consumes the number from the front of `s`. When there are no digits or the value overflows int,
// `s` stays as it was.
bool leadingNumber(std::string_view& s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return true;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines inside are kept: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> lineList(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Whether a modules.builtin or modules.dep text names the module's file ("kernel/fs/overlayfs/overlay.ko"
// at the start of a line, possibly compressed: overlay.ko.xz). The kernel treats '-' and '_' alike.
bool listsModule(std::string_view text, const std::string& name) {
  auto norm = [](std::string s) {
    for (auto& c : s) {
      if (c == '-') c = '_';
    }
    return s;
  };
  std::string want = norm(name) + ".ko";
  for (auto line : lineList(text)) {
    // In modules.dep the names after the colon are dependencies, so only the module before it
    // counts.
    line = line.substr(0, line.find(':'));
    std::string file = norm(std::string(line.substr(line.rfind('/') + 1)));
    // The added dot admits overlay.ko.xz for "overlay" but not a longer name that merely begins
    // the same.
    if (file == want || file.rfind(want + ".", 0) == 0) return true;
  }
  return false;
}

// The "PPid:" of /proc/PID/status; 0 when unknown.
int parentOf(int pid, const std::string& procRoot) {
  auto status = fs().readFile(joinPath(procRoot, std::to_string(pid) + "/status"));
  if (!status) return 0;
  for (auto line : lineList(*status)) {
    if (line.rfind("PPid:", 0) != 0) continue;
    auto f = fieldsOf(line.substr(5));
    int ppid = 0;
    // A number that does not parse leaves 0, which ends the walk in ancestorNames.
    if (!f.empty()) std::from_chars(f[0].data(), f[0].data() + f[0].size(), ppid);
    return ppid;
  }
  return 0;
}

// Nearest parent first, without `pid` itself. An ancestor whose status cannot be read ends the
// list early.
std::vector<std::string> ancestorNames(int pid, const std::string& procRoot) {
  std::vector<std::string> out;
  // Bounded: a table that changes under us must not keep us walking.
  for (int step = 0, p = parentOf(pid, procRoot); step < 64 && p > 0; ++step, p = parentOf(p, procRoot)) {
    auto status = fs().readFile(joinPath(procRoot, std::to_string(p) + "/status"));
    if (!status) break;
    auto name = processNameFromStatus(*status);
    // An ancestor not running as root still takes its place as "", so positions keep matching
    // generations.
    out.push_back(name && runsAsRootFromStatus(*status) ? *name : "");
  }
  return out;
}

}  // namespace

Result<KernelVersion> parseKernelRelease(std::string_view release) {
  std::string_view s = release;
  KernelVersion v;
  if (!leadingNumber(s, v.major) || s.empty() || s.front() != '.') {
    return fail(fmt::format("kernel release {} is not in the MAJOR.MINOR form", quote(release)));
  }
  s.remove_prefix(1);
  if (!leadingNumber(s, v.minor)) {
    return fail(fmt::format("kernel release {} is not in the MAJOR.MINOR form", quote(release)));
  }
  // What follows the minor number is ignored. Both parts are whole integers, so "5.10" gives minor
  // 10, above 9.
  return v;
}

SwapState parseSwaps(std::string_view table) {
  SwapState st;
  auto lines = lineList(table);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = fieldsOf(lines[i]);
    // Filename Type Size Used Priority
    uint64_t size = 0;
    if (f.size() < 3) continue;
    auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), size);
    // The size must be a number to its last character; otherwise the line adds to neither the
    // count nor the total.
    if (ec != std::errc() || p != f[2].data() + f[2].size()) continue;
    st.areas++;
    st.totalKiB += size;
  }
  return st;
}

// The first source that matches wins, in the order loaded, built in, available. An unreadable file
// counts as no match, so Missing can also mean that nothing could be read.
ModuleState findModule(const std::string& name, const std::string& modulesDir, const std::string& procRoot,
                       const std::string& sysRoot) {
  if (auto loaded = fs().readFile(joinPath(procRoot, "modules"))) {
    for (auto line : lineList(*loaded)) {
      auto f = fieldsOf(line);
      if (!f.empty() && f[0] == name) return ModuleState::Loaded;
    }
  }
  // A module built into the kernel shows here too when it has parameters or a version (overlay does).
  if (fs().exists(joinPath(sysRoot, "module/" + name))) return ModuleState::Loaded;
  if (auto builtin = fs().readFile(joinPath(modulesDir, "modules.builtin"));
      builtin && listsModule(*builtin, name)) {
    return ModuleState::BuiltIn;
  }
  if (auto dep = fs().readFile(joinPath(modulesDir, "modules.dep")); dep && listsModule(*dep, name)) {
    return ModuleState::Available;
  }
  return ModuleState::Missing;
}

Result<PortUse> portUse(uint16_t port, const std::string& procRoot) {
  auto sockets = readListeningTcp(procRoot);
  if (!sockets) return fail(sockets.error());
  // One port may have several listening sockets, for example one for IPv4 and one for IPv6.
  std::set<uint64_t> inodes;
  for (const auto& s : *sockets) {
    if (s.port == port) inodes.insert(s.inode);
  }
  PortUse use;
  use.listening = !inodes.empty();
  if (!use.listening) return use;
  auto procs = listProcesses(procRoot);
  if (!procs) return fail(procs.error());
  for (const auto& p : *procs) {
    for (uint64_t inode : socketInodesOf(p.pid, procRoot)) {
      if (!inodes.count(inode)) continue;
      use.holders.push_back({p.pid, p.nameKnown ? p.name : "", p.root, ancestorNames(p.pid, procRoot)});
      // A process holding several of these sockets is listed once.
      break;
    }
  }
  return use;
}

}  // namespace sw
