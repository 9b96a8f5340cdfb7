/*
 * Builds the root's phase views and picks the message a failed start shows. An error arrives as an
 * exception_ptr, is sorted by rethrowing it into typed catch blocks, and ends as one localized
 * line on the retry screen. The splash and the switching cover share the progress ring, which
 * animates only while it is visible and has no value. Texts, and the ink of labels and button
 * icons, are taken once at construction, so a new language or theme needs a new view; the ring and
 * the cloud icon read their ink at each paint.
 */
#include "frame/phase_screens.h"

#include <algorithm>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "async/errors.h"
#include "auth/account_store.h"
#include "client/rpc_errors.h"
#include "utils/key_value_store.h"
#include "ui/icons.h"
#include "ui/theme_access.h"

namespace quorvale {

using kiv::messenger::Icon;
using kiv::messenger::inkOf;
using kiv::messenger::paintIcon;

// A case-sensitive substring search, so a mark is found inside a longer message too; empty text
// matches nothing.
bool looksLikeNoConnectionText(const QString& text) {
  static const char16_t* const kMarks[] = {u"SocketException", u"Failed host lookup", u"Connection refused",
                                           u"Connection timed out", u"Network is unreachable"};
  for (const char16_t* mark : kMarks) {
    if (text.contains(QString::fromUtf16(mark))) return true;
  }
  return false;
}

// An exception_ptr can only be examined by rethrowing it, and the first matching handler wins: the
// specific types must stand before std::exception. Null and non-standard exceptions count as not a
// connection problem.
bool looksLikeNoConnection(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const kiv::async::TimeoutException&) {
    return true;
  } catch (const kiv::rpc::RpcClientException& e) {
    // Status -1 is a transport failure: the request never got an answer.
    return e.statusCode() == -1 || looksLikeNoConnectionText(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    return looksLikeNoConnectionText(QString::fromUtf8(e.what()));
  } catch (...) {
    return false;
  }
}

// Null gives an empty string; a thrown object not derived from std::exception has no message to
// read, so it gets a fixed text.
QString errorText(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

bool isStorageFailure(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const SessionStorageUnavailableException&) {
    return true;
  } catch (const kiv::messenger::KeyValueStoreError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The storage test runs first, so a storage error whose text happens to contain a connection mark
// still gets the keyring message. Whatever neither test claims is shown with its own text.
QString bootErrorMessage(std::exception_ptr error, const QuorvaleL10n& strings) {
  // The store's own text names its classes; the user needs to know what to start instead.
  if (isStorageFailure(error)) return strings.bootErrorKeyringUnavailable();
  if (looksLikeNoConnection(error)) return strings.bootErrorNoConnection();
  return strings.bootErrorCouldNotConnect(errorText(error));
}

namespace {

QLabel* centredLabel(QWidget* parent, const QString& text, int pixelSize) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);  // error texts may come from the server
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  label->setFont(f);
  label->setText(text);
  const auto ink = inkOf(parent);
  // HexArgb keeps the alpha in the colour name (#AARRGGBB), which the style sheet needs to draw
  // translucent ink.
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                           .arg(QColor::fromRgba(ink.warm(235)).name(QColor::HexArgb)));
  return label;
}

class IconView : public QWidget {
 public:
  IconView(Icon icon, int size, QWidget* parent) : QWidget(parent), icon_(icon) { setFixedSize(size, size); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintIcon(p, icon_, QRectF(rect()), QColor::fromRgba(inkOf(this).ink(200)));
  }

 private:
  Icon icon_;
};

}  // namespace

ProgressRing::ProgressRing(int diameter, double stroke, QWidget* parent)
    : QWidget(parent), stroke_(stroke), spin_(new QVariantAnimation(this)) {
  setFixedSize(diameter, diameter);
  spin_->setStartValue(0.0);
  spin_->setEndValue(360.0);
  spin_->setDuration(1100);
  // -1 loops until stop() is called; the show and hide handlers and setValue do that, so a hidden
  // ring costs no repaints.
  spin_->setLoopCount(-1);
  connect(spin_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

ProgressRing::~ProgressRing() = default;

void ProgressRing::setValue(std::optional<double> value) {
  // Clamped before the comparison, so 1.2 on a ring already at 1.0 changes nothing and causes no
  // repaint.
  if (value) value = std::clamp(*value, 0.0, 1.0);
  if (value == value_) return;
  value_ = value;
  if (value_) {
    // Going back to no value while hidden starts nothing here; showEvent starts the spin once the
    // ring appears.
    spin_->stop();
  } else if (isVisible()) {
    spin_->start();
  }
  update();
}

void ProgressRing::showEvent(QShowEvent*) {
  if (!value_) spin_->start();
}

void ProgressRing::hideEvent(QHideEvent*) {
  spin_->stop();
}

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto ink = inkOf(this);
  // The pen straddles its path, so the box is inset by half the stroke to keep the ring uncut: 28
  // wide with stroke 2.5 runs from 1.25 to 26.75.
  const QRectF box = QRectF(rect()).adjusted(stroke_ / 2, stroke_ / 2, -stroke_ / 2, -stroke_ / 2);
  p.setPen(QPen(QColor::fromRgba(ink.ink(40)), stroke_));
  p.drawEllipse(box);
  QPen arc(QColor::fromRgba(ink.ink(230)), stroke_, Qt::SolidLine, Qt::RoundCap);
  p.setPen(arc);
  // drawArc counts in sixteenths of a degree, zero at three o'clock and positive counterclockwise.
  // A value of 0.25 gives a span of -1440, a quarter turn clockwise from the top.
  if (value_) {
    // Clockwise from the top.
    p.drawArc(box, 90 * 16, -static_cast<int>(*value_ * 360 * 16));
    return;
  }
  // The start moves clockwise as the animation value grows: at 0 it is the top (1440), at 90 it is
  // three o'clock (0). The 100 degree span runs counterclockwise from it, so the arc trails behind
  // its leading end.
  const int start = static_cast<int>(-spin_->currentValue().toDouble() * 16) + 90 * 16;
  p.drawArc(box, start, 100 * 16);
}

SplashScreen::SplashScreen(const QuorvaleL10n& strings, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("splashScreen"));
  auto* layout = new QVBoxLayout(this);
  // Equal stretches above and below keep the ring and label in the vertical middle.
  layout->addStretch(1);
  auto* ring = new ProgressRing(28, 2.5, this);
  layout->addWidget(ring, 0, Qt::AlignHCenter);
  layout->addSpacing(16);
  label_ = centredLabel(this, strings.splashConnecting(), 15);
  layout->addWidget(label_);
  layout->addStretch(1);
}

