#include "calls/conference_overlay_host.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "calls/call_layer.h"
#include "ui/shared_components.h"

namespace quorvale {

namespace conf = kiv::messenger::conference;
using View = ConferenceOverlayModel::View;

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

QWidget* iconLabel(CallIcon icon, int size, QColor color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(callIconPixmap(icon, size, color));
  label->setFixedSize(size, size);
  label->setStyleSheet(QStringLiteral("background: transparent;"));
  return label;
}

QWidget* banner(const QString& key, CallIcon icon, const QString& text, QColor color, QWidget* parent) {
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
  hide();
  model_ = new ConferenceOverlayModel(std::move(deps), this);
  layer_ = new CallLayer(slot);
  layer_->setObjectName(QStringLiteral("conferenceOverlayLayer"));
  connect(model_, &ConferenceOverlayModel::changed, this, &ConferenceOverlayHost::render);
  connect(model_, &ConferenceOverlayModel::timerChanged, this, [this] {
    if (timer_) timer_->setText(model_->timerText());
  });
  model_->setStrings(QuorvaleL10n::ofOrEnglish(slot));
  model_->rebuild();
}

ConferenceOverlayHost::~ConferenceOverlayHost() {
  delete model_;
  model_ = nullptr;
  // The layer lives in the slot; it goes with the host.
  delete layer_.data();
}

void ConferenceOverlayHost::render() {
  if (!model_) return;
  if (auto table = QuorvaleL10n::maybeOf(parentWidget())) model_->setStrings(table);
  layer_->clearColumn();
  timer_ = nullptr;
  if (model_->view() == View::none) {
    layer_->hide();
    return;
  }
  layer_->setFillHeight(model_->view() == View::active);
  QWidget* view = buildView();
  layer_->columnLayout()->addWidget(view);
  view->show();
  layer_->show();
  layer_->raise();
  layer_->relayout();
}

QWidget* ConferenceOverlayHost::buildView() {
  const QuorvaleL10n& t = model_->strings();
  ConferenceOverlayModel* m = model_;
  auto* view = new QWidget(layer_->column());
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(16);
  switch (model_->view()) {
    case View::incoming: {
      view->setObjectName(QStringLiteral("conferenceIncomingView"));
      col->addWidget(callAvatarPlaceholder(CallIcon::people, view));
      col->addWidget(callText(QStringLiteral("conferenceIncomingTitle"), m->incomingTitle(), 6, true, view));
      col->addWidget(callText(QStringLiteral("conferenceIncomingSubtitle"), m->incomingSubtitle(), 0, false, view,
                              QColor(255, 255, 255, 180)));
      auto* decline = new CallRoundButton(QStringLiteral("conferenceIncomingDeclineButton"), CallIcon::callEnd,
                                          t.callOverlayDecline(), callRed());
      connect(decline, &QPushButton::clicked, m, [m] { m->decline(); });
      auto* accept = new CallRoundButton(QStringLiteral("conferenceIncomingAcceptButton"), CallIcon::phone,
                                         t.callOverlayAccept(), callGreen());
      connect(accept, &QPushButton::clicked, m, [m] { m->accept(); });
      col->addWidget(callButtonRow({decline, accept}, view));
      break;
    }
    case View::joining:
      view->setObjectName(QStringLiteral("conferenceJoiningView"));
      col->addWidget(callProgressRing(24, view));
      col->addWidget(callText(QStringLiteral("conferenceJoiningText"), t.callOverlayConnecting(), 2, false, view));
      break;
    case View::active:
      delete view;
      return buildActive(layer_->column());
    case View::ended: {
      view->setObjectName(QStringLiteral("conferenceEndedView"));
      auto* icon = new QLabel(view);
      icon->setPixmap(callIconPixmap(CallIcon::callEnd, 48, callRed()));
      icon->setAlignment(Qt::AlignCenter);
      col->addWidget(icon);
      col->addWidget(callText(QStringLiteral("conferenceEndedText"), m->endedText(), 4, true, view));
      break;
    }
    case View::none:
      break;
  }
  return view;
}

QWidget* ConferenceOverlayHost::buildActive(QWidget* parent) {
  const QuorvaleL10n& t = model_->strings();
  ConferenceOverlayModel* m = model_;
  const conf::ConferenceActive& s = *m->active();
  auto* view = new QWidget(parent);
  view->setObjectName(QStringLiteral("conferenceActive_") + QString::fromStdString(s.confId));
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  col->addWidget(callText(QStringLiteral("conferenceTitle"), m->activeTitle(), 5, true, view));
  auto* timer = static_cast<QLabel*>(callText(QStringLiteral("conferenceTimer"), m->timerText(), 2, false, view,
                                              QColor(255, 255, 255, 200)));
  QFont f = timer->font();
  f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
  timer->setFont(f);
  timer_ = timer;
  col->addWidget(timer);
  if (s.isPresenting) {
    col->addWidget(banner(QStringLiteral("conferenceSelfPresentingBanner"), CallIcon::screenShare,
                          t.conferenceSelfSharing(), callRed(), view));
  }
  if (s.shareBusyUserId) {
    col->addWidget(banner(QStringLiteral("conferenceShareBusyBanner"), CallIcon::info,
                          t.conferenceShareBusy(m->participantName(*s.shareBusyUserId)), callOrange(), view));
  }
  col->addWidget(buildMiddle(view), 1);

  std::vector<QWidget*> buttons;
  auto* mute = new CallRoundButton(QStringLiteral("conferenceMuteButton"), s.muted ? CallIcon::micOff : CallIcon::mic,
                                   s.muted ? t.callOverlayUnmute() : t.callOverlayMute(),
                                   s.muted ? callOrange() : callNeutral());
  connect(mute, &QPushButton::clicked, m, [m] { m->toggleMute(); });
  buttons.push_back(mute);
  auto* speaker = new CallRoundButton(QStringLiteral("conferenceSpeakerButton"),
                                      s.speakerOn ? CallIcon::volumeUp : CallIcon::hearing,
                                      s.speakerOn ? t.callOverlaySpeakerOff() : t.callOverlaySpeakerOn(),
                                      s.speakerOn ? callBright() : callNeutral());
  connect(speaker, &QPushButton::clicked, m, [m] { m->toggleSpeaker(); });
  buttons.push_back(speaker);
  if (s.canShareScreen) {
    auto* share = new CallRoundButton(QStringLiteral("conferenceScreenShareButton"),
                                      s.isPresenting ? CallIcon::stopScreenShare : CallIcon::screenShare,
                                      s.isPresenting ? t.conferenceStopSharing() : t.conferenceShareScreen(),
                                      s.isPresenting ? callRed() : callNeutral());
    share->setBusy(m->shareBusy());
    connect(share, &QPushButton::clicked, m, [m] { m->shareTapped(); });
    buttons.push_back(share);
  }
  if (s.presenterUserId) {
    const bool screen = m->showScreen();
    auto* toggle = new CallRoundButton(QStringLiteral("conferenceScreenToggleButton"),
                                       screen ? CallIcon::people : CallIcon::desktop,
                                       screen ? t.conferenceParticipants() : t.conferencePresenterScreen(),
                                       callNeutral());
    connect(toggle, &QPushButton::clicked, m, [m] { m->toggleScreenView(); });
    buttons.push_back(toggle);
  }
  auto* leave = new CallRoundButton(QStringLiteral("conferenceLeaveButton"), CallIcon::callEnd, t.callOverlayHangUp(),
                                    callRed());
  connect(leave, &QPushButton::clicked, m, [m] { m->leave(); });
  buttons.push_back(leave);
  col->addWidget(callButtonRow(buttons, view));
  return view;
}

QWidget* ConferenceOverlayHost::buildMiddle(QWidget* parent) {
  const QuorvaleL10n& t = model_->strings();
  ConferenceOverlayModel* m = model_;
  const conf::ConferenceActive& s = *m->active();
  const QColor dim(255, 255, 255, 170);

  if (const auto& sources = m->pickerSources()) {
    auto* picker = new QWidget(parent);
    picker->setObjectName(QStringLiteral("conferenceSourcePicker"));
    auto* col = new QVBoxLayout(picker);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(callText(QStringLiteral("conferenceSourcePickerTitle"), t.conferenceSourceTitle(), 2, true, picker));
    if (sources->empty()) {
      col->addWidget(callText(QStringLiteral("conferenceSourcePickerEmpty"), t.conferenceNoSources(), 0, false,
                              picker, dim));
      col->addStretch();
    } else {
      auto* scroll = new QScrollArea(picker);
      scroll->setWidgetResizable(true);
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
      auto* list = new QWidget(scroll);
      auto* rows = new QVBoxLayout(list);
      rows->setContentsMargins(0, 0, 0, 0);
      rows->setSpacing(2);
      for (const auto& source : *sources) {
        auto* row = new QPushButton(list);
        row->setObjectName(QStringLiteral("conferenceSource_") + QString::fromStdString(source.id));
        row->setFlat(true);
        row->setCursor(Qt::PointingHandCursor);
        row->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 8px;"
                                          " padding: 6px 8px; text-align: left; }"
                                          "QPushButton:hover { background: rgba(255,255,255,0.1); }"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(8, 4, 8, 4);
        line->addWidget(iconLabel(source.isWindow ? CallIcon::window : CallIcon::desktop, 20, QColor(255, 255, 255), row));
        QString name = QString::fromStdString(source.name).trimmed();
        if (name.isEmpty()) name = source.isWindow ? t.conferenceSourceWindow() : t.conferenceSourceScreen();
        row->setAccessibleName(name);
        line->addWidget(new ElidedLabel(QStringLiteral("conferenceSourceName"), name, QColor(255, 255, 255), row), 1);
        row->setMinimumHeight(40);
        const std::string id = source.id;
        connect(row, &QPushButton::clicked, m, [m, id] { m->pickSource(id); });
        rows->addWidget(row);
      }
      rows->addStretch();
      scroll->setWidget(list);
      col->addWidget(scroll, 1);
    }
    auto* cancel = new QPushButton(t.conferenceSourceCancel(), picker);
    cancel->setObjectName(QStringLiteral("conferenceSourcePickerCancel"));
    cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: white;"
                                         " font-weight: 600; padding: 8px 12px; }"));
    connect(cancel, &QPushButton::clicked, m, [m] { m->closePicker(); });
    col->addWidget(cancel, 0, Qt::AlignHCenter);
    return picker;
  }

  if (m->screenAreaShown()) {
    auto* area = new QWidget(parent);
    auto* col = new QVBoxLayout(area);
    col->setContentsMargins(0, 0, 0, 0);
    const QString caption = s.isPresenting ? t.conferenceSelfSharing()
                                           : t.conferenceIsSharing(m->participantName(*s.presenterUserId));
    col->addWidget(callText(QStringLiteral("conferencePresenterLabel"), caption, 0, true, area));
    // A black 16:9 surface with the renderer's view, or a ring while there is none.
    class Surface final : public QWidget {
     public:
      using QWidget::QWidget;
      bool hasHeightForWidth() const override { return true; }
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
    QWidget* screen = m->controller() ? m->controller()->buildScreenView(surface) : nullptr;
    inner->addWidget(screen ? screen : callProgressRing(24, surface));
    col->addWidget(surface);
    col->addStretch();
    return area;
  }

  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(QStringLiteral("conferenceParticipants"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* list = new QWidget(scroll);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(6);
  for (const auto& p : s.participants) {
    const QString id = QString::number(p.messengerUserId);
    auto* tile = new QWidget(list);
    tile->setObjectName(QStringLiteral("conferenceParticipantTile_") + id);
    auto* line = new QHBoxLayout(tile);
    line->setContentsMargins(4, 4, 4, 4);
    line->setSpacing(12);
    const QString name = m->participantName(p.messengerUserId);
    line->addWidget(new kiv::messenger::KivAvatarImage(m->participantAvatar(p.messengerUserId), name, 44, tile));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    const QString shown = p.isSelf ? name + QStringLiteral(" (") + t.conferenceYou() + QLatin1Char(')') : name;
    texts->addWidget(new ElidedLabel(QStringLiteral("conferenceParticipantName"), shown, QColor(255, 255, 255), tile));
    if (p.isSharing) {
      texts->addWidget(callText(QStringLiteral("conferencePresentingLabel_") + id,
                                p.isSelf ? t.conferenceSelfSharing() : t.conferencePresenterScreen(), -1, false,
                                tile, callRed()));
    }
    line->addLayout(texts, 1);
    switch (p.phase) {
      case conf::ConferencePairPhase::connecting:
        line->addWidget(callProgressRing(18, tile));
        break;
      case conf::ConferencePairPhase::connected:
        line->addWidget(iconLabel(CallIcon::soundWave, 22, callGreen(), tile));
        break;
      case conf::ConferencePairPhase::failed: {
        line->addWidget(iconLabel(CallIcon::linkOff, 18, callOrange(), tile));
        line->addWidget(callText(QStringLiteral("conferenceNoConnection_") + id, t.conferenceNoConnection(), -1, false,
                                 tile, callOrange()));
        break;
      }
    }
    rows->addWidget(tile);
  }
  rows->addStretch();
  scroll->setWidget(list);
  return scroll;
}

}  // namespace quorvale
