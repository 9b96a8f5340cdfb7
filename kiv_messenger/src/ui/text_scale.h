#pragma once
// The user's text size across the whole window. Fonts taken from the application font grow
// with it by themselves; the kit's own pixel sizes (a label or row that sets its px) grow here:
// a widget's own pixel size counts as its size at 100 % and is shown at the factor, when it is
// set and again after every change of the factor. A style sheet's font-size stays as written.
//
//   KivTextScale::instance().setFactor(1.3);   // every own pixel size × 1.3 from now on
//   font.setPixelSize(KivTextScale::pixels(13));   // text painted in its own font
#include <QObject>

class QWidget;

namespace kiv::messenger {

class KivTextScale : public QObject {
  Q_OBJECT
 public:
  // Made on first use; it watches every widget's font from then on.
  static KivTextScale& instance();

  double factor() const { return factor_; }
  // Shows every own pixel size at the new factor, then tells the listeners.
  void setFactor(double factor);
  // A pixel size of 100 % at the current factor, for text painted in its own font.
  static int pixels(double px);
  // Gives the widget a pixel size that is already final (a sample of one text size) and keeps
  // it at that size through every change of the factor.
  static void keepPixelSize(QWidget* widget, int px);

 Q_SIGNALS:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  KivTextScale();
  void noteFont(QWidget* widget);
  void show(QWidget* widget, int base);

  double factor_ = 1.0;
  bool noting_ = false;
};

}  // namespace kiv::messenger
