#include "deploy/bundle.h"
namespace sw {
std::string_view bundleVariant(std::string_view) { return ""; }
}  // namespace sw
