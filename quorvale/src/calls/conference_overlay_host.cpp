/*
 * Shows a group call over the slot widget as a layer whose contents follow a model. A change in
 * the model runs render(), which takes a snapshot of what should be shown, stops if it equals the
 * last one, and then either updates the built widgets in place or clears the layer's column and
 * builds the view again. Buttons only call the model; the widgets change when its signal comes
 * back. The in-place updates need shown_ and built_ to be filled first, so the order inside
 * render() matters. The presenter's screen view is held apart from the other widgets so that it
 * can outlive a rebuild. The participants are a list model that turns a new list into row changes,
 * and a delegate that paints the rows.
 */
#include "calls/conference_overlay_host.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "calls/call_layer.h"
#include "ui/kiv_sheet.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace quorvale {

namespace conf = kiv::messenger::conference;
using ConferenceView = ConferenceOverlayModel::View;

namespace {

// A line that cuts itself with an ellipsis to its width.
class ElidedLabel final : public QLabel {
 public:
  ElidedLabel(const QString& key, QString text, QColor color, QWidget* parent)
      : QLabel(parent), full_(std::move(text)) {
    setObjectName(key);
    setTextFormat(Qt::PlainText);
    setMinimumWidth(20);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name(QColor::HexArgb)));
    setAccessibleName(full_);
    setText(full_);
  }
  QString fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
    QLabel::resizeEvent(event);
  }

 private:
  QString full_;
};

// The label is fixed to the icon's size, so a layout cannot stretch it and move the picture off
// its place.
QWidget* iconLabel(kiv::messenger::Icon icon, int size, QColor color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(kiv::messenger::iconPixmap(icon, size, color));
  label->setFixedSize(size, size);
  label->setStyleSheet(QStringLiteral("background: transparent;"));
  return label;
}

// The stretches on both sides keep the icon and text centred together. The text label is named key
// plus "Text", and updateActive() finds the busy banner's label by that name, so the suffix must
// stay the same in both places.
QWidget* banner(const QString& key, kiv::messenger::Icon icon, const QString& text, QColor color, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(key);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  row->addStretch();
  row->addWidget(iconLabel(icon, 18, color, box));
  row->addWidget(callText(key + QStringLiteral("Text"), text, 0, true, box, color));
  row->addStretch();
  return box;
}

}  // namespace

ConferenceOverlayHost::ConferenceOverlayHost(ConferenceOverlayDeps deps, QWidget* slot) : QWidget(slot) {
  setObjectName(QStringLiteral("conferenceOverlay"));
  // The host itself has nothing to draw: the views go into layer_, a sibling under the same slot.
  // It owns the model and, being hidden, serves as a parking place for the screen view during a
  // rebuild.
  hide();
  model_ = new ConferenceOverlayModel(std::move(deps), this);
  layer_ = new CallLayer(slot);
  layer_->setObjectName(QStringLiteral("conferenceOverlayLayer"));
  // Connected before the rebuild() below, so a change signalled there already reaches render().
  connect(model_, &ConferenceOverlayModel::changed, this, &ConferenceOverlayHost::render);
  // The running time has a path of its own: a tick sets one label and takes no snapshot. timer_ is
  // null outside the active view, and the tick is then dropped.
  connect(model_, &ConferenceOverlayModel::timerChanged, this, [this] {
    if (timer_) timer_->setText(model_->timerText());
  });
  model_->setStrings(kiv::messenger::KivL10n::ofOrEnglish(slot));
  model_->rebuild();
}

// The model goes first, while the layer still stands. It is the context object of the button
// connections, so Qt cuts them with it and nothing clicked later can call it. layer_ is a
// QPointer, so if the slot has already destroyed the layer, the delete gets null and does nothing.
ConferenceOverlayHost::~ConferenceOverlayHost() {
  delete model_;
  model_ = nullptr;
  // The layer lives in the slot; it goes with the host.
  delete layer_.data();
}

// Collects what render() compares to decide whether there is work to do. Anything newly shown in a
// view must be added here, or a change in it alone will not reach the widgets. The timer text is
// left out because it has its own signal.
ConferenceOverlayHost::Shown ConferenceOverlayHost::shownNow() const {
  const ConferenceOverlayModel& m = *model_;
  Shown now{.view = m.view(), .state = m.state(), .showScreen = m.showScreen(), .shareBusy = m.shareBusy()};
  // The language number stands first, so a change of language makes the snapshot differ even if
  // the other texts happen to be equal.
  now.texts = {QString::number(static_cast<int>(m.strings().language())), m.incomingTitle(), m.incomingSubtitle(),
               m.activeTitle(), m.endedText(), m.endedReason()};
  // The state holds user ids, while names and avatars are looked up through the model. Adding the
  // looked-up values lets a renamed person or a new avatar count as a change though the state is
  // the same.
  if (const auto* a = m.active()) {
    for (const auto& p : a->participants) {
      now.texts.push_back(m.participantName(p.messengerUserId));
      now.texts.push_back(m.participantAvatar(p.messengerUserId));
    }
    if (a->presenterUserId) now.texts.push_back(m.participantName(*a->presenterUserId));
    if (a->shareBusyUserId) now.texts.push_back(m.participantName(*a->shareBusyUserId));
  }
  // An open picker with no sources is an engaged, empty list and a closed picker is no list at
  // all, so the two compare as different.
  if (const auto& sources = m.pickerSources()) {
    now.sources.emplace();
    for (const auto& source : *sources) now.sources->emplace_back(source.id, source.name, source.isWindow);
  }
  return now;
}

