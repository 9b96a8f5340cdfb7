#pragma once
// The one-to-one call layer over the frame's call slot: one view per call state of the
// session's call controller, above the group-call layer, the banners and every screen.
#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "calls/call_layer.h"
#include "calls/call_overlay_model.h"

class QLabel;

namespace quorvale {



// Draws a caller's contact card behind an incoming call. Registered at run time by the
// piece that draws cards; while none is registered incoming calls show without a card.
using CallCardBackdropFactory =
    std::function<QWidget*(const kiv::proto::ContactCardInfo& card, QWidget* parent)>;
CallCardBackdropFactory& callCardBackdropFactory();

class CallOverlayHost : public QWidget {
  Q_OBJECT
 public:
  // The layer goes over `slot` (the frame's call slot) and the host lives with it.
  CallOverlayHost(CallOverlayDeps deps, QWidget* slot);
  ~CallOverlayHost() override;

  CallOverlayModel* model() const { return model_; }
  CallLayer* layer() const { return layer_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void render();
  QWidget* buildView();

  CallOverlayModel* model_;
  QPointer<CallLayer> layer_;
  QPointer<QLabel> timer_;
};

}  // namespace quorvale
