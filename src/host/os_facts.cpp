/*
 * Identifies the operating system from marker files and derives two further facts from it.
 * DetectOS tries the appliance marker first and then os-release; getUUID uses the resulting id to
 * pick the identifier file, and GetReleaseChannel to choose between the branch and a fixed channel
 * name. Nothing is cached, so each call reads the files again.
 */
#include "host/os_facts.h"

#include "base/filesystem.h"
#include "base/log.h"
#include "host/ini_file.h"

namespace sw {

std::string trimFileContent(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  // Text of nothing but white space ends here; past this point a last non-blank character is sure
  // to exist.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Result<OSInfo> DetectOS() {
  // A marker that exists but cannot be read is treated as absent.
  if (auto branch = fs().readFile(kApplianceMarkerPath)) {
    return OSInfo{kApplianceOSID, trimFileContent(*branch)};
  }
  const std::string path = kOSReleasePath;
  // Checked apart from the read, so that a failed stat reports an unsupported distro and a file
  // that is there but unreadable reports a read error.
  if (auto st = fs().stat(path); !st) return fail(wrap("unsupported distro", st.error()));
  auto text = fs().readFile(path);
  if (!text) return fail(wrap(fmt::format("could not read {}", quote(path)), text.error()));
  auto values = parseIni(*text);
  if (!values) return fail(wrap(fmt::format("unable to parse {}", quote(path)), values.error()));
  OSInfo info;
  if (auto it = values->find("ID"); it != values->end()) info.id = it->second;
  if (auto it = values->find("VERSION_ID"); it != values->end()) info.version = it->second;
  if (info.id.empty() || info.version.empty()) {
    return fail(fmt::format("unable to determine ID and VERSION_ID from {}", quote(path)));
  }
  // Replaces only the id and keeps the version: ID=centos with VERSION_ID=9 becomes "rhel" and
  // "9". It comes after the check above, so os-release must still supply both values.
  if (fs().exists(kRedHatReleasePath)) info.id = "rhel";
  return info;
}

Result<std::string> getUUID() {
  auto os = DetectOS();
  if (!os) return fail(os.error());
  auto content = fs().readFile(os->id == kApplianceOSID ? kApplianceUIDPath : kMachineIDPath);
  if (!content) return fail(content.error());
  return trimFileContent(*content);
}

std::string GetReleaseChannel() {
  auto os = DetectOS();
  if (!os) {
    log::warn("could not detect os: {}", os.error().message());
    return "release";
  }
  if (os->id == kApplianceOSID) return os->version;
  return "release";
}

}  // namespace sw