void ConferenceOverlayHost::render() {
  // The destructor sets model_ to null, so a call that comes after that ends here.
  if (!model_) return;
  // The table is looked up again on each run, which is how a language change gets in. If the slot
  // has none now, the model keeps the one it had.
  if (auto table = kiv::messenger::KivL10n::maybeOf(parentWidget())) model_->setStrings(table);
  Shown now = shownNow();
  // On the first run shown_ is empty and equals no snapshot, so that run always goes on.
  if (shown_ == now) return;
  // Stored before any widget is touched, because updateMiddle() reads the source list from shown_.
  shown_ = std::move(now);
  const ConferenceView view = model_->view();
  const auto* active = model_->active();
  const std::string confId = active ? active->confId : std::string();
  const int language = static_cast<int>(model_->strings().language());
  // A notice has nothing to keep: it is built afresh.
  if (view != ConferenceView::none && view != ConferenceView::ended && built_.root && built_.view == view &&
      built_.confId == confId && built_.language == language) {
    // Reached when only the contents changed. Muting, for example, keeps view, conference and
    // language, so the buttons stay and get a new look, while going from joining to active changes
    // the view and takes the path below.
    updateView();
    layer_->relayout();
    return;
  }
  // The screen's view waits here through the rebuild.
  if (screenView_) {
    // Moved to the host before the column is cleared, so it is no longer inside the view that
    // goes. Changing the parent hides a widget, and placeOnSurface() shows it again.
    screenView_->hide();
    screenView_->setParent(this);
  }
  layer_->clearColumn();
  // Empties every pointer and the picker's remembered list, so the checks for a missing picker,
  // screen area or ring build them anew inside the new root.
  built_ = Built{};
  timer_ = nullptr;
  if (view == ConferenceView::none) {
    delete screenView_.data();
    layer_->hide();
    return;
  }
  built_.view = view;
  built_.confId = confId;
  built_.language = language;
  // Only the active view asks to fill the height: its middle part has the stretch and takes the
  // room that is left.
  layer_->setFillHeight(view == ConferenceView::active);
  QWidget* root = buildView();
  // Must be set before updateView(), which looks up its labels below this root.
  built_.root = root;
  layer_->columnLayout()->addWidget(root);
  updateView();
  root->show();
  // Not shown any more: the renderer forgets it.
  if (screenView_ && screenView_->parentWidget() == this) delete screenView_.data();
  layer_->show();
  layer_->raise();
  layer_->relayout();
}

// Writes the model's present values into widgets that already exist. It runs after a build as well
// as for a change in place. The joining text depends only on the language, and an ended notice is
// built afresh, so neither has anything to do here.
void ConferenceOverlayHost::updateView() {
  const ConferenceOverlayModel& m = *model_;
  // Finds a label by its object name, so the names here must match those given in buildView(). A
  // name that is not found is passed over.
  auto setText = [this](const char* key, const QString& text) {
    if (auto* label = built_.root->findChild<QLabel*>(QLatin1String(key))) label->setText(text);
  };
  switch (built_.view) {
    case ConferenceView::incoming:
      setText("conferenceIncomingTitle", m.incomingTitle());
      setText("conferenceIncomingSubtitle", m.incomingSubtitle());
      break;
    case ConferenceView::active:
      updateActive();
      break;
    case ConferenceView::joining:
    case ConferenceView::ended:
    case ConferenceView::none:
      break;
  }
}

// Hands out the one screen view, keyed by conference and presenter. The same pair gets the same
// widget, moved to the new parent if needed; if the presenter changes from user 7 to user 9 in one
// conference, the old view is deleted before a new one is asked for. The result is null without a
// controller or when it gives no view, and the next call then tries again.
QWidget* ConferenceOverlayHost::screenViewFor(const std::string& confId, std::int64_t presenter, QWidget* parent) {
  if (screenView_ && screenFor_ == std::make_pair(confId, presenter)) {
    if (screenView_->parentWidget() != parent) screenView_->setParent(parent);
    return screenView_;
  }
  delete screenView_.data();
  screenView_ = model_->controller() ? model_->controller()->buildScreenView(parent) : nullptr;
  screenFor_ = {confId, presenter};
  return screenView_;
}

