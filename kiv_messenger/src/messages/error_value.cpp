/*
 * Builds error values with their text worked out once, so that reading the text later needs no
 * rethrow.
 */
#include "messages/error_value.h"

namespace kiv::messenger {

ErrorValue ErrorValue::fromException(std::exception_ptr error) {
  ErrorValue v;
  v.error_ = error;
  if (!error) {
    v.text_ = QStringLiteral("send failed");
    return v;
  }
  // An exception_ptr cannot be inspected directly; rethrowing reaches what().
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    v.text_ = QString::fromUtf8(e.what());
  } catch (...) {
    v.text_ = QStringLiteral("send failed");
  }
  return v;
}

ErrorValue ErrorValue::fromText(QString text) {
  ErrorValue v;
  v.text_ = std::move(text);
  return v;
}

}  // namespace kiv::messenger
