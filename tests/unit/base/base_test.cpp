#include <gtest/gtest.h>

#include "base/base64.h"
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

// A command past its limit is stopped with what it started, its output so far kept; one that ends in
// time is untouched by the limit. The limit runs on the process-wide clock, here 1000 times as fast.
TEST(CommandTest, TimeoutStopsTheWholeGroup) {
  ScaledClock fast(1000);
  Clock* old = setClock(&fast);
  struct Case {
    const char* script;
    bool timedOut;
    std::string out;
  } cases[] = {
      // The child's child must go too: it holds the output pipe, so the run would never end otherwise.
      {"echo started; sleep 617 & wait", true, "started\n"},
      {"exec 1>&- 2>&-; sleep 617", true, ""},  // outputs closed: the wait itself is limited
      {"echo quick", false, "quick\n"},
  };
  for (const auto& c : cases) {
    Command cmd = shellCommand(c.script);
    cmd.timeout = std::chrono::minutes(10);
    CommandOutput r = runner().run(cmd);
    EXPECT_EQ(r.timedOut, c.timedOut) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    if (c.timedOut) {
      ASSERT_FALSE(r.status) << c.script;
      EXPECT_EQ(r.status.error().message(), "stopped after its time limit of 10m0s");
    } else {
      EXPECT_TRUE(r.status) << c.script;
    }
  }
  setClock(old);
  // Nothing of the stopped groups is left: no sleep 617 among this process's children's children.
  CommandOutput left = runner().run(shellCommand("pgrep -f -c '^sleep 617$' || true"));
  EXPECT_EQ(left.out, "0\n");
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

// Expected texts are what Go 1.19's json.Marshal writes for the same values.
TEST(JsonTextTest, GoJSONIsByteForByteWhatGoWrites) {
  struct Case {
    double f;
    const char* want;
  } numbers[] = {
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.00001, "0.00001"},
      {9223372036854775808.0, "9223372036854776000"},
      {1e20, "100000000000000000000"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-10, "-2.5e-10"},
      {100.0, "100"},
      {0.1, "0.1"},
  };
  for (const auto& c : numbers) EXPECT_EQ(toGoJSON(nlohmann::json(c.f)), c.want) << c.want;
  EXPECT_EQ(toGoJSON(nlohmann::json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(toGoJSON(nlohmann::json(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(toGoJSON(nlohmann::json(UINT64_MAX)), "18446744073709551615");

  std::string text = "a<b>&c\"d\\e\nf\rg\th\bi\x01j\x7fk\u2028l\u2029m\xffn\xe2\x82o\u20ac";
  EXPECT_EQ(toGoJSON(text),
            "\"a\\u003cb\\u003e\\u0026c\\\"d\\\\e\\nf\\rg\\th\\u0008i\\u0001j\x7fk\\u2028l\\u2029m\\ufffdn\\u"
            "fffd\\ufffdo"
            "\u20ac\"");
  nlohmann::json doc = {
      {"b", 1}, {"a", {true, nullptr, "x"}}, {"\u00e9", 2.5}, {"B", nlohmann::json::object()}};
  EXPECT_EQ(toGoJSON(doc), "{\"B\":{},\"a\":[true,null,\"x\"],\"b\":1,\"\u00e9\":2.5}");
}

TEST(LogTest, SecretsAreRedacted) {
  log::addSecret("hunter2-pass");
  EXPECT_EQ(log::redact("login with hunter2-pass ok"), "login with [REDACTED] ok");
  log::addSecret("ab");  // too short to redact safely
  EXPECT_EQ(log::redact("ab"), "ab");
}

// Redaction takes a secret where it stands as a whole token, in any form a message may quote it in,
// and leaves every other text as it was, even when the secret is a common word.
TEST(LogTest, RedactionRemovesWholeTokensAndLeavesOtherWordsAlone) {
  struct Case {
    std::string secret;
    std::string text;
    std::string want;
  } cases[] = {
      // Not the secret: words that merely contain it.
      {"config", "could not get configuration: reconfig failed",
       "could not get configuration: reconfig failed"},
      {"config", "config_file and config2 and configé", "config_file and config2 and configé"},
      {"admin", "administrator", "administrator"},
      // The secret on its own, at either end of the text, beside punctuation.
      {"config", "config", "[REDACTED]"},
      {"config", "password config, again config.", "password [REDACTED], again [REDACTED]."},
      // Inside URLs, JSON and quoted strings.
      {"config", "Post \"https://admin:config@h/api?pw=config&x=1\"",
       "Post \"https://admin:[REDACTED]@h/api?pw=[REDACTED]&x=1\""},
      {"config", R"({"password":"config"})", R"({"password":"[REDACTED]"})"},
      {"config", "'config'", "'[REDACTED]'"},
      // Encoded as JSON strings and URLs encode it.
      {"pa\"s<s>", R"({"password": "pa\"s\u003cs\u003e"})", R"({"password": "[REDACTED]"})"},
      {"pa\"s<s>", R"({"password": "pa\"s<s>"})", R"({"password": "[REDACTED]"})"},
      {"p@ss word/1", "url https://u:p%40ss%20word%2F1@h and q=p%40ss+word%2F1",
       "url https://u:[REDACTED]@h and q=[REDACTED]"},
      // A secret that begins or ends with punctuation needs no boundary on that side.
      {"-x9!", "a-x9!b", "a[REDACTED]b"},
      {"tok", "tok-tok", "[REDACTED]-[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::redactWith(c.text, {c.secret}), c.want) << c.secret << " in " << c.text;
  }
  // Longest first: a secret holding another is replaced whole.
  EXPECT_EQ(log::redactWith("tok-longer and tok", {"tok", "tok-longer"}), "[REDACTED] and [REDACTED]");
}

TEST(Base64Test, EncodesAndDecodesBothAlphabets) {
  for (std::string data : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                           std::string("\xff\xef\x00\x01", 4)}) {
    std::string enc = encodeBase64(data);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(decodeBase64(enc).value(), data) << enc;
  }
  EXPECT_EQ(encodeBase64("\xfb\xff"), "+/8=");
  EXPECT_EQ(decodeBase64URL("-_8").value(), "\xfb\xff");
  EXPECT_EQ(decodeBase64URL("YWJj").value(), "abc");
  EXPECT_EQ(decodeBase64URL("YWI").value(), "ab");
  EXPECT_EQ(decodeBase64URL("YWI=").value(), "ab");
  // Offsets name the first bad character of the text as given.
  EXPECT_EQ(decodeBase64("YW\nJ*").error().message(), "illegal base64 data at input byte 4");
  EXPECT_EQ(decodeBase64("YWJ").error().message(), "illegal base64 data at input byte 3");
  EXPECT_EQ(decodeBase64URL("YW/j").error().message(), "illegal base64 data at input byte 2");
  EXPECT_EQ(decodeBase64URL("YWJjY").error().message(), "illegal base64 data at input byte 4");
  EXPECT_EQ(decodeBase64URL("YQ===").error().message(), "illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace sw