QWidget* ConferenceOverlayHost::buildView() {
  const kiv::messenger::KivL10n& t = model_->strings();
  ConferenceOverlayModel* m = model_;
  auto* view = new QWidget(layer_->column());
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(16);
  switch (model_->view()) {
    case ConferenceView::incoming: {
      view->setObjectName(QStringLiteral("conferenceIncomingView"));
      col->addWidget(callAvatarPlaceholder(kiv::messenger::Icon::people, view));
      col->addWidget(callText(QStringLiteral("conferenceIncomingTitle"), m->incomingTitle(), 6, true, view));
      col->addWidget(callText(QStringLiteral("conferenceIncomingSubtitle"), m->incomingSubtitle(), 0, false, view,
                              QColor(255, 255, 255, 180)));
      auto* decline = new CallRoundButton(QStringLiteral("conferenceIncomingDeclineButton"), kiv::messenger::Icon::callEnd,
                                          t.callOverlayDecline(), callRed());
      // The model is both the context and the target, so the connection ends with the model and
      // not with the host.
      connect(decline, &QPushButton::clicked, m, [m] { m->decline(); });
      auto* accept = new CallRoundButton(QStringLiteral("conferenceIncomingAcceptButton"), kiv::messenger::Icon::phone,
                                         t.callOverlayAccept(), callGreen());
      connect(accept, &QPushButton::clicked, m, [m] { m->accept(); });
      col->addWidget(callButtonRow({decline, accept}, view));
      break;
    }
    case ConferenceView::joining:
      view->setObjectName(QStringLiteral("conferenceJoiningView"));
      col->addWidget(callProgressRing(24, view));
      col->addWidget(callText(QStringLiteral("conferenceJoiningText"), t.callOverlayConnecting(), 2, false, view));
      break;
    case ConferenceView::active:
      // The active view makes its own container in buildActive(), so the one prepared above is
      // thrown away together with its layout.
      delete view;
      return buildActive(layer_->column());
    case ConferenceView::ended: {
      view->setObjectName(QStringLiteral("conferenceEndedView"));
      addCallEndedNotice(col, QStringLiteral("conference"), m->endedText(), m->endedReason(), view);
      break;
    }
    case ConferenceView::none:
      break;
  }
  return view;
}

// The active view's frame: every control it may show, each set by updateActive.
QWidget* ConferenceOverlayHost::buildActive(QWidget* parent) {
  // Needs a running call: active() is read without a check, which holds because buildView() comes
  // here only for the active view.
  const kiv::messenger::KivL10n& t = model_->strings();
  ConferenceOverlayModel* m = model_;
  auto* view = new QWidget(parent);
  view->setObjectName(QStringLiteral("conferenceActive_") + QString::fromStdString(m->active()->confId));
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  // The cast holds only as long as callText() makes a QLabel; the same goes for the timer below.
  built_.title = static_cast<QLabel*>(callText(QStringLiteral("conferenceTitle"), m->activeTitle(), 5, true, view));
  col->addWidget(built_.title);
  auto* timer = static_cast<QLabel*>(callText(QStringLiteral("conferenceTimer"), m->timerText(), 2, false, view,
                                              QColor(255, 255, 255, 200)));
  // With a fixed-width font the digits take equal room, so the centred time does not shift from
  // side to side as it counts.
  QFont f = timer->font();
  f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
  timer->setFont(f);
  // From here on the timerChanged handler can reach the label.
  timer_ = timer;
  col->addWidget(timer);
  built_.selfBanner = banner(QStringLiteral("conferenceSelfPresentingBanner"), kiv::messenger::Icon::screenShare,
                             t.conferenceSelfSharing(), callRed(), view);
  col->addWidget(built_.selfBanner);
  // The text starts empty because it names the person who holds the share; updateActive() fills it
  // in once there is one.
  built_.busyBanner =
      banner(QStringLiteral("conferenceShareBusyBanner"), kiv::messenger::Icon::info, QString(), callOrange(), view);
  col->addWidget(built_.busyBanner);

  // The middle shows one of the people, the presenter's screen or the source picker.
  built_.middle = new QWidget(view);
  auto* middle = new QVBoxLayout(built_.middle);
  middle->setContentsMargins(0, 0, 0, 0);
  middle->setSpacing(0);
  auto* list = new QListView(built_.middle);
  list->setObjectName(QStringLiteral("conferenceParticipants"));
  list->setFrameShape(QFrame::NoFrame);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setFocusPolicy(Qt::NoFocus);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  list->viewport()->setAutoFillBackground(false);
  // Starts without people; updateMiddle() fills it before the view is shown. The list is the
  // parent, so rows and delegate go when the list does.
  built_.rows = new ConferenceParticipantRows({}, list);
  list->setModel(built_.rows);
  list->setItemDelegate(new ConferenceParticipantDelegate(list));
  built_.list = list;
  // List, picker and screen area share this layout with the same stretch. updateMiddle() shows one
  // of them at a time, and that one gets the whole height.
  middle->addWidget(list, 1);
  col->addWidget(built_.middle, 1);

  // Icons and texts come with updateActive.
  const kiv::messenger::Icon none = kiv::messenger::Icon::mic;
  built_.mute = new CallRoundButton(QStringLiteral("conferenceMuteButton"), none, QString(), callNeutral());
  connect(built_.mute, &QPushButton::clicked, m, [m] { m->toggleMute(); });
  built_.speaker = new CallRoundButton(QStringLiteral("conferenceSpeakerButton"), none, QString(), callNeutral());
  connect(built_.speaker, &QPushButton::clicked, m, [m] { m->toggleSpeaker(); });
  built_.share = new CallRoundButton(QStringLiteral("conferenceScreenShareButton"), none, QString(), callNeutral());
  connect(built_.share, &QPushButton::clicked, m, [m] { m->shareTapped(); });
  built_.toggle = new CallRoundButton(QStringLiteral("conferenceScreenToggleButton"), none, QString(), callNeutral());
  connect(built_.toggle, &QPushButton::clicked, m, [m] { m->toggleScreenView(); });
  // Not kept in built_, because its icon, text and colour are the same in every state of the call.
  auto* leave = new CallRoundButton(QStringLiteral("conferenceLeaveButton"), kiv::messenger::Icon::callEnd,
                                    t.callOverlayHangUp(), callRed());
  connect(leave, &QPushButton::clicked, m, [m] { m->leave(); });
  col->addWidget(callButtonRow({built_.mute, built_.speaker, built_.share, built_.toggle, leave}, view));
  return view;
}

