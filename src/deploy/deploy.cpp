#include "deploy/deploy.h"

namespace sw {

Status Deploy(Sensor&, const std::string&) { return fail(fatalError("not implemented yet")); }

}  // namespace sw
