// A kubeconfig as the cluster clients read it. Certificate, key and token files it names resolve in an
// in-memory file system that holds a few of them; a token that reaches the client never carries a
// control character (it goes into a header line).
#include "base/filesystem.h"
#include "base/log.h"
#include "base/log_testing.h"
#include "fuzz_support.h"
#include "kube/kubeconfig.h"

using namespace sw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  [[maybe_unused]] static MemoryFileSystem* mem = [] {
    auto* m = new MemoryFileSystem;
    setFs(m);
    log::setLevel(log::Level::Fatal);
    (void)m->mkdirAll("/kube", 0755);
    (void)m->writeFile("/kube/ca.crt", "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n",
                       0644);
    (void)m->writeFile("/kube/token", "abcdefghijklmnop\n", 0600);
    (void)m->writeFile("/kube/bad-token", "abc\r\nX-Injected: 1\n", 0600);
    (void)m->mkdirAll("/kube/dir", 0755);
    return m;
  }();
  auto c = parseKubeConfig(fuzz::asText(data, size), "/kube");
  if (c) {
    for (unsigned char ch : c->token) SW_FUZZ_CHECK(ch >= 0x20 && ch != 0x7f);
    SW_FUZZ_CHECK(!c->server.empty());
  }
  log::forgetSecrets();
  return 0;
}
