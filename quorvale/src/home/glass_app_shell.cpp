#include "home/glass_app_shell.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "home/glass_nav.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "widgets/ui_context.h"
#include "workspace/chat_workspace_controller.h"
#include "workspace/chats_desktop.h"

namespace quorvale {

using kiv::messenger::kSectionChats;
using kiv::messenger::kSectionCrm;
using kiv::messenger::kSectionMonitoring;
using kiv::messenger::kSectionProfile;

bool crmAvailable(const std::optional<kiv::proto::MessengerSession>& session) {
  return session && session->crmEnabled && session->crmRoles && !session->crmRoles->empty();
}

HomeSession HomeSession::fromRuntime() {
  HomeSession s;
  s.current = [] { return kiv::messenger::KivMessenger::runtime().sessionOrNull(); };
  s.changes = [](std::function<void()> fn) {
    return kiv::messenger::KivMessenger::runtime().stateStream().listen(
        [fn](const kiv::messenger::MessengerSessionState&) { fn(); });
  };
  return s;
}

namespace {

// A section holder that keeps its one child filling it, clear of the floating bottom bar
// unless the page runs on under the bar by itself.
QWidget* holder(const QString& name) {
  auto* w = new QWidget();
  w->setObjectName(name);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  kiv::messenger::holdClearOfNavBar(w);
  return w;
}

}  // namespace

GlassAppShell::GlassAppShell(HomeSections sections, HomeSession session,
                             kiv::messenger::NavStyleController* styles, QWidget* parent)
    : QWidget(parent), sections_(std::move(sections)), session_(std::move(session)) {
  setObjectName(QStringLiteral("glassAppShell"));
  QPointer<GlassAppShell> self(this);
  select_ = std::make_shared<const std::function<void(int)>>([self](int index) {
    if (self) self->select(index);
  });
  stack_ = new QStackedWidget();
  stack_->setObjectName(QStringLiteral("homeSections"));
  const QString names[] = {QStringLiteral("sectionChats"), QStringLiteral("sectionMonitoring"),
                           QStringLiteral("sectionCrm"), QStringLiteral("sectionProfile")};
  for (int i = 0; i < 4; ++i) {
    slots_[i] = holder(names[i]);
    stack_->addWidget(slots_[i]);
  }
  scaffold_ = new GlassNavScaffold(stack_, styles ? styles : &kiv::messenger::NavStyleController::instance(), this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scaffold_);

  buildSections();
  // Built in place (a parent given): the sections already speak the window's language.
  language_ = languageKey();
  kiv::messenger::UiContext::follow(this, [self] {
    if (self) self->followLanguage();
  });
  if (session_.changes) sessionChanges_ = session_.changes([self] {
    if (self) self->rebuild();
  });
  rebuild();
}

GlassAppShell::~GlassAppShell() { sessionChanges_.cancel(); }

void GlassAppShell::buildSections() {
  // The open chats outlast their section.
  std::vector<kiv::messenger::RoomId> open;
  std::optional<kiv::messenger::RoomId> primary;
  if (auto* old = qobject_cast<kiv::messenger::GlassChatsDesktop*>(content(kSectionChats))) {
    open = old->controller()->openRoomIds();
    primary = old->controller()->primaryRoomId();
  }
  replaceSection(kSectionChats, sections_.chats ? sections_.chats() : placeholder(kSectionChats, nullptr, nullptr));
  if (auto* chats = qobject_cast<kiv::messenger::GlassChatsDesktop*>(content(kSectionChats))) {
    for (auto id : open) chats->controller()->open(id);
    if (primary) chats->controller()->open(*primary);
  }
  // Monitoring and Profile are built on their first visit (a start paints the chat list
  // only); once visited, a new language makes them again.
  if (monitoringBuilt_) buildMonitoring();
  if (profileBuilt_) buildProfile();
  // Built again on its next visit.
  if (crmView_) {
    crmView_->hide();
    crmView_->deleteLater();
    crmView_ = nullptr;
  }
}

void GlassAppShell::buildMonitoring() {
  monitoringBuilt_ = true;
  auto* kebab = new GlassNavKebab();
  auto* docked = new DockedNavBar();
  replaceSection(kSectionMonitoring, sections_.monitoring ? sections_.monitoring(kebab, docked)
                                                          : placeholder(kSectionMonitoring, kebab, docked));
}

void GlassAppShell::buildProfile() {
  profileBuilt_ = true;
  replaceSection(kSectionProfile, sections_.settings ? sections_.settings()
                                                     : placeholder(kSectionProfile, new GlassNavKebab(), nullptr));
}

void GlassAppShell::buildOnFirstVisit(int index) {
  if (index == kSectionMonitoring && !monitoringBuilt_) buildMonitoring();
  if (index == kSectionProfile && !profileBuilt_) buildProfile();
}

void GlassAppShell::replaceSection(int index, QWidget* content) {
  QLayout* layout = slots_[index]->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Later: the switch may have started inside the old section (its settings page).
    if (QWidget* old = item->widget()) {
      old->hide();
      old->deleteLater();
    }
    delete item;
  }
  layout->addWidget(content);
}

