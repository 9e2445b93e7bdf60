/*
 * Sets up three optional connections of a Sensor: pairing, Tailscale and a customer CA bundle.
 * Each setup function is steered by its own setting in the Sensor record and succeeds without
 * further work when that is empty, except that an empty pairing token still scales the connection
 * manager down to zero. Pairing and the CA bundle change the cluster through the client in
 * s.Kubernetes, while Tailscale is set up by running its command. A failing step ends its function
 * with an error; only the pairing restart is retried.
 */
#include "deploy/connections.h"

#include <random>

#include "base/clock.h"
#include "base/command.h"
#include "base/crypto.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "http/http_client.h"
#include "install/sensor_cluster.h"
#include "kube/literals.h"
#include "kube/resource_ops.h"
#include "kube/waits.h"

namespace sw {
namespace {

constexpr const char* kConnectionManager = "connection-manager";
constexpr const char* kConnectionManagerCM = "connection-manager-cm";
// Ten minutes, used for the wait after scaling down to zero.
constexpr int kWaitSeconds = 600;
// The customer CA bundle is read only when a regular file and within this: it becomes a Secret, which
// cannot hold more than 1 MiB anyway.
constexpr uint64_t kCABundleMaxBytes = 1 << 20;
// A Tailscale auth key is a few dozen characters; the limit only keeps a FIFO or /dev/zero from
// hanging the deploy.
constexpr uint64_t kTailscaleKeyMaxBytes = 64 << 10;
// The link-local metadata service answers within milliseconds; a trickling answer must not hold the deploy.
constexpr std::chrono::seconds kMetadataTimeout{10};

// A single-quoted YAML scalar: the only character to escape is the quote itself, doubled.
std::string singleQuoted(std::string_view v) {
  // The text it's becomes 'it''s', and an empty text becomes '', which YAML reads as an empty
  // string rather than null.
  std::string out = "'";
  for (char c : v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

// Every value goes through singleQuoted, so a colon or "#" in a URL or token cannot change the
// YAML structure. The insecure flag is quoted too and therefore reaches the reader as the text
// "true" or "false", not as a YAML boolean.
std::string pairingConfigText(const Pairing& p) {
  return "api:\n"
         "  url: " +
         singleQuoted(p.APIURL) +
         "\n"
         "operator:\n"
         "  url: " +
         singleQuoted(p.URL) +
         "\n"
         "  insecure_skip_verify: " +
         singleQuoted(p.Insecure ? "true" : "false") +
         "\n"
         "proxy:\n"
         "  http_url: " +
         singleQuoted(p.HTTPProxy) +
         "\n"
         "  https_url: " +
         singleQuoted(p.HTTPSProxy) +
         "\n"
         "  no_proxy: " +
         singleQuoted(p.NoProxy) +
         "\n"
         "tether:\n"
         "  token: " +
         singleQuoted(p.Token) +
         "\n"
         "  id: " +
         singleQuoted(p.ID) + "\n";
}

Result<std::string> newUUID() {
  unsigned char b[16];
  if (auto st = secureRandomBytes(b, sizeof b); !st) return fail(st.error());
  // Marks a random (version 4) UUID: the high half of byte 6 becomes 4 and the top two bits of
  // byte 8 become 10. For example, 0xab turns into 0x4b and 0xff into 0xbf; the other bits stay
  // random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  // Sixteen bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::vector<std::string> tailscaleUpArgs(const std::string& authKeyPath, const std::string& instanceID) {
  // The key is passed as a file path, so its text does not appear in the process's argument list.
  return {"up", "--auth-key=file:" + authKeyPath, "--hostname=" + instanceID, "--ssh"};
}

Status setupPairing(Sensor& s) {
  auto client = clientOf(s.Kubernetes);
  if (!client) return fail(client.error());
  KubeAPIClient& kube = **client;
  // A reference, so the ID and API URL set below stay in the Sensor record after the return.
  Pairing& p = s.Pairing;
  if (p.Token.empty()) {
    log::info("no pairing token detected. scaling connection manager replicas to {}", 0);
    if (auto st = ScaleDeployment(kube, 0, kSensorNamespace, kConnectionManager); !st) {
      return fail(
          wrap(fmt::format("failed to scale {}/{} replicas to {}", kSensorNamespace, kConnectionManager, 0),
               st.error()));
    }
    if (auto st = WaitForDeployment(kube, kSensorNamespace, kConnectionManager, kWaitSeconds); !st) {
      return fail(wrap("error waiting for connection-manager", st.error()));
    }
    return {};
  }
  log::info("pairing token detected. setting up pairing to {}", p.URL);
  // An ID that is already set is kept; a new one is drawn only when it is empty.
  if (p.ID.empty()) {
    auto id = newUUID();
    if (!id) return fail(wrap("failed to execute template", id.error()));
    p.ID = *id;
  }
  p.APIURL = kSensorAPIInClusterURL;
  std::string literal = "config.yaml=" + pairingConfigText(p);
  // The config map is written before the scale-up, so a pod started by it finds the current
  // settings.
  if (auto st = CreateOrUpdateConfigMapLiteral(kube, kSensorNamespace, kConnectionManagerCM, {literal});
      !st) {
    return fail(wrap(fmt::format("failed to create config map {}", kConnectionManagerCM), st.error()));
  }
  // A deployment already at one replica is not changed by this, and Kubernetes does not restart
  // pods when a config map changes. The restart below is what makes running pods start again with
  // the new settings.
  if (auto st = ScaleDeployment(kube, 1, kSensorNamespace, kConnectionManager); !st) {
    return fail(
        wrap(fmt::format("failed to scale {}/{} replicas to {}", kSensorNamespace, kConnectionManager, 1),
             st.error()));
  }
  // Ten attempts with a doubling pause and a little jitter, so a restart racing the apply settles.
  std::string collected;
  std::mt19937 jitter(std::random_device{}());
  for (int n = 0; n < 10; ++n) {
    auto st = RolloutRestartDeployment(kube, kSensorNamespace, kConnectionManager, true);
    if (st) return {};
    log::info("#{}: {}\n", n, st.error().message());
    collected += fmt::format("\n#{}: {}", n + 1, st.error().message());
    // The pauses run from 100 ms at n = 0 to 25600 ms at n = 8, each with up to 100 ms of jitter,
    // about 51 seconds in all. There is no pause after the tenth attempt, since nothing follows
    // it.
    if (n < 9) {
      clock().sleep(
          std::chrono::milliseconds((100 << n) + std::uniform_int_distribution<int>(0, 100)(jitter)));
    }
  }
  return fail(fmt::format("error restarting deployment {}/{}: All attempts fail:{}", kSensorNamespace,
                          kConnectionManager, collected));
}

Status setupTailscale(Sensor& s) {
  const std::string& keyPath = s.Tailscale.AuthKey;
  if (keyPath.empty()) {
    log::debug("no tailscale license key defined. nothing to do.");
    return {};
  }
  // A configured path with no file behind it counts as Tailscale not being wanted, so the deploy
  // goes on.
  if (!fs().stat(keyPath)) {
    log::debug("no tailscale license key found. nothing to do.");
    return {};
  }
  HTTPClient http;
  http.ConnectTimeout = std::chrono::seconds(2);
  http.LowSpeedTime = std::chrono::seconds(5);
  // The body becomes the host name argument below, so a short answer is all that is needed.
  http.MaxBodyBytes = 4096;
  http.TotalTimeout = kMetadataTimeout;
  auto req = newRequest("GET", kInstanceMetadataURL);
  if (!req) return fail(wrap("could not retrieve ec2 instance metadata", req.error()));
  auto resp = http.send(*req);
  if (!resp) return fail(wrap("could not retrieve ec2 instance metadata", resp.error()));
  if (resp->BodyError)
    return fail(wrap("could not read ec2 instance metadata response body", *resp->BodyError));
  // Readable now, so a key that cannot be read fails here with our own text rather than tailscale's.
  if (auto key = fs().readRegularFile(keyPath, kTailscaleKeyMaxBytes); !key) {
    return fail(wrap(fmt::format("could not read authkeyfile: {}", keyPath), key.error()));
  }
  CommandOutput out = runner().run(
      Command{.program = "tailscale", .args = tailscaleUpArgs(keyPath, resp->Body), .combineOutput = true});
  // With the streams combined, out.out holds what the command printed, and it becomes the context
  // of the error.
  if (!out.status) return fail(wrap(out.out, out.status.error()));
  return {};
}

Status setupCABundle(Sensor& s) {
  if (s.CABundle.empty()) {
    log::debug("ca_bundle not configured, skipping");
    return {};
  }
  // Read before the cluster client is requested, so an unreadable file fails without touching the
  // Secret.
  auto text = fs().readRegularFile(s.CABundle, kCABundleMaxBytes);
  if (!text) return fail(wrap(fmt::format("failed to read file {}", s.CABundle), text.error()));
  auto client = clientOf(s.Kubernetes);
  if (!client) return fail(wrap("error creating secret ca-bundle", client.error()));
  if (auto st =
          CreateOrUpdateSecretLiteral(**client, kSensorNamespace, "ca-bundle", {"ca-bundle.crt=" + *text});
      !st) {
    return fail(wrap("error creating secret ca-bundle", st.error()));
  }
  return {};
}

}  // namespace sw
