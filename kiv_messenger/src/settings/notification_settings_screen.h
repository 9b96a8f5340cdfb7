#pragma once
// The notification and privacy settings screen: six switches that save each change at once.
// NotificationSettingsModel holds the state and the save rules; NotificationSettingsScreen
// only shows it.
//
//   auto* page = new NotificationSettingsScreen(new NotificationSettingsModel({}));
//
// The screen loads once, when first shown. While one save runs every switch is disabled and a
// tap that still arrives is ignored; a failed save is reported, puts the old value back and
// shows a snack bar for 3 seconds.
#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "async/lifetime.h"
#include "errors/error_reporter.h"
#include "protocol/notification_settings.h"
#include "ui/shared_components.h"

class QLabel;
class QStackedWidget;

namespace kiv::messenger {

class KivMessengerSettings;

enum class SettingsSwitch { preview, readReceipts, discoverable, contactsOnly, showCards, presenceVisible };
inline constexpr int kSettingsSwitchCount = 6;

// The wire name of the field a switch writes.
const char* settingsFieldName(SettingsSwitch which);

struct NotificationSettingsEnvironment {
  // The session's facade; throws the state error when there is none. The runtime's when empty.
  std::function<KivMessengerSettings&()> settings;
  // The runtime's error reporting when empty.
  std::function<void(std::exception_ptr, const ErrorTags&)> report;
};

class NotificationSettingsModel : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kFailureSnackDuration{3000};
  static constexpr const char* kNoSettings =
      "KivMessengerSettings отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.";

  explicit NotificationSettingsModel(NotificationSettingsEnvironment env, QObject* parent = nullptr);

  // Starts the one load; later calls do nothing.
  void load();
  bool loading() const { return loading_; }
  // The failure's text when the load failed before anything was known.
  const std::optional<QString>& loadError() const { return loadError_; }
  bool known() const { return values_[0].has_value(); }

  // What the switch shows: unknown reads on, except contacts-only (off).
  bool shown(SettingsSwitch which) const;
  bool saving() const { return saving_; }

  // A tap: saves the new value (ignored while a save runs).
  void toggle(SettingsSwitch which, bool newValue);

 Q_SIGNALS:
  void changed();
  // A save failed; the screen tells the user.
  void saveFailed();

 private:
  static QCoro::Task<> runLoad(QPointer<NotificationSettingsModel> self);
  static QCoro::Task<> runSave(QPointer<NotificationSettingsModel> self, SettingsSwitch which,
                               bool newValue, bool oldValue);
  KivMessengerSettings& settings() const;
  void report(std::exception_ptr error, const ErrorTags& tags) const;

  NotificationSettingsEnvironment env_;
  bool loadStarted_ = false;
  bool loading_ = false;
  std::optional<QString> loadError_;
  std::array<std::optional<bool>, kSettingsSwitchCount> values_{};
  bool saving_ = false;
};

class NotificationSettingsScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes the model (parented to the screen).
  explicit NotificationSettingsScreen(NotificationSettingsModel* model, QWidget* parent = nullptr);
  NotificationSettingsModel* model() const { return model_; }
  KivSwitch* switchOf(SettingsSwitch which) const { return switches_[static_cast<int>(which)]; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  NotificationSettingsModel* model_;
  QLabel* title_;
  QLabel* privacy_;
  QStackedWidget* body_;
  QLabel* error_;
  std::array<KivSwitch*, kSettingsSwitchCount> switches_{};
  std::array<QLabel*, kSettingsSwitchCount> titles_{};
  std::array<QLabel*, kSettingsSwitchCount> subtitles_{};
};

}  // namespace kiv::messenger
