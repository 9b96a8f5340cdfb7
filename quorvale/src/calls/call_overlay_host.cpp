/*
 * Shows the one-to-one call on screen by joining a model, which decides the view and its texts, to
 * a layer, which displays them. When the model emits changed(), the old view is thrown away and a
 * new one is built from the model's current values. Button clicks travel the other way, into the
 * model, and the view does not change until the model reports back. The timer's one-second steps
 * take a shorter path that rewrites one label without a rebuild. Since widgets do not outlast a
 * render, anything that must persist belongs in the model.
 */
#include "calls/call_overlay_host.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "calls/call_layer.h"

namespace quorvale {

using View = CallOverlayModel::View;

// One factory serves the whole program. It is returned by reference, so registering means
// assigning to the result, and it stays empty until then.
CallCardBackdropFactory& callCardBackdropFactory() {
  static CallCardBackdropFactory factory;
  return factory;
}

CallOverlayHost::CallOverlayHost(CallOverlayDeps deps, QWidget* slot) : QWidget(slot) {
  setObjectName(QStringLiteral("callOverlay"));
  hide();  // The layer is the visible part; this object only owns the state.
  // The factory is looked up when the question is asked, so one registered after this host was
  // made still counts. This has to be filled in before deps is moved into the model.
  if (!deps.canShowCard) deps.canShowCard = [] { return static_cast<bool>(callCardBackdropFactory()); };
  model_ = new CallOverlayModel(std::move(deps), this);
  // The layer is a child of the slot, not of this host: the host stays hidden, and a child of a
  // hidden widget would not appear. It must exist before changed() is connected, because render()
  // uses it.
  layer_ = new CallLayer(slot);
  layer_->setObjectName(QStringLiteral("callOverlayLayer"));
  connect(model_, &CallOverlayModel::changed, this, &CallOverlayHost::render);
  connect(model_, &CallOverlayModel::timerChanged, this, [this] {
    if (timer_) timer_->setText(model_->timerText());
  });
  model_->setStrings(kiv::messenger::KivL10n::ofOrEnglish(slot));
  // Gives the first render, and picks up a call that was already under way before the host
  // existed.
  model_->rebuild();
}

CallOverlayHost::~CallOverlayHost() {
  // The model goes first so nothing it emits reaches a half-gone layer.
  delete model_;
  model_ = nullptr;
  // The layer lives in the slot; it goes with the host.
  delete layer_.data();
}

bool CallOverlayHost::event(QEvent* event) {
  // The frame's language or theme changed: the texts follow.
  if (model_ && (event->type() == QEvent::ParentChange || event->type() == QEvent::LanguageChange ||
                 event->type() == QEvent::StyleChange)) {
    // Without a table the present texts stay. A table in the same language causes no signal, so a
    // mere theme change does not rebuild the view.
    if (auto table = kiv::messenger::KivL10n::maybeOf(parentWidget())) model_->setStrings(table);
  }
  return QWidget::event(event);
}

void CallOverlayHost::render() {
  if (!model_) return;
  // A new language makes setStrings emit changed(), which runs a complete nested render before
  // this one goes on. The nested one finds the language already taken, so it goes no deeper.
  if (auto table = kiv::messenger::KivL10n::maybeOf(parentWidget())) model_->setStrings(table);
  layer_->clearColumn();
  // The old label is only scheduled for deletion and the QPointer would still reach it, so it is
  // dropped by hand.
  timer_ = nullptr;
  const View view = model_->view();
  if (view == View::none) {
    layer_->setBackdrop(nullptr);
    layer_->hide();
    return;
  }
  QWidget* backdrop = nullptr;
  // With no card or no factory the backdrop stays null, and setBackdrop then removes an earlier
  // one and returns the layer to its dimmed look.
  if (view == View::incoming && model_->card() && callCardBackdropFactory()) {
    backdrop = callCardBackdropFactory()(*model_->card(), layer_);
  }
  layer_->setBackdrop(backdrop);
  // Added to a shown column, a new view must be shown itself.
  QWidget* content = buildView();
  layer_->columnLayout()->addWidget(content);
  content->show();
  layer_->show();
  // The layer's event filter raises it only while it is visible, so siblings added to the slot in
  // the meantime are overtaken here.
  layer_->raise();
  layer_->relayout();
}

// Reads the model once and returns a view owned by the column but not yet in its layout; render()
// adds and shows it.
QWidget* CallOverlayHost::buildView() {
  const kiv::messenger::KivL10n& t = model_->strings();
  auto* view = new QWidget(layer_->column());
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(16);
  // The model is both the captured pointer and the context object of the connections, so they end
  // when the model is deleted.
  CallOverlayModel* m = model_;
  const auto hangup = [m](const QString& key, const QString& label) {
    auto* b = new CallRoundButton(key, kiv::messenger::Icon::callEnd, label, callRed());
    QObject::connect(b, &QPushButton::clicked, m, [m] { m->hangup(); });
    return b;
  };
  switch (model_->view()) {
    case View::outgoing:
      view->setObjectName(QStringLiteral("callOutgoingView"));
      col->addWidget(callAvatarPlaceholder(kiv::messenger::Icon::person, view));
      col->addWidget(callText(QStringLiteral("callTitle"), model_->title(), 6, true, view));
      col->addWidget(callButtonRow({hangup(QStringLiteral("callOutgoingHangupButton"), t.callOverlayHangUp())}, view));
      break;
    case View::incoming: {
      view->setObjectName(QStringLiteral("callIncomingView"));
      col->addWidget(callAvatarPlaceholder(kiv::messenger::Icon::person, view));
      col->addWidget(callText(QStringLiteral("callTitle"), model_->title(), 6, true, view));
      col->addWidget(callText(QStringLiteral("callSubtitle"), model_->subtitle(), 0, false, view,
                              QColor(255, 255, 255, 180)));
      auto* decline =
          new CallRoundButton(QStringLiteral("callIncomingDeclineButton"), kiv::messenger::Icon::callEnd, t.callOverlayDecline(), callRed());
      connect(decline, &QPushButton::clicked, m, [m] { m->decline(); });
      auto* accept =
          new CallRoundButton(QStringLiteral("callIncomingAcceptButton"), kiv::messenger::Icon::phone, t.callOverlayAccept(), callGreen());
      connect(accept, &QPushButton::clicked, m, [m] { m->accept(); });
      col->addWidget(callButtonRow({decline, accept}, view));
      break;
    }
    case View::connecting:
      view->setObjectName(QStringLiteral("callConnectingView"));
      col->addWidget(callAvatarPlaceholder(kiv::messenger::Icon::person, view));
      col->addWidget(callProgressRing(24, view));
      col->addWidget(callText(QStringLiteral("callConnectingText"), model_->subtitle(), 2, false, view));
      break;
    case View::inCall: {
      view->setObjectName(QStringLiteral("callInCallView"));
      col->addWidget(callAvatarPlaceholder(kiv::messenger::Icon::person, view));
      auto* timer = static_cast<QLabel*>(callText(QStringLiteral("callTimer"), model_->timerText(), 8, true, view));
      QFont f = timer->font();
      // Tabular figures: the width does not jump from second to second.
      f.setStyleHint(QFont::Monospace);
      f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
      timer->setFont(f);
      // From here the timerChanged connection can update this label until the next render.
      timer_ = timer;
      col->addWidget(timer);
      // The icon and colour show the present state while the text names what a click will do: a
      // muted call has the crossed microphone in orange, labelled with the unmute text. The click
      // leaves the button alone; its new look comes with the next render.
      const bool muted = m->muted();
      auto* mute = new CallRoundButton(QStringLiteral("callMuteButton"), muted ? kiv::messenger::Icon::micOff : kiv::messenger::Icon::mic,
                                       muted ? t.callOverlayUnmute() : t.callOverlayMute(),
                                       muted ? callOrange() : callNeutral());
      connect(mute, &QPushButton::clicked, m, [m] { m->toggleMute(); });
      const bool speaker = m->speakerOn();
      auto* speakerButton =
          new CallRoundButton(QStringLiteral("callSpeakerButton"), speaker ? kiv::messenger::Icon::volumeUp : kiv::messenger::Icon::hearing,
                              speaker ? t.callOverlaySpeakerOff() : t.callOverlaySpeakerOn(),
                              speaker ? callBright() : callNeutral());
      connect(speakerButton, &QPushButton::clicked, m, [m] { m->toggleSpeaker(); });
      col->addWidget(callButtonRow(
          {mute, speakerButton, hangup(QStringLiteral("callInCallHangupButton"), t.callOverlayHangUp())}, view));
      break;
    }
    case View::ended: {
      view->setObjectName(QStringLiteral("callEndedView"));
      // The prefix yields the object names callEndedText and callEndedReason.
      addCallEndedNotice(col, QStringLiteral("call"), model_->endedText(), model_->endedReason(), view);
      break;
    }
    // render() returns before building for this value; the case keeps the switch complete.
    case View::none:
      break;
  }
  return view;
}

}  // namespace quorvale
