// The Sensor API's answers as records, with their JSON and YAML keys, and the pure decoders of its bodies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sw {

struct authTokenResponse {
  std::string AuthToken;
};

struct SystemStatusInformationResponse {
  std::string Name;
  std::string UID;
  std::string DMISerial;
  std::string Platform;
  std::string Architecture;
  std::string OSName;
  std::string OSVersion;
  std::string KernelVersion;
  std::string NetworkAddressV4;
};

struct SystemStatusServicesResponse {
  std::string Name;
  std::string Group;
  std::string Status;
  std::string Message;
  std::string App;
};

// One text field of a response record: its record name, its keys and whether it is left out when empty.
template <class Record>
struct FieldSpec {
  const char* name;
  const char* jsonKey;
  const char* yamlKey;
  bool omitEmpty;
  std::string Record::*member;
};

// Fields in declaration order.
const std::vector<FieldSpec<SystemStatusInformationResponse>>& informationFields();
const std::vector<FieldSpec<SystemStatusServicesResponse>>& serviceFields();

// Decoders of response bodies. Unknown keys are ignored and missing keys (or null members) leave fields
// empty; a member of another type than text fails. A body that is the literal null where an object is
// expected fails too, rather than passing for an answer with every field empty.
Result<authTokenResponse> decodeAuthTokenResponse(std::string_view body);
Result<SystemStatusInformationResponse> decodeSystemStatusInformation(std::string_view body);
// The services answer is an array of objects; null gives an empty list.
Result<std::vector<SystemStatusServicesResponse>> decodeSystemStatusServices(std::string_view body);

}  // namespace sw
