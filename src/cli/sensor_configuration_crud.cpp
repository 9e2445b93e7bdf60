// `sensor configuration get|put`: read the Sensor's configuration as JSON or YAML, write it from either.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/filesystem.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/yaml.h"
#include "cli/handlers.h"
#include "deploy/configuration_exchange.h"

namespace sw::cli {
namespace {

// Standard input is read to its end, but no further than the document limit.
Result<std::string> readStdin() {
  // The limit is tested before each append, so `data` never grows past it; input of exactly the
  // limit is accepted.
  std::string data;
  char buf[65536];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (data.size() + n > kConfigurationDocumentMaxBytes)
      return fail(tooLargeError("/dev/stdin", kConfigurationDocumentMaxBytes));
    data.append(buf, n);
    // fread returns less than a full buffer only at the end of the input or on an error, and
    // ferror tells the two apart. Input that exactly fills the buffer takes one more round, which
    // reads 0 bytes.
    if (n < sizeof buf) {
      if (std::ferror(stdin))
        return fail(Error(fmt::format("read /dev/stdin: {}", std::strerror(errno)), errno));
      break;
    }
  }
  return data;
}

// Only a leading brace counts. Blank text, a JSON array or a bare scalar is handled as YAML.
bool looksLikeJSON(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n\f\v");
  return first != std::string::npos && text[first] == '{';
}

}  // namespace

// Both encodings end as one JSON body. Text that looks like JSON is sent as it stands without
// being parsed here, while YAML is parsed and converted first, so its syntax errors show up before
// anything is sent.
int runConfigurationPut(Sensor& s, const std::string& file) {
  bool fromStdin = file == "-";
  Result<std::string> input;
  if (fromStdin) {
    log::info("using stdin");
    input = readStdin();
  } else {
    log::info("using sensor config file: {}", file);
    input = fs().readNamedFile(file, kConfigurationDocumentMaxBytes);
  }
  if (!input) return checkError(input.error());

  std::string body;
  if (looksLikeJSON(*input)) {
    if (!fromStdin) log::info("detected file encoding: json");
    body = std::move(*input);
  } else {
    if (!fromStdin) log::info("detected file encoding: yaml");
    // Only the first document is sent; scalars keep the types YAML gives them.
    auto doc = yaml::parseFirst(*input);
    if (!doc) return checkError(doc.error());
    auto converted = configurationJSON(*doc);
    if (!converted) return checkError(converted.error());
    body = std::move(*converted);
  }
  if (auto st = PutConfiguration(s, body); !st) return checkError(st.error());
  return 0;
}

int runConfigurationGet(Sensor& s, const std::string& out) {
  auto config = GetConfiguration(s);
  if (!config) {
    log::error("could not get configuration: {}", config.error().message());
    return 1;
  }
  // The output is rendered in full before the first write, so a parse error or an unsupported type
  // leaves standard output empty.
  std::string rendered;
  if (out == "json") {
    auto doc = parseJSON(*config);
    if (!doc) return checkError(doc.error());
    if (!doc->is_object()) return checkError(Error("the configuration is not a JSON object"));
    rendered = toJSON(*doc);
  } else if (out == "yaml") {
    // The YAML parser can read the fetched JSON directly. Sorted keys make the output independent
    // of the order in which they arrived.
    auto doc = yaml::parseFirst(*config);
    if (!doc) return checkError(doc.error());
    yaml::EmitOptions o;
    o.indent = 4;
    o.sortKeys = true;
    rendered = yaml::emit(*doc, o);
  } else {
    return checkError(Error("unsupported output type"));
  }
  std::fwrite(rendered.data(), 1, rendered.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace sw::cli
