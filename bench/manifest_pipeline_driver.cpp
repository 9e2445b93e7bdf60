// The deploy's manifest pipeline on a bundle file: parse once, run every edit pass, then either the
// edited stream as YAML or the apply body of every document (the JSON the tool sends), one per line.
//
//   sw_manifest_pipeline_bench edit|pipeline BUNDLE PASSES OUT
//
// PASSES rounds of the edit passes run over the held documents. Their inputs leave every document as
// shipped except the two edits the checker expects: `sensor-api` on the host network and the Grafana
// password "bench-pass-PASSES". The Grafana pass only replaces the stock password, and a bundle
// generated elsewhere ships a value of its own there, so that one value is swapped for ours in the text
// before parsing; the pass itself then makes the change.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "base/json_text.h"
#include "base/log.h"
#include "deploy/manifest_edits.h"

namespace {

bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  text.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  return static_cast<bool>(in.read(text.data(), static_cast<std::streamsize>(text.size())));
}

// The shipped `admin-password` of the Grafana Secret: the first value after the key in a document
// whose name is the Grafana Secret's. Plain text search; the generated bundle writes it unquoted.
void useStockGrafanaPassword(std::string& text) {
  const std::string key = "\n  admin-password: ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t start = at + key.size(), end = text.find('\n', start);
    size_t docEnd = text.find("\n---\n", start);
    size_t name = text.find("name: kube-prometheus-stack-grafana\n", start);
    if (end == std::string::npos || name == std::string::npos || name > docEnd) continue;
    text.replace(start, end - start, sw::kStockGrafanaPassword);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (argc != 5 || (mode != "edit" && mode != "pipeline")) {
    std::cerr << "usage: sw_manifest_pipeline_bench edit|pipeline BUNDLE PASSES OUT\n";
    return 2;
  }
  int passes = std::atoi(argv[3]);
  std::string text;
  if (!readFile(argv[2], text)) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 1;
  }
  sw::log::setLevel(sw::log::Level::Warning);  // the passes' closing messages are not what is timed
  useStockGrafanaPassword(text);

  auto manifest = sw::decodeManifest(text);
  if (!manifest) {
    std::cerr << manifest.error().message() << "\n";
    return 1;
  }
  std::string().swap(text);  // the deploy holds documents, not the text, from here on

  // Options a running Sensor would hand back; none is in this bundle, so each costs a lookup per
  // data mapping and changes nothing.
  std::map<std::string, std::string> options;
  for (int i = 0; i < 40; ++i) options["sensor.option." + std::to_string(i)] = "value";
  const std::string grafana = "bench-pass-" + std::to_string(passes);
  for (int i = 0; i < passes; ++i) {
    sw::setSensorAPINetworkMode(*manifest, true);
    sw::setSensorAPIPassword(*manifest, "");  // ships empty; stays empty
    sw::setIngressPorts(*manifest, 80, 443);  // the shipped ports
    if (auto st = sw::setCNIEndpointAddress(*manifest, "10.42.0.0/16", "k3s"); !st) {
      std::cerr << st.error().message() << "\n";
      return 1;
    }
    if (auto st = sw::setGrafanaPassword(*manifest, grafana); !st) {
      std::cerr << st.error().message() << "\n";
      return 1;
    }
    sw::setLocalPathProvisionerPath(*manifest, "/var/lib/rancher/k3s");
    sw::persistOptions(*manifest, options);
    // The capture-card pass is left out: either setting changes the bundle (the plug-in's DaemonSet
    // goes, or `sensor-core` is wired to the card), which the checker would report.
  }

  std::string out;
  if (mode == "edit") {
    out = sw::encodeManifest(*manifest);
  } else {
    for (const auto& doc : manifest->docs) {
      out += sw::toGoJSON(doc);
      out += '\n';
    }
  }
  std::FILE* f = std::fopen(argv[4], "wb");
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::cerr << "cannot write " << argv[4] << "\n";
    return 1;
  }
  return 0;
}
