// Configuration maps and secrets written from `key=value` literals, replacing whatever was there.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace sw {

class KubeAPIClient;

// Key before the first `=`, value everything after it (a literal without `=` is a key with an empty
// value); a later literal with the same key wins.
std::map<std::string, std::string> parseLiterals(const std::vector<std::string>& literals);

// Creates the object; when it already exists it is replaced whole by an unconditional update, so it
// ends up holding exactly the given keys.
Status CreateOrUpdateConfigMapLiteral(KubeAPIClient& client, const std::string& nameSpace,
                                      const std::string& name, const std::vector<std::string>& literals);
Status CreateOrUpdateSecretLiteral(KubeAPIClient& client, const std::string& nameSpace,
                                   const std::string& name, const std::vector<std::string>& literals);

}  // namespace sw
