#pragma once
// What the sign-in screens ask of the e-mail auth controller. The controller implements it;
// screen tests put a scripted double in its place.
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

namespace quorvale {

class EmailAuthOperations {
 public:
  virtual ~EmailAuthOperations() = default;

  virtual QCoro::Task<void> signIn(QString email, QString password) = 0;
  virtual QCoro::Task<void> signUp(std::optional<QString> displayName, QString email,
                                   QString password, QString username) = 0;
  virtual QCoro::Task<void> verifyEmail(QString code) = 0;
  virtual QCoro::Task<void> resendVerification() = 0;
  // Never fails.
  virtual QCoro::Task<void> refreshVerifiedStatus() = 0;
  virtual QCoro::Task<bool> checkUsernameAvailable(QString username) = 0;
  virtual QCoro::Task<void> requestPasswordReset(QString email) = 0;
  virtual QCoro::Task<void> confirmPasswordReset(QString code, QString email,
                                                 QString newPassword) = 0;
  // The signed-in account's e-mail, none when signed out.
  virtual std::optional<QString> signedInEmail() const = 0;
};

}  // namespace quorvale
