// The deploy's cleanup of earlier jobs against the loopback API server, which keeps a job deleted in the
// foreground until its pods are gone, as a real cluster's garbage collector does.
#include <gtest/gtest.h>

#include "deploy/deploy.h"
#include "fixtures/kube_api_fixture.h"
#include "kube/server_side_apply.h"

namespace sw::e2e {
namespace {

using nlohmann::json;

std::string jobManifest(const std::string& name, const std::string& image) {
  return fmt::format(
      "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: {}\n  namespace: sablewire-sensor\nspec:\n"
      "  template:\n    spec:\n      restartPolicy: Never\n      containers:\n      - {{name: c, image: "
      "{}}}\n",
      name, image);
}

// An apply between the delete and the job's end lands on the doomed job: unchanged, it is lost with it;
// with another pod template the server refuses it (the template is immutable). The cleanup waits until
// each job it deleted is gone, so the apply that follows makes a new one.
TEST(DeployJobCleanup, AJobDeletedInTheForegroundIsGoneBeforeTheManifestIsAppliedAgain) {
  auto server = KubeAPIFixture::start();
  ASSERT_TRUE(server) << server.error().message();
  KubeAPIFixture& f = **server;
  std::shared_ptr<KubeAPIClient> k = f.client();
  ASSERT_TRUE(k);
  ASSERT_TRUE(f.putObjects(
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "sablewire-sensor"}}}}));
  struct Case {
    const char* what;
    std::string image;
  } cases[] = {{"unchanged", "busybox"}, {"another pod template", "busybox:2"}};
  for (const auto& c : cases) {
    std::string name = uniqueName("zkg");
    std::string path = "/apis/batch/v1/namespaces/sablewire-sensor/jobs/" + name;
    {
      LogCapture quiet(log::Level::Warning);
      ASSERT_TRUE(ApplyManifest(*k, jobManifest(name, "busybox")));
    }
    ASSERT_TRUE(f.settle());
    auto first = f.get(path);
    ASSERT_TRUE(first);
    {
      LogCapture logs(log::Level::Info);
      Status st = cleanupImmutableJobs(*k);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_NE(logs.text().find("INFO  waiting for job sablewire-sensor/" + name + " to be deleted\n"),
                std::string::npos)
          << logs.text();
    }
    EXPECT_FALSE(f.get(path)) << c.what << ": the job is gone when the cleanup returns";

    LogCapture warnings(log::Level::Warning);
    Status st = ApplyManifest(*k, jobManifest(name, c.image));
    ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    EXPECT_EQ(warnings.text(), "") << c.what << ": the apply went through at once";
    auto job = f.get(path);
    ASSERT_TRUE(job) << c.what;
    EXPECT_FALSE((*job)["metadata"].contains("deletionTimestamp")) << c.what << ": " << job->dump();
    EXPECT_NE((*job)["metadata"]["uid"], (*first)["metadata"]["uid"]) << c.what << ": a new job";
    EXPECT_EQ((*job)["spec"]["template"]["spec"]["containers"][0]["image"], c.image) << c.what;
  }
}

// The same refusals a real server gives when an update changes a field that must not change.
TEST(ImmutableFields, TheServerRefusesChangesAsAReal1_23ServerDoes) {
  auto server = KubeAPIFixture::start();
  ASSERT_TRUE(server) << server.error().message();
  KubeAPIFixture& f = **server;
  std::shared_ptr<KubeAPIClient> k = f.client();
  ASSERT_TRUE(k);
  std::string deployment =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d}\nspec:\n  selector:\n"
      "    matchLabels: {app: SEL}\n  template:\n    metadata: {labels: {app: SEL}}\n    spec:\n"
      "      containers: [{name: c, image: busybox}]\n";
  auto withSelector = [&](const std::string& sel) {
    std::string out = deployment;
    for (size_t at; (at = out.find("SEL")) != std::string::npos;) out.replace(at, 3, sel);
    return out;
  };
  std::string claim =
      "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata: {name: data}\nspec:\n"
      "  accessModes: [MODE]\n  resources: {requests: {storage: SIZE}}\n";
  auto withClaim = [&](const std::string& mode, const std::string& size) {
    std::string out = claim;
    out.replace(out.find("MODE"), 4, mode);
    out.replace(out.find("SIZE"), 4, size);
    return out;
  };
  ASSERT_TRUE(f.putObjects(
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "sablewire-sensor"}}}}));
  {
    LogCapture quiet(log::Level::Warning);
    ASSERT_TRUE(ApplyManifest(*k, jobManifest("j", "busybox") + "---\n" + withSelector("web") + "---\n" +
                                      withClaim("ReadWriteOnce", "1Gi")));
  }
  struct Case {
    const char* what;
    std::string manifest;
    std::string error;  // empty: accepted
  } cases[] = {
      {"job template", jobManifest("j", "busybox:2"),
       "Job.batch \"j\" is invalid: spec.template: Invalid value: core.PodTemplateSpec{...}: field is "
       "immutable"},
      {"deployment selector", withSelector("api"),
       "Deployment.apps \"d\" is invalid: spec.selector: Invalid value: "
       "v1.LabelSelector{MatchLabels:map[string]string{\"app\":\"api\"}, "
       "MatchExpressions:[]v1.LabelSelectorRequirement(nil)}: field is immutable"},
      {"claim access modes", withClaim("ReadWriteMany", "1Gi"),
       "PersistentVolumeClaim \"data\" is invalid: spec: Forbidden: spec is immutable after creation except "
       "resources.requests for bound claims"},
      {"claim requests", withClaim("ReadWriteOnce", "2Gi"), ""},
  };
  for (const auto& c : cases) {
    ScopedFakeClock clock;  // the apply's retries take no real time
    LogCapture quiet(log::Level::Error);
    Status st = ApplyManifest(*k, c.manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().message().find("#300: " + c.error), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace sw::e2e
