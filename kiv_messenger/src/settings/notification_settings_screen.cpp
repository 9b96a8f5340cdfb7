/*
 * Keeps a page of switches in step with the server. Showing the page starts runLoad(), a tap goes
 * through toggle() into runSave(), and both end in changed(), on which refresh() redraws the
 * widgets from the model. A tapped value is stored before the server has answered and is put back
 * if the save throws. Both tasks run detached, so they hold the model through a QPointer and test
 * it after the wait.
 */
#include "settings/notification_settings_screen.h"

#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "runtime/messenger_runtime.h"
#include "settings/kiv_messenger_settings.h"
#include "ui/connection_banners.h"
#include "ui/shared_components.h"
#include "events/stream_outage.h"

namespace kiv::messenger {
namespace {

// The enum order is the index into the value, switch and label arrays. known() reads slot 0, so
// preview has to stay first.
int indexOf(SettingsSwitch which) {
  return static_cast<int>(which);
}

}  // namespace

// Used as the error tag of a failed save. Two switches differ from their field: contactsOnly
// writes a word into whoCanMessageMe, and presenceVisible writes the opposite of what it shows.
const char* settingsFieldName(SettingsSwitch which) {
  switch (which) {
    case SettingsSwitch::preview: return "showMessagePreview";
    case SettingsSwitch::readReceipts: return "sendReadReceipts";
    case SettingsSwitch::discoverable: return "discoverable";
    case SettingsSwitch::contactsOnly: return "whoCanMessageMe";
    case SettingsSwitch::showCards: return "showCardsOnCall";
    case SettingsSwitch::presenceVisible: return "presenceHidden";
  }
  return "";
}

NotificationSettingsModel::NotificationSettingsModel(NotificationSettingsEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)) {}

// Both tasks call this inside their try block, so the state error thrown here becomes the load
// error text or a failed save and does not escape a detached task.
KivMessengerSettings& NotificationSettingsModel::settings() const {
  if (env_.settings) return env_.settings();
  KivMessengerSettings* facade = MessengerRuntime::instance().notificationSettingsOrNull();
  if (!facade) throw async::StateError(kNoSettings);
  return *facade;
}

void NotificationSettingsModel::report(std::exception_ptr error, const ErrorTags& tags) const {
  if (env_.report) {
    env_.report(std::move(error), tags);
  } else {
    MessengerRuntime::instance().reportError(std::move(error), tags);
  }
}

// runLoad() uses the same defaults for fields the server left out, so an absent field does not
// flip a switch when the load ends.
bool NotificationSettingsModel::shown(SettingsSwitch which) const {
  return values_[indexOf(which)].value_or(which != SettingsSwitch::contactsOnly);
}

void NotificationSettingsModel::load() {
  // The mark is not taken back after a failure, so showing the page again does not retry.
  if (loadStarted_) return;
  loadStarted_ = true;
  // Set before the task starts: a QCoro task runs at once up to its first real wait and may finish
  // inside detach(). A later assignment would then leave loading_ stuck on true.
  loading_ = true;
  async::detach(runLoad(this));
}

