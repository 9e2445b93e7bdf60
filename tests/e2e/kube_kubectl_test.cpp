// Protocol check: kubectl and our clients against the same loopback API server see the same cluster.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/command.h"
#include "fixtures/kube_api_fixture.h"
#include "harness/sandbox.h"
#include "kube/deletes.h"
#include "kube/pod_logs.h"
#include "kube/resource_ops.h"
#include "kube/server_side_apply.h"
#include "kube/waits.h"
#include "test_paths.h"

namespace sw::e2e {
namespace {

using nlohmann::json;

class KubectlProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    kubectl = SW_KUBECTL;  // Debian's kubernetes-client, unpacked into the build tree
    ASSERT_EQ(access(kubectl.c_str(), X_OK), 0)
        << kubectl << " is missing: the build fetches it with apt-get";
    fixture = &KubeAPIFixture::shared();
    ASSERT_TRUE(f().resetConfig());
    cacheDir = makeTempDir("kubectl-cache");
    k = f().client();
    ASSERT_TRUE(k);
    ns = uniqueName("kubectl");
  }

  CommandOutput run(std::vector<std::string> args, const std::string& input = "") {
    Command c;
    c.program = kubectl;
    c.args = {"--kubeconfig", f().kubeconfig(), "--cache-dir", cacheDir, "--request-timeout=20s"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.input = input;
    return runner().run(c);
  }

  KubeAPIFixture& f() { return *fixture; }
  KubeAPIFixture* fixture = nullptr;
  std::string kubectl;
  std::string cacheDir;
  std::shared_ptr<KubeAPIClient> k;
  std::string ns;
};

TEST_F(KubectlProtocol, WhatWeApplyKubectlReadsAndDeletes) {
  std::string group = uniqueName("proto") + ".example.com";
  std::string manifest = fmt::format(
      "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: {ns}\n---\n"
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: probes.{g}\n"
      "spec:\n  group: {g}\n  names: {{plural: probes, singular: probe, kind: Probe}}\n  scope: Namespaced\n"
      "  versions:\n  - name: v1\n    served: true\n    storage: true\n"
      "    schema: {{openAPIV3Schema: {{type: object, x-kubernetes-preserve-unknown-fields: true}}}}\n---\n"
      "apiVersion: {g}/v1\nkind: Probe\nmetadata:\n  name: p1\n  namespace: {ns}\nspec:\n  interval: 5\n---\n"
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n  namespace: {ns}\ndata:\n  mode: "
      "\"1\"\n",
      fmt::arg("ns", ns), fmt::arg("g", group));
  {
    LogCapture quiet(log::Level::Warning);
    Status st = ApplyManifest(*k, manifest);
    ASSERT_TRUE(st) << st.error().message();
  }
  CommandOutput cm =
      run({"get", "configmap", "settings", "-n", ns, "-o", "json"});  // 1.20 shows managed fields
  ASSERT_TRUE(cm.status) << cm.err;
  json got = json::parse(cm.out);
  EXPECT_EQ(got["data"]["mode"], "1");
  EXPECT_EQ(got["metadata"]["managedFields"][0]["manager"], "application/apply-patch");
  EXPECT_EQ(got["metadata"]["managedFields"][0]["operation"], "Apply");

  CommandOutput probe = run({"get", "probes." + group, "p1", "-n", ns, "-o", "jsonpath={.spec.interval}"});
  ASSERT_TRUE(probe.status) << probe.err;
  EXPECT_EQ(probe.out, "5");

  CommandOutput del = run({"delete", "configmap", "settings", "-n", ns});
  ASSERT_TRUE(del.status) << del.err;
  EXPECT_NE(del.out.find("configmap \"settings\" deleted"), std::string::npos) << del.out;
  auto gone = f().get("/api/v1/namespaces/" + ns + "/configmaps/settings");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound());
}

TEST_F(KubectlProtocol, WhatKubectlAppliesWeWaitForReadAndDelete) {
  std::string manifest = fmt::format(
      "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: {0}\n---\n"
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: api\n  namespace: {0}\nspec:\n  replicas: "
      "2\n"
      "  selector:\n    matchLabels: {{app: api}}\n  template:\n    metadata:\n      labels: {{app: api}}\n"
      "    spec:\n      containers:\n      - {{name: api, image: busybox}}\n---\n"
      "apiVersion: v1\nkind: Pod\nmetadata:\n  name: api-0\n  namespace: {0}\n  labels: {{sablewire/app: "
      "api}}\n"
      "spec:\n  containers:\n  - {{name: api, image: busybox}}\n",
      ns);
  CommandOutput applied = run({"apply", "--server-side", "-f", "-"}, manifest);
  ASSERT_TRUE(applied.status) << applied.err;
  EXPECT_NE(applied.out.find("deployment.apps/api serverside-applied"), std::string::npos) << applied.out;

  {
    ScopedFakeClock clock;
    LogCapture quiet(log::Level::Info);
    Status st = WaitForDeployment(*k, ns, "api", 600);
    EXPECT_TRUE(st) << st.error().message();
  }

  ASSERT_TRUE(f().setLog(ns, "api-0", "api", "ready\nserving\n"));
  CommandOutput logs = run({"logs", "-n", ns, "api-0"});
  ASSERT_TRUE(logs.status) << logs.err;
  auto t = RestTransport::create(*loadKubeConfig(f().kubeconfig()));
  ASSERT_TRUE(t);
  K8s k8s{std::make_shared<RestClient>(*t), nullptr};
  LogCapture quiet(log::Level::Warning);
  auto lines = k8s.GetPodLogs({"sablewire/app", "api"}, ns, "", false);
  ASSERT_TRUE(lines) << lines.error().message();
  std::string joined;
  for (size_t i = 0; i < lines->size(); ++i) joined += (i ? "\n" : "") + (*lines)[i];
  EXPECT_EQ(joined, logs.out) << "our log and kubectl's are the same text";

  ASSERT_TRUE(DeleteDeployment(*k, ns, "api"));
  // Deleted in the foreground: kubectl sees it go once the garbage collector has removed its pods.
  CommandOutput gone = run({"wait", "--for=delete", "deployment/api", "-n", ns, "--timeout=30s"});
  EXPECT_TRUE(gone.status) << gone.err;
  CommandOutput after = run({"get", "deployment", "api", "-n", ns});
  EXPECT_FALSE(after.status);
  EXPECT_NE(after.err.find("deployments.apps \"api\" not found"), std::string::npos) << after.err;
}

}  // namespace
}  // namespace sw::e2e
