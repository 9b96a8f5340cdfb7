#pragma once
// A failure kept as a value: the error object itself (so a handler can still tell a typed
// server failure by its class) with its text form, or only a text.
#include <exception>
#include <optional>

#include <QString>

namespace kiv::messenger {

class ErrorValue {
 public:
  // The error object; its text form is its (credential-redacted) what() text.
  static ErrorValue fromException(std::exception_ptr error);
  static ErrorValue fromText(QString text);
  // The text a failed send carries when no error object is known.
  static ErrorValue sendFailed() { return fromText(QStringLiteral("send failed")); }

  QString text() const { return text_; }
  std::exception_ptr exception() const { return error_; }
  bool hasException() const { return static_cast<bool>(error_); }

  // Whether the error object is (or derives from) E.
  template <class E>
  bool is() const {
    if (!error_) return false;
    try {
      std::rethrow_exception(error_);
    } catch (const E&) {
      return true;
    } catch (...) {
    }
    return false;
  }
  // A copy of the error object as E, when it is one.
  template <class E>
  std::optional<E> as() const {
    if (!error_) return std::nullopt;
    try {
      std::rethrow_exception(error_);
    } catch (const E& e) {
      return e;
    } catch (...) {
    }
    return std::nullopt;
  }

  // The same error object, or (without one) the same text.
  friend bool operator==(const ErrorValue& a, const ErrorValue& b) {
    return a.error_ || b.error_ ? a.error_ == b.error_ : a.text_ == b.text_;
  }

 private:
  std::exception_ptr error_;
  QString text_;
};

}  // namespace kiv::messenger
