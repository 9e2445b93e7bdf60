// Times the YAML adapter on a manifest bundle: decode, encode, and JSON lines for checking.
//
//   sw_yaml_bench decode BUNDLE            parse only
//   sw_yaml_bench roundtrip BUNDLE PREFIX  parse, write PREFIX.yaml (indent 4) and PREFIX.jsonl
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "base/yaml.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // Opening at the end makes tellg() the file's size. A failed open gives -1, clamped to 0 here,
  // so an unreadable file comes back as an empty string and not as an error.
  std::string text(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A failed open leaves the stream in a failed state, so this one test covers opening as well as
  // writing.
  return static_cast<bool>(out);
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // The prefix is required for roundtrip only; argv[3] is read further down, after decode mode has
  // returned.
  if (argc < 3 || (mode != "decode" && mode != "roundtrip") || (mode == "roundtrip" && argc < 4)) {
    std::cerr << "usage: sw_yaml_bench decode BUNDLE | roundtrip BUNDLE OUTPREFIX\n";
    return 2;
  }
  std::string text = readFile(argv[2]);
  auto t0 = std::chrono::steady_clock::now();
  auto docs = sw::yaml::parseAll(text);
  double tDecode = since(t0);
  if (!docs) {
    std::cerr << docs.error().message() << "\n";
    return 1;
  }
  std::fprintf(stderr, "decode %zu docs: %.4f s\n", docs->size(), tDecode);
  if (mode == "decode") return 0;

  // The timer restarts for each phase, and the files are written after the last figure is printed,
  // so disk time is in none of them.
  t0 = std::chrono::steady_clock::now();
  std::string yaml = sw::yaml::emitAll(*docs);
  double tEncode = since(t0);
  std::fprintf(stderr, "encode %zu bytes: %.4f s\n", yaml.size(), tEncode);

  t0 = std::chrono::steady_clock::now();
  std::string jsonl;
  for (const auto& d : *docs) {
    // Indent -1 keeps each document on one line, as line breaks inside strings are escaped.
    // Invalid UTF-8 becomes U+FFFD; the default handler would throw instead.
    jsonl += d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    jsonl += '\n';
  }
  std::fprintf(stderr, "json lines %zu bytes: %.4f s\n", jsonl.size(), since(t0));

  std::string prefix = argv[3];
  if (!writeFile(prefix + ".yaml", yaml) || !writeFile(prefix + ".jsonl", jsonl)) {
    std::cerr << "cannot write " << prefix << ".yaml/.jsonl\n";
    return 1;
  }
  return 0;
}
