// URL helpers of the HTTP client: query building, origin comparison, and the form safe for messages.
#pragma once

#include <string>

namespace sw {

// Appends `key=value` to the URL's query, re-encoding the whole query sorted by key.
std::string addQueryParameter(const std::string& url, const std::string& key, const std::string& value);

// The URL with its user information ("user:password@") removed, for every message that names a URL.
// Text that does not look like a URL with an authority is returned unchanged.
std::string withoutUserInfo(const std::string& url);

// The password of the URL's user information as written ("https://user:PASSWORD@host"), empty when none.
std::string userInfoPassword(const std::string& url);

// Whether two absolute URLs have the same scheme, host and port (a missing port is the scheme's own).
bool sameOrigin(const std::string& a, const std::string& b);

}  // namespace sw
