// The K3s stand-in's parsers and printers: configuration and flags, registries.yaml typing, crictl's
// arguments, the node table the installer's readiness check reads, and the rendered containerd file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/filesystem.h"
#include "base/json_text.h"
#include "k3s/crictl.h"
#include "k3s/helper_payload.h"
#include "k3s/image_import.h"
#include "k3s/kubectl.h"
#include "k3s/node_config.h"
#include "unit/host/host_test_support.h"

namespace sw::standin {
namespace {

// Builds the kind of Table answer an API server gives kubectl. Cells belong to columns by position
// alone, so each row must follow the order of columnDefinitions; a row may stop early, as the
// five-cell one below does. Internal-IP has priority 1, which marks a column that the default
// output leaves out.
nlohmann::json nodeTable(const std::vector<std::vector<std::string>>& rows) {
  nlohmann::json t = {{"kind", "Table"},
                      {"apiVersion", "meta.k8s.io/v1"},
                      {"columnDefinitions",
                       {{{"name", "Name"}, {"priority", 0}},
                        {{"name", "Status"}, {"priority", 0}},
                        {{"name", "Roles"}, {"priority", 0}},
                        {{"name", "Age"}, {"priority", 0}},
                        {{"name", "Version"}, {"priority", 0}},
                        {{"name", "Internal-IP"}, {"priority", 1}}}},
                      {"rows", nlohmann::json::array()}};
  // nlohmann::json turns the single name and value pair into an object, so each row becomes
  // {"cells": [...]}.
  for (const auto& r : rows) t["rows"].push_back({{"cells", r}});
  return t;
}

TEST(StandinKubectlTest, PrintsTheDefaultColumnsAsKubectlDoes) {
  auto text = printTable(
      nodeTable({{"sensor-1", "NotReady", "control-plane,master", "5s", "v1.23.14+k3s1", "10.0.0.1"},
                 {"b", "Ready", "<none>", "12d", "v1.23.14+k3s1", "10.0.0.2"}}));
  ASSERT_TRUE(text) << text.error().message();
  // Each column is as wide as its longest entry plus three spaces: sensor-1 has 8 letters, so
  // STATUS starts after 11 places. The last column gets no trailing spaces, and the addresses are
  // gone with their priority 1 column.
  EXPECT_EQ(*text,
            "NAME       STATUS     ROLES                  AGE   VERSION\n"
            "sensor-1   NotReady   control-plane,master   5s    v1.23.14+k3s1\n"
            "b          Ready      <none>                 12d   v1.23.14+k3s1\n");
  // Narrow columns still take six places.
  auto narrow = printTable(nodeTable({{"a", "Ready", "x", "1s", "v1"}}));
  ASSERT_TRUE(narrow);
  // Here the headings are longer than most cells and set the widths: NAME plus three spaces makes
  // seven places, so the one-letter name is followed by six spaces.
  EXPECT_EQ(*narrow, "NAME   STATUS   ROLES   AGE   VERSION\na      Ready    x       1s    v1\n");
}

TEST(StandinKubectlTest, NoRowsAndNoTable) {
  auto empty = printTable(nodeTable({}));
  ASSERT_TRUE(empty);
  // A table without rows prints nothing at all, not even the headings. That is a success, unlike
  // the answer below, whose kind is not Table.
  EXPECT_EQ(*empty, "");
  auto list = printTable({{"kind", "NodeList"}, {"items", nlohmann::json::array()}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "the server did not answer with a table");
}

// The flag names the parser is told to accept, without dashes. A command-line flag outside the
// list is an error, whereas a key in the file outside it, such as kubelet-arg or
// secrets-encryption in the next test, does not stop the parse.
const std::vector<std::string> kServer = {"config",
                                          "data-dir",
                                          "node-name",
                                          "cluster-init",
                                          "selinux",
                                          "pause-image",
                                          "system-default-registry",
                                          "flannel-backend",
                                          "https-listen-port"};

TEST(StandinConfigTest, FileThenFlags) {
  // node-name is given in both places and the flag wins; selinux comes from a flag alone, and the
  // rest from the file. Flags therefore add to the file's values and do not replace them as a
  // whole.
  auto cfg = parseServerConfig(
      "kubelet-arg:\n  - max-pods=250\nnode-name: from-file\ndata-dir: /data/k3s\ncluster-init: true\n"
      "https-listen-port: 7443\nsecrets-encryption: true\n",
      {"--node-name", "from-flag", "--selinux"}, kServer);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->nodeName, "from-flag");
  EXPECT_EQ(cfg->dataDir, "/data/k3s");
  EXPECT_TRUE(cfg->clusterInit);
  EXPECT_TRUE(cfg->selinux);
  EXPECT_EQ(cfg->httpsPort, 7443);
  EXPECT_EQ(cfg->pauseImage, "docker.io/rancher/mirrored-pause:3.6");
  // Derived, not configured: the snapshot directory follows data-dir, so /data/k3s gives
  // /data/k3s/server/db/snapshots.
  EXPECT_EQ(cfg->snapshotDir, "/data/k3s/server/db/snapshots");
}

TEST(StandinConfigTest, FlagFormsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    bool clusterInit;
  };
  // A bare boolean flag means true and =false turns it off. -d takes the next argument as its
  // value; otherwise /x would be reported as unexpected, like stray. The messages show one dash
  // whatever was typed, and drop the value: --name=x is reported as -name.
  const std::vector<Case> cases = {
      {{"--cluster-init"}, "", true},
      {{"--cluster-init=false"}, "", false},
      {{"-d", "/x", "--cluster-init=true"}, "", true},
      {{"--no-such-flag"}, "Incorrect Usage: flag provided but not defined: -no-such-flag", false},
      {{"--name=x"}, "Incorrect Usage: flag provided but not defined: -name", false},
      {{"--node-name"}, "Incorrect Usage: flag needs an argument: -node-name", false},
      {{"stray"}, "unexpected argument \"stray\"", false},
  };
  for (const auto& c : cases) {
    // The file says false, so a true in the result can only have come from the flag.
    auto cfg = parseServerConfig("cluster-init: false\n", c.args, kServer);
    if (c.error.empty()) {
      // The streamed part runs only when the assertion fails, which is why it may ask for the
      // error of a result that normally holds a value.
      ASSERT_TRUE(cfg) << c.args[0] << ": " << cfg.error().message();
      EXPECT_EQ(cfg->clusterInit, c.clusterInit) << c.args[0];
    } else {
      ASSERT_FALSE(cfg) << c.args[0];
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
  // Valid YAML, but a list at the top level has no flag names, so it is refused with the path of
  // the configuration file in the message.
  auto bad = parseServerConfig("- a list\n", {}, kServer);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "/etc/rancher/k3s/config.yaml: not a mapping of flag names to values");
}

TEST(StandinConfigTest, SystemDefaultRegistryMovesThePauseImage) {
  auto cfg = parseServerConfig("system-default-registry: registry.example:5000\n", {}, kServer);
  ASSERT_TRUE(cfg);
  // The registry, port included, takes the place of docker.io, and the rest of the image name
  // stays as it was.
  EXPECT_EQ(cfg->pauseImage, "registry.example:5000/rancher/mirrored-pause:3.6");
}

// K3s reads registries.yaml into typed records: a hand-written number is still a password.
TEST(StandinRegistriesTest, TextFieldsStayText) {
  // The json delimiter is needed: the rewrite pattern contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  auto doc = nlohmann::json::parse(R"json({
    "mirrors": {"docker.io": {"endpoint": ["https://a.example", 5000], "rewrite": {"^a/(.*)": 7}}},
    "configs": {"r.example": {"auth": {"username": true, "password": 1234},
                              "tls": {"insecure_skip_verify": true, "ca_file": "/ca.pem"}}}})json");
  auto out = normalizeRegistries(doc);
  // Numbers and booleans in text fields become text: 5000 turns into "5000", and the username true
  // into "true". insecure_skip_verify is a real boolean field and keeps its type.
  EXPECT_EQ(out["mirrors"]["docker.io"]["endpoint"], nlohmann::json({"https://a.example", "5000"}));
  EXPECT_EQ(out["mirrors"]["docker.io"]["rewrite"]["^a/(.*)"], "7");
  EXPECT_EQ(out["configs"]["r.example"]["auth"]["username"], "true");
  EXPECT_EQ(out["configs"]["r.example"]["auth"]["password"], "1234");
  EXPECT_EQ(out["configs"]["r.example"]["tls"]["insecure_skip_verify"], true);
  // A document that is not a mapping gives an empty object and no error.
  EXPECT_EQ(normalizeRegistries(nlohmann::json::array()), nlohmann::json::object());
}

