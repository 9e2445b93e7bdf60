// Turns an API server's error answer into an Error whose text is the server's own message.
#pragma once

#include <string>

#include "base/error.h"
#include "kube/rest_transport.h"

namespace sw {

// The error for a non-success answer: the `message` of the server's Status object when it sent one,
// else a text by status code. The code of the error tells the reason: ENOENT for NotFound (so
// Error::isNotFound() holds), EEXIST for AlreadyExists, EACCES for Forbidden, EBUSY for a conflict.
Error apiError(const HttpResponse& response);

bool isAlreadyExists(const Error& e);
// A 409 Conflict of a write whose resourceVersion is no longer the object's.
bool isConflict(const Error& e);

}  // namespace sw
