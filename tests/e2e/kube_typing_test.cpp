// The same manifest text applied by our client and by Debian's kubectl 1.20 to the API stand-in stores the
// same values: plain scalars are typed as kubectl types them, quoted ones stay text, blocks stay intact.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/command.h"
#include "fixtures/kube_api_fixture.h"
#include "harness/sandbox.h"
#include "kube/crd_established.h"
#include "kube/server_side_apply.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

using nlohmann::json;

// Plain scalars whose type differs between YAML 1.2, YAML 1.1 and go-yaml, and look-alikes in quotes.
const std::vector<std::string> kScalars = {"0644",
                                           "-0644",
                                           "08",
                                           "0x1F",
                                           "-0x1F",
                                           "+0x1F",
                                           "0o17",
                                           "0b101",
                                           "1_000",
                                           "+_1",
                                           "yes",
                                           "No",
                                           "ON",
                                           "off",
                                           "y",
                                           "N",
                                           "yEs",
                                           "~",
                                           "null",
                                           "NULL",
                                           "",
                                           "true",
                                           "True",
                                           "1.5",
                                           "1.0",
                                           "-0.0",
                                           "1e3",
                                           "1E+3",
                                           ".5",
                                           "+.5",
                                           "1e-7",
                                           "0.00001",
                                           "1e21",
                                           "1e400",
                                           "1e-400",
                                           "9223372036854775807",
                                           "9223372036854775808",
                                           "-9223372036854775809",
                                           "18446744073709551615",
                                           "99999999999999999999",
                                           "123456789012345678901234567890",
                                           "0x10000000000000000",
                                           "2024-01-02",
                                           "2024-01-02T10:20:30Z",
                                           "12:30",
                                           "1:30:00",
                                           ".Nan",
                                           "-.nan",
                                           "0x",
                                           "+",
                                           "-x",
                                           "\"80\"",
                                           "'true'",
                                           "\"0644\"",
                                           "'yes'",
                                           "\"1e3\"",
                                           "'~'",
                                           "\"\"",
                                           "!!str 0644",
                                           "!!int \"0644\"",
                                           "!!float 1"};

// Builds one stream of three documents: a Sample of the test's own group, a ConfigMap and a Pod.
// The two clients get texts that differ in the object name alone, so a difference in the stored
// spec or data comes from how each client read the text.
std::string manifest(const std::string& group, const std::string& ns, const std::string& name) {
  std::string text =
      fmt::format("apiVersion: {g}/v1\nkind: Sample\nmetadata:\n  name: {n}\n  namespace: {ns}\nspec:\n",
                  fmt::arg("g", group), fmt::arg("n", name), fmt::arg("ns", ns));
  // The list index becomes the key: entry 0 gives "c0: 0644" and entry 10 gives "c10: yes". The
  // spot checks in the test name c0 and c10, so an entry inserted ahead of those moves the keys
  // they read; new scalars belong at the end.
  for (size_t i = 0; i < kScalars.size(); ++i) text += fmt::format("  c{}: {}\n", i, kScalars[i]);
  // This piece is appended as it is, not through fmt::format, so the double braces around
  // $labels.namespace reach the YAML unchanged; the formatter would shrink them to single ones.
  // Mapping keys are typed like values: plain n turns into false while quoted "no" stays text, so
  // the two do not collide.
  text +=
      "  keys:\n    yes: a\n    0644: b\n    1.5: c\n    1e3: d\n    n: e\n    \"no\": f\n    1234567.0: g\n"
      "  list: [0644, yes, \"yes\", 1e3, ~]\n"
      "  text: |\n    line one\n    {{ $labels.namespace }}: 0644\n\n    yes\n"
      "  folded: >-\n    a\n    b\n"
      "---\n";
  // ConfigMap data holds strings, which is why its scalars are quoted. The Pod does the reverse:
  // tty needs a boolean and defaultMode an integer, so plain yes and 0644 must be typed before
  // they are sent.
  text += fmt::format(
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {n}\n  namespace: {ns}\ndata:\n"
      "  mode: \"0644\"\n  enabled: 'yes'\n  port: \"80\"\n  script: |\n    #!/bin/sh\n    exit 0\n"
      "---\n"
      "apiVersion: v1\nkind: Pod\nmetadata:\n  name: {n}\n  namespace: {ns}\nspec:\n  containers:\n"
      "  - name: c\n    image: busybox\n    tty: yes\n  volumes:\n  - name: v\n    configMap:\n"
      "      name: settings\n      defaultMode: 0644\n",
      fmt::arg("n", name), fmt::arg("ns", ns));
  return text;
}

