// The offline image archives that the tests and the demo load: imported by Debian's containerd as K3s
// imports its images directory, each names exactly the images of its list, for this machine.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fixtures/registry_fixture.h"
#include "harness/sandbox.h"
#include "install/image_lists.h"

namespace sw::e2e {
namespace {

// Splits on newlines only. std::getline drops the final newline without adding an empty entry but
// keeps blank lines in between: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The concatenation goes through parseImageList, so the expected list has the form that function
// gives rather than the raw order of a followed by b.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return parseImageList(a);
}

// "== NAME" blocks of import_check.sh: NAME -> the lines that follow.
std::map<std::string, std::vector<std::string>> blocks(const std::string& out) {
  std::map<std::string, std::vector<std::string>> result;
  // Null until the first header, so output before it is dropped. The pointer stays valid while
  // blocks are added because std::map does not move its elements.
  std::vector<std::string>* current = nullptr;
  for (const auto& line : lines(out)) {
    if (line.rfind("== ", 0) == 0) {
      current = &result[line.substr(3)];
    } else if (current != nullptr && !line.empty()) {
      current->push_back(line);
    }
  }
  return result;
}

// The digest reads "sha256:<hex>" and the OCI layout names the blob file by the hex part alone, so
// the prefix is cut off by length, without being checked.
nlohmann::json blob(const std::string& layout, const std::string& digest) {
  return nlohmann::json::parse(
      readText(layout + "/blobs/sha256/" + digest.substr(std::string("sha256:").size())));
}

TEST(ImageArchives, ContainerdImportNamesExactlyTheImagesOfEachList) {
  std::string dir = imageArchiveDir();
  ASSERT_FALSE(dir.empty());
  // Expected: the tool's own lists, as the image step requires them.
  std::vector<std::string> sensor = GetManifestImages("sablewire");
  std::vector<std::string> k3s = GetManifestImages("k3s");
  // The images-partial case ends at end() - 3, so the list needs more than three entries for that
  // range to be valid and not empty.
  ASSERT_GT(sensor.size(), 3u);
  struct Case {
    std::string archive;
    std::vector<std::string> references;
  } cases[] = {
      {"images", sensor},
      {"k3s-airgap-images", k3s},
      {"rke2-images-core", parseImageList(lines(embedded::kRKE2CoreImageList))},
      {"rke2-images-canal", parseImageList(lines(embedded::kRKE2CNIImageList))},
      {"images-partial", std::vector<std::string>(sensor.begin(), sensor.end() - 3)},
      {"images-all", joined(sensor, k3s)},
  };
  std::vector<std::string> argv = {"/bin/sh", sourceDir() + "/tests/e2e/fixtures/images/import_check.sh",
                                   makeTempDir("imports")};
  for (const auto& c : cases) argv.push_back(dir + "/" + c.archive + ".tar.zst");
  // The broken archive goes through the same run as the good ones: the script must still exit with
  // 0 and report the failure in that archive's own block.
  argv.push_back(dir + "/broken.tar.zst");

  RunResult r = runInSandbox(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = blocks(r.out);
  for (const auto& c : cases) {
    // Vectors compare by order and count too. An archive without a block gets an empty list here,
    // so it shows up as a mismatch.
    EXPECT_EQ(got[c.archive], c.references) << c.archive << "\n" << r.out;
    EXPECT_EQ(imageArchiveRefs(c.archive), c.references) << c.archive << ".refs";
  }
  ASSERT_EQ(got["broken"].size(), 1u) << r.out;
  EXPECT_EQ(got["broken"][0].rfind("import failed:", 0), 0u) << r.out;
}

TEST(ImageArchives, ImageIsOneSmallLayerForThisMachine) {
  std::string dir = imageArchiveDir();
  ASSERT_FALSE(dir.empty());
  std::string layout = dir + "/oci";
  auto index = nlohmann::json::parse(readText(layout + "/index.json"));
  ASSERT_EQ(index.at("manifests").size(), 1u);
  auto manifest = blob(layout, index["manifests"][0].at("digest"));
  auto config = blob(layout, manifest.at("config").at("digest"));
  ASSERT_EQ(manifest.at("layers").size(), 1u);
  EXPECT_LT(manifest["layers"][0].at("size").get<int>(), 1024);

  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  std::string machine = u.machine;
  // uname and OCI name processors differently, so x86_64 must become amd64 and aarch64 arm64.
  // Other names are compared unchanged.
  std::string arch = machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
  EXPECT_EQ(config.at("architecture"), arch);
  EXPECT_EQ(config.at("os"), "linux");
  EXPECT_EQ(config.at("rootfs").at("diff_ids").size(), 1u);
}

}  // namespace
}  // namespace sw::e2e
