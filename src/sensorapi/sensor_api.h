// SensorAPI: the implementation of SensorAPIClient over the program's HTTP client, with its cached token.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sensorapi/sensor_api_client.h"

namespace sw {

class SensorAPI : public SensorAPIClient {
 public:
  // Each request ends within this, answer included: the API answers from the same host in well under a
  // second, and callers retry; a peer that trickles its answer must not hold a command for minutes.
  static constexpr std::chrono::seconds kRequestTimeout{30};

  SensorAPI(std::string endpoint, std::string password);

  Result<std::string> GetAuthToken() override;
  Result<std::string> GetConfiguration(const std::string& token) override;
  Result<SystemStatusInformationResponse> GetSystemStatusInformation(const std::string& token) override;
  Result<std::vector<SystemStatusServicesResponse>> GetSystemStatusServices(
      const std::string& token) override;
  Status Healthcheck() override;
  Result<HTTPRequest> NewAPIRequest(const std::string& method, const std::string& path,
                                    std::string body) override;
  Status PostConfiguration(const std::string& token, const std::string& body) override;
  Status SendRequest(const HTTPRequest& req) override;

  // Base URL; request URLs are this text followed by the operation's path, nothing added or removed.
  std::string APIEndpoint;

 private:
  std::string apiPassword;

 public:
  // Public so callers and tests can tune its time-outs and body limit. It does not verify the Sensor's
  // self-signed certificate, uses no proxy, follows redirects only within the endpoint's own scheme and
  // host (never for the login, which carries the password), and gives each request kRequestTimeout.
  HTTPClient Client;

 private:
  std::string token;

  Status validateToken();
  Status refreshToken();
  Result<HTTPResponse> getWithToken(const std::string& path, const std::string& token);
};

// The client the assembly gives the Sensor. The password, and every token later obtained, are registered
// with the logger's redaction.
std::shared_ptr<SensorAPIClient> NewSensorAPI(const std::string& endpoint, const std::string& password);

// The login body: {"username": "admin", "password": <password as a JSON string>}.
std::string loginBody(const std::string& password);

}  // namespace sw
