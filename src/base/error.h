// Error values: a message, an optional cause, an errno-style code and a fatal mark.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace sw {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}
  // An error whose full text is `text` and that keeps `cause` reachable.
  Error(std::string text, Error cause);

  const std::string& message() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  // errno of the failing system call, 0 when not a system error (searched along the cause chain).
  int code() const;
  bool isNotFound() const;  // ENOENT anywhere in the chain
  bool fatal() const { return fatal_; }
  Error& markFatal() {
    fatal_ = true;
    return *this;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
  bool fatal_ = false;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }

template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}

// "phrase: cause" with the cause kept attached. A fatal cause is returned untouched.
Error wrap(std::string_view phrase, const Error& cause);
// Same rule, for texts where the cause sits elsewhere than at the end: `text` is the full text.
Error wrapText(std::string text, const Error& cause);

// A fatal error: the command handler logs it at fatal level and exits with status 1.
inline Error fatalError(std::string text) { return Error(std::move(text)).markFatal(); }

// Go-style %q quoting of a text.
std::string quote(std::string_view s);

}  // namespace sw