// Gives each test a namespace, an API group and a kubectl cache of its own. A test puts text
// through ApplyManifest and through kubectl(), then looks at what the shared API server stored.
class KubectlTyping : public ::testing::Test {
 protected:
  // The steps build on each other: the names go into the setup text, and the definition must be
  // applied, established and listed before a test may apply a Sample. A failed ASSERT here ends
  // SetUp, and gtest then skips the test body.
  void SetUp() override {
    ASSERT_EQ(access(SW_KUBECTL, X_OK), 0) << SW_KUBECTL << " is missing: the build fetches it with apt-get";
    f = &KubeAPIFixture::shared();
    k = f->client();
    ASSERT_TRUE(k);
    ns = uniqueName("typing");
    group = uniqueName("typing") + ".example.com";
    // kubectl keeps discovery results on disk. A new directory makes it ask the server, so it
    // learns of the group created below.
    cache = makeTempDir("kubectl-typing");
    // A definition's name must be its plural, a dot and its group, so "samples.{g}" and the names
    // block change together. x-kubernetes-preserve-unknown-fields keeps spec fields the schema
    // does not declare; without it a Kubernetes API server prunes them and nothing is left to
    // compare.
    std::string setup = fmt::format(
        "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: {ns}\n---\n"
        "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: "
        "samples.{g}\n"
        "spec:\n  group: {g}\n  names: {{plural: samples, singular: sample, kind: Sample}}\n  scope: "
        "Namespaced\n"
        "  versions:\n  - name: v1\n    served: true\n    storage: true\n"
        "    schema: {{openAPIV3Schema: {{type: object, x-kubernetes-preserve-unknown-fields: true}}}}\n",
        fmt::arg("ns", ns), fmt::arg("g", group));
    LogCapture quiet(log::Level::Warning);
    Status st = ApplyManifest(*k, setup);
    ASSERT_TRUE(st) << st.error().message();
    // The samples are applied by a later call, which reads discovery once: the definition must be served.
    st = WaitForEstablished(k->clientset(), "samples." + group, 30);
    ASSERT_TRUE(st) << st.error().message();
    // and listed: discovery trails the established definition by a moment.
    bool listed = false;
    // At most 100 reads with 100 ms after each miss: ten seconds plus the time of the reads. The
    // bound is tested before the read, so the loop can end with listed still false, which the
    // assertion below reports.
    for (int i = 0; i < 100 && !(listed = static_cast<bool>(f->get("/apis/" + group + "/v1"))); ++i) {
      usleep(100 * 1000);
    }
    ASSERT_TRUE(listed) << "discovery never listed " << group;
  }

  // Asserts nothing and hands the outcome back, since one of the tests expects kubectl to fail.
  CommandOutput kubectl(std::vector<std::string> args, const std::string& input = "") {
    Command c;
    c.program = SW_KUBECTL;
    c.args = {"--kubeconfig", f->kubeconfig(), "--cache-dir", cache, "--request-timeout=20s"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.input = input;
    return runner().run(c);
  }

  // A failed read marks the test failed and returns null JSON, because an ASSERT needs a function
  // that returns void. Indexing that null with "spec" gives null again, which the caller's
  // is_object() check catches.
  json fetch(const std::string& path) {
    auto r = f->get(path);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message());
    return r ? *r : json();
  }

  KubeAPIFixture* f = nullptr;
  std::shared_ptr<KubeAPIClient> k;
  std::string ns, group, cache;
};