// Brings every changing control in line with the call's state and may run any number of times on
// the same widgets. It needs active() to be non-null and buildActive() to have filled built_.
void ConferenceOverlayHost::updateActive() {
  using kiv::messenger::Icon;
  const kiv::messenger::KivL10n& t = model_->strings();
  const ConferenceOverlayModel& m = *model_;
  const conf::ConferenceActive& s = *m.active();
  built_.title->setText(m.activeTitle());
  built_.selfBanner->setVisible(s.isPresenting);
  built_.busyBanner->setVisible(s.shareBusyUserId.has_value());
  if (s.shareBusyUserId) {
    if (auto* text = built_.busyBanner->findChild<QLabel*>(QStringLiteral("conferenceShareBusyBannerText"))) {
      text->setText(t.conferenceShareBusy(m.participantName(*s.shareBusyUserId)));
    }
  }
  updateMiddle();
  // The icon shows the present state and the text names what a press will do: a muted call has the
  // crossed microphone with the "unmute" text. The speaker button follows the same rule.
  built_.mute->setLook(s.muted ? Icon::micOff : Icon::mic, s.muted ? t.callOverlayUnmute() : t.callOverlayMute(),
                       s.muted ? callOrange() : callNeutral());
  built_.speaker->setLook(s.speakerOn ? Icon::volumeUp : Icon::hearing,
                          s.speakerOn ? t.callOverlaySpeakerOff() : t.callOverlaySpeakerOn(),
                          s.speakerOn ? callBright() : callNeutral());
  built_.share->setVisible(s.canShareScreen);
  built_.share->setLook(s.isPresenting ? Icon::stopScreenShare : Icon::screenShare,
                        s.isPresenting ? t.conferenceStopSharing() : t.conferenceShareScreen(),
                        s.isPresenting ? callRed() : callNeutral());
  built_.share->setBusy(m.shareBusy());
  built_.toggle->setVisible(s.presenterUserId.has_value());
  const bool screen = m.showScreen();
  // This button shows where a press leads: with the screen chosen it offers the people, otherwise
  // the presenter's screen.
  built_.toggle->setLook(screen ? Icon::people : Icon::desktop,
                         screen ? t.conferenceParticipants() : t.conferencePresenterScreen(), callNeutral());
}