// The model can be deleted while the request is out. Up to the first co_await the pointer is used
// unchecked, because load() runs that part synchronously.
QCoro::Task<> NotificationSettingsModel::runLoad(QPointer<NotificationSettingsModel> self) {
  std::optional<proto::NotificationSettings> loaded;
  std::exception_ptr failure;
  try {
    auto getting = self->settings().get();
    proto::NotificationSettings value = co_await getting;
    loaded = std::move(value);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  self->loading_ = false;
  if (loaded) {
    const proto::NotificationSettings& s = *loaded;
    self->values_[indexOf(SettingsSwitch::preview)] = s.showMessagePreview;
    self->values_[indexOf(SettingsSwitch::readReceipts)] = s.sendReadReceipts.value_or(true);
    self->values_[indexOf(SettingsSwitch::discoverable)] = s.discoverable.value_or(true);
    // "contacts" turns the switch on; anything else, such as "everyone", reads as off.
    self->values_[indexOf(SettingsSwitch::contactsOnly)] = s.whoCanMessageMe == std::string("contacts");
    self->values_[indexOf(SettingsSwitch::showCards)] = s.showCardsOnCall.value_or(true);
    self->values_[indexOf(SettingsSwitch::presenceVisible)] = !s.presenceHidden.value_or(false);
  } else if (!self->known()) {
    // Set only while slot 0 is empty. If toggle() filled preview during the load, the failure
    // leaves no error text and refresh() shows the rows.
    self->loadError_ = QString::fromStdString(errorText(failure));
  }
  Q_EMIT self->changed();
}

void NotificationSettingsModel::toggle(SettingsSwitch which, bool newValue) {
  if (saving_) return;
  // Read before the slot is overwritten. shown() turns an unknown slot into its default, so a
  // failed first change of contactsOnly ends with a definite false, not an empty slot.
  const bool oldValue = shown(which);
  values_[indexOf(which)] = newValue;
  // Flag and signal come before the task, since runSave() can fail without suspending, for
  // instance when settings() throws. It then clears saving_ itself, and setting the flag
  // afterwards would lock the switches.
  saving_ = true;
  Q_EMIT changed();
  async::detach(runSave(this, which, newValue, oldValue));
}

// Sends the one changed field plus the preview flag, which set() takes as an argument of its own
// whichever switch was tapped.
QCoro::Task<> NotificationSettingsModel::runSave(QPointer<NotificationSettingsModel> self,
                                                 SettingsSwitch which, bool newValue,
                                                 bool oldValue) {
  // What reaches the error reporting once the model is gone.
  const NotificationSettingsEnvironment env = self->env_;
  const bool preview = self->shown(SettingsSwitch::preview);
  NotificationSettingsValues values;
  switch (which) {
    case SettingsSwitch::preview: break;
    case SettingsSwitch::readReceipts: values.sendReadReceipts = newValue; break;
    case SettingsSwitch::discoverable: values.discoverable = newValue; break;
    case SettingsSwitch::contactsOnly:
      values.whoCanMessageMe = newValue ? "contacts" : "everyone";
      break;
    case SettingsSwitch::showCards: values.showCardsOnCall = newValue; break;
    // Inverted, as in runLoad(): turning the switch on sends presenceHidden = false.
    case SettingsSwitch::presenceVisible: values.presenceHidden = !newValue; break;
  }
  std::exception_ptr failure;
  try {
    auto saving = self->settings().set(which == SettingsSwitch::preview ? newValue : preview,
                                        std::move(values));
    co_await saving;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (!self) co_return;
    self->saving_ = false;
    Q_EMIT self->changed();
    co_return;
  }
  // Reporting comes before the lifetime check below, so a failed save is recorded even if the page
  // was closed meanwhile.
  const ErrorTags tags{{"settings.field", settingsFieldName(which)}};
  if (env.report) {
    env.report(failure, tags);
  } else {
    MessengerRuntime::instance().reportError(failure, tags);
  }
  if (!self) co_return;
  // Value and flag are restored before changed(), so the switch is redrawn in its old position and
  // enabled by the time saveFailed() brings up the message.
  self->values_[indexOf(which)] = oldValue;
  self->saving_ = false;
  Q_EMIT self->changed();
  Q_EMIT self->saveFailed();
}

// Builds the widgets once; later changes go through refresh(). The model becomes a child of the
// screen and dies with it, which empties the QPointers in running tasks.
NotificationSettingsScreen::NotificationSettingsScreen(NotificationSettingsModel* model, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("notificationSettingsScreen"));
  model_->setParent(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("notificationSettingsTitle"));
  title_->setTextFormat(Qt::PlainText);
  title_->setContentsMargins(16, 12, 16, 12);
  QFont tf = title_->font();
  tf.setPixelSize(20);
  tf.setWeight(QFont::DemiBold);
  title_->setFont(tf);
  layout->addWidget(title_);

  // refresh() addresses the pages by number, so the order of adding matters: 0 is the progress
  // mark, 1 the error, 2 the list of switches.
  body_ = new QStackedWidget(this);
  layout->addWidget(body_, 1);
  auto* progress = new QLabel(QStringLiteral("…"), body_);
  progress->setObjectName(QStringLiteral("notificationSettingsProgress"));
  progress->setAlignment(Qt::AlignCenter);
  body_->addWidget(progress);
  error_ = new QLabel(body_);
  error_->setObjectName(QStringLiteral("notificationSettingsError"));
  // The text comes from an exception; as plain text, angle brackets in it are shown and not read
  // as markup.
  error_->setTextFormat(Qt::PlainText);
  error_->setAlignment(Qt::AlignCenter);
  error_->setWordWrap(true);
  body_->addWidget(error_);

  auto* scroll = new QScrollArea(body_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The rows lie on whatever the page puts behind them.
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* list = new QWidget(scroll);
  list->setAutoFillBackground(false);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(16, 4, 16, 16);
  rows->setSpacing(4);
  rows->addWidget(new PushStatusNotice(&MessengerRuntime::instance().pushStatusStream(), list));
  static const char* const kKeys[kSettingsSwitchCount] = {
      "", "", "", "whoCanMessageMeToggle", "showCardsOnCallToggle", "presenceVisibleToggle"};
  for (int i = 0; i < kSettingsSwitchCount; ++i) {
    if (i == indexOf(SettingsSwitch::discoverable)) {
      privacy_ = new QLabel(list);
      privacy_->setObjectName(QStringLiteral("notificationSettingsPrivacy"));
      privacy_->setTextFormat(Qt::PlainText);
      privacy_->setContentsMargins(0, 12, 0, 4);
      QFont pf = privacy_->font();
      pf.setWeight(QFont::DemiBold);
      privacy_->setFont(pf);
      rows->addWidget(privacy_);
    }
    // One row: the title over its subtitle, the switch at the right, centred on both.
    auto* row = new QWidget(list);
    auto* grid = new QGridLayout(row);
    grid->setContentsMargins(0, 8, 0, 8);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(2);
    auto* title = new QLabel(row);
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    QFont tf2 = title->font();
    tf2.setPixelSize(15);
    tf2.setWeight(QFont::Medium);
    title->setFont(tf2);
    auto* box = new KivSwitch(row);
    if (*kKeys[i]) box->setObjectName(QString::fromLatin1(kKeys[i]));
    auto* sub = new QLabel(row);
    sub->setTextFormat(Qt::PlainText);
    sub->setWordWrap(true);
    QFont sf = sub->font();
    sf.setPixelSize(12);
    sub->setFont(sf);
    title->setBuddy(box);
    grid->addWidget(title, 0, 0);
    grid->addWidget(sub, 1, 0);
    grid->addWidget(box, 0, 1, 2, 1, Qt::AlignVCenter);
    grid->setColumnStretch(0, 1);
    rows->addWidget(row);
    switches_[i] = box;
    titles_[i] = title;
    subtitles_[i] = sub;
    const auto which = static_cast<SettingsSwitch>(i);
    // clicked, not toggled: only the user's taps save.
    connect(box, &QAbstractButton::clicked, this, [this, which](bool on) { model_->toggle(which, on); });
  }
  rows->addStretch(1);
  placeScrollPage(scroll, list);
  body_->addWidget(scroll);

  connect(model_, &NotificationSettingsModel::changed, this, &NotificationSettingsScreen::refresh);
  connect(model_, &NotificationSettingsModel::saveFailed, this, [this] {
    if (!window()->isVisible()) return;
    SnackBarHost::of(this).show(KivL10n::ofOrEnglish(this)->settingsSaveFailed(),
                                NotificationSettingsModel::kFailureSnackDuration);
  });
  // Comes last, because refresh() writes into labels and switches that must exist by now.
  refresh();
}

void NotificationSettingsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->load();
}

