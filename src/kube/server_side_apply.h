// Manifest application: every document of a stream, in order, by server-side apply with forced ownership.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sw {

class KubeAPIClient;

inline constexpr const char* kApplyFieldManager = "application/apply-patch";
inline constexpr const char* kIngressWebhookName = "validate.nginx.ingress.kubernetes.io";
inline constexpr int kApplyAttempts = 300;

// Applies the stream in `manifest` (YAML documents, or JSON objects when it starts with `{`) through
// `client`. Each document is retried 300 times a second apart; exhausted retries return
// "error creating KIND/NAME: All attempts fail: ...". Discovery, a document without kind and an unknown
// kind are fatal. After a CustomResourceDefinition or StorageClass, the group versions it may have
// changed are read from discovery again before the next document of theirs is mapped, once the
// definitions of that group version are established (waited for up to 60 seconds each; a time-out or
// a failed read there is fatal). A stream that turns unreadable part way counts as ended: the documents
// before are applied and the call succeeds. Empty documents are passed over.
Status ApplyManifest(KubeAPIClient& client, std::string manifest);

// The same for documents already parsed (a deploy holds its bundle as documents).
Status ApplyManifestDocuments(KubeAPIClient& client, std::vector<nlohmann::json> documents);

// What applying one document would do, asked of the server without changing anything.
struct DryRunAnswer {
  std::string kind;
  std::string nameSpace;  // empty for cluster-wide objects
  std::string name;
  std::optional<nlohmann::json> current;  // the object as stored; none when it does not exist
  std::optional<nlohmann::json> applied;  // the server's answer to the apply with dryRun=All
  std::string error;                      // why an answer is missing (printable)
};

// Each document is read back and applied with dryRun=All, in order, once, with the same field manager
// and forced ownership as a real apply. A kind the server does not serve yet (defined by a definition
// earlier in the stream) and a refused apply are answers with an error; only a failed discovery
// fails the call.
Result<std::vector<DryRunAnswer>> DryRunManifestDocuments(KubeAPIClient& client,
                                                          const std::vector<nlohmann::json>& documents);

}  // namespace sw
