#pragma once
// A glass panel's backdrop: while glass effects are on, its region of the wallpaper blurred
// (the blurred wallpaper is made once per sigma); while off, the ink's backdrop tint. Only
// the wallpaper is blurred, not other content that may lie under the panel.
#include <QWidget>

class QPainter;

#include "theme/colors.h"
#include "theme/kiv_messenger_theme.h"

namespace kiv::messenger {

class GlassBackground;

class GlassBackdrop : public QWidget {
  Q_OBJECT
 public:
  explicit GlassBackdrop(double sigma, QWidget* parent = nullptr);

  double sigma() const { return sigma_; }
  void setCornerRadius(double radius);
  // Over the blur, the sheet's base at `alpha` (0 to 1; none by default): for a panel that carries
  // text, so it reads over the wallpaper's bright parts too.
  void setReadingTint(double alpha);
  // The tint a panel of text lays over the wallpaper: the sheet's base at `alpha`.
  static QColor readingTint(const GlassInk& ink, double alpha = 0.8);
  // A surface's `fill` laid over the reading tint: a field, a card or a list panel that carries
  // text over the wallpaper reads over its bright parts too, and looks as before on a sheet.
  static QColor readingFill(const QColor& fill, const GlassInk& ink);
  // Lays the reading tint, with rounded corners, under what `surface` paints: for a form or a
  // bar of controls that lies on the wallpaper (a list lies on KivListPanel instead).
  static void tintUnder(QWidget* surface, double radius = 16);
  // Marks a surface that lays the reading tint under its content itself (a list panel).
  static void markReadingTint(QWidget* surface);
  // Whether the widget or one of its parents lies on the reading tint.
  static bool liesOnReadingTint(const QWidget* widget);
  // Paints a backdrop into `box` of `surface` as a panel of that place would: for views that
  // paint many cards themselves instead of holding a widget for each.
  static void paintAt(QPainter& painter, const QWidget* surface, const QRectF& box, double radius, double sigma,
                      double readingTint = 0, GlassBackground* wallpaper = nullptr);
  // The wallpaper to blur; by default the one behind the panel's ancestors.
  void setWallpaper(GlassBackground* wallpaper) { wallpaper_ = wallpaper; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchAncestors();

  double sigma_;
  double radius_ = 0;
  double readingTint_ = 0;
  GlassBackground* wallpaper_ = nullptr;
};

}  // namespace kiv::messenger
