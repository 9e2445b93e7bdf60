/*
 * Builds an Error from a failed HTTP answer in two separate steps, one for the text and one for
 * the code. The text is the message of the server's Status object, or a fixed phrase for the HTTP
 * status when there is none. The code is an errno value taken from the Status reason, with the
 * HTTP status as a fallback. The predicates at the end read that code back, so they and codeFor
 * have to agree.
 */
#include "kube/api_error.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/json_lookup.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace sw {
namespace {

using nlohmann::json;

// Gives JSON null for any body that is not a Status object. The check of the first byte spares
// parsing HTML or plain text, and it also turns away JSON with leading blanks.
json statusObject(const HttpResponse& r) {
  if (r.body.empty() || r.body.front() != '{') return nullptr;
  auto j = parseJSON(r.body);
  if (!j || jsonText(*j, {"kind"}) != "Status") return nullptr;
  return std::move(*j);
}

// The texts the reference client gives when the server sent no Status object.
std::string textForCode(const HttpResponse& r) {
  switch (r.status) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "Unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 409:
      return "the server reported a conflict";
    case 410:
      return "the server responded with the status code 410 but did not return more information";
    case 415:
      return "the server responded with the status code 415 but did not return more information";
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be processing "
             "the request";
    default:
      break;
  }
  // The cut counts bytes and may split a UTF-8 character, which the filter below then handles. Of
  // the 5xx answers, 503 and 504 have returned above, so a 500 or 502 gets here.
  std::string body = r.body.size() > 512 ? r.body.substr(0, 512) : r.body;
  // Quoting shows the C0 controls as escapes; the filter takes the C1 controls and broken UTF-8 as well.
  if (r.status >= 500)
    return fmt::format("an error on the server ({}) has prevented the request from succeeding",
                       printable(quote(body)));
  return fmt::format("the server responded with the status code {} but did not return more information",
                     r.status);
}

// A reason, when given, outranks the status, which counts only if the reason is empty. A 409 with
// "AlreadyExists" gives EEXIST, while a bare 409 gives EBUSY. AlreadyExists has no status of its
// own to fall back on because it shares 409 with Conflict.
int codeFor(long status, const std::string& reason) {
  if (reason == "NotFound" || (reason.empty() && status == 404)) return ENOENT;
  if (reason == "AlreadyExists") return EEXIST;
  if (reason == "Forbidden" || (reason.empty() && status == 403)) return EACCES;
  if (reason == "Conflict" || (reason.empty() && status == 409)) return EBUSY;
  return 0;
}

}  // namespace

Error apiError(const HttpResponse& response) {
  json s = statusObject(response);
  std::string reason = jsonText(s, {"reason"});
  // The server's own words end up in log lines and on the terminal.
  std::string message = printable(jsonText(s, {"message"}));
  // A Status without a message also takes the fallback text, while its reason still sets the code.
  if (message.empty()) message = textForCode(response);
  return Error(message, codeFor(response.status, reason));
}

bool isAlreadyExists(const Error& e) { return e.code() == EEXIST; }

bool isConflict(const Error& e) { return e.code() == EBUSY; }

}  // namespace sw