TEST(StandinCrictlTest, Arguments) {
  // Only flags in front of the command are parsed. From pull onwards everything is passed on
  // untouched, so --creds ends up in command and is not refused as unknown.
  auto a = parseCrictlArgs({"--debug", "--config=/c.yaml", "pull", "busybox", "--creds", "x"});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->debug);
  EXPECT_EQ(a->configFile, "/c.yaml");
  EXPECT_EQ(a->command, (std::vector<std::string>{"pull", "busybox", "--creds", "x"}));
  auto b = parseCrictlArgs({"-c", "/d.yaml", "-r", "unix:///s.sock", "pull", "x"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->configFile, "/d.yaml");
  EXPECT_EQ(b->endpoint, "unix:///s.sock");
  auto missing = parseCrictlArgs({"--config"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "flag needs an argument: --config");
  auto unknown = parseCrictlArgs({"--timeout=3", "pull", "x"});
  ASSERT_FALSE(unknown);
  // The argument is quoted exactly as typed, with both dashes and =3, unlike the messages of
  // parseServerConfig.
  EXPECT_EQ(unknown.error().message(), "flag provided but not defined: --timeout=3");
}

TEST(StandinCrictlTest, EndpointOfTheConfigFile) {
  MemoryFileSystem mem;
  FileSystem* prev = setFs(&mem);
  ASSERT_TRUE(mem.mkdirAll("/c", 0755));
  ASSERT_TRUE(mem.writeFile("/c/crictl.yaml",
                            "runtime-endpoint: unix:///run/k3s/containerd/containerd.sock\n", 0600));
  ASSERT_TRUE(mem.writeFile("/c/tcp.yaml", "runtime-endpoint: tcp://127.0.0.1:1\n", 0600));
  // All four results are gathered while the in-memory file system is installed. It is put back
  // before they are examined, since a failed ASSERT would leave the test with prev not restored.
  auto s = endpointSocket("/c/crictl.yaml", "");
  auto over = endpointSocket("/c/crictl.yaml", "/other.sock");
  auto tcp = endpointSocket("/c/tcp.yaml", "");
  auto none = endpointSocket("/c/none.yaml", "");
  setFs(prev);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "/run/k3s/containerd/containerd.sock");
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, "/other.sock");
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().message(), "endpoint \"tcp://127.0.0.1:1\" is not a unix socket");
  ASSERT_FALSE(none);
  // rfind with position 0 tests for a prefix. The rest of the message is left open, as it
  // describes why the read failed.
  EXPECT_EQ(none.error().message().rfind("load config file: ", 0), 0u) << none.error().message();
}

