#include "harness/sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/command.h"
#include "base/filesystem.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

bool underLayeredTree(const std::string& path) {
  for (const char* t : {"/etc/", "/var/", "/opt/", "/run/", "/usr/"}) {
    if (cleanPath(path).rfind(t, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::string toolPath() { return SW_TOOL; }
std::string sourceDir() { return SW_SOURCE_DIR; }

std::string makeTempDir(const std::string& prefix) {
  std::string base = ::testing::TempDir();
  if (base.empty() || base.back() != '/') base += '/';
  std::string templ = base + "sw-" + prefix + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory from " << templ;
    return "";
  }
  return buf.data();
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text, unsigned mode) {
  ASSERT_TRUE(HostFileSystem().mkdirAll(dirName(path), 0755));
  ASSERT_TRUE(HostFileSystem().writeFile(path, text, mode));
  ::chmod(path.c_str(), mode);
}

RunResult runInSandbox(const std::vector<std::string>& argv, const Sandbox& sb) {
  RunResult r;
  if (::geteuid() != 0) {
    ADD_FAILURE() << "sandbox: the end-to-end tests must run as root (they use a private mount namespace)";
    return r;
  }
  std::string work = makeTempDir("sandbox");
  std::string stage = work + "/stage";
  HostFileSystem host;
  EXPECT_TRUE(host.mkdirAll(work + "/out", 0755));
  EXPECT_TRUE(host.mkdirAll(stage, 0755));
  for (const auto& [path, f] : sb.files) {
    if (!underLayeredTree(path)) {
      ADD_FAILURE() << "sandbox: refusing to stage " << path << " outside /etc, /var, /opt, /run and /usr";
      return r;
    }
    writeText(stage + cleanPath(path), f.content, f.mode);
  }
  writeText(work + "/out/stdin", sb.stdinText);
  r.cwd = sb.cwd.empty() ? makeTempDir("cwd") : sb.cwd;

  Command c;
  c.program = "unshare";
  c.args = {"--mount", "--propagation", "private",
            "--",      "/bin/sh",       sourceDir() + "/tests/e2e/harness/sandbox_run.sh",
            work,      stage,           r.cwd,
            "--"};
  if (!sb.netns.empty()) {
    c.args.insert(c.args.begin(), {"--net=" + sb.netns, "--", "unshare"});
    c.program = "nsenter";
  }
  // Extra variables go through env(1): a shell drops names it cannot hold, such as SENSOR.API.PASSWORD.
  if (!sb.env.empty()) {
    c.args.push_back("/usr/bin/env");
    c.args.insert(c.args.end(), sb.env.begin(), sb.env.end());
  }
  c.args.insert(c.args.end(), argv.begin(), argv.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.rfind("PATH=", 0) == 0 && !sb.pathFront.empty()) {
      std::string path = "PATH=";
      for (const auto& d : sb.pathFront) path += d + ":";
      kv = path + kv.substr(5);
    }
    env.push_back(kv);
  }
  if (!sb.after.empty()) env.push_back("SW_SANDBOX_AFTER=" + sb.after);
  if (!sb.remove.empty()) {
    std::string list = "SW_SANDBOX_REMOVE=";
    for (const auto& p : sb.remove) list += p + " ";
    env.push_back(list);
  }
  c.env = env;
  CommandOutput o = runner().run(c);
  r.status = o.exitCode;
  r.out = readText(work + "/out/stdout");
  r.err = readText(work + "/out/stderr");
  r.after = readText(work + "/out/after");
  if (o.exitCode == 125 || o.err.find("sandbox:") != std::string::npos || o.exitCode < 0) {
    ADD_FAILURE() << "sandbox could not be made (status " << o.exitCode << "): " << o.err << o.out;
  }
  host.removeAll(work);
  return r;
}

RunResult runTool(const std::vector<std::string>& args, const Sandbox& sb) {
  std::vector<std::string> argv{toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runInSandbox(argv, sb);
}

}  // namespace sw::e2e
