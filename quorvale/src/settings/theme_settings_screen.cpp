/*
 * Shows the wallpaper themes as a grid of preview cards, with a flat-wallpaper switch and three
 * glass-effect pills below. A tap goes through ThemeSettingsModel to the theme controller or the
 * glass gate, and the widgets are set again when the model signals. Both controller signals arrive
 * as themesChanged, which refreshes the cards and the switch; glassChanged refreshes the pills and
 * their explanation. The model keeps no copy of the theme, the flat setting or the glass mode, so
 * a refresh reads the state in force.
 */
#include "settings/theme_settings_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "async/detach.h"
#include "l10n/quorvale_l10n.h"
#include "theme/theme_description.h"
#include "ui/eased_value.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "ui/wallpaper.h"

namespace quorvale {

using kiv::messenger::Argb;
using kiv::messenger::GlassEffects;
using kiv::messenger::GlassEffectsMode;
using kiv::messenger::QuorvaleThemeId;

namespace {

constexpr Argb kLightText = 0xFFFFFCF8;
constexpr Argb kDarkText = 0xF5111216;
// By the theme's position in the enumeration.
constexpr Argb kAccents[] = {0xFFE89A55, 0xFF5BB8A8, 0xFFA65BD8, 0xFFE0682E, 0xFFD6DAE0, 0xFF2E3138};

// One preview card: the theme's own wallpaper, its name and description, and when selected a
// stronger border, a glow in its accent and the check badge.
class ThemeCard : public QWidget {
 public:
  // The emphasis starts at its end value, so a card that is already selected appears with its full
  // border and glow instead of easing in.
  ThemeCard(QuorvaleThemeId theme, ThemeSettingsModel* model, QWidget* parent)
      : QWidget(parent),
        theme_(theme),
        model_(model),
        selected_(model_->selected() == theme_),
        emphasis_(model_->scheduler(), std::chrono::milliseconds(220), [this] { update(); }, selected_ ? 1.0 : 0.0) {
    setObjectName(QStringLiteral("themeCard_") + kiv::messenger::storedIdOf(theme));
    setMinimumSize(160, 120);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(kiv::messenger::labelOf(theme));
  }

  void refresh() {
    const bool selected = model_->selected() == theme_;
    if (selected != selected_) {
      selected_ = selected;
      // The border and glow ease over; what is selected is known at once.
      emphasis_.animateTo(selected ? 1.0 : 0.0);
    }
    // Repaints even when the selection stayed the same, because a change of the flat setting also
    // comes through here and alters the wallpaper.
    update();
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A press that is dragged off the card before the release chooses nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      model_->chooseTheme(theme_);
  }

