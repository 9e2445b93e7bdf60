// The Debian package as an operator meets it: built from this tree by CPack, installed with dpkg on a
// sandboxed host, run, completed in bash, removed without a trace.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/command.h"
#include "harness/sandbox.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

// Makes the package of this build tree into `dir`; returns its file name, empty on failure.
std::string makePackage(const std::string& dir) {
  Command c;
  c.program = "cpack";
  c.args = {"-G", "DEB", "--config", std::string(SW_BINARY_DIR) + "/CPackConfig.cmake", "-B", dir};
  CommandOutput o = HostCommandRunner().run(c);
  if (o.exitCode != 0) {
    ADD_FAILURE() << "cpack failed: " << o.out << o.err;
    return "";
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".deb") return e.path().filename();
  }
  ADD_FAILURE() << "cpack made no .deb in " << dir << ": " << o.out;
  return "";
}

TEST(DebianPackage, InstallsRunsCompletesAndRemovesCleanly) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "an instrumented program is no package to ship; the normal build tests the package";
#endif
  Sandbox sb;
  sb.cwd = makeTempDir("deb");
  std::string deb = makePackage(sb.cwd);
  ASSERT_FALSE(deb.empty());
  EXPECT_NE(deb.find("_amd64.deb"), std::string::npos) << deb;

  // The files the package owns, where Debian looks for them.
  RunResult listed = runInSandbox({"dpkg-deb", "-c", deb}, sb);
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const char* path :
       {"./usr/bin/sablewirectl", "./usr/share/bash-completion/completions/sablewirectl",
        "./usr/share/zsh/vendor-completions/_sablewirectl",
        "./usr/share/fish/vendor_completions.d/sablewirectl.fish", "./usr/share/doc/sablewirectl/copyright",
        "./usr/share/doc/sablewirectl/changelog.gz",
        "./usr/share/doc/sablewirectl/examples/sablewirectl.yaml.example"}) {
    EXPECT_NE(listed.out.find(std::string(path) + "\n"), std::string::npos) << path << "\n" << listed.out;
  }

  RunResult expected = runTool({"version"}, sb);
  ASSERT_EQ(expected.status, 0) << expected.err;

  // dpkg refuses a package whose dependencies this host lacks; bash-completion loads a command's
  // completion from its directory the first time the command is completed.
  RunResult r = runInSandbox(
      {"/bin/sh", "-c",
       "set -e\n"
       // Installing into /usr/bin wakes Debian's runit, whose trigger links into /etc/runit: empty here.
       "mkdir -p /etc/runit/runsvdir/default\n"
       "dpkg -i ./" +
           deb +
           " >/dev/null\n"
           "/usr/bin/sablewirectl version\n"
           "bash -c '. /usr/share/bash-completion/bash_completion && __load_completion sablewirectl && "
           "complete -p sablewirectl' >&2\n"
           "dpkg --purge sablewirectl >/dev/null\n"
           "dpkg-query -W sablewirectl >&2 || true\n"
           "for p in /usr/bin/sablewirectl /usr/share/bash-completion/completions/sablewirectl "
           "/usr/share/doc/sablewirectl; do if [ -e $p ]; then echo left: $p >&2; fi; done\n"},
      sb);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected.out);
  EXPECT_NE(r.err.find("-F _sablewirectl sablewirectl\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("left:"), std::string::npos) << r.err;
  // Purged: dpkg no longer knows the package at all.
  EXPECT_NE(r.err.find("no packages found matching sablewirectl"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace sw::e2e
