/*
 * Declares three models that await account operations and three widgets that hold a pointer to one
 * each. A model's public calls return nothing: its static coroutines await an AccountOperations
 * entry, and what comes of it is read from accessors such as error() and busy(). The changed()
 * signal carries no data, so a listener reads the accessors again. Models take a SettingsUi
 * pointer that may be null, while each widget owns a SettingsUi.
 */
#pragma once
// The account screens the settings screen opens: change password, delete account and the
// signed-in devices. Each is a model (state and rules, on fakes in tests) and a thin page.
// Passwords are taken exactly as typed and never go into a text, a log or a report.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "errors/error_reporter.h"
#include "protocol/all.h"
#include "settings/settings_screen.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quorvale {

class EmailAuthController;
class QuorvaleL10n;

// The auth controller's account operations; from the controller, or fakes.
struct AccountOperations {
  // Strings come by value because the task runs on after the caller returns; a reference to the
  // caller's text could dangle at the first suspension.
  std::function<QCoro::Task<>(QString current, QString next)> changePassword;
  std::function<QCoro::Task<>(QString password)> deleteMyAccount;
  std::function<QCoro::Task<QList<kiv::proto::DeviceSessionInfo>>()> listMyDevices;
  std::function<QCoro::Task<bool>(std::int64_t sessionId)> revokeDevice;
  std::function<QCoro::Task<std::int64_t>()> signOutAllOtherDevices;
  static AccountOperations of(EmailAuthController* auth);
};

class ChangePasswordModel : public QObject {
  Q_OBJECT
 public:
  ChangePasswordModel(AccountOperations ops, std::shared_ptr<const QuorvaleL10n> strings, SettingsUi* ui = nullptr,
                      QObject* parent = nullptr);
  // Not owned. Null is allowed, as the constructor's default shows, and whoever destroys the
  // SettingsUi has to clear this pointer first.
  void setUi(SettingsUi* ui) { ui_ = ui; }
  // Closes the screen after a change.
  std::function<void()> close;

  // The first failed check's text, or none when the fields pass.
  static std::optional<QString> validate(const QString& current, const QString& next, const QString& repeat,
                                         const QuorvaleL10n& strings);
  void submit(const QString& current, const QString& next, const QString& repeat);
  const std::optional<QString>& error() const { return error_; }
  bool busy() const { return busy_; }
  bool hidden() const { return hidden_; }
  void toggleHidden();
  const QuorvaleL10n& strings() const { return *strings_; }

 Q_SIGNALS:
  void changed();

 private:
  // Static with a QPointer instead of a member coroutine: the model can be destroyed while the
  // task waits, and the QPointer then turns null where a plain this would dangle. Test it after
  // each await.
  static QCoro::Task<> run(QPointer<ChangePasswordModel> self, QString current, QString next);
  AccountOperations ops_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  SettingsUi* ui_;
  std::optional<QString> error_;
  bool busy_ = false;
  bool hidden_ = true;
};

// Same pattern as ChangePasswordModel with one password to submit; its exit hook is backToRoot in
// place of close.
class DeleteAccountModel : public QObject {
  Q_OBJECT
 public:
  DeleteAccountModel(AccountOperations ops, std::shared_ptr<const QuorvaleL10n> strings, SettingsUi* ui = nullptr,
                     QObject* parent = nullptr);
  void setUi(SettingsUi* ui) { ui_ = ui; }
  // Back to the root view after the deletion.
  std::function<void()> backToRoot;

  void submit(const QString& password);
  const std::optional<QString>& error() const { return error_; }
  bool busy() const { return busy_; }
  bool hidden() const { return hidden_; }
  void toggleHidden();
  const QuorvaleL10n& strings() const { return *strings_; }

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> run(QPointer<DeleteAccountModel> self, QString password);
  AccountOperations ops_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  SettingsUi* ui_;
  std::optional<QString> error_;
  bool busy_ = false;
  bool hidden_ = true;
};

