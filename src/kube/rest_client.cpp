/*
 * Turns object operations into HTTP requests, sends them over the shared transport and gives back
 * JSON or an error. All calls but stream() end in exchange(), which waits for the rate limiter,
 * sends and decodes; stream() takes the first two steps itself because its body goes to a sink.
 * Calls that address one object refuse an empty name before any request is made. Nothing is
 * retried here, so conflicts and transport failures are the caller's to handle.
 */
#include "kube/rest_client.h"

#include "base/json_text.h"
#include "kube/api_error.h"

namespace sw {

using nlohmann::json;

Result<json> decodeAnswer(const HttpResponse& response) {
  // Redirects count as errors too, since the transport does not follow them.
  if (response.status < 200 || response.status > 299) return fail(apiError(response));
  // An empty text is not valid JSON, so a success without a body would otherwise be reported as a
  // decoding failure.
  if (response.body.empty()) return json::object();
  auto j = parseJSON(response.body);
  if (!j) return fail(wrap("unable to decode the server's answer as JSON", j.error()));
  return j;
}

Result<json> RestClient::exchange(const HttpRequest& request) {
  // The token is taken before sending, so a request that fails still counts against the rate.
  limiter_.wait();
  auto response = transport_->send(request);
  if (!response) return fail(response.error());
  return decodeAnswer(*response);
}

Result<json> RestClient::get(const ResourceRef& r, std::string_view ns, std::string_view name,
                             std::optional<std::chrono::milliseconds> timeout) {
  // With an empty name path() gives the collection, and the caller would receive a list in place
  // of one object.
  if (name.empty()) return fail("resource name may not be empty");
  HttpRequest request{"GET", r.path(ns, name)};
  request.timeout = timeout;
  return exchange(request);
}

Result<json> RestClient::list(const ResourceRef& r, std::string_view ns, std::string_view labelSelector) {
  std::string path = r.path(ns);
  if (!labelSelector.empty()) path += "?labelSelector=" + escapeURLComponent(labelSelector);
  return exchange({"GET", path});
}

Result<json> RestClient::list(const ResourceRef& r, std::string_view ns, const ListOptions& options) {
  std::string path = r.path(ns);
  char sep = '?';
  // The pairs hold pointers to the option strings. The separator changes to '&' only after a
  // parameter is written, so a fieldSelector alone still starts with '?'; with both set the query
  // reads "?labelSelector=app%3Dweb&fieldSelector=...".
  for (const auto& [key, value] :
       {std::pair{"labelSelector", &options.labelSelector}, {"fieldSelector", &options.fieldSelector}}) {
    if (value->empty()) continue;
    path += sep + std::string(key) + "=" + escapeURLComponent(*value);
    sep = '&';
  }
  HttpRequest request{"GET", path};
  request.timeout = options.timeout;
  return exchange(request);
}

Result<json> RestClient::create(const ResourceRef& r, std::string_view ns, const json& object) {
  // A create is posted to the collection; the new object's name is taken from its body.
  return exchange({"POST", r.path(ns), toJSON(object), "application/json"});
}

Result<json> RestClient::update(const ResourceRef& r, std::string_view ns, std::string_view name,
                                const json& object) {
  if (name.empty()) return fail("resource name may not be empty");
  return exchange({"PUT", r.path(ns, name), toJSON(object), "application/json"});
}

Result<json> RestClient::apply(const ResourceRef& r, std::string_view ns, std::string_view name,
                               std::string body, const ApplyOptions& options) {
  if (name.empty()) return fail("name is required");
  // fieldManager is always written, even when empty, so the optional parameters below can rely on
  // the '?' being there.
  std::string path = r.path(ns, name) + "?fieldManager=" + escapeURLComponent(options.fieldManager);
  if (options.force) path += "&force=true";
  if (options.dryRun) path += "&dryRun=All";
  return exchange({"PATCH", path, std::move(body), "application/apply-patch+yaml"});
}

Status RestClient::remove(const ResourceRef& r, std::string_view ns, std::string_view name,
                          const DeleteOptions& options) {
  // This check matters most here: a DELETE on the collection path would remove many objects at
  // once.
  if (name.empty()) return fail("resource name may not be empty");
  json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (!options.propagationPolicy.empty()) body["propagationPolicy"] = options.propagationPolicy;
  // Tests whether a value is set, not the value itself, so a grace period of 0 is still sent.
  if (options.gracePeriodSeconds) body["gracePeriodSeconds"] = *options.gracePeriodSeconds;
  // The decoded answer is dropped. Success means the server accepted the delete; the object may
  // remain for a while, for instance until its finalizers are done.
  auto answer = exchange({"DELETE", r.path(ns, name), toJSON(body), "application/json"});
  if (!answer) return fail(answer.error());
  return {};
}

Result<json> RestClient::getPath(const std::string& path, const std::string& accept) {
  HttpRequest request{"GET", path};
  request.accept = accept;
  return exchange(request);
}

// Pieces already handed to the sink are not taken back if the transfer fails later, so an error
// can follow partial output. No timeout is set, which leaves the transport's stall limit as the
// bound.
Status RestClient::stream(const std::string& path, const std::function<void(std::string_view)>& sink) {
  HttpRequest request{"GET", path};
  request.accept = "application/json, */*";
  limiter_.wait();
  auto response = transport_->send(request, sink);
  if (!response) return fail(response.error());
  // An error answer's body is collected in the response rather than sent to the sink, so apiError
  // can still read it.
  if (response->status < 200 || response->status > 299) return fail(apiError(*response));
  return {};
}

}  // namespace sw
