/*
 * Builds the glass card that the sign-in screens sit in, along with its text fields, submit
 * button, link-style buttons, colours and the e-mail draft carried between screens. Colours come
 * from one path: AuthLook::of reads the theme near a widget, and followLook hands each changed
 * look to the code that styles that widget, while the painting code asks for the look at each
 * paint. The draft and the backdrop factory are function-local statics shared by the whole
 * process. A card reads the factory only in its constructor, so it has to be installed before the
 * frame is built. The frame reports clicks as signals and leaves the work to its owner, which
 * drives it back through setBusy and setMessage.
 */
#include "auth/screens/auth_frame.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "theme/quorvale_theme.h"
#include "theme/wordmark.h"
#include "ui/glass_backdrop.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/ui_context.h"

namespace quorvale {

using kiv::messenger::Argb;

namespace {

// Returned by reference, so callers read, assign and reset the same slot. It lives in memory only
// and ends with the process.
std::optional<QString>& draftSlot() {
  static std::optional<QString> draft;
  return draft;
}

// Empty until a factory is installed, which AuthCard takes as the order to paint its own panel.
AuthFrame::BackdropFactory& backdropFactory() {
  static AuthFrame::BackdropFactory factory;
  return factory;
}

// fromRgba keeps the alpha byte; QColor's constructor from a QRgb would make every colour opaque.
QColor colorOf(Argb c) {
  return QColor::fromRgba(c);
}

// The card: corners of 28 on a translucent panel of its own, or on the installed backdrop.
class AuthCard : public QWidget {
 public:
  explicit AuthCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("authCard"));
    setMaximumWidth(380);
    // A factory may also return null, and the card then paints itself. The backdrop is lowered so
    // that it stays behind the card's contents.
    if (backdropFactory()) {
      backdrop_ = backdropFactory()(this);
      if (backdrop_) backdrop_->lower();
    }
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The backdrop is in no layout, so its size has to follow the card's by hand.
    if (backdrop_) backdrop_->setGeometry(rect());
  }
  void paintEvent(QPaintEvent*) override {
    if (backdrop_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1-pixel pen on whole pixels: on a card 300 wide the edges
    // lie at 0.5 and 299.5, so the strokes cover 0 to 1 and 299 to 300 without being clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 28, 28);
    const AuthLook look = AuthLook::of(this);
    p.fillPath(path, look.cardFill);
    p.setPen(QPen(look.cardEdge, 1));
    p.drawPath(path);
  }

 private:
  QWidget* backdrop_ = nullptr;
};

// HexArgb writes the alpha as well, so translucent inks stay translucent in the style sheet.
QString textColourSheet(const QColor& colour) {
  return QStringLiteral("color: %1; background: transparent;").arg(colour.name(QColor::HexArgb));
}

// Icons are drawn around the centre of r in fixed pixel offsets; only the two text glyphs scale
// with its height. Pen, brush and font changes are undone by the closing restore.
void paintIcon(QPainter& p, AuthIcon icon, const QRectF& r, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 1.6);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QPointF c = r.center();
  switch (icon) {
    case AuthIcon::at: {
      QFont f = p.font();
      f.setPixelSize(static_cast<int>(r.height()));
      p.setFont(f);
      p.drawText(r, Qt::AlignCenter, QStringLiteral("@"));
      break;
    }
    case AuthIcon::mail: {
      const QRectF box(c.x() - 8, c.y() - 6, 16, 12);
      p.drawRoundedRect(box, 2, 2);
      p.drawPolyline(QPolygonF({box.topLeft(), QPointF(c.x(), c.y() + 1), box.topRight()}));
      break;
    }
    case AuthIcon::lock: {
      p.drawRoundedRect(QRectF(c.x() - 7, c.y() - 2, 14, 10), 2, 2);
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so 0 to
      // 180 * 16 is the upper half. The ellipse runs from c.y - 9 to c.y + 3, so the shackle ends
      // at c.y - 3, one pixel above the body.
      p.drawArc(QRectF(c.x() - 4.5, c.y() - 9, 9, 12), 0, 180 * 16);
      break;
    }
    case AuthIcon::person: {
      p.drawEllipse(QPointF(c.x(), c.y() - 4), 3.5, 3.5);
      p.drawArc(QRectF(c.x() - 7, c.y() + 1, 14, 12), 0, 180 * 16);
      break;
    }
    case AuthIcon::pin: {
      QFont f = p.font();
      f.setPixelSize(static_cast<int>(r.height()) - 2);
      f.setBold(true);
      p.setFont(f);
      p.drawText(r, Qt::AlignCenter, QStringLiteral("#"));
      break;
    }
    case AuthIcon::none:
      break;
  }
  p.restore();
}

}  // namespace