// The two text lists must stay in enum order, because the loop pairs them with switches_ by index.
void NotificationSettingsScreen::refresh() {
  const auto strings = KivL10n::ofOrEnglish(this);
  title_->setText(strings->notificationSettingsTitle());
  privacy_->setText(strings->notificationSettingsPrivacy());
  const QString titles[] = {strings->settingsPreviewTitle(),      strings->settingsReadReceiptsTitle(),
                            strings->settingsDiscoverableTitle(), strings->settingsContactsOnlyTitle(),
                            strings->settingsShowCardsTitle(),    strings->settingsPresenceTitle()};
  const QString subtitles[] = {strings->settingsPreviewSubtitle(),      strings->settingsReadReceiptsSubtitle(),
                               strings->settingsDiscoverableSubtitle(), strings->settingsContactsOnlySubtitle(),
                               strings->settingsShowCardsSubtitle(),    strings->settingsPresenceSubtitle()};
  for (int i = 0; i < kSettingsSwitchCount; ++i) {
    titles_[i]->setText(titles[i]);
    // The visible title is a separate label, so the switch needs the text as its own name for
    // screen readers.
    switches_[i]->setAccessibleName(titles[i]);
    subtitles_[i]->setText(subtitles[i]);
    switches_[i]->setChecked(model_->shown(static_cast<SettingsSwitch>(i)));
    switches_[i]->setEnabled(!model_->saving());
  }
  // Known values win over an error and over a running load. Before load() has run neither
  // condition holds, and page 2 shows the defaults from shown().
  if (!model_->known() && model_->loadError()) {
    error_->setText(*model_->loadError());
    body_->setCurrentIndex(1);
  } else if (!model_->known() && model_->loading()) {
    body_->setCurrentIndex(0);
  } else {
    body_->setCurrentIndex(2);
  }
}

}  // namespace kiv::messenger
