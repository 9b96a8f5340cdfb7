#pragma once
// The product's wordmark: "QUOR" upright and semi-bold, "vale" in an italic serif in the
// theme's primary colour, on one baseline. The sign-in card and the chat list's header show
// it. Colours are read from the theme around it when it paints, so a wordmark built before
// it is placed (or kept across a theme change) never shows another theme's colours.
#include <QColor>
#include <QWidget>

namespace quorvale {

class Wordmark : public QWidget {
  Q_OBJECT
 public:
  explicit Wordmark(QWidget* parent = nullptr);

  // The two runs' colours where the widget sits: on-surface text, then the primary colour.
  struct Colors {
    QColor head;
    QColor tail;
  };
  static Colors colorsFor(const QWidget* widget);

  // The natural size; given less width it shrinks to fit, down to about half.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Where the runs start: centred (the sign-in card) or at the left (a header).
  void setCentred(bool centred);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool centred_ = true;
};

}  // namespace quorvale
