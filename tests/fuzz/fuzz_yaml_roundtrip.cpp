// The YAML adapter: every document read must come back the same after being written out and read again,
// under each writer layout. The manifest reader (Kubernetes typing) reads the same text for coverage.
#include "base/yaml.h"
#include "fuzz_support.h"
#include "kube/manifest_reader.h"

using namespace sw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the writer's layout and whether plain scalars stay text.
  uint8_t knobs = data[0];
  std::string_view text = fuzz::asText(data + 1, size - 1);
  yaml::ReadOptions ro;
  ro.plainScalarsAsText = knobs & 0x40;
  yaml::EmitOptions eo;
  eo.indent = 2 + (knobs & 7);
  eo.indentSequences = knobs & 0x08;
  eo.documentStart = knobs & 0x10;

  auto docs = yaml::parseAll(text, ro);
  if (docs) {
    for (const auto& doc : *docs) {
      std::string out = yaml::emit(doc, eo);
      // Read back with the Core schema: the writer quotes whatever would otherwise be typed.
      auto again = yaml::parseFirst(out);
      if (!again)
        std::fprintf(stderr, "emitted:\n%s\nerror: %s\n", out.c_str(), again.error().message().c_str());
      SW_FUZZ_CHECK(again.has_value());
      if (!fuzz::sameTree(doc, *again)) std::fprintf(stderr, "emitted:\n%s\n", out.c_str());
      SW_FUZZ_CHECK(fuzz::sameTree(doc, *again));
    }
    std::string all = yaml::emitAll(*docs, eo);
    auto back = yaml::parseAll(all);
    SW_FUZZ_CHECK(back.has_value() && back->size() == docs->size());
  }
  (void)readManifestDocuments(text, [](nlohmann::json&& doc) {
    (void)doc.dump();
    return true;
  });
  return 0;
}
