// Taking the cluster down: the stop both installers share and the pieces their purges share.
#pragma once

#include <string>

#include "base/error.h"
#include "host/service_manager.h"

namespace sw {

// What differs between the distributions' stops.
struct StopTexts {
  std::string name;           // "k3s" or "rke2": "stopping %s", "error stopping %s service"
  std::string killAllScript;  // absolute path of the kill-all script
};

// Stops the service, then runs the kill-all script with bash. The path is passed after "--" as the
// script file, never as command text, so blanks or shell characters in the bin directory cannot change
// what runs.
Status stopDistribution(ServiceManager& service, const StopTexts& t);

}  // namespace sw