TEST(StandinImagesTest, ArchiveKinds) {
  struct Case {
    std::string name;
    bool archive;
    std::string decompressor;
  };
  // The ending decides, and it has to be the very end: images.tar.zst.sha256 contains .tar.zst but
  // is a checksum file and no archive.
  for (const auto& c : std::vector<Case>{{"images.tar", true, ""},
                                         {"images.tar.zst", true, "zstd"},
                                         {"k3s-airgap-images-amd64.tzst", true, "zstd"},
                                         {"x.tar.gz", true, "gzip"},
                                         {"x.tgz", true, "gzip"},
                                         {"x.tar.bz2", true, "bzip2"},
                                         {"x.tar.lz4", true, "lz4"},
                                         {"README", false, ""},
                                         {"images.tar.zst.sha256", false, ""}}) {
    ArchiveKind k = archiveKind(c.name);
    EXPECT_EQ(k.archive, c.archive) << c.name;
    // decompress is a command as a list, with the program first. A plain .tar leaves it empty,
    // which the table writes as an empty name.
    EXPECT_EQ(k.decompress.empty() ? "" : k.decompress[0], c.decompressor) << c.name;
  }
}

// Our template through the embedded Go renderer over the data the stand-in builds: flannel switched
// off leaves the CNI section out; a template naming a field K3s v1.23 does not provide fails, as
// EnableUnprivileged did (K3s added it in 1.24).
TEST(StandinTemplateTest, RenderedByTheGoHelper) {
  // Real files are used because the helper is given paths to read and write, which an in-memory
  // file system could not serve.
  testtools::TempDir tmp;
  const std::string& dir = tmp.path;
  HostFileSystem host;
  ASSERT_TRUE(host.writeFile(dir + "/ours.tmpl", std::string(defaultContainerdTemplate()), 0600));
  ASSERT_TRUE(host.writeFile(dir + "/bad.tmpl", "x = {{ .NodeConfig.NoSuchField }}\n", 0600));
  ASSERT_TRUE(host.writeFile(dir + "/newer.tmpl", "x = {{ .EnableUnprivileged }}\n", 0600));
  auto cfg = parseServerConfig("flannel-backend: none\n", {}, {"flannel-backend"});
  ASSERT_TRUE(cfg);
  nlohmann::json data =
      templateData(*cfg, HostFacts{"/bin/cni", true, false, {}},
                   {{"mirrors", {{"docker.io", {{"endpoint", {"http://127.0.0.1:5000"}}}}}}});
  // The arguments are the mode, the template and the output path; the data goes along separately
  // as JSON text. The same data is used three times, so the template alone makes the difference.
  CommandOutput ok = runHelper({"template", dir + "/ours.tmpl", dir + "/out.toml"}, toJSON(data));
  CommandOutput bad = runHelper({"template", dir + "/bad.tmpl", dir + "/bad.toml"}, toJSON(data));
  CommandOutput newer = runHelper({"template", dir + "/newer.tmpl", dir + "/newer.toml"}, toJSON(data));
  auto out = host.readFile(dir + "/out.toml");
  ASSERT_TRUE(ok.status) << ok.err;
  ASSERT_TRUE(out);
  // The flannel-backend value none set above has to remove the whole section, so its heading must
  // not occur anywhere in the file.
  EXPECT_EQ(out->find("[plugins.\"io.containerd.grpc.v1.cri\".cni]"), std::string::npos) << *out;
  EXPECT_NE(out->find("SystemdCgroup = true"), std::string::npos) << *out;
  // The mirror passed to templateData becomes a table of its own with the registry's name quoted,
  // because an unquoted dot would split docker.io into two TOML keys.
  EXPECT_NE(out->find("[plugins.\"io.containerd.grpc.v1.cri\".registry.mirrors.\"docker.io\"]\n"
                      "  endpoint = [\"http://127.0.0.1:5000\"]\n"),
            std::string::npos)
      << *out;
  ASSERT_FALSE(bad.status);
  // Only Go's own phrase is looked for, since the template engine puts the template's name and
  // position around it.
  EXPECT_NE(bad.err.find("can't evaluate field NoSuchField"), std::string::npos) << bad.err;
  ASSERT_FALSE(newer.status);
  EXPECT_NE(newer.err.find("can't evaluate field EnableUnprivileged"), std::string::npos) << newer.err;
}

}  // namespace
}  // namespace sw::standin
