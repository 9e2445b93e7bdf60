/*
 * Turns a float into its shortest round-trip digits and a decimal exponent, then lays those out as
 * fixed or exponent text. Both layouts only move digits and add zeros, so the choice of digits is
 * made once, in split.
 */
#include "base/float_text.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace sw::floattext {
namespace {

// std::to_chars's shortest scientific form ("-1.25e-07") split into sign, digits and exponent.
template <typename F>
Digits split(F f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view t(buf, r.ptr - buf);
  Digits d;
  if (!t.empty() && t[0] == '-') {
    d.negative = true;
    t.remove_prefix(1);
  }
  size_t e = t.find('e');
  for (char c : t.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  d.exponent = std::atoi(std::string(t.substr(e + 1)).c_str());
  return d;
}

}  // namespace

Digits shortest(double f) { return split(f); }
// Split at float width: 0.1f gives "1", where widening it to double first would give
// 0.10000000149011612.
Digits shortest(float f) { return split(f); }

std::string fixed(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  // `dp` is how many digits stand before the decimal point: "125" with exponent -4 gives -3 and
  // 0.000125, with 6 gives 7 and 1250000, with 1 gives 2 and 12.5.
  int dp = d.exponent + 1, n = static_cast<int>(d.digits.size());
  if (dp <= 0) {
    out += "0.";
    out.append(-dp, '0');
    out += d.digits;
  } else if (dp >= n) {
    out += d.digits;
    out.append(dp - n, '0');
  } else {
    out.append(d.digits, 0, dp);
    out += '.';
    out.append(d.digits, dp);
  }
  return out;
}

std::string exponent(const Digits& d, int minExponentDigits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  std::string e = std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
  if (static_cast<int>(e.size()) < minExponentDigits) out.append(minExponentDigits - e.size(), '0');
  return out + e;
}

}  // namespace sw::floattext