// Chooses what fills the middle: an open picker comes first, then the presenter's screen, and the
// list when neither is shown.
void ConferenceOverlayHost::updateMiddle() {
  const kiv::messenger::KivL10n& t = model_->strings();
  const ConferenceOverlayModel& m = *model_;
  const conf::ConferenceActive& s = *m.active();
  auto* layout = static_cast<QVBoxLayout*>(built_.middle->layout());
  const bool picking = m.pickerSources().has_value();
  // The picker stays as built while its list does; a closed one is gone.
  if (!picking || built_.pickerFor != shown_->sources) {
    delete built_.picker.data();
    built_.pickerFor.reset();
  }
  if (picking && !built_.picker) {
    // Runs on opening and after the source list has changed. pickerFor remembers the list the card
    // was built from; while it equals the one in shown_, other changes such as a mute leave the
    // card and its scroll position alone.
    built_.picker = buildPicker(built_.middle);
    built_.pickerFor = shown_->sources;
    // Top alignment lets the card keep its own height instead of being stretched over the middle.
    layout->addWidget(built_.picker, 1, Qt::AlignTop);
    built_.picker->show();
  }
  const bool screen = !picking && m.screenAreaShown();
  if (screen) {
    // Built when a screen is first to be shown, then only hidden and shown again until the whole
    // view is rebuilt.
    if (!built_.screenArea) buildScreenArea();
    if (auto* caption = built_.screenArea->findChild<QLabel*>(QStringLiteral("conferencePresenterLabel"))) {
      caption->setText(s.isPresenting ? t.conferenceSelfSharing()
                                      : t.conferenceIsSharing(m.participantName(*s.presenterUserId)));
    }
    // The presenter is read without a check, so screenAreaShown() may be true only while
    // presenterUserId is set. A null view is allowed and puts the ring in its place.
    placeOnSurface(screenViewFor(s.confId, *s.presenterUserId, built_.surface));
    built_.screenArea->show();
  } else {
    // Opening the picker also comes this way, so the screen view is dropped then and a new one is
    // made when the screen returns.
    if (built_.screenArea) built_.screenArea->hide();
    // Not shown any more: the renderer forgets it.
    delete screenView_.data();
  }
  // Filled even while the list is hidden, so it is already up to date when it comes back.
  built_.rows->setRows(participantRows());
  built_.list->setVisible(!picking && !screen);
}

// Turns the call's participants into finished texts, so the list model and the delegate need no
// string table. The own row gets the "you" word in brackets after the name: "Anna" becomes "Anna
// (You)" in English. The presenting and no-connection texts stay empty when they do not apply, and
// the delegate takes an empty presenting text as no second line.
std::vector<ConferenceParticipantRows::Row> ConferenceOverlayHost::participantRows() const {
  const kiv::messenger::KivL10n& t = model_->strings();
  const ConferenceOverlayModel& m = *model_;
  std::vector<ConferenceParticipantRows::Row> people;
  for (const auto& p : m.active()->participants) {
    const QString name = m.participantName(p.messengerUserId);
    people.push_back({.userId = p.messengerUserId,
                      .name = p.isSelf ? name + QStringLiteral(" (") + t.conferenceYou() + QLatin1Char(')') : name,
                      .avatar = m.participantAvatar(p.messengerUserId),
                      .phase = p.phase,
                      .presenting = p.isSharing ? (p.isSelf ? t.conferenceSelfSharing() : t.conferencePresenterScreen())
                                                : QString(),
                      .noConnection = p.phase == conf::ConferencePairPhase::failed ? t.conferenceNoConnection()
                                                                                   : QString()});
  }
  return people;
}

