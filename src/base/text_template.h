// `{{.Field}}` text templates: the only template feature the tool's scripts and service files use.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sw {

using TemplateFields = std::map<std::string, std::string>;

// Replaces every `{{.Name}}` (blanks inside the braces allowed) with the field's value. A field that is
// not given, or an unclosed action, is an error naming the template.
Result<std::string> renderTemplate(std::string_view name, std::string_view text, const TemplateFields& fields);

}  // namespace sw
