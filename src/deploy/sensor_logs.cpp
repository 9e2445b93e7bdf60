/*
 * Turns a service name or label=value text into a label selector and fetches matching pod logs
 * through the two cluster clients. Failure to get either client returns before any log is
 * requested.
 */
#include "deploy/sensor_logs.h"

#include "kube/client_factory.h"

namespace sw {

LabelSelector serviceSelector(const std::string& service) {
  size_t eq = service.find('=');
  if (eq == std::string::npos) return {"sablewire/app", service};
  // The value ends at a second '=', if there is one: "tier=web" gives tier and web, and "a=b=c"
  // gives a and b.
  size_t next = service.find('=', eq + 1);
  std::string value =
      next == std::string::npos ? service.substr(eq + 1) : service.substr(eq + 1, next - eq - 1);
  return {service.substr(0, eq), value};
}

Result<std::vector<std::string>> Logs(Sensor& /*sensor*/, const std::string& service,
                                      const std::string& nameSpace, const std::string& container,
                                      bool follow) {
  auto client = GetClient();
  if (!client) return fail(wrap("couldnt get sablewire k8s client", client.error()));
  auto dynamicClient = GetDynamicClient();
  if (!dynamicClient) return fail(wrap("couldnt get sablewire k8s dynamic client", dynamicClient.error()));
  K8s k8s{*client, *dynamicClient};
  return k8s.GetPodLogs(serviceSelector(service), nameSpace, container, follow);
}

}  // namespace sw
