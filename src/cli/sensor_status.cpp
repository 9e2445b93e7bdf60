// `sensor status`: prints the status report, and fails (after printing it) when the system is not healthy.
#include <cstdio>

#include "cli/handlers.h"
#include "sensorapi/status_report.h"

namespace sw::cli {

int runSensorStatus(Sensor& s, const std::string& out) {
  if (out == "tabular") std::fputs("\nSablewire System Status\n\n", stdout);
  report::StatusReport r = report::Status(s, out);
  if (r.Buffer) {
    std::fwrite(r.Buffer->data(), 1, r.Buffer->size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  if (r.Err) return fatal(*r.Err);
  return 0;
}

}  // namespace sw::cli