QString GlassAppShell::languageKey() const {
  const auto app = QuorvaleL10n::maybeOf(this);
  const auto kiv = kiv::messenger::KivL10n::maybeOf(this);
  if (!app && !kiv) return {};
  return (app ? app->localeName() : QString()) + u'/' + (kiv ? kiv->localeName() : QString());
}

void GlassAppShell::followLanguage() {
  const QString language = languageKey();
  const bool changed = !language_.isEmpty() && language != language_;
  language_ = language;
  if (!changed) return;
  buildSections();
  rebuild();
}

QWidget* GlassAppShell::section(int index) const {
  return (index >= 0 && index < 4) ? slots_[index] : nullptr;
}

QWidget* GlassAppShell::content(int index) const {
  QLayoutItem* item = (index >= 0 && index < 4) ? slots_[index]->layout()->itemAt(0) : nullptr;
  return item ? item->widget() : nullptr;
}

QWidget* GlassAppShell::placeholder(int index, QWidget* headerControl, QWidget* dockedBar) {
  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("sectionPlaceholder-%1").arg(index));
  auto* column = new QVBoxLayout(page);
  if (headerControl) {
    auto* header = new QHBoxLayout();
    header->addWidget(headerControl);
    header->addStretch(1);
    column->addLayout(header);
  }
  auto strings = QuorvaleL10n::maybeOf(this);
  if (!strings) strings = lookupQuorvaleL10n(QLocale(QLocale::English));
  auto* text = new QLabel(strings->homeSectionSoon(glassNavTabLabel(index, *strings)), page);
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  column->addWidget(text, 1);
  if (dockedBar) column->addWidget(dockedBar);
  return page;
}

void GlassAppShell::select(int index) {
  // Chosen by keys, the keyboard sits on a control that is about to go: a bar's tab (the bar
  // builds its tabs anew), the kebab or a docked bar in the section being left. Hiding it would
  // pass the keyboard on down the focus chain (to the first header button, or nowhere), so it is
  // let go first and the new section opens with it as its page does. Right after the kebab's
  // menu closes the window is not active again yet: the control it will give the keyboard back
  // to is the one that counts.
  QWidget* focused = QApplication::focusWidget();
  if (!focused) focused = window()->focusWidget();
  const bool carry = focused && isAncestorOf(focused) && index != stack_->currentIndex() &&
                     !(index >= 0 && index < 4 && slots_[index]->isAncestorOf(focused));
  if (carry) focused->clearFocus();
  current_ = index;
  if (index == kSectionCrm && crmShown_) crmVisited_ = true;
  rebuild();
  if (carry) openWithKeyboard(stack_->currentWidget());
}

void GlassAppShell::openWithKeyboard(QWidget* section) {
  // A page that took the keyboard as it showed (the chat list) keeps its choice.
  if (QWidget* focused = QApplication::focusWidget(); focused && focused->isVisible() && section->isAncestorOf(focused))
    return;
  // Otherwise its list, tree or board, which the arrows walk; a page without one, its first
  // control of its own (the section switchers in its header or foot are not the page's).
  const auto switcher = [](QWidget* w) {
    for (; w; w = w->parentWidget())
      if (qobject_cast<GlassNavKebab*>(w) || qobject_cast<DockedNavBar*>(w)) return true;
    return false;
  };
  QWidget* first = nullptr;
  for (QWidget* w = section->nextInFocusChain(); w && w != section; w = w->nextInFocusChain()) {
    if (!section->isAncestorOf(w) || !w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) ||
        switcher(w))
      continue;
    if (qobject_cast<QAbstractItemView*>(w)) {
      w->setFocus(Qt::TabFocusReason);
      return;
    }
    if (!first) first = w;
  }
  // Nothing to take it yet (a page still loading): the page holds it, and Tab goes on from there.
  QWidget* content = this->content(stack_->currentIndex());
  (first ? first : content ? content : section)->setFocus(Qt::TabFocusReason);
}

void GlassAppShell::rebuild() {
  crmShown_ = crmAvailable(session_.current ? session_.current() : std::nullopt);
  if (!crmShown_) {
    crmVisited_ = false;
    if (current_ == kSectionCrm) current_ = kSectionChats;
  }
  // The CRM view exists only while available and visited: built on the first visit, dropped
  // when CRM goes away, built anew when it comes back and is visited again.
  if (crmShown_ && crmVisited_ && !crmView_) {
    auto* kebab = new GlassNavKebab();
    kebab->setContentsMargins(0, 0, 10, 0);
    crmView_ = sections_.crm ? sections_.crm(kebab) : placeholder(kSectionCrm, kebab, nullptr);
    slots_[kSectionCrm]->layout()->addWidget(crmView_);
  } else if (!(crmShown_ && crmVisited_) && crmView_) {
    delete crmView_.data();
  }
  const int shown = (current_ >= 0 && current_ < 4) ? current_ : kSectionChats;
  buildOnFirstVisit(shown);
  stack_->setCurrentIndex(shown);
  scaffold_->setState(crmShown_, current_, select_);
}

}  // namespace quorvale
