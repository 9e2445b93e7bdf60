// Hooks of the logger for tests and fuzz targets; the program itself never includes this header.
#pragma once

namespace sw::log {

// Drops every registered secret: a test process or a fuzzer registers a great many, and each one makes
// every later registration and redaction slower.
void forgetSecrets();

}  // namespace sw::log
