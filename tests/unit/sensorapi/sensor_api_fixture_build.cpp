// The Sensor API stand-in's C++ starter lives with the end-to-end fixtures; the unit tests use it too.
#include "e2e/fixtures/sensor_api/sensor_api_fixture.cpp"