QString SplashScreen::text() const {
  return label_->text();
}

ErrorRetryScreen::ErrorRetryScreen(std::exception_ptr error, std::function<void()> retry,
                                   const QuorvaleL10n& strings, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("errorRetryScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 32, 32, 32);
  layout->addStretch(1);
  layout->addWidget(new IconView(Icon::cloudOff, 64, this), 0, Qt::AlignHCenter);
  layout->addSpacing(16);
  message_ = centredLabel(this, bootErrorMessage(error, strings), 15);
  layout->addWidget(message_);
  layout->addSpacing(20);
  retry_ = new QPushButton(strings.bootErrorRetry(), this);
  retry_->setObjectName(QStringLiteral("filled"));
  const auto ink = inkOf(parent);
  // Drawn at 36 pixels and shown at 18, which leaves detail for high-density screens.
  QPixmap icon(QSize(36, 36));
  icon.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the pixmap is handed to QIcon; a pixmap should not
    // be copied while it is being painted on.
    QPainter p(&icon);
    paintIcon(p, Icon::refresh, QRectF(0, 0, 36, 36), QColor::fromRgba(ink.onAccent));
  }
  retry_->setIcon(QIcon(icon));
  retry_->setIconSize(QSize(18, 18));
  // The button's connection owns the callback; an empty one makes the click do nothing.
  connect(retry_, &QPushButton::clicked, this, [retry = std::move(retry)] {
    if (retry) retry();
  });
  layout->addWidget(retry_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
}

QString ErrorRetryScreen::message() const {
  return message_->text();
}

SwitchingOverlay::SwitchingOverlay(const QuorvaleL10n& strings, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("switchingOverlay"));
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  layout->addWidget(new ProgressRing(30, 2.5, this), 0, Qt::AlignHCenter);
  layout->addSpacing(18);
  label_ = new QLabel(strings.switchingAccount(), this);
  label_->setObjectName(QStringLiteral("switchingLabel"));
  label_->setAlignment(Qt::AlignCenter);
  label_->setStyleSheet(QStringLiteral("color: #F5FFFCF8; background: transparent;"));
  layout->addWidget(label_);
  layout->addStretch(1);
}

QString SwitchingOverlay::text() const {
  return label_->text();
}

void SwitchingOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // An opaque fill in a fixed colour hides whatever lies beneath, and the label's fixed light
  // colour is matched to it rather than to the theme.
  p.fillRect(rect(), QColor(0x12, 0x10, 0x14));
}

AddAccountChrome::AddAccountChrome(QWidget* wrapped, std::function<void()> cancel, const QuorvaleL10n& strings,
                                   QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("addAccountChrome"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 0);
  back_ = new QPushButton(strings.backToCurrentAccount(), this);
  back_->setObjectName(QStringLiteral("textButton"));
  back_->setFlat(true);
  const auto ink = inkOf(parent);
  QPixmap icon(QSize(36, 36));
  icon.fill(Qt::transparent);
  {
    QPainter p(&icon);
    paintIcon(p, Icon::arrowBack, QRectF(0, 0, 36, 36), QColor::fromRgba(ink.inkColor));
  }
  back_->setIcon(QIcon(icon));
  back_->setIconSize(QSize(18, 18));
  connect(back_, &QPushButton::clicked, this, [cancel = std::move(cancel)] {
    if (cancel) cancel();
  });
  layout->addWidget(back_, 0, Qt::AlignLeft);
  if (wrapped) {
    // Reparenting hands the wrapped view to this chrome, which then deletes it along with itself.
    // Stretch 1 gives it the height left under the back button; with null only the button is laid
    // out.
    wrapped->setParent(this);
    layout->addWidget(wrapped, 1);
  }
}

}  // namespace quorvale
