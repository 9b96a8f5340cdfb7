#pragma once
// How large the application's text is, as a factor on top of the system's own scaling. Always
// one of five steps; restored at start-up (the one preference whose restore tells the
// listeners, so the first window is laid out at the stored size) and written when it changes.
#include <array>
#include <memory>

#include <QObject>

#include <qcoro/qcorotask.h>

namespace kiv::messenger {
class KeyValueStore;
}

namespace quorvale {

inline constexpr char16_t kTextScaleKey[] = u"quorvale_text_scale_v1";
inline constexpr std::array<double, 5> kTextScaleSteps = {0.85, 1.0, 1.15, 1.3, 1.5};

class TextScaleController : public QObject {
  Q_OBJECT
 public:
  explicit TextScaleController(std::shared_ptr<kiv::messenger::KeyValueStore> store = nullptr,
                               QObject* parent = nullptr);
  static TextScaleController& instance();
  void setStore(std::shared_ptr<kiv::messenger::KeyValueStore> store) { store_ = std::move(store); }

  double scale() const { return scale_; }

  // The closest step; on a tie the smaller one. NaN and infinities give the smallest step.
  static double nearestStep(double x);

  // Restores the stored step (1.0 for nothing readable) and tells the listeners; a stored
  // value between steps is snapped but not written back.
  QCoro::Task<> hydrate();
  // Snaps, tells the listeners, then writes; a failed write is swallowed.
  QCoro::Task<> setScale(double scale);

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<kiv::messenger::KeyValueStore> store_;
  double scale_ = 1.0;
};

}  // namespace quorvale