// ---- draft e-mail

std::optional<QString> DraftEmail::get() {
  return draftSlot();
}

// Blank text is ignored, so clearing a field doesn't wipe an earlier draft; only reset does.
void DraftEmail::offer(const QString& text) {
  const QString trimmed = text.trimmed();
  if (!trimmed.isEmpty()) draftSlot() = trimmed;
}

void DraftEmail::reset() {
  draftSlot().reset();
}

// An address handed in wins over the draft, an empty one counts as none, and with neither the
// result is an empty string.
QString DraftEmail::initial(const std::optional<QString>& handedIn) {
  if (handedIn && !handedIn->isEmpty()) return *handedIn;
  return draftSlot().value_or(QString());
}

// ---- look and strings

AuthLook AuthLook::of(const QWidget* widget) {
  // Without a widget or a context around it, the look comes from the glassSunset theme, so
  // painting works outside the messenger's UI too.
  auto context = widget ? kiv::messenger::UiContext::find(widget) : std::nullopt;
  kiv::messenger::AppTheme theme =
      context ? context->theme
              : kiv::messenger::QuorvaleTheme::glassSunset()->applyTo(kiv::messenger::AppTheme{});
  if (!theme.colorScheme)
    theme = kiv::messenger::QuorvaleTheme::glassSunset()->applyTo(std::move(theme));
  // A reference into the local theme, taken only after the step above has filled in a missing
  // scheme.
  const auto& s = *theme.colorScheme;
  const auto ink = theme.glassInk();
  AuthLook look;
  look.primary = colorOf(s.primary.value_or(0xFFE0A0FF));
  look.onPrimary = colorOf(s.onPrimary.value_or(ink.onAccent));
  look.error = colorOf(s.error.value_or(0xFFFF6B6B));
  look.text = colorOf(s.onSurface.value_or(ink.inkColor));
  look.muted = kiv::messenger::secondaryText(s);
  look.cardFill = colorOf(ink.readingSurface());
  look.fieldFill = colorOf(ink.ink(ink.brightness == kiv::messenger::Brightness::dark ? 20 : 14));
  look.fieldEdge = QColor(255, 255, 255, 36);
  look.cardEdge = QColor(255, 255, 255, 40);
  // The white edges set above suit dark glass; on light glass they're replaced by dark tints. On
  // dark glass, warning keeps the value AuthLook starts with.
  if (ink.brightness == kiv::messenger::Brightness::light) {
    look.fieldFill = QColor(0, 0, 0, 14);
    look.fieldEdge = colorOf(ink.ink(36));
    look.cardEdge = colorOf(ink.ink(20));
    // The light glass has no warm warning tint of its own: the error colour reads on white.
    look.warning = look.error;
  }
  return look;
}

// The last look sits behind a shared pointer so that the non-mutable lambda can write it and
// copies of the lambda share it.
void followLook(QWidget* widget, std::function<void(const AuthLook&)> apply) {
  if (!widget || !apply) return;
  // Applied again only when the look differs from the last one applied.
  auto applied = std::make_shared<std::optional<AuthLook>>();
  kiv::messenger::followTheme(widget, [widget, apply = std::move(apply), applied] {
    const AuthLook look = AuthLook::of(widget);
    if (*applied && **applied == look) return;
    *applied = look;
    // The look is recorded before apply runs, so a nested call with the same look returns at once.
    apply(look);
  });
}

// The strings given win, then those found from the widget, then English, so the result is never
// null.
std::shared_ptr<const QuorvaleL10n> authStrings(std::shared_ptr<const QuorvaleL10n> given,
                                                const QWidget* near) {
  if (given) return given;
  if (near) {
    if (auto found = QuorvaleL10n::maybeOf(near)) return found;
  }
  return std::make_shared<const QuorvaleL10nEn>();
}

// ---- text field

GlassTextField::GlassTextField(const QString& hint, AuthIcon icon, bool obscured, QWidget* parent)
    : QLineEdit(parent) {
  setPlaceholderText(hint);
  setAccessibleName(hint);
  // paintEvent reads the icon back from this property.
  setProperty("authIcon", static_cast<int>(icon));
  if (obscured) setEchoMode(QLineEdit::Password);
  setMinimumHeight(44);
  // The icon covers x from 10 to 28, so a left margin of 34 keeps the text clear of it.
  setTextMargins(icon == AuthIcon::none ? 8 : 34, 0, 8, 0);
  followLook(this, [this](const AuthLook& look) {
    // The text's colour goes in the palette: a style sheet's `color` would also make the
    // placeholder the text at half opacity.
    setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %2;"
                                 " border-radius: 14px; padding: 0 4px; font-size: 14px; }"
                                 "QLineEdit:focus { border: 1px solid %3; }")
                      .arg(look.fieldFill.name(QColor::HexArgb), look.fieldEdge.name(QColor::HexArgb),
                           look.primary.name(QColor::HexArgb)));
    QPalette pal = palette();
    pal.setColor(QPalette::Text, look.text);
    pal.setColor(QPalette::PlaceholderText, look.muted);
    setPalette(pal);
  });
  // submit_ is checked at each press, so it may be set after construction. Without it, Return
  // moves on to the next field.
  connect(this, &QLineEdit::returnPressed, this, [this] {
    if (submit_) {
      submit_();
    } else {
      focusNextChild();
    }
  });
}