// Three kinds of work are tracked apart, so one can be told from another when they overlap: the
// load in loading_, the sessions being ended one by one in endings_, and the sign-out of all
// others in endingAll_.
class DevicesModel : public QObject {
  Q_OBJECT
 public:
  // The report function may be left out; an empty std::function throws when called, so test
  // report_ before use.
  DevicesModel(AccountOperations ops, std::shared_ptr<const QuorvaleL10n> strings, SettingsUi* ui = nullptr,
               std::function<void(std::exception_ptr, kiv::messenger::ErrorTags)> report = {},
               QObject* parent = nullptr);
  void setUi(SettingsUi* ui) { ui_ = ui; }

  void load();
  bool loading() const { return loading_; }
  const std::optional<QString>& error() const { return error_; }
  // None means that no list is held, which differs from a held list with no entries.
  const std::optional<std::vector<kiv::proto::DeviceSessionInfo>>& sessions() const { return sessions_; }
  bool ending(std::int64_t sessionId) const { return endings_.count(sessionId) > 0; }
  bool endingAll() const { return endingAll_; }
  int othersCount() const;
  void endSession(std::int64_t sessionId);
  void endAllOthers();
  const QuorvaleL10n& strings() const { return *strings_; }

  // Current first, then by last activity, newest first.
  static void sortSessions(std::vector<kiv::proto::DeviceSessionInfo>& sessions);
  static QString title(const kiv::proto::DeviceSessionInfo& session, const QuorvaleL10n& strings);
  // "7 Mar 2025, 09:05" / "7 мар 2025, 09:05" in local time.
  static QString formatTime(const QDateTime& local, const QuorvaleL10n& strings);

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> runLoad(QPointer<DevicesModel> self);
  static QCoro::Task<> runEnd(QPointer<DevicesModel> self, std::int64_t sessionId);
  static QCoro::Task<> runEndAll(QPointer<DevicesModel> self);
  AccountOperations ops_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  SettingsUi* ui_;
  std::function<void(std::exception_ptr, kiv::messenger::ErrorTags)> report_;
  // True from construction, so a page shown before load() has run can tell a pending list from an
  // empty one.
  bool loading_ = true;
  std::optional<QString> error_;
  std::optional<std::vector<kiv::proto::DeviceSessionInfo>> sessions_;
  // Session ids, not positions, so an entry still matches after the list is sorted or replaced.
  std::set<std::int64_t> endings_;
  bool endingAll_ = false;
};

class ChangePasswordScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ChangePasswordScreen(ChangePasswordModel* model, QWidget* parent = nullptr);
  ~ChangePasswordScreen() override;
  ChangePasswordModel* model() const { return model_; }

 private:
  void refresh();
  ChangePasswordModel* model_;
  // Destroyed with the page's members, which C++ does before the QWidget base deletes child
  // objects; a child model must no longer point at it by then.
  std::unique_ptr<SettingsUi> ui_;
  QLineEdit* fields_[3];
  QLabel* error_;
  QPushButton* submit_;
};

class DeleteAccountScreen : public QWidget {
  Q_OBJECT
 public:
  explicit DeleteAccountScreen(DeleteAccountModel* model, QWidget* parent = nullptr);
  ~DeleteAccountScreen() override;
  DeleteAccountModel* model() const { return model_; }

 private:
  void refresh();
  DeleteAccountModel* model_;
  std::unique_ptr<SettingsUi> ui_;
  QLineEdit* field_;
  QLabel* error_;
  QPushButton* submit_;
};

class DevicesScreen : public QWidget {
  Q_OBJECT
 public:
  explicit DevicesScreen(DevicesModel* model, QWidget* parent = nullptr);
  ~DevicesScreen() override;
  DevicesModel* model() const { return model_; }

 protected:
  // Qt sends a show event whenever the page is shown again, not just at first; a flag such as
  // loaded_ can tell the first from the later ones.
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  DevicesModel* model_;
  std::unique_ptr<SettingsUi> ui_;
  QVBoxLayout* body_;
  bool loaded_ = false;
};

}  // namespace quorvale
