/*
 * Answers `crictl pull` by driving containerd directly. runCrictl parses the flags and hands over
 * to pull, which finds the socket, normalizes the reference, applies the registry rewrites to its
 * path and pulls the image under the rewritten name. If that name differs from the one requested,
 * renameImage moves the image back to the requested name. Errors and debug lines go to stderr, and
 * stdout gets the success line alone.
 */
#include "crictl.h"

#include <cstdlib>
#include <iostream>

#include "base/filesystem.h"
#include "base/json_text.h"
#include "base/yaml.h"
#include "containerd/client.h"
#include "helper_payload.h"
#include "host/image_ref.h"
#include "node_config.h"
#include "processes.h"
#include "standin_paths.h"

namespace sw::standin {
namespace {

// The name containerd stores: a reference without tag or digest means the tag "latest".
std::string fullName(const ImageReference& r, const std::string& path) {
  std::string s = r.domain + "/" + path;
  // A digest without a tag gets no "latest", because the digest already fixes the image. With both
  // present both are kept, as in "repo:1.2@sha256:...".
  if (!r.tag.empty() || r.digest.empty()) s += ":" + (r.tag.empty() ? std::string("latest") : r.tag);
  if (!r.digest.empty()) s += "@" + r.digest;
  return s;
}

// Failure is reported in the returned status, which the caller has to check. The k8s.io namespace
// is the one Kubernetes images live in; without -n, ctr would look in its own default namespace.
CommandOutput ctr(const std::string& socket, std::vector<std::string> args) {
  Command c;
  c.program = hostTool("ctr");
  c.args = {"-a", socket, "-n", "k8s.io", "images"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return runner().run(c);
}

// K3s's containerd keeps a rewritten image under the names it was asked for: the tag and the
// repository digest that the CRI image service records are moved from the rewritten repository to
// the original one.
Status renameImage(const std::string& socket, const std::string& asked, const std::string& original,
                   const std::string& askedRepo, const std::string& originalRepo) {
  CommandOutput list = ctr(socket, {"ls", "-q"});
  if (!list.status) return fail(wrapText("listing images: " + list.err, list.status.error()));
  std::vector<std::pair<std::string, std::string>> moves{{asked, original}};
  size_t pos = 0;
  while (pos < list.out.size()) {
    size_t end = list.out.find('\n', pos);
    // The last line may lack its newline; the end of the text then closes it.
    if (end == std::string::npos) end = list.out.size();
    std::string name = list.out.substr(pos, end - pos);
    pos = end + 1;
    // The "@" in the prefix keeps out repositories that merely begin with the same name. If the
    // pull was by digest, `asked` is itself such a name and is already in the list.
    if (name.rfind(askedRepo + "@", 0) == 0 && name != asked) {
      moves.emplace_back(name, originalRepo + name.substr(askedRepo.size()));
    }
  }
  for (const auto& [from, to] : moves) {
    // Tag first, remove second: the image has a name throughout, so containerd's garbage
    // collection has no moment to take it. --force replaces a target name left by an earlier pull.
    CommandOutput t = ctr(socket, {"tag", "--force", from, to});
    if (!t.status)
      return fail(wrapText(fmt::format("tagging {} as {}: {}", from, to, t.err), t.status.error()));
    // The result is ignored on purpose of the order above: the image already has its new name, and
    // a leftover old one does not fail the pull.
    ctr(socket, {"rm", from});
  }
  return {};
}

// The repository path after the rewrite rules of registries.yaml, computed by the Go helper with
// Go's regular expressions, as K3s's containerd computes it.
Result<std::string> rewrittenPath(const ImageReference& r) {
  auto registries = loadRegistries(distribution().registries);
  if (!registries) return fail(registries.error());
  // Without a "rewrite" key anywhere in the registries the path stays as it is, and no helper
  // process is started.
  if (registries->dump().find("\"rewrite\"") == std::string::npos) return r.path;
  nlohmann::json req = {{"registry", *registries}, {"host", r.domain}, {"repository", r.path}};
  CommandOutput o = runHelper({"rewrite"}, toJSON(req));
  if (!o.status) return fail(wrapText(fmt::format("applying rewrites: {}", o.err), o.status.error()));
  std::string out = o.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int pull(const CrictlArgs& a) {
  if (a.command.size() != 2) {
    std::cerr << "FATA[0000] image name cannot be empty\n";
    return 1;
  }
  // The config path comes from --config, then a non-empty CRI_CONFIG_FILE, then the file in the
  // data directory. endpointSocket opens it only when no endpoint flag was given.
  std::string config = a.configFile;
  if (config.empty()) {
    const char* env = std::getenv("CRI_CONFIG_FILE");
    config = env != nullptr && *env != '\0' ? env : joinPath(distribution().dataDir, "agent/etc/crictl.yaml");
  }
  auto socket = endpointSocket(config, a.endpoint);
  if (!socket) {
    std::cerr << "FATA[0000] " << socket.error().message() << "\n";
    return 1;
  }
  const std::string& ref = a.command[1];
  auto parsed = parseNormalizedReference(ref);
  if (!parsed) {
    std::cerr << "FATA[0000] pulling image: " << parsed.error().message() << "\n";
    return 1;
  }
  auto path = rewrittenPath(*parsed);
  if (!path) {
    std::cerr << "FATA[0000] pulling image: " << path.error().message() << "\n";
    return 1;
  }
  // Both names share the domain, tag and digest; only the repository path can differ, so comparing
  // them tells whether a rewrite applied.
  const std::string original = fullName(*parsed, parsed->path);
  const std::string asked = fullName(*parsed, *path);
  if (a.debug) {
    std::cerr << "DEBU[0000] get image connection\n";
    if (asked != original) std::cerr << "DEBU[0000] rewrote " << original << " to " << asked << "\n";
    std::cerr << "DEBU[0000] PullImageRequest: &PullImageRequest{Image:&ImageSpec{Image:" << asked
              << ",},}\n";
  }
  auto client =
      containerd::Client::connect(*socket, containerd::kKubernetesNamespace, std::chrono::seconds(10));
  if (!client) {
    std::cerr << "FATA[0000] pulling image: " << client.error().message() << "\n";
    return 1;
  }
  if (auto s = (*client)->pullImage(asked); !s) {
    std::cerr << "FATA[0000] pulling image: " << s.error().message() << "\n";
    return 1;
  }
  if (asked != original) {
    // A failed rename fails the pull even though the image is already stored, since it could not
    // be relied on to be found under the requested name.
    auto s = renameImage(*socket, asked, original, parsed->domain + "/" + *path,
                         parsed->domain + "/" + parsed->path);
    if (!s) {
      std::cerr << "FATA[0000] pulling image: " << s.error().message() << "\n";
      return 1;
    }
  }
  std::cout << "Image is up to date for " << original << "\n";
  return 0;
}

}  // namespace

Result<CrictlArgs> parseCrictlArgs(const std::vector<std::string>& args) {
  CrictlArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // The first word that is not a flag starts the command, and everything after it belongs to the
    // command, dashes included. In "-D pull -q img" the command is "pull", "-q", "img", which pull
    // then refuses for its length.
    if (!a.command.empty() || s.empty() || s[0] != '-') {
      a.command.push_back(s);
      continue;
    }
    // Takes the value from "--config=x" or from the next argument. In the second case it advances
    // the loop's own `i`, so that the value is not parsed again as a flag or command.
    auto value = [&](std::string_view name) -> Result<std::string> {
      if (s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=') {
        return s.substr(name.size() + 1);
      }
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: {}", name));
      return args[++i];
    };
    // Returns the spelling that matched, because value needs its length to cut off the "=" form.
    // Requiring "=" or an exact match keeps "--configs" from passing as "--config".
    auto is = [&](std::string_view longName, std::string_view shortName) {
      for (auto n : {longName, shortName}) {
        if (!n.empty() && (s == n || (s.rfind(std::string(n) + "=", 0) == 0))) return n;
      }
      return std::string_view();
    };
    if (s == "--debug" || s == "-D") {
      a.debug = true;
    } else if (auto n = is("--config", "-c"); !n.empty()) {
      auto v = value(n);
      if (!v) return fail(v.error());
      a.configFile = *v;
    } else if (auto n = is("--runtime-endpoint", "-r"); !n.empty()) {
      auto v = value(n);
      if (!v) return fail(v.error());
      // Both endpoint flags fill the same field, so the later one on the command line wins.
      a.endpoint = *v;
    } else if (auto n = is("--image-endpoint", "-i"); !n.empty()) {
      auto v = value(n);
      if (!v) return fail(v.error());
      a.endpoint = *v;
    } else {
      return fail(fmt::format("flag provided but not defined: {}", s));
    }
  }
  return a;
}

Result<std::string> endpointSocket(const std::string& crictlYaml, const std::string& override) {
  // An override makes the config file unnecessary: it is not read, and may be missing.
  std::string endpoint = override;
  if (endpoint.empty()) {
    auto text = fs().readFile(crictlYaml);
    if (!text) return fail(wrap("load config file", text.error()));
    auto doc = yaml::parseFirst(*text);
    if (!doc) return fail(wrap("load config file", doc.error()));
    if (doc->is_object()) {
      // Pulling is an image service call, so the image endpoint is preferred and the runtime
      // endpoint is the fallback.
      endpoint = doc->value("image-endpoint", "");
      if (endpoint.empty()) endpoint = doc->value("runtime-endpoint", "");
    }
  }
  if (endpoint.empty()) return fail("no runtime-endpoint in " + crictlYaml);
  if (endpoint.rfind("unix://", 0) == 0) return endpoint.substr(7);
  if (endpoint[0] == '/') return endpoint;
  return fail(fmt::format("endpoint {} is not a unix socket", quote(endpoint)));
}

int runCrictl(const std::vector<std::string>& args) {
  auto a = parseCrictlArgs(args);
  if (!a) {
    std::cerr << "FATA[0000] " << a.error().message() << "\n";
    return 1;
  }
  if (!a->command.empty() && a->command[0] == "pull") return pull(*a);
  std::cerr << "FATA[0000] this K3s development stand-in answers only 'crictl pull'\n";
  return 1;
}

}  // namespace sw::standin
