// The settings load as the operator's file reaches it: the first byte picks YAML or JSON, the rest is the
// file. A loaded Sensor then goes through the deploy's validation.
#include "base/filesystem.h"
#include "base/log.h"
#include "base/log_testing.h"
#include "fuzz_support.h"
#include "settings/settings_load.h"
#include "settings/validation.h"

using namespace sw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFileSystem* mem = [] {
    auto* m = new MemoryFileSystem;
    setFs(m);
    log::setLevel(log::Level::Fatal);
    (void)m->mkdirAll("/etc/sablewire", 0755);
    return m;
  }();
  if (size == 0) return 0;
  std::string path = (data[0] & 1) ? "/etc/sablewire/sablewirectl.json" : "/etc/sablewire/sablewirectl.yaml";
  SW_FUZZ_CHECK(mem->writeFile(path, fuzz::asText(data + 1, size - 1), 0600));
  {
    SettingsStore store;
    auto sensor = loadSettings(path, store);
    if (sensor) (void)validateSensor(*sensor);
    (void)store.allSettings();
  }
  (void)mem->remove(path);
  // Each load registers the file's secrets; a long run would otherwise gather millions of them.
  log::forgetSecrets();
  return 0;
}