QWidget* ConferenceOverlayHost::buildPicker(QWidget* parent) {
  using kiv::messenger::Icon;
  const kiv::messenger::KivL10n& t = model_->strings();
  ConferenceOverlayModel* m = model_;
  const auto& sources = *m->pickerSources();
  // A sheet's card over the call: the theme's sheet fill and ink, the kit's title and rows.
  auto* picker = new QWidget(parent);
  picker->setObjectName(QStringLiteral("conferenceSourcePicker"));
  // Makes the plain widget paint the background and round corners that its style sheet sets.
  picker->setAttribute(Qt::WA_StyledBackground);
  // Maximum means the card may get lower than its preferred height but not higher, so with many
  // sources the scroll area takes up the shortage.
  picker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  const kiv::messenger::GlassInk ink = kiv::messenger::inkOf(parent);
  const QString inkName = QColor::fromRgba(ink.inkColor).name(QColor::HexArgb);
  // The selectors carry the card's object name, which keeps the colours off the other labels and
  // buttons of the call layer.
  picker->setStyleSheet(QStringLiteral("QWidget#conferenceSourcePicker { background: %1; border-radius: 16px; }"
                                       " QWidget#conferenceSourcePicker QLabel,"
                                       " QWidget#conferenceSourcePicker QPushButton { color: %2; }")
                            .arg(QColor::fromRgba(ink.dialogSurface).name(QColor::HexArgb), inkName));
  auto* col = new QVBoxLayout(picker);
  col->setContentsMargins(0, 16, 0, 8);
  col->setSpacing(0);
  col->addWidget(kiv::messenger::kivSheetTitle(QStringLiteral("conferenceSourcePickerTitle"),
                                               t.conferenceSourceTitle(), picker));
  if (sources.empty()) {
    auto* empty = new QLabel(t.conferenceNoSources(), picker);
    empty->setObjectName(QStringLiteral("conferenceSourcePickerEmpty"));
    empty->setTextFormat(Qt::PlainText);
    empty->setContentsMargins(20, 8, 20, 8);
    col->addWidget(empty);
  } else {
    const kiv::messenger::KivSheetColumn column = kiv::messenger::kivSheetColumn(picker);
    column.scroll->setObjectName(QStringLiteral("conferenceSourceScroll"));
    for (const auto& source : sources) {
      // A title that is empty or only spaces would leave a blank row, so it gets the general word
      // for a window or a screen.
      QString name = QString::fromStdString(source.name).trimmed();
      if (name.isEmpty()) name = source.isWindow ? t.conferenceSourceWindow() : t.conferenceSourceScreen();
      auto* row = kiv::messenger::kivSheetRowButton(
          QStringLiteral("conferenceSource_") + QString::fromStdString(source.id), name, column.page, 44,
          source.isWindow ? Icon::window : Icon::desktop);
      // A long title is cut with an ellipsis within the card: the sides, the icon and its gap.
      row->setText(row->fontMetrics().elidedText(name, Qt::ElideRight, kCallLayerMaxWidth - 40 - 32));
      // The visible text may be cut, so the full name is kept for screen readers and the tooltip.
      row->setAccessibleName(name);
      row->setToolTip(name);
      row->setCursor(Qt::PointingHandCursor);
      // The handler keeps its own copy of the id, since the loop's source is a reference into the
      // model's list, which can be replaced while the row exists.
      const std::string id = source.id;
      connect(row, &QPushButton::clicked, m, [m, id] { m->pickSource(id); });
      column.rows->addWidget(row);
    }
    column.rows->addStretch(1);
    kiv::messenger::placeScrollPage(column.scroll, column.page);
    col->addWidget(column.scroll, 1);
  }
  // The sheet's cancel: its last row, centred.
  auto* cancel = kiv::messenger::kivSheetRowButton(QStringLiteral("conferenceSourcePickerCancel"),
                                                   t.conferenceSourceCancel(), picker);
  // Added to the row's existing style sheet, because setting a new one alone would lose the kit's
  // rules. Where both set the same property, the later rule wins.
  cancel->setStyleSheet(cancel->styleSheet() + QStringLiteral(" QPushButton { text-align: center; font-weight: 600; }"));
  cancel->setCursor(Qt::PointingHandCursor);
  // Only tells the model; the card itself is removed in updateMiddle() once the sources are gone.
  connect(cancel, &QPushButton::clicked, m, [m] { m->closePicker(); });
  col->addWidget(cancel);
  return picker;
}

// Makes the caption and the surface but no picture: updateMiddle() sets the caption, and
// placeOnSurface() fills the surface through its inner layout.
void ConferenceOverlayHost::buildScreenArea() {
  auto* area = new QWidget(built_.middle);
  auto* col = new QVBoxLayout(area);
  col->setContentsMargins(0, 0, 0, 0);
  col->addWidget(callText(QStringLiteral("conferencePresenterLabel"), QString(), 0, true, area));
  // A black 16:9 surface with the renderer's view, or a ring while there is none.
  class Surface final : public QWidget {
   public:
    using QWidget::QWidget;
    // Without this, QWidget would take the answer from the layout inside, and the shape would
    // depend on the view placed there.
    bool hasHeightForWidth() const override { return true; }
    // Whole-number division rounds down: a width of 320 gives 180, and 321 gives 2889 / 16, also
    // 180.
    int heightForWidth(int w) const override { return w * 9 / 16; }
    QSize sizeHint() const override { return {kCallLayerMaxWidth, kCallLayerMaxWidth * 9 / 16}; }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.fillRect(rect(), Qt::black);
    }
  };
  auto* surface = new Surface(area);
  surface->setObjectName(QStringLiteral("conferenceScreenSurface"));
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  surface->setSizePolicy(policy);
  auto* inner = new QVBoxLayout(surface);
  inner->setContentsMargins(0, 0, 0, 0);
  col->addWidget(surface);
  // Takes the height left below, so the surface stays at the top in its own proportions.
  col->addStretch();
  built_.screenArea = area;
  built_.surface = surface;
  static_cast<QVBoxLayout*>(built_.middle->layout())->addWidget(area, 1);
}

