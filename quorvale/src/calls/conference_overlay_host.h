#pragma once
// The group-call layer over the frame's conference slot: invitation, joining, the active call
// with its participants or the presenter's screen, the source picker and the ended notices.
#include <QPointer>
#include <QWidget>

#include "calls/call_layer.h"
#include "calls/conference_overlay_model.h"

class QLabel;

namespace quorvale {



class ConferenceOverlayHost : public QWidget {
  Q_OBJECT
 public:
  ConferenceOverlayHost(ConferenceOverlayDeps deps, QWidget* slot);
  ~ConferenceOverlayHost() override;

  ConferenceOverlayModel* model() const { return model_; }
  CallLayer* layer() const { return layer_; }

 private:
  void render();
  QWidget* buildView();
  QWidget* buildActive(QWidget* parent);
  QWidget* buildMiddle(QWidget* parent);

  ConferenceOverlayModel* model_;
  QPointer<CallLayer> layer_;
  QPointer<QLabel> timer_;
};

// Everything the group-call layer needs of the running program.
ConferenceOverlayDeps programConferenceOverlayDeps();

}  // namespace quorvale
