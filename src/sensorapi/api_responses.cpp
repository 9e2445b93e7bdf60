/*
 * Turns the JSON bodies of Sensor API answers into flat records of strings. A body is parsed, its
 * outer type is checked, and a table that pairs JSON keys with record members then drives the
 * copying, so the decoders share one filling loop. The tables are built on first use and handed
 * out by reference. A failure at any step ends the decoding with an error, and the partly filled
 * record is dropped.
 */
#include "sensorapi/api_responses.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace sw {
namespace {

using nlohmann::json;

// Gives error texts a word for the JSON type alone, so a member of the wrong type is reported
// without its value.
const char* kindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Answers come from a peer that is not verified; the parser's errors give only a position, never the
// text (a login answer holds a credential), and refuse nesting deeper than our walkers take.
Result<json> parseBody(std::string_view body) { return parseJSON(body); }

// Walks the table and not the object, which is why keys without a row go unnoticed. With {"name":
// "s1", "uid": null}, Name becomes "s1" and UID stays empty; {"uid": 7} stops with "cannot
// unmarshal number into field SystemStatusInformationResponse.uid of type string". Rows before the
// failing one are already written to `out` by then, so a caller must discard the record on error.
template <class Record>
Status fillRecord(const json& obj, const std::vector<FieldSpec<Record>>& fields, const char* recordName,
                  Record& out) {
  for (const auto& f : fields) {
    auto it = obj.find(f.jsonKey);
    if (it == obj.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return fail(fmt::format("cannot unmarshal {} into field {}.{} of type string", kindOf(*it), recordName,
                              f.jsonKey));
    }
    const json& value = *it;
    out.*(f.member) = value.get<std::string>();
  }
  return {};
}

template <class Record>
Result<Record> decodeObject(const json& j, const std::vector<FieldSpec<Record>>& fields,
                            const char* recordName) {
  // fillRecord would find no key in a null or an array and report success, so both are turned away
  // before it runs.
  if (j.is_null()) return fail(fmt::format("got null where a {} object was expected", recordName));
  if (!j.is_object()) return fail(fmt::format("cannot unmarshal {} into a {} object", kindOf(j), recordName));
  Record r;
  if (auto st = fillRecord(j, fields, recordName, r); !st) return fail(st.error());
  return r;
}

const std::vector<FieldSpec<authTokenResponse>>& authTokenFields() {
  static const std::vector<FieldSpec<authTokenResponse>> f = {
      {"AuthToken", "auth_token", "auth_token", false, &authTokenResponse::AuthToken}};
  return f;
}

}  // namespace

// The rows are positional: record name, JSON key, YAML key, omit-when-empty flag, member. A dotted
// key such as "os.name" is one literal key of a flat object, not a path into a nested one. The
// decoders here use only the JSON key and the member.
const std::vector<FieldSpec<SystemStatusInformationResponse>>& informationFields() {
  using R = SystemStatusInformationResponse;
  static const std::vector<FieldSpec<R>> f = {
      {"Name", "name", "name", true, &R::Name},
      {"UID", "uid", "uid", true, &R::UID},
      {"DMISerial", "dmi-serial", "dmiserial", false, &R::DMISerial},
      {"Platform", "platform", "platform", false, &R::Platform},
      {"Architecture", "architecture", "architecture", false, &R::Architecture},
      {"OSName", "os.name", "os.name", false, &R::OSName},
      {"OSVersion", "os.version", "os.version", false, &R::OSVersion},
      {"KernelVersion", "kernel.version", "kernel.version", false, &R::KernelVersion},
      {"NetworkAddressV4", "network.address.v4", "network.address.v4", false, &R::NetworkAddressV4},
  };
  return f;
}

const std::vector<FieldSpec<SystemStatusServicesResponse>>& serviceFields() {
  using R = SystemStatusServicesResponse;
  static const std::vector<FieldSpec<R>> f = {
      {"Name", "name", "name", false, &R::Name},
      {"Group", "group", "group", true, &R::Group},
      {"Status", "status", "status", false, &R::Status},
      {"Message", "message", "message", true, &R::Message},
      {"App", "app", "app", true, &R::App},
  };
  return f;
}

Result<authTokenResponse> decodeAuthTokenResponse(std::string_view body) {
  auto j = parseBody(body);
  if (!j) return fail(j.error());
  return decodeObject(*j, authTokenFields(), "authTokenResponse");
}

Result<SystemStatusInformationResponse> decodeSystemStatusInformation(std::string_view body) {
  auto j = parseBody(body);
  if (!j) return fail(j.error());
  return decodeObject(*j, informationFields(), "SystemStatusInformationResponse");
}

Result<std::vector<SystemStatusServicesResponse>> decodeSystemStatusServices(std::string_view body) {
  auto j = parseBody(body);
  if (!j) return fail(j.error());
  std::vector<SystemStatusServicesResponse> out;
  if (j->is_null()) return out;
  if (!j->is_array()) {
    return fail(fmt::format("cannot unmarshal {} into a list of SystemStatusServicesResponse", kindOf(*j)));
  }
  for (const auto& item : *j) {
    SystemStatusServicesResponse r;
    // A null entry still adds a record with empty fields, so the list keeps the length and order
    // of the array: [{"name": "a"}, null] gives two records. One entry of a wrong type fails the
    // whole list.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return fail(
            fmt::format("cannot unmarshal {} into a SystemStatusServicesResponse object", kindOf(item)));
      }
      if (auto st = fillRecord(item, serviceFields(), "SystemStatusServicesResponse", r); !st)
        return fail(st.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace sw
