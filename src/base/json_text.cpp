#include "base/json_text.h"

namespace sw {

std::string htmlEscapeJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string toJSON(const nlohmann::json& j, int indent) {
  return htmlEscapeJSON(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string toJSON(const nlohmann::ordered_json& j, int indent) {
  return htmlEscapeJSON(j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<nlohmann::json> parseJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Re-run with exceptions only to obtain the parser's description of the fault.
    try {
      auto again = nlohmann::json::parse(text);
    (void)again;
    } catch (const nlohmann::json::exception& e) {
      return fail(std::string(e.what()));
    }
    return fail("invalid JSON");
  }
  return j;
}

}  // namespace sw
