#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/command.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/retry.h"
#include "base/text_template.h"

namespace sw {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndFatalStaysUntouched) {
  Error root("boom", ENOENT);
  Error w = wrap("failed to load images", root);
  EXPECT_EQ(w.message(), "failed to load images: boom");
  ASSERT_NE(w.cause(), nullptr);
  EXPECT_EQ(w.cause()->message(), "boom");
  EXPECT_TRUE(w.isNotFound());
  Error f = fatalError("stop here");
  EXPECT_EQ(wrap("outer", f).message(), "stop here");
  EXPECT_TRUE(wrap("outer", f).fatal());
}

TEST(RetryTest, CombinedErrorListsEveryAttemptAndPausesBetweenOnly) {
  FakeClock fc;
  Clock* old = setClock(&fc);
  int calls = 0;
  std::vector<int> notified;
  Status st = retry(
      3, Duration(5000), [&]() -> Status { return fail(fmt::format("no {}", ++calls)); },
      [&](int i, const Error&) { notified.push_back(i); });
  setClock(old);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "All attempts fail:\n#1: no 1\n#2: no 2\n#3: no 3");
  EXPECT_EQ(notified, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(fc.slept(), Duration(10000));
}

TEST(RetryTest, StopsAtFirstSuccess) {
  FakeClock fc;
  Clock* old = setClock(&fc);
  int calls = 0;
  Status st = retry(10, Duration(1000), [&]() -> Status {
    if (++calls < 3) return fail("not yet");
    return {};
  });
  setClock(old);
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(fc.slept(), Duration(2000));
}

TEST(DurationTest, GoForm) {
  EXPECT_EQ(formatDuration(Duration(120000)), "2m0s");
  EXPECT_EQ(formatDuration(Duration(1500)), "1.5s");
  EXPECT_EQ(formatDuration(Duration(300)), "300ms");
  EXPECT_EQ(formatDuration(Duration(3723000)), "1h2m3s");
}

TEST(PathTest, JoinAndClean) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {{"/var/lib/rancher", "k3s", "/var/lib/rancher/k3s"},
               {"/data/", "rke2", "/data/rke2"},
               {"", "k3s", "k3s"},
               {"//a//b/", "c/", "/a/b/c"},
               {"/a/b", "../c", "/a/c"}};
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(MemoryFileSystemTest, WriteNeedsParentAndRemoveAllTakesSubtree) {
  MemoryFileSystem m;
  EXPECT_FALSE(m.writeFile("/etc/x/y", "1", 0644));
  ASSERT_TRUE(m.mkdirAll("/etc/x", 0755));
  ASSERT_TRUE(m.writeFile("/etc/x/y", "1", 0600));
  ASSERT_TRUE(m.writeFile("/etc/x/z", "2", 0644));
  EXPECT_EQ(*m.readFile("/etc/x/y"), "1");
  EXPECT_EQ(m.modeOf("/etc/x/y"), 0600u);
  auto entries = m.readDir("/etc/x");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "y");
  ASSERT_TRUE(m.removeAll("/etc"));
  EXPECT_TRUE(m.readFile("/etc/x/y").error().isNotFound());
  EXPECT_TRUE(m.removeAll("/missing"));
}

TEST(HostFileSystemTest, RewriteTightensLooseModes) {
  std::string dir = ::testing::TempDir() + "/fs_mode";
  HostFileSystem h;
  ASSERT_TRUE(h.mkdirAll(dir + "/a/b", 0755));
  std::string f = dir + "/a/b/cred";
  ASSERT_TRUE(h.writeFile(f, "x", 0644));
  ASSERT_TRUE(h.writeFile(f, "secret", 0600));
  EXPECT_EQ(h.stat(f)->mode & 077, 0u);
  EXPECT_EQ(*h.readFile(f), "secret");
  EXPECT_EQ(h.readFile(dir + "/none").error().message(), "open " + dir + "/none: no such file or directory");
  ASSERT_TRUE(h.removeAll(dir));
}

TEST(CommandTest, OutputsExitStatusAndEnvironment) {
  Command c = shellCommand("echo out; echo err >&2; exit 3");
  CommandOutput r = runner().run(c);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");

  c.combineOutput = true;
  r = runner().run(c);
  EXPECT_EQ(r.out, "out\nerr\n");

  Command e{"/usr/bin/env", {}, std::vector<std::string>{"ONLY=1"}};
  r = runner().run(e);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.out, "ONLY=1\n");

  Command missing{"no-such-program-xyz"};
  r = runner().run(missing);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");

  Command cat{"cat"};
  cat.input = std::string(1 << 20, 'a');
  r = runner().run(cat);
  EXPECT_EQ(r.out.size(), size_t{1} << 20);
  Command args{"printf", {"%s|", "a b", "$HOME", ";"}};
  EXPECT_EQ(runner().run(args).out, "a b|$HOME|;|");
}

TEST(TemplateTest, FieldsAndErrors) {
  auto r = renderTemplate("unit", "ExecStart={{.Command}} server\nX={{ .DataDir }}",
                          {{"Command", "/bin/k"}, {"DataDir", "/d"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ExecStart=/bin/k server\nX=/d");
  EXPECT_FALSE(renderTemplate("t", "{{.Nope}}", {}));
  EXPECT_FALSE(renderTemplate("t", "{{.A", {{"A", ""}}));
}

TEST(JsonTextTest, HtmlCharactersEscapedLikeGo) {
  nlohmann::json j = {{"a", "x<1%&>"}};
  EXPECT_EQ(toJSON(j), R"({"a":"x\u003c1%\u0026\u003e"})");
  EXPECT_FALSE(parseJSON("{\"a\":"));
}

TEST(LogTest, SecretsAreRedacted) {
  log::addSecret("hunter2-pass");
  EXPECT_EQ(log::redact("login with hunter2-pass ok"), "login with [REDACTED] ok");
  log::addSecret("ab");  // too short to redact safely
  EXPECT_EQ(log::redact("ab"), "ab");
}

}  // namespace
}  // namespace sw