TEST_F(KubectlTyping, StoredValuesAreTheSameAsKubectls) {
  {
    LogCapture quiet(log::Level::Warning);
    Status st = ApplyManifest(*k, manifest(group, ns, "ours"));
    ASSERT_TRUE(st) << st.error().message();
  }
  CommandOutput theirs = kubectl({"apply", "--server-side", "-f", "-"}, manifest(group, ns, "theirs"));
  ASSERT_TRUE(theirs.status) << theirs.err;

  json ours = fetch("/apis/" + group + "/v1/namespaces/" + ns + "/samples/ours")["spec"];
  json their = fetch("/apis/" + group + "/v1/namespaces/" + ns + "/samples/theirs")["spec"];
  // value() throws on JSON that is not an object, so a missing spec has to stop the test here.
  ASSERT_TRUE(ours.is_object() && their.is_object());
  // dump() tells 1000 from 1000.0, so types are compared along with values.
  for (size_t i = 0; i < kScalars.size(); ++i) {
    std::string key = "c" + std::to_string(i);
    EXPECT_EQ(ours.value(key, json("<absent>")).dump(), their.value(key, json("<absent>")).dump())
        << "v: " << kScalars[i];
  }
  // nlohmann::json keeps object keys sorted, so the dump of "keys" does not depend on the order
  // the server wrote them in.
  for (const char* key : {"keys", "list", "text", "folded"})
    EXPECT_EQ(ours[key].dump(), their[key].dump()) << key;
  // Spot checks, so that two clients agreeing on a wrong reading cannot pass.
  EXPECT_EQ(ours["c0"], 420);
  EXPECT_EQ(ours["c10"], true);
  EXPECT_EQ(ours["keys"]["true"], "a");
  // Plain n lands here with its value e. Had quoted "no" been read as a boolean too, it would
  // claim the same key with f.
  EXPECT_EQ(ours["keys"]["false"], "e");
  EXPECT_EQ(ours["text"], "line one\n{{ $labels.namespace }}: 0644\n\nyes\n");

  for (const char* kind : {"configmaps", "pods"}) {
    json a = fetch("/api/v1/namespaces/" + ns + "/" + kind + "/ours");
    json b = fetch("/api/v1/namespaces/" + ns + "/" + kind + "/theirs");
    const char* part = std::string(kind) == "pods" ? "spec" : "data";
    EXPECT_EQ(a[part].dump(), b[part].dump()) << kind;
  }
  // Octal 0644 is 6*64 + 4*8 + 4 = 420; a decimal reading would give 644.
  EXPECT_EQ(
      fetch("/api/v1/namespaces/" + ns + "/pods/ours")["spec"]["volumes"][0]["configMap"]["defaultMode"],
      420);
}

// kubectl stops with an error; our manifest reader refuses the document too, and manifest application
// treats a stream that turns unreadable as ended, with a warning: neither stores the object.
TEST_F(KubectlTyping, ValuesWithoutAJSONFormAreRefusedByBoth) {
  for (const char* value : {".inf", "-.Inf", ".NaN"}) {
    // All three values use the name "bad", so the single lookup after the loop covers them
    // together.
    std::string text = fmt::format(
        "apiVersion: {}/v1\nkind: Sample\nmetadata:\n  name: bad\n  namespace: {}\nspec:\n  v: {}\n", group,
        ns, value);
    CommandOutput theirs = kubectl({"apply", "--server-side", "-f", "-"}, text);
    EXPECT_FALSE(theirs.status) << value;
    EXPECT_NE(theirs.err.find("json: unsupported value"), std::string::npos) << theirs.err;
    // Made anew for each value and after kubectl has run, so the text found below stems from this
    // ApplyManifest call.
    LogCapture warnings(log::Level::Warning);
    Status st = ApplyManifest(*k, text);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_NE(warnings.text().find("json: unsupported value"), std::string::npos) << warnings.text();
  }
  EXPECT_FALSE(f->get("/apis/" + group + "/v1/namespaces/" + ns + "/samples/bad")) << "nothing was stored";
}

}  // namespace
}  // namespace sw::e2e