// setText emits textChanged but not textEdited, so handlers meant for typing alone don't run.
void GlassTextField::replaceText(const QString& text) {
  setText(text);
  setCursorPosition(static_cast<int>(text.size()));
}

void GlassTextField::paintEvent(QPaintEvent* event) {
  QLineEdit::paintEvent(event);
  const auto icon = static_cast<AuthIcon>(property("authIcon").toInt());
  if (icon == AuthIcon::none) return;
  QPainter p(this);
  // Centred vertically: in a field 44 high the icon starts at y = 13 and ends at 31.
  paintIcon(p, icon, QRectF(10, (height() - 18) / 2.0, 18, 18), AuthLook::of(this).muted);
}

// ---- submit button

SubmitButton::SubmitButton(kiv::async::Scheduler* scheduler, QWidget* parent)
    : QPushButton(parent),
      spin_(scheduler ? *scheduler : kiv::async::Scheduler::real(), [this] {
        // Twelve ticks of 30 degrees make one turn, and the modulo keeps the angle below 360.
        angle_ = (angle_ + 30) % 360;
        update();
      }) {
  setObjectName(QStringLiteral("authSubmitButton"));
  setFixedHeight(46);
  setCursor(Qt::PointingHandCursor);
}

// The early return keeps a repeated call from restarting the timer. The button is disabled while
// busy, which blocks a second click, and leaving busy enables it again.
void SubmitButton::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  setEnabled(!busy);
  if (busy) {
    spin_.startPeriodic(kiv::async::Duration(80));
  } else {
    spin_.stop();
  }
  update();
}

void SubmitButton::paintEvent(QPaintEvent*) {
  const AuthLook look = AuthLook::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 14, 14);
  QColor fill = look.primary;
  // Only a button disabled for another reason is faded; a busy one keeps its full colour behind
  // the spinner.
  if (!isEnabled() && !busy_) fill.setAlphaF(0.5f);
  p.fillPath(path, fill);
  if (busy_) {
    QPen pen(look.onPrimary, 2.2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const QRectF ring(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18);
    // Positive angles run anticlockwise, so the minus sign turns the ring clockwise. An angle of
    // 30 starts the arc at -480 sixteenths, and the 270-degree span leaves a quarter open.
    p.drawArc(ring, -angle_ * 16, 270 * 16);
    return;
  }
  QFont f = font();
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(look.onPrimary);
  p.drawText(rect(), Qt::AlignCenter, text());
}

// ---- frame

void AuthFrame::setBackdropFactory(BackdropFactory factory) {
  // Cards already built keep the backdrop, or the panel, they started with.
  backdropFactory() = std::move(factory);
}

void AuthFrame::useGlassBackdrop() {
  setBackdropFactory([](QWidget* card) -> QWidget* {
    auto* glass = new kiv::messenger::GlassBackdrop(28, card);
    // The same radius as the panel AuthCard paints, so the outline is alike either way.
    glass->setCornerRadius(28);
    // The card's links and muted lines in the accent and the variant ink read over the blur of
    // the wallpaper's bright blobs too.
    glass->setReadingTint(0.72);
    return glass;
  });
}

QPushButton* makeTextButton(const QString& label, QWidget* parent) {
  auto* b = new QPushButton(label, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  followLook(b, [b](const AuthLook& look) {
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                    " padding: 4px 6px; font-size: 13px; }"
                                    "QPushButton:disabled { color: %2; }")
                         .arg(look.primary.name(QColor::HexArgb), look.muted.name(QColor::HexArgb)));
  });
  return b;
}

