// The API server's error answers as errors, and the definition-established check, fed answers whose
// members have the wrong types or whose text would drive a terminal.
#include "kube/api_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "kube/crd_established.h"

namespace sw {
namespace {

using nlohmann::json;

TEST(APIError, StatusObjectsOfAnyShapeGiveAPrintableText) {
  struct Case {
    long status;
    std::string body;
    std::string message;
    int code;
  } cases[] = {
      {404, R"({"kind": "Status", "message": "pods \"x\" not found", "reason": "NotFound"})",
       R"(pods "x" not found)", ENOENT},
      {500, R"({"kind": 5})",
       R"(an error on the server ("{\"kind\": 5}") has prevented the request from succeeding)", 0},
      {409, R"({"kind": "Status", "message": 5, "reason": ["Conflict"]})", "the server reported a conflict",
       EBUSY},
      {403, R"({"kind": "Status", "message": null, "reason": {"r": 1}})", "forbidden", EACCES},
      {404, R"({"kind": ["Status"], "message": "not used"})",
       "the server could not find the requested resource", ENOENT},
      {422, "[1, 2]", "the server rejected our request due to an error in our request", 0},
      // Escapes that retitle the terminal, clear it and draw a prompt on a line of their own.
      {400, R"({"kind": "Status", "message": "\u001b]0;owned\u0007\u001b[2J\r\n$ sudo \u009b1m"})",
       "?]0;owned??[2J??$ sudo ?1m", 0},
      // Quoting shows C0 controls as escapes; a C1 control or a byte that is no UTF-8 becomes '?'.
      {502, "<html>\x1b]0;owned\x07 bad\xc2\x9bgateway \xff</html>",
       R"(an error on the server ("<html>\x1b]0;owned\x07 bad?gateway ?</html>") has prevented the request )"
       R"(from succeeding)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Error e = apiError(HttpResponse{c.status, c.body, "application/json"});
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.code(), c.code);
  }
}

TEST(CRDEstablished, ConditionsOfTheWrongTypesAreNotEstablished) {
  struct Case {
    const char* crd;
    bool established;
  } cases[] = {
      {R"({"status": {"conditions": [{"type": "Established", "status": "True"}]}})", true},
      {R"({"status": {"conditions": [7, {"type": 5}, {"type": "Established", "status": "True"}]}})", true},
      {R"({"status": {"conditions": [{"type": "Established", "status": true}]}})", false},
      {R"({"status": {"conditions": [{"type": ["Established"], "status": "True"}]}})", false},
      {R"({"status": {"conditions": {"type": "Established", "status": "True"}}})", false},
      {R"({"status": "Established"})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(crdEstablished(json::parse(c.crd)), c.established) << c.crd;
}

}  // namespace
}  // namespace sw