// Keeps a single widget on the surface: the screen view, or the progress ring when the view is
// null. Repeated calls with the same widget leave the layout as it is.
void ConferenceOverlayHost::placeOnSurface(QWidget* screen) {
  if (!screen && !built_.surfaceRing) built_.surfaceRing = callProgressRing(24, built_.surface);
  QWidget* content = screen ? screen : built_.surfaceRing.data();
  auto* inner = built_.surface->layout();
  if (inner->indexOf(content) < 0) {
    // takeAt() hands over the layout item but not its widget, so the item is deleted here. The
    // ring is deleted with it, which empties surfaceRing and lets a later call without a view make
    // a new one. A screen view is not deleted here, as screenViewFor() looks after it.
    while (QLayoutItem* item = inner->takeAt(0)) {
      if (item->widget() == built_.surfaceRing) delete built_.surfaceRing.data();
      delete item;
    }
    inner->addWidget(content);
  }
  // Needed because a widget that was given a new parent is hidden.
  content->show();
}

// ---- the people of the active call

ConferenceParticipantRows::ConferenceParticipantRows(std::vector<Row> rows, QObject* parent)
    : QAbstractListModel(parent), rows_(std::move(rows)) {}

// Changes the rows in three steps: remove those who left, check that the rest kept their order,
// then walk the new list to update or insert. From 1, 2, 3 to 1, 4, 3 it removes 2, finds 1, 3 on
// both sides, and inserts 4 at row 1. Each change is announced on its own, which lets the view
// keep its state for the other rows.
void ConferenceParticipantRows::setRows(std::vector<Row> next) {
  auto listed = [](const std::vector<Row>& rows, std::int64_t id) {
    return std::any_of(rows.begin(), rows.end(), [id](const Row& r) { return r.userId == id; });
  };
  // Goes from the end so that a removal does not shift the rows still to be checked.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    if (listed(next, rows_[static_cast<std::size_t>(i)].userId)) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  // The people who stay keep their order in the controller's list; if they did not, the
  // list starts afresh.
  std::vector<std::int64_t> stay;
  for (const Row& r : next) {
    if (listed(rows_, r.userId)) stay.push_back(r.userId);
  }
  std::vector<std::int64_t> had;
  for (const Row& r : rows_) had.push_back(r.userId);
  // From 1, 2 to 2, 1 the two sequences differ, and single inserts could not express the move, so
  // the whole model is reset. An id that was listed once and now comes twice ends here too.
  if (stay != had) {
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
    return;
  }
  for (std::size_t i = 0; i < next.size(); ++i) {
    const int row = static_cast<int>(i);
    // As the order is known to match, a different id at this place can only mean a newcomer, who
    // is inserted before the row now there. All earlier places are already filled, so the insert
    // position is never past the end.
    if (i < rows_.size() && rows_[i].userId == next[i].userId) {
      // An equal row sends no signal and so causes no repaint.
      if (rows_[i] == next[i]) continue;
      rows_[i] = std::move(next[i]);
      Q_EMIT dataChanged(index(row), index(row));
    } else {
      beginInsertRows({}, row, row);
      rows_.insert(rows_.begin() + row, std::move(next[i]));
      endInsertRows();
    }
  }
}

bool ConferenceParticipantRows::anyConnecting() const {
  return std::any_of(rows_.begin(), rows_.end(),
                     [](const Row& r) { return r.phase == conf::ConferencePairPhase::connecting; });
}

// A flat list: a valid parent is one of the rows, and rows have no children.
int ConferenceParticipantRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ConferenceParticipantRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return r.name;
    // The broken link is only drawn, so its text is added to the name for screen readers.
    case Qt::AccessibleTextRole:
      return r.noConnection.isEmpty() ? r.name : r.name + QStringLiteral(", ") + r.noConnection;
    case UserIdRole:
      return QVariant::fromValue<qint64>(r.userId);
    case AvatarRole:
      return r.avatar;
    // Passed as a plain number; the delegate's paint() casts it back to the phase.
    case PhaseRole:
      return static_cast<int>(r.phase);
    case PresentingRole:
      return r.presenting;
    case NoConnectionRole:
      return r.noConnection;
    default:
      return {};
  }
}

ConferenceParticipantDelegate::ConferenceParticipantDelegate(QAbstractItemView* view)
    : QStyledItemDelegate(view),
      view_(view),
      pictures_(std::make_unique<kiv::messenger::ViewAvatarPictures>(view, kiv::messenger::avatarImageSource())),
      spin_(new QVariantAnimation(this)) {
  // The connecting rings turn while a row connects; the view repaints only then.
  spin_->setStartValue(0.0);
  // One turn in degrees per second, repeated without end. All connecting rows read this one value,
  // so their rings turn in step.
  spin_->setEndValue(360.0);
  spin_->setDuration(1000);
  spin_->setLoopCount(-1);
  // The overload without arguments is picked, so the animated value is dropped here and the whole
  // viewport is repainted; paint() reads the angle from spin_.
  connect(spin_, &QVariantAnimation::valueChanged, view->viewport(), qOverload<>(&QWidget::update));
}

