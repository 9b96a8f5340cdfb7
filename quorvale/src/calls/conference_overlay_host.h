#pragma once
// The group-call layer over the frame's conference slot: invitation, joining, the active call
// with its participants or the presenter's screen, the source picker and the ended notices.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include "calls/call_layer.h"
#include "calls/conference_overlay_model.h"

class QLabel;
class QListView;
class QVariantAnimation;

namespace kiv::messenger {
class ViewAvatarPictures;
}

namespace quorvale {

// The active call's people, in the controller's order. Display is the name, with "(You)" on
// the own row.
class ConferenceParticipantRows : public QAbstractListModel {
 public:
  enum Role {
    UserIdRole = Qt::UserRole + 1,
    AvatarRole,
    PhaseRole,         // kiv::messenger::conference::ConferencePairPhase
    PresentingRole,    // the "presents" line, empty when not presenting
    NoConnectionRole,  // the text beside the broken-link icon, empty unless the link failed
  };
  struct Row {
    std::int64_t userId = 0;
    QString name;
    QString avatar;
    kiv::messenger::conference::ConferencePairPhase phase = kiv::messenger::conference::ConferencePairPhase::connecting;
    QString presenting;
    QString noConnection;
    bool operator==(const Row&) const = default;
  };
  explicit ConferenceParticipantRows(std::vector<Row> rows, QObject* parent = nullptr);
  // Takes the call's people as they are now: changed rows repaint, people who came or went
  // are inserted or removed, so the list keeps its scroll and the row under the pointer.
  void setRows(std::vector<Row> rows);
  bool anyConnecting() const;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<Row> rows_;
};

// A person's row on the dark call layer: avatar, name, the presenting line, and the link state
// at the end (a turning ring while connecting).
class ConferenceParticipantDelegate : public QStyledItemDelegate {
 public:
  explicit ConferenceParticipantDelegate(QAbstractItemView* view);
  ~ConferenceParticipantDelegate() override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  QAbstractItemView* view_;
  std::unique_ptr<kiv::messenger::ViewAvatarPictures> pictures_;
  QVariantAnimation* spin_;
};

class ConferenceOverlayHost : public QWidget {
  Q_OBJECT
 public:
  ConferenceOverlayHost(ConferenceOverlayDeps deps, QWidget* slot);
  ~ConferenceOverlayHost() override;

  ConferenceOverlayModel* model() const { return model_; }
  CallLayer* layer() const { return layer_; }

 private:
  using SourceKeys = std::vector<std::tuple<std::string, std::string, bool>>;
  // Everything the shown view was built from. A notice that changes none of it (another
  // room's live call, a repeated state) leaves the widgets alone.
  struct Shown {
    ConferenceOverlayModel::View view = ConferenceOverlayModel::View::none;
    kiv::messenger::conference::ConferenceCallState state;
    std::vector<QString> texts;
    bool showScreen = false;
    bool shareBusy = false;
    std::optional<SourceKeys> sources;
    bool operator==(const Shown&) const = default;
  };
  // The widgets of the shown view. They stay while the view's kind, conference and language
  // do, and every other change updates them in place: the control under the pointer, the
  // list's scroll and an open source picker keep their place.
  struct Built {
    ConferenceOverlayModel::View view = ConferenceOverlayModel::View::none;
    std::string confId;
    int language = -1;
    QPointer<QWidget> root;
    QPointer<QLabel> title;
    QPointer<QWidget> selfBanner;
    QPointer<QWidget> busyBanner;
    QPointer<QWidget> middle;
    QPointer<QListView> list;
    QPointer<ConferenceParticipantRows> rows;
    QPointer<QWidget> picker;
    std::optional<SourceKeys> pickerFor;
    QPointer<QWidget> screenArea;
    QPointer<QWidget> surface;
    QPointer<QWidget> surfaceRing;
    QPointer<CallRoundButton> mute;
    QPointer<CallRoundButton> speaker;
    QPointer<CallRoundButton> share;
    QPointer<CallRoundButton> toggle;
  };
  Shown shownNow() const;
  void render();
  QWidget* buildView();
  QWidget* buildActive(QWidget* parent);
  void updateView();
  void updateActive();
  void updateMiddle();
  QWidget* buildPicker(QWidget* parent);
  void buildScreenArea();
  void placeOnSurface(QWidget* screen);
  std::vector<ConferenceParticipantRows::Row> participantRows() const;
  QWidget* screenViewFor(const std::string& confId, std::int64_t presenter, QWidget* parent);

  ConferenceOverlayModel* model_;
  QPointer<CallLayer> layer_;
  QPointer<QLabel> timer_;
  std::optional<Shown> shown_;
  Built built_;
  // The presenter's screen as the renderer draws it: one view per conference and presenter,
  // kept across rebuilds, dropped once it is no longer shown.
  QPointer<QWidget> screenView_;
  std::pair<std::string, std::int64_t> screenFor_;
};

// Everything the group-call layer needs of the running program.
ConferenceOverlayDeps programConferenceOverlayDeps();

}  // namespace quorvale