  // Paints from back to front: glow, wallpaper, shade, border, texts, badge. The wallpaper covers
  // the inner half of the glow's strokes, so only the part outside the card remains visible.
  void paintEvent(QPaintEvent*) override {
    const double emphasis = emphasis_.value();
    const ThemeCardLook look = themeCardLook(theme_);
    const auto& info = kiv::messenger::infoOf(theme_);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 6 px margin is the room for the glow: its widest stroke is 12 px, half of it outside the
    // outline.
    const QRectF box = QRectF(rect()).adjusted(6, 6, -6, -6);
    QPainterPath shape;
    shape.addRoundedRect(box, 18, 18);
    // Tests the eased value and not selected_, so the glow also fades out on a card that has just
    // lost the selection.
    if (emphasis > 0) {
      // The glow: the accent at half strength, fading outwards.
      QColor glow = QColor::fromRgba(look.accent);
      // Goes from the widest, faintest stroke to the narrowest. The weights 1 to 6 add up to 21,
      // so at full emphasis the alphas run from about 0.024 to 0.143 and sum to 0.5 where all
      // strokes overlap, next to the outline.
      for (int i = 6; i >= 1; --i) {
        glow.setAlphaF(0.5 * emphasis * (7 - i) / 21.0);
        p.setPen(QPen(glow, i * 2.0));
        p.drawPath(shape);
      }
    }
    const QImage* image = cache_.ensure(info.palette, model_->flat(), box.size(), devicePixelRatioF());
    p.save();
    p.setClipPath(shape);
    if (image != nullptr) {
      p.drawImage(box, *image);
    } else {
      // Without a cached image the wallpaper is painted directly. It is drawn from the origin at
      // the box's size, hence the shift to the box's corner.
      p.translate(box.topLeft());
      kiv::messenger::paintWallpaper(
          p, box.size(),
          model_->flat() ? kiv::messenger::wallpaperDesign(info.palette).withoutBlobs()
                         : kiv::messenger::wallpaperDesign(info.palette));
      // Back to widget coordinates, in which the shade's rectangle is given; the rounded clip
      // stays in force.
      p.resetTransform();
    }
    if (look.darkened) {
      // Covers the lower half only. In a card 150 px high the box is 138 px, so the shade starts
      // at its middle and reaches full strength 0.15 × 69, about 10 px, further down.
      QLinearGradient shade(box.center().x(), box.center().y(), box.center().x(), box.bottom());
      // Full strength from just above the title down, so the texts read at 4.5:1 over the
      // brightest blob of any wallpaper.
      shade.setColorAt(0, QColor(0, 0, 0, 0));
      shade.setColorAt(0.15, QColor(0, 0, 0, 160));  // 63 %
      shade.setColorAt(1, QColor(0, 0, 0, 160));
      p.fillRect(QRectF(box.left(), box.center().y(), box.width(), box.height() / 2), shade);
    }
    // Ends the rounded clip before the border is drawn, which would otherwise lose the outer half
    // of its stroke.
    p.restore();
    // The border: 0.5 px at 18 % of the theme's ink, 2 px at 85 % when selected.
    QColor edge = QColor::fromRgba(look.text);
    // Alpha and width move together: halfway through the easing the border has 51.5 % and 1.25 px.
    edge.setAlphaF(0.18 + (0.85 - 0.18) * emphasis);
    p.setPen(QPen(edge, 0.5 + 1.5 * emphasis));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    // Texts at the lower left.
    QFont title = font();
    title.setPointSizeF(title.pointSizeF() * 1.1);
    title.setWeight(QFont::DemiBold);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    // Leaves 12 px on either side of the text. The lower bound of 40 below keeps a usable wrapping
    // width should the card be very narrow.
    const int inner = static_cast<int>(box.width()) - 24;
    const QStringList lines = kiv::messenger::wrapWithEllipsis(
        themeDescription(theme_, model_->strings()), small, std::max(inner, 40), 2);
    const QFontMetricsF titleMetrics(title);
    const QFontMetricsF smallMetrics(small);
    // The top of the description, measured up from the bottom so that its last line ends 12 px
    // above the edge. With two lines of 14 px it lies 40 px above the edge; a single line moves
    // the title down by 14 px.
    double y = box.bottom() - 12 - smallMetrics.height() * lines.size();
    auto drawText = [&](const QFont& f, double baseline, const QString& text) {
      p.setFont(f);
      if (look.darkened) {
        p.setPen(QColor(0, 0, 0, 90));  // a soft shadow under light text
        p.drawText(QPointF(box.left() + 12, baseline + 1), text);
      }
      p.setPen(QColor::fromRgba(look.text));
      p.drawText(QPointF(box.left() + 12, baseline), text);
    };
    // The title's descent ends 2 px above the description.
    drawText(title, y - titleMetrics.descent() - 2, kiv::messenger::labelOf(theme_));
    for (const QString& line : lines) {
      // Steps to the bottom of the line first, then goes back up by the descent to get the
      // baseline.
      y += smallMetrics.height();
      drawText(small, y - smallMetrics.descent(), line);
    }
    // Follows selected_ and not the easing, so the badge comes and goes at once while the border
    // is still moving.
    if (selected_) {
      const QRectF badge(box.right() - 10 - 26, box.top() + 10, 26, 26);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgba(look.checkCircle));
      p.drawEllipse(badge);
      kiv::messenger::paintIcon(p, kiv::messenger::Icon::check, badge.adjusted(5, 5, -5, -5),
                                QColor::fromRgba(look.checkMark));
    }
  }

 private:
  // The order of these members matters: selected_ is initialised from theme_ and model_, and
  // emphasis_ from model_ and selected_.
  QuorvaleThemeId theme_;
  ThemeSettingsModel* model_;
  bool selected_;
  kiv::messenger::EasedValue emphasis_;
  kiv::messenger::WallpaperCache cache_;
};

QLabel* sectionLabel(const QString& text, bool title, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Keeps Qt from detecting markup in the text and rendering it as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (title) {
    QFont f = label->font();
    f.setWeight(QFont::DemiBold);
    f.setPointSizeF(f.pointSizeF() * 1.1);
    label->setFont(f);
  }
  return label;
}

}  // namespace

