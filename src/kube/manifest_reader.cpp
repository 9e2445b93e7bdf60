#include "kube/manifest_reader.h"

#include <cctype>

#include "base/json_text.h"
#include "base/yaml.h"

namespace sw {
namespace {

bool startsWithBrace(std::string_view text) {
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    return c == '{';
  }
  return false;
}

// The end (one past) of the JSON object or array that starts at `pos`; npos when it never closes or
// the value is something else. Strings and their escapes are skipped.
size_t endOfValue(std::string_view text, size_t pos) {
  int depth = 0;
  bool inString = false;
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    } else if (depth == 0) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

Status readJSONStream(std::string_view text, const std::function<bool(nlohmann::json&&)>& onDoc) {
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size()) return {};
    size_t end = endOfValue(text, pos);
    if (end == std::string_view::npos)
      return fail(errorf("invalid JSON in the manifest stream at byte {}", pos));
    auto doc = parseJSON(text.substr(pos, end - pos));
    if (!doc)
      return fail(wrap(fmt::format("invalid JSON in the manifest stream at byte {}", pos), doc.error()));
    pos = end;
    if (!onDoc(std::move(*doc))) return {};
  }
}

}  // namespace

Status readManifestDocuments(std::string_view text, const std::function<bool(nlohmann::json&&)>& onDoc) {
  if (startsWithBrace(text)) return readJSONStream(text, onDoc);
  // Typed as kubectl and the API server read manifest text, so the same file sends the same values.
  return yaml::parseEach(text, onDoc, {.schema = yaml::Schema::Kubernetes});
}

}  // namespace sw