// Defined here because the header only declares ViewAvatarPictures, and unique_ptr needs the
// complete type to delete it.
ConferenceParticipantDelegate::~ConferenceParticipantDelegate() = default;

QSize ConferenceParticipantDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return kiv::messenger::fullWidthRowHint(58);
}

// Places things from both ends: the avatar at the left, the link state at the right. The variable
// right moves left past each thing drawn there, and the name and presenting line get what remains.
void ConferenceParticipantDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) const {
  const QRect r = option.rect.adjusted(4, 4, -4, -4);
  const auto phase = static_cast<conf::ConferencePairPhase>(index.data(ConferenceParticipantRows::PhaseRole).toInt());
  // The view uses one painter for many rows, so the font, pen and render hint set here must be
  // undone at the end.
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  const QString name = index.data(Qt::DisplayRole).toString();
  const QRectF circle(r.left(), r.center().y() - 22, 44, 44);
  const QString avatar = index.data(ConferenceParticipantRows::AvatarRole).toString();
  // Asked for in device pixels to stay sharp: at a ratio of 1.5 that is 66 for the circle of 44.
  // Without an avatar or a ready picture, the fallback made from the name is painted.
  const QImage picture =
      avatar.isEmpty() ? QImage() : pictures_->pictureFor(avatar, static_cast<int>(44 * view_->devicePixelRatioF()));
  if (!picture.isNull()) kiv::messenger::paintAvatarImage(*p, circle, picture);
  else kiv::messenger::paintAvatarFallback(*p, circle, name);

  int right = r.right();
  QFont small = option.font;
  small.setPixelSize(12);
  const QFontMetrics sm(small);
  switch (phase) {
    case conf::ConferencePairPhase::connecting: {
      // The animation is started by the first connecting row that gets painted, so a list without
      // one does not set it going.
      if (spin_->state() != QAbstractAnimation::Running) spin_->start();
      const QRectF ring(right - 18, r.center().y() - 9, 18, 18);
      p->setPen(QPen(QColor(255, 255, 255), 3.0, Qt::SolidLine, Qt::RoundCap));
      // Qt counts arcs in sixteenths of a degree, anticlockwise. The minus sign makes the ring
      // turn clockwise: at 90 degrees the start is -1440. The span of 270 degrees leaves a quarter
      // open, and the inset of 1.5, half the pen's width, keeps the stroke inside the 18-pixel
      // square.
      p->drawArc(ring.adjusted(1.5, 1.5, -1.5, -1.5), static_cast<int>(-spin_->currentValue().toDouble() * 16),
                 270 * 16);
      right -= 18 + 12;
      break;
    }
    case conf::ConferencePairPhase::connected:
      kiv::messenger::paintIcon(*p, kiv::messenger::Icon::soundWave, QRectF(right - 22, r.center().y() - 11, 22, 22), callGreen());
      right -= 22 + 12;
      break;
    case conf::ConferencePairPhase::failed: {
      const QString text = index.data(ConferenceParticipantRows::NoConnectionRole).toString();
      // The text is measured first because the icon stands to its left. A text 80 wide uses 80 + 6
      // + 18 + 12, so the name ends 116 pixels before the row's inner edge.
      const int w = sm.horizontalAdvance(text);
      p->setFont(small);
      p->setPen(callOrange());
      p->drawText(QRect(right - w, r.top(), w, r.height()), Qt::AlignVCenter | Qt::AlignRight, text);
      right -= w + 6;
      kiv::messenger::paintIcon(*p, kiv::messenger::Icon::linkOff, QRectF(right - 18, r.center().y() - 9, 18, 18), callOrange());
      right -= 18 + 12;
      break;
    }
  }
  const int left = static_cast<int>(circle.right()) + 12;
  QFont title = option.font;
  title.setPixelSize(15);
  const QFontMetrics tm(title);
  const QString presenting = index.data(ConferenceParticipantRows::PresentingRole).toString();
  // One or two lines are centred as a block. With line heights of 18 and 14 the block is 34 and
  // starts 17 above the middle; without the presenting line it is 18 and starts 9 above.
  const int block = tm.height() + (presenting.isEmpty() ? 0 : sm.height() + 2);
  const int top = r.center().y() - block / 2;
  p->setFont(title);
  p->setPen(QColor(255, 255, 255));
  p->drawText(QRect(left, top, right - left, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
              tm.elidedText(name, Qt::ElideRight, right - left));
  if (!presenting.isEmpty()) {
    p->setFont(small);
    p->setPen(callRed());
    p->drawText(QRect(left, top + tm.height() + 2, right - left, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                sm.elidedText(presenting, Qt::ElideRight, right - left));
  }
  p->restore();
}

}  // namespace quorvale
