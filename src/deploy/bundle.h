#pragma once
#include <string_view>
namespace sw {
std::string_view bundleVariant(std::string_view distro);
}
