/*
 * Parses container image references and shortens them for display. parseNormalizedReference fills
 * in the default registry and "library/", then gives the full text to parseReference, which
 * matches the grammar through matchReference and afterwards checks name length and digest. The
 * small predicates each judge one piece of the grammar on string views into the input, and strings
 * are copied only once the whole reference has matched. ShortImageName builds on the normalised
 * result.
 */
#include "host/image_ref.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace sw {
namespace {

constexpr size_t kNameTotalLengthMax = 255;
constexpr size_t kTagLengthMax = 128;

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isWord(char c) { return isAlnum(c) || c == '_'; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty pieces are kept, so "a//b" gives "a", "" and "b", and the empty one is later refused as a
// path component. An empty input gives one empty piece, so the result always has a first element.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// alpha-numeric (separator alpha-numeric)*, where a separator is ".", "_", "__" or a run of "-".
bool isPathComponent(std::string_view c) {
  // With both ends alphanumeric, each separator found below lies between two alphanumeric runs.
  if (c.empty() || !isLowerAlnum(c.front()) || !isLowerAlnum(c.back())) return false;
  size_t i = 0;
  while (i < c.size()) {
    if (isLowerAlnum(c[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < c.size() && !isLowerAlnum(c[j])) ++j;
    std::string_view sep = c.substr(i, j - i);
    bool dashes = std::all_of(sep.begin(), sep.end(), [](char ch) { return ch == '-'; });
    // The whole run between alphanumerics is judged at once: "a__b" and "a---b" pass, "a___b" and
    // "a.-b" do not.
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
    i = j;
  }
  return true;
}

// [a-zA-Z0-9] | [a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]
bool isDomainComponent(std::string_view c) {
  if (c.empty() || !isAlnum(c.front()) || !isAlnum(c.back())) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) { return isAlnum(ch) || ch == '-'; });
}

// domain-component ("." domain-component)* (":" port)?
bool isDomain(std::string_view d) {
  size_t colon = d.find(':');
  // Without a colon, substr up to npos takes the whole string as the host.
  std::string_view host = d.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = d.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), isDigit)) return false;
  }
  for (std::string_view part : split(host, '.')) {
    if (!isDomainComponent(part)) return false;
  }
  return true;
}

// [\w][\w.-]{0,127}
bool isTag(std::string_view t) {
  if (t.empty() || t.size() > kTagLengthMax || !isWord(t.front())) return false;
  return std::all_of(t.begin(), t.end(), [](char ch) { return isWord(ch) || ch == '.' || ch == '-'; });
}

// algorithm ":" hex, algorithm = [A-Za-z][A-Za-z0-9]* ([+.-_] [A-Za-z][A-Za-z0-9]*)*, hex = [0-9a-fA-F]{32,}
bool isDigestSyntax(std::string_view d) {
  size_t colon = d.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algo = d.substr(0, colon), hex = d.substr(colon + 1);
  if (hex.size() < 32 || !std::all_of(hex.begin(), hex.end(), isHex)) return false;
  // atStart means the next character must be a letter, as at the beginning or after a separator.
  // Still being set at the end means the algorithm was empty or ended in a separator, as in
  // "sha256+", and the digest is refused.
  bool atStart = true;
  for (char ch : algo) {
    if (atStart) {
      if (!std::isalpha(static_cast<unsigned char>(ch))) return false;
      atStart = false;
    } else if (ch == '+' || ch == '.' || ch == '-' || ch == '_') {
      atStart = true;
    } else if (!isAlnum(ch)) {
      return false;
    }
  }
  return !atStart;
}

// The digest's algorithm must be one we know, with a hex part of its exact length in lower case.
Status validateDigest(std::string_view d) {
  // Expects a string that passed isDigestSyntax, so the colon is there. The lengths are hex
  // digits, two per byte: sha256 has 32 bytes and so 64 digits. Upper-case hex gets through the
  // grammar but is refused here.
  size_t colon = d.find(':');
  std::string_view algo = d.substr(0, colon), hex = d.substr(colon + 1);
  size_t want = algo == "sha256" ? 64 : algo == "sha384" ? 96 : algo == "sha512" ? 128 : 0;
  if (want == 0) return fail("unsupported digest algorithm");
  if (hex.size() != want) return fail("invalid checksum digest length");
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); })) {
    return fail("invalid checksum digest format");
  }
  return {};
}

