// YAML adapter: YAML streams to nlohmann::json documents and back (LibYAML underneath).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sw::yaml {

// Only plain scalars get a type (null, bool, int, float), by the schema asked for; quoted
// and block scalars are always text. Aliases are expanded, `<<` merge keys are applied,
// duplicate keys keep the last value.
// Errors read "yaml: line N: <problem>" (LibYAML's text for syntax errors) and never quote
// the text read, which may be a password; nesting past kMaxNestingDepth levels (aliases
// counted with what they stand for), runaway alias expansion and non-scalar mapping keys
// are errors too.

enum class Schema {
  // YAML 1.2 core: true/false, null/~, decimal, 0x and 0o integers, floats. Settings
  // files and configuration documents.
  Core,
  // What kubectl and the API server make of a manifest (sigs.k8s.io/yaml over go-yaml v2,
  // YAML 1.1 words, then JSON): yes/no/on/off/y/n are booleans, 0644 is octal 420, 0b
  // binary, `_` ignored in numbers, whole floats become integers (1e3 is 1000), numbers
  // beyond int64 become floats, numbers beyond double stay text, .inf and .nan are
  // errors (JSON has no form for them). Mapping keys are typed too and written back as
  // text ("yes" -> "true", 0644 -> "420"); a null key is an error.
  Kubernetes,
};

struct ReadOptions {
  // Plain scalars that would read as a bool or a number stay the text written
  // ("1234567.5", "0644", "yes"), for readers that hand values on as text.
  bool plainScalarsAsText = false;
  Schema schema = Schema::Core;
};

// Every document of a YAML stream, in order. An empty stream gives no documents; a
// document that is empty or `~` gives null.
Result<std::vector<nlohmann::json>> parseAll(std::string_view text, const ReadOptions& o = {});

// The first document (null when the stream holds none). Later documents are not read.
Result<nlohmann::json> parseFirst(std::string_view text, const ReadOptions& o = {});

// Streams documents one at a time: `onDoc` gets each complete document in order;
// returning false stops early (success). On a syntax error the documents before it
// have been delivered, then the error is returned.
Status parseEach(std::string_view text, const std::function<bool(nlohmann::json&&)>& onDoc,
                 const ReadOptions& o = {});

// How a plain (unquoted, untagged) scalar reads: null, bool, integer, float or text.
// Under the Kubernetes schema .inf and .nan give the float they name (reading a
// document refuses them).
nlohmann::json typePlain(std::string_view text, Schema schema = Schema::Core);

struct EmitOptions {
  int indent = 4;        // spaces per nesting level of mappings (2..9)
  bool sortKeys = true;  // nlohmann::json is sorted anyway; ordered_json keeps insertion order when false
  bool documentStart = false;   // write a leading "---"
  bool indentSequences = true;  // true: "key:\n    - a" (Go yaml.v3 look); false: "key:\n- a"
};

// One document as block-style YAML, ending in a newline. Strings are quoted only when
// plain text would read back as another type or not at all; multi-line text becomes a
// literal block.
std::string emit(const nlohmann::json& doc, const EmitOptions& o = {});
std::string emit(const nlohmann::ordered_json& doc, const EmitOptions& o = {});

// Several documents separated by "---\n".
std::string emitAll(const std::vector<nlohmann::json>& docs, const EmitOptions& o = {});

}  // namespace sw::yaml