ThemeCardLook themeCardLook(QuorvaleThemeId theme) {
  // The enumeration value is the index, so each theme needs its accent at the same position in
  // kAccents.
  const Argb accent = kAccents[static_cast<int>(theme)];
  // Paper takes its accent for the texts as well and is the one theme without the shade and the
  // text shadow.
  if (theme == QuorvaleThemeId::paper) return {accent, accent, kLightText, kDarkText, false};
  return {accent, kLightText, kiv::messenger::infoOf(theme).checkColor, kLightText, true};
}

// ---- the model

ThemeSettingsModel::ThemeSettingsModel(kiv::messenger::ThemeController* themes,
                                       kiv::messenger::GlassEffectsGate* glass,
                                       std::shared_ptr<const QuorvaleL10n> strings, QObject* parent,
                                       kiv::async::Scheduler* scheduler)
    : QObject(parent),
      themes_(themes),
      glass_(glass),
      strings_(std::move(strings)),
      scheduler_(scheduler ? scheduler : &kiv::async::Scheduler::real()) {
  // Both signals are passed on as one, since the screen refreshes the same widgets for either. The
  // controller is used without a null check here and in the getters, so it has to be given and
  // must outlive the model; the glass gate may be null.
  connect(themes_, &kiv::messenger::ThemeController::themeChanged, this,
          &ThemeSettingsModel::themesChanged);
  connect(themes_, &kiv::messenger::ThemeController::flatWallpaperChanged, this,
          &ThemeSettingsModel::themesChanged);
}

QuorvaleThemeId ThemeSettingsModel::selected() const {
  return themes_->theme();
}

bool ThemeSettingsModel::flat() const {
  return themes_->flatWallpaper();
}

void ThemeSettingsModel::chooseTheme(QuorvaleThemeId theme) {
  // A tap on the theme in use ends here. Otherwise the cards change when the controller signals,
  // not through the tap itself.
  if (theme == themes_->theme()) return;
  kiv::async::detach(themes_->setTheme(theme));
}

void ThemeSettingsModel::setFlat(bool flat) {
  kiv::async::detach(themes_->setFlat(flat));
}

GlassEffectsMode ThemeSettingsModel::glassMode() const {
  // The mode is read from the shared GlassEffects, while changes go through the gate.
  return GlassEffects::instance().mode();
}

QString ThemeSettingsModel::glassExplanation() const {
  // Only the automatic mode needs to say what it resolved to; a fixed mode has one text for both
  // on and off.
  if (glassMode() != GlassEffectsMode::automatic) return strings_->themeGlassFixed();
  return strings_->themeGlassAuto(GlassEffects::instance().enabled() ? strings_->themeGlassBlurOn()
                                                                     : strings_->themeGlassNoBlur());
}

QStringList ThemeSettingsModel::pillLabels() const {
  // The order must match the modes array in the screen's constructor, which pairs label and mode
  // by index.
  return {strings_->themeGlassPillAuto(), strings_->themeGlassPillOn(), strings_->themeGlassPillOff()};
}

void ThemeSettingsModel::chooseGlassMode(GlassEffectsMode mode) {
  // The gate applies the mode before its first wait; the write goes on by itself.
  if (glass_) kiv::async::detach(glass_->setMode(mode));
  // Sent even without a gate or when the mode stays the same: a click flips a checkable pill by
  // itself, and the listener then puts the checks back to the mode in force.
  Q_EMIT glassChanged();
}

// ---- the screen

