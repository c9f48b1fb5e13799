// base: the error type, result alias and small shared helpers every module uses.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace lodestel {

// An error carries its own text and, optionally, the error it wraps, so that a caller can still
// recognise an inner error (the integrity error, the mutation-blocked error) after prefixes were
// added on the way up. Kind tags make that recognition cheap and independent of wording.
class Error {
 public:
  enum class Kind {
    kGeneric,
    kIntegrity,
    kMutationBlocked,
    kNotFound,
    kCancelled,
    kTimeout,
    // No store of trusted CA certificates to verify a TLS peer with (the system's is missing or
    // unreadable): no HTTPS request can succeed until one is installed.
    kNoCertStore,
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // Wrap(cause, "ota download: %w")-style: `text` is the full message, already containing the
  // cause's text where the format wanted it.
  static Error Wrap(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool Is(Kind k) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == k) return true;
    }
    return false;
  }

 private:
  std::string message_;
  Kind kind_ = Kind::kGeneric;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Status is the result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, Error::Kind kind = Error::Kind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

}  // namespace lodestel
