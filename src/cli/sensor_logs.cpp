/*
 * Fetches the log lines of a service and prints them in one write; if fetching fails, nothing is
 * printed.
 */
#include <cstdio>

#include "cli/handlers.h"
#include "deploy/sensor_logs.h"

namespace sw::cli {

int runSensorLogs(Sensor& s, const std::string& service, const std::string& nameSpace, const std::string& container,
                  bool follow) {
  auto lines = Logs(s, service, nameSpace, container, follow);
  if (!lines) return fatal(lines.error());
  std::string out;
  for (size_t i = 0; i < lines->size(); ++i) {
    // Newlines go between lines only: "a" and "b" give "a\nb".
    if (i > 0) out += '\n';
    out += (*lines)[i];
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace sw::cli