ThemeSettingsScreen::ThemeSettingsScreen(ThemeSettingsModel* model, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("themeSettingsScreen"));
  const QuorvaleL10n& strings = model_->strings();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(8, 8, 16, 8);
  auto* back = new kiv::messenger::KivBackButton(this);
  bar->addWidget(back);
  auto* title = sectionLabel(strings.themeSettingsTitle(), true, this);
  title->setObjectName(QStringLiteral("themeSettingsTitle"));
  // The app bar's title, as large as the other settings pages' titles.
  QFont titleFont = title->font();
  titleFont.setPixelSize(20);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  bar->addWidget(title, 1);
  outer->addLayout(bar);
  kiv::messenger::installBackNavigation(this);
  connect(back, &QAbstractButton::clicked, this, [this] { kiv::messenger::popPushedPage(this); });

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setAttribute(Qt::WA_TranslucentBackground);
  scroll->viewport()->setAutoFillBackground(false);
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 8, 16, 24);
  column->setSpacing(16);

  auto* grid = new QGridLayout();
  grid->setSpacing(4);
  int index = 0;
  for (const auto& info : kiv::messenger::quorvaleThemes()) {
    auto* card = new ThemeCard(info.id, model_, content);
    card->setMinimumHeight(150);
    cards_.push_back(card);
    // Two columns filled row by row: the third card, index 2, lands in row 1, column 0.
    grid->addWidget(card, index / 2, index % 2);
    ++index;
  }
  column->addLayout(grid);

  auto* flatRow = new QHBoxLayout();
  auto* flatTexts = new QVBoxLayout();
  flatTexts->addWidget(sectionLabel(strings.themeFlatTitle(), true, content));
  flatTexts->addWidget(sectionLabel(strings.themeFlatExplanation(), false, content));
  flatRow->addLayout(flatTexts, 1);
  flat_ = new kiv::messenger::KivSwitch(content);
  flat_->setObjectName(QStringLiteral("themeFlatSwitch"));
  flat_->setAccessibleName(strings.themeFlatTitle());
  // Set before the connection below, so the initial state is not reported as a user's change.
  flat_->setChecked(model_->flat());
  flatRow->addWidget(flat_, 0, Qt::AlignVCenter);
  column->addLayout(flatRow);
  connect(flat_, &QAbstractButton::toggled, model_, [this](bool on) {
    // Passes on only a position that differs from the model's, so setting the switch to the known
    // state starts no write.
    if (on != model_->flat()) model_->setFlat(on);
  });

  column->addWidget(sectionLabel(strings.themeGlassTitle(), true, content));
  glassExplanation_ = sectionLabel(QString(), false, content);
  glassExplanation_->setObjectName(QStringLiteral("themeGlassExplanation"));
  column->addWidget(glassExplanation_);
  auto* pills = new QHBoxLayout();
  pills->setSpacing(8);
  const QStringList labels = model_->pillLabels();
  const GlassEffectsMode modes[] = {GlassEffectsMode::automatic, GlassEffectsMode::on,
                                    GlassEffectsMode::off};
  for (int i = 0; i < 3; ++i) {
    auto* pill = new kiv::messenger::KivPill(labels[i], content);
    pill->setCheckable(true);
    pill->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    pills->addWidget(pill, 1);
    pills_.push_back(pill);
    const GlassEffectsMode mode = modes[i];
    connect(pill, &QAbstractButton::clicked, model_, [this, mode] { model_->chooseGlassMode(mode); });
  }
  column->addLayout(pills);
  column->addStretch(1);
  kiv::messenger::placeScrollPage(scroll, content);
  // Set after setWidget, which turns the filling on: the window's wallpaper shows through.
  outer->addWidget(scroll, 1);

  connect(model_, &ThemeSettingsModel::themesChanged, this, [this] {
    for (QWidget* card : cards_) static_cast<ThemeCard*>(card)->refresh();
    // Without the blocker, setChecked would emit toggled and run the switch's handler for a change
    // that came from the model.
    const QSignalBlocker quiet(flat_);
    flat_->setChecked(model_->flat());
  });
  connect(model_, &ThemeSettingsModel::glassChanged, this, &ThemeSettingsScreen::rebuildGlass);
  // No signal has come yet, so this call fills in the explanation and checks the pill of the
  // current mode.
  rebuildGlass();
  // The fill eases from here on; the first state shows at once.
  for (auto* pill : pills_) pill->animateFill(model_->scheduler(), std::chrono::milliseconds(180));
}

QWidget* ThemeSettingsScreen::card(QuorvaleThemeId theme) const {
  // Cards are stored in the order of quorvaleThemes(), so this lookup relies on that list
  // following the enumeration. A value beyond the list throws std::out_of_range.
  return cards_.at(static_cast<std::size_t>(theme));
}

void ThemeSettingsScreen::rebuildGlass() {
  glassExplanation_->setText(model_->glassExplanation());
  const int current = static_cast<int>(model_->glassMode());
  // Compares the pill's index with the mode's enumeration value, so automatic, on and off have to
  // be 0, 1 and 2. Setting all three leaves exactly one checked.
  for (int i = 0; i < 3; ++i) pills_[static_cast<std::size_t>(i)]->setChecked(i == current);
}

}  // namespace quorvale
