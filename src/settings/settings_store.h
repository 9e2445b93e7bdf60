// The settings store: dotted keys with defaults, a settings file, environment overrides and explicit sets.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sw {

// Lookup order for a key: explicit set, environment (the key upper-cased, dots kept; empty ignored),
// the settings file, the default. Keys are case-insensitive, as in the file.
class SettingsStore {
 public:
  void setDefault(const std::string& key, nlohmann::json value);
  void set(const std::string& key, nlohmann::json value);
  void enableEnvironment() { useEnv_ = true; }

  // Reads a YAML or JSON settings file into the store; `format` is "yaml" or "json". Only a regular file
  // of at most kSettingsFileMaxBytes is read.
  Status readFile(const std::string& path, const std::string& format);
  const std::string& configFileUsed() const { return file_; }

  // Whether the settings file itself gives `key` a value that is not empty.
  bool fileHolds(const std::string& key) const;

  // A value from the file, the environment or an explicit set; defaults do not count.
  bool isSet(const std::string& key) const;
  std::optional<nlohmann::json> get(const std::string& key) const;

  // A scalar from the file reads as the text written there: `distro: 1234567.5` gives "1234567.5".
  std::string getString(const std::string& key) const;
  bool getBool(const std::string& key) const;
  // A number outside the 64-bit range reads as 0, as a wrong type does, with a warning naming the key.
  int64_t getInt(const std::string& key) const;
  // A sequence gives its entries as text; a single text is split at white space.
  std::vector<std::string> getStringList(const std::string& key) const;

  // Every key with its current value, nested at each dot.
  nlohmann::json allSettings() const;

 private:
  std::optional<nlohmann::json> fromEnv(const std::string& key) const;
  // The file's value as written, when the file is where `key`'s value comes from.
  const nlohmann::json* fileText(const std::string& key) const;
  static const nlohmann::json* lookup(const nlohmann::json& tree, const std::string& key);
  static void put(nlohmann::json& tree, const std::string& key, nlohmann::json value);

  nlohmann::json defaults_ = nlohmann::json::object();
  nlohmann::json file_values_ = nlohmann::json::object();
  nlohmann::json file_text_ = nlohmann::json::object();  // the same tree with scalars as written
  nlohmann::json overrides_ = nlohmann::json::object();
  std::string file_;
  bool useEnv_ = false;
};

// Settings files are small; anything near this is a mistake (or /dev/zero), not settings.
inline constexpr uint64_t kSettingsFileMaxBytes = 1 << 20;

// The store's conversions, shared with the record decoder.
std::string toText(const nlohmann::json& v);
bool toBool(const nlohmann::json& v);
// Numbers and numeric texts read as their value and other types as 0; a number that no int64 holds
// (1e300, a 20-digit text, infinity) gives no value, and the caller warns and uses 0.
std::optional<int64_t> toIntInRange(const nlohmann::json& v);
int64_t toInt(const nlohmann::json& v);
// `outOfRange`, when given, tells a number too large for int64 apart from text that is no number.
std::optional<int64_t> parseIntText(std::string_view s, bool* outOfRange = nullptr);

}  // namespace sw
