// The Sensor API's answers, which come from a peer that is not verified: the first byte picks the answer
// (login, system information, services, configuration), the rest is the body. What decodes is rendered
// as `sensor status` and `sensor configuration get` render it; the table never carries a control
// character from the answer to the terminal.
#include "base/json_text.h"
#include "base/yaml.h"
#include "fuzz_support.h"
#include "sensorapi/api_responses.h"
#include "sensorapi/status_report.h"

using namespace sw;

namespace {

// Only the table's own line breaks; no other C0 control, DEL or C1 control (U+0080-U+009F).
void checkTerminalSafe(const std::string& table) {
  for (size_t i = 0; i < table.size(); ++i) {
    auto c = static_cast<unsigned char>(table[i]);
    SW_FUZZ_CHECK(c == '\n' || (c >= 0x20 && c != 0x7f));
    if (c == 0xc2 && i + 1 < table.size()) SW_FUZZ_CHECK(static_cast<unsigned char>(table[i + 1]) >= 0xa0);
  }
}

void render(const report::SystemStatus& s) {
  auto j = report::jsonPrinter(s);
  SW_FUZZ_CHECK(j.has_value() && parseJSON(*j).has_value());
  auto y = report::yamlPrinter(s);
  SW_FUZZ_CHECK(y.has_value() && yaml::parseFirst(*y).has_value());
  auto t = report::tabularPrinter(s.SystemInformation, s.CoreServices, s.Exporters);
  SW_FUZZ_CHECK(t.has_value());
  checkTerminalSafe(*t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (report::setColourEnabled(false), true);
  (void)once;
  if (size == 0) return 0;
  std::string_view body = fuzz::asText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)decodeAuthTokenResponse(body);
      break;
    case 1:
      if (auto info = decodeSystemStatusInformation(body)) {
        report::SystemStatus s;
        s.SystemInformation = *info;
        render(s);
      }
      break;
    case 2:
      if (auto services = decodeSystemStatusServices(body)) {
        report::SystemStatus s;
        for (const auto& svc : *services) {
          SystemStatusServicesResponse entry;
          entry.Name = svc.App;
          entry.Status = svc.Status;
          (svc.Group == "Exporters" ? s.Exporters : s.CoreServices).push_back(entry);
        }
        render(s);
      }
      break;
    case 3:
      // `configuration get`: JSON re-written, or read as YAML and written as YAML.
      if (auto doc = parseJSON(body)) (void)toJSON(*doc);
      if (auto doc = yaml::parseFirst(body)) (void)yaml::emit(*doc);
      break;
  }
  return 0;
}
