// Floats written as Go's strconv writes them: its shortest round-trip digits, laid out in fixed or
// exponent form. The JSON writer (float64) and the YAML writer (float32 for some fields) both need it.
#pragma once

#include <string>

namespace sw::floattext {

// value = (negative ? -1 : 1) × d.ddd… × 10^exponent, with the fewest digits that read back as the value.
struct Digits {
  bool negative = false;
  std::string digits;  // "0" for zero
  int exponent = 0;
};

// Neither takes a NaN or an infinity: callers write those in their own syntax.
Digits shortest(double f);
Digits shortest(float f);

// "0.000125", "1250000", "12.5"; "-0" for negative zero, as Go writes it.
std::string fixed(const Digits& d);
// "1.25e-7" with minExponentDigits 1, "1.25e-07" with 2; the exponent's sign is always written.
std::string exponent(const Digits& d, int minExponentDigits);

}  // namespace sw::floattext