// strings must not be null, since the build label reads it here; authStrings gives a suitable
// value. It isn't kept, so title and button labels arrive later through the setters.
AuthFrame::AuthFrame(std::shared_ptr<const QuorvaleL10n> strings, kiv::async::Scheduler* scheduler,
                     QWidget* parent)
    : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  // The selectors cover the scroll area, its viewport and the page in it; an opaque one would hide
  // what lies behind the card.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* page = new QWidget(scroll);
  page->setAttribute(Qt::WA_TranslucentBackground);
  kiv::messenger::placeScrollPage(scroll, page);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);

  auto* pageLayout = new QHBoxLayout(page);
  pageLayout->setContentsMargins(16, 24, 16, 24);
  card_ = new AuthCard(page);
  card_->setMinimumWidth(300);
  auto* column = new QVBoxLayout;
  // Equal stretches above and below centre the card on a tall page; on a short one they shrink
  // away and the page scrolls.
  column->addStretch(1);
  column->addWidget(card_);
  column->addStretch(1);
  pageLayout->addStretch(1);
  pageLayout->addLayout(column, 10);
  pageLayout->addStretch(1);

  auto* layout = new QVBoxLayout(card_);
  layout->setContentsMargins(22, 26, 22, 18);
  layout->setSpacing(12);
  layout->addWidget(new Wordmark(card_));

  title_ = new QLabel(card_);
  title_->setObjectName(QStringLiteral("authTitle"));
  title_->setTextFormat(Qt::PlainText);
  title_->setAlignment(Qt::AlignCenter);
  QFont tf = title_->font();
  tf.setPixelSize(18);
  tf.setWeight(QFont::Medium);
  title_->setFont(tf);
  followLook(title_, [this](const AuthLook& look) { title_->setStyleSheet(textColourSheet(look.text)); });
  layout->addWidget(title_);

  // Starts empty and holds the place between title and message box, so rows added later land
  // there.
  controls_ = new QVBoxLayout;
  controls_->setSpacing(10);
  layout->addLayout(controls_);

  messageBox_ = new QWidget(card_);
  messageBox_->setObjectName(QStringLiteral("authMessageBox"));
  messageBox_->setAttribute(Qt::WA_StyledBackground);
  followLook(messageBox_, [this](const AuthLook& look) {
    QColor tint = look.error;
    tint.setAlphaF(0.25f);
    // The id selector keeps the tint on the box itself; a bare declaration would pass down to the
    // label inside.
    messageBox_->setStyleSheet(QStringLiteral("#authMessageBox { background: %1; border-radius: 12px; }")
                                   .arg(tint.name(QColor::HexArgb)));
  });
  auto* mbLayout = new QVBoxLayout(messageBox_);
  mbLayout->setContentsMargins(12, 8, 12, 8);
  message_ = new QLabel(messageBox_);
  message_->setObjectName(QStringLiteral("authMessage"));
  // Plain text shows any markup in a message as it stands instead of rendering it.
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  QFont mf = message_->font();
  mf.setPixelSize(13);
  message_->setFont(mf);
  followLook(message_, [this](const AuthLook& look) { message_->setStyleSheet(textColourSheet(look.text)); });
  mbLayout->addWidget(message_);
  // Hidden until setMessage gets a text; a hidden widget takes no room in the layout.
  messageBox_->hide();
  layout->addWidget(messageBox_);

  submit_ = new SubmitButton(scheduler, card_);
  layout->addWidget(submit_);
  connect(submit_, &QPushButton::clicked, this, &AuthFrame::submitRequested);

  secondary_ = makeTextButton(QString(), card_);
  secondary_->setObjectName(QStringLiteral("authSecondaryButton"));
  layout->addWidget(secondary_, 0, Qt::AlignHCenter);
  connect(secondary_, &QPushButton::clicked, this, &AuthFrame::secondaryRequested);

  auto* build = new QLabel(strings->authBuildLabel(), card_);
  build->setObjectName(QStringLiteral("authBuildLabel"));
  build->setTextFormat(Qt::PlainText);
  build->setAlignment(Qt::AlignCenter);
  QFont bf = build->font();
  bf.setPixelSize(11);
  build->setFont(bf);
  followLook(build, [build](const AuthLook& look) { build->setStyleSheet(textColourSheet(look.muted)); });
  layout->addWidget(build);
}

void AuthFrame::setTitle(const QString& title) {
  title_->setText(title);
}

void AuthFrame::setSubmitLabel(const QString& label) {
  submit_->setText(label);
  submit_->update();
}

void AuthFrame::setSecondaryLabel(const QString& label) {
  secondary_->setText(label);
}

// Locks both buttons, but leaves whatever stands in the controls area as it is.
void AuthFrame::setBusy(bool busy) {
  submit_->setBusy(busy);
  secondary_->setEnabled(!busy);
}

// An empty message hides the whole box, so clearing an error needs no separate call.
void AuthFrame::setMessage(const QString& message) {
  message_->setText(message);
  messageBox_->setVisible(!message.isEmpty());
}

}  // namespace quorvale