// Matches the whole reference grammar; the fields are filled only on a match.
bool matchReference(std::string_view s, ImageReference& out) {
  std::string_view nameTag = s, digest;
  // The digest is cut off first because it holds a colon of its own, which the search for the tag
  // would otherwise find.
  if (size_t at = s.find('@'); at != std::string_view::npos) {
    nameTag = s.substr(0, at);
    digest = s.substr(at + 1);
    if (!isDigestSyntax(digest)) return false;
  }
  std::string_view name = nameTag, tag;
  size_t colon = nameTag.rfind(':');
  size_t slash = nameTag.rfind('/');
  // Only a colon after the last slash starts a tag. In "localhost:5000/app" the colon comes before
  // the slash and belongs to the port; in "localhost:5000/app:1.2" the last one gives tag "1.2".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    name = nameTag.substr(0, colon);
    tag = nameTag.substr(colon + 1);
    if (!isTag(tag)) return false;
  }
  std::vector<std::string_view> parts = split(name, '/');
  // The loop starts at 1 because the first piece may be a registry, which follows other rules and
  // is judged below.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!isPathComponent(parts[i])) return false;
  }
  // The first component is the registry when it reads as one and more components follow.
  std::string_view domain;
  if (parts.size() > 1 && isDomain(parts[0])) {
    domain = parts[0];
  } else if (!isPathComponent(parts[0])) {
    return false;
  }
  out.domain = std::string(domain);
  // The extra one skips the slash between registry and path.
  out.path = std::string(domain.empty() ? name : name.substr(domain.size() + 1));
  out.tag = std::string(tag);
  out.digest = std::string(digest);
  return true;
}

Result<ImageReference> parseReference(std::string_view s) {
  ImageReference ref;
  if (!matchReference(s, ref)) {
    if (s.empty()) return fail("repository name must have at least one component");
    // The lower-cased retry only picks the clearer error message; its result is thrown away and
    // the call fails either way.
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    ImageReference ignored;
    if (matchReference(lower, ignored)) return fail("repository name must be lowercase");
    return fail("invalid reference format");
  }
  // The limit covers registry, slash and path, not tag or digest. "docker.io" takes 9 characters
  // and the slash 1, which leaves 245 for the path.
  size_t nameLen = ref.domain.size() + (ref.domain.empty() ? 0 : 1) + ref.path.size();
  if (nameLen > kNameTotalLengthMax) {
    return fail(fmt::format("repository name must not be more than {} characters", kNameTotalLengthMax));
  }
  if (!ref.digest.empty()) {
    if (auto st = validateDigest(ref.digest); !st) return fail(st.error());
  }
  return ref;
}

bool isIdentifier(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<ImageReference> parseNormalizedReference(std::string_view s) {
  // A bare string of 64 lower-case hex digits looks like an image ID, so it is refused before it
  // could be read as a repository name.
  if (isIdentifier(s)) {
    return fail(fmt::format("invalid repository name ({}), cannot specify 64-byte hexadecimal strings", s));
  }
  std::string domain = "docker.io";
  std::string remainder(s);
  size_t slash = s.find('/');
  if (slash != std::string_view::npos) {
    std::string_view first = s.substr(0, slash);
    // The first piece is a registry only if it looks like a host: "localhost/app" keeps localhost,
    // while "team/app" stays whole and becomes "docker.io/team/app".
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      domain = std::string(first);
      remainder = std::string(s.substr(slash + 1));
    }
  }
  // This has to come before the "library/" step, so that "index.docker.io/busybox" also becomes
  // "docker.io/library/busybox".
  if (domain == "index.docker.io") domain = "docker.io";
  if (domain == "docker.io" && remainder.find('/') == std::string::npos) remainder = "library/" + remainder;

  // Cutting at the first colon leaves the tag out of the case check, so "app:RC1" is accepted and
  // "App:rc1" is not.
  std::string remoteName = remainder.substr(0, remainder.find(':'));
  if (std::any_of(remoteName.begin(), remoteName.end(), [](unsigned char c) { return std::isupper(c); })) {
    return fail("invalid reference format: repository name must be lowercase");
  }
  return parseReference(domain + "/" + remainder);
}

Result<std::string> ShortImageName(std::string_view image) {
  // At most one scheme is removed. Left in place, "https:" would be taken for the registry because
  // of its colon, and the parse would fail.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (image.substr(0, scheme.size()) == scheme) {
      image.remove_prefix(scheme.size());
      break;
    }
  }
  auto ref = parseNormalizedReference(image);
  if (!ref) return fail(ref.error());
  std::string full = ref->path;
  if (!ref->digest.empty()) {
    full += "@" + ref->digest;
  } else {
    full += ":" + (ref->tag.empty() ? std::string("latest") : ref->tag);
  }
  // Neither a tag nor a digest can contain a slash, so the last one belongs to the path:
  // "localhost:5000/team/app:1.2" gives "team/app:1.2" and then "app:1.2". With no slash, npos + 1
  // wraps to 0 and the whole text is returned.
  return full.substr(full.rfind('/') + 1);
}

}  // namespace sw
