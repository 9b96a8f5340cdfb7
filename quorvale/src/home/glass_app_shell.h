#pragma once
// The signed-in home screen: four sections kept alive side by side (chats, monitoring, CRM,
// profile and settings), one shown at a time, switched through the navigation scaffold. CRM
// shows only for sessions that have it; its view is built on the first visit.
#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "async/stream.h"
#include "protocol/all.h"
#include "workspace/layout_preferences.h"

class QStackedWidget;

namespace kiv::messenger {
class GlassChatsDesktop;
}

namespace quorvale {

class GlassNavScaffold;

// How each section is built. Empty entries get a titled placeholder page.
struct HomeSections {
  std::function<QWidget*()> chats;
  // The header control (kebab button, or null outside the kebab mode) and the docked bar.
  std::function<QWidget*(QWidget* headerControl, QWidget* dockedBar)> monitoring;
  std::function<QWidget*(QWidget* headerControl)> crm;
  std::function<QWidget*()> settings;
};

// Where the shell learns about the session; the defaults read the running runtime.
struct HomeSession {
  std::function<std::optional<kiv::proto::MessengerSession>()> current;
  std::function<kiv::async::Subscription(std::function<void()>)> changes;
  static HomeSession fromRuntime();
};

// Available when a session exists with CRM enabled and at least one CRM role.
bool crmAvailable(const std::optional<kiv::proto::MessengerSession>& session);

class GlassAppShell : public QWidget {
  Q_OBJECT
 public:
  GlassAppShell(HomeSections sections, HomeSession session = HomeSession::fromRuntime(),
                kiv::messenger::NavStyleController* styles = nullptr, QWidget* parent = nullptr);
  ~GlassAppShell() override;

  int currentIndex() const { return current_; }
  bool crmShown() const { return crmShown_; }
  bool crmVisited() const { return crmVisited_; }
  QWidget* section(int index) const;
  // What a section shows now (a section made again leaves its old content until it is deleted).
  QWidget* content(int index) const;
  // The CRM view while it exists.
  QWidget* crmView() const { return crmView_; }
  GlassNavScaffold* scaffold() const { return scaffold_; }
  void select(int index);
  // Re-reads the session (also done on every session-state change).
  void rebuild();

 private:
  QWidget* placeholder(int index, QWidget* headerControl, QWidget* dockedBar);
  // Gives a section just chosen by keys the keyboard where its page opens with it.
  void openWithKeyboard(QWidget* section);
  // The sections read their texts when they are made: a new language makes them again.
  void followLanguage();
  // The languages of both tables where the shell is placed; empty while it is not.
  QString languageKey() const;
  void buildSections();
  void replaceSection(int index, QWidget* content);
  // Builds Monitoring or Profile when first shown.
  void buildOnFirstVisit(int index);
  void buildMonitoring();
  void buildProfile();

  HomeSections sections_;
  HomeSession session_;
  kiv::async::Subscription sessionChanges_;
  QStackedWidget* stack_;
  GlassNavScaffold* scaffold_;
  QWidget* slots_[4] = {};
  QPointer<QWidget> crmView_;
  std::shared_ptr<const std::function<void(int)>> select_;
  int current_ = 0;
  bool crmShown_ = false;
  bool crmVisited_ = false;
  QString language_;
  bool monitoringBuilt_ = false;
  bool profileBuilt_ = false;
};

}  // namespace quorvale
