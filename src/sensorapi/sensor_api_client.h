// The client contract of the Sensor's HTTP API: log in, probe health, read and write configuration and
// status.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "http/http_client.h"
#include "sensorapi/api_responses.h"

namespace sw {

class SensorAPIClient {
 public:
  virtual ~SensorAPIClient() = default;

  // Logs in as "admin" and returns a fresh token; the cached token is not touched.
  virtual Result<std::string> GetAuthToken() = 0;
  virtual Result<std::string> GetConfiguration(const std::string& token) = 0;
  virtual Result<SystemStatusInformationResponse> GetSystemStatusInformation(const std::string& token) = 0;
  virtual Result<std::vector<SystemStatusServicesResponse>> GetSystemStatusServices(
      const std::string& token) = 0;
  virtual Status Healthcheck() = 0;
  // Builds (does not send) a request to the endpoint + `path`, authorised with the cached token, which is
  // obtained or renewed first when missing, expired or not yet valid.
  virtual Result<HTTPRequest> NewAPIRequest(const std::string& method, const std::string& path,
                                            std::string body) = 0;
  virtual Status PostConfiguration(const std::string& token, const std::string& body) = 0;
  // Sends a request and accepts any 2xx status.
  virtual Status SendRequest(const HTTPRequest& req) = 0;
};

}  // namespace sw
