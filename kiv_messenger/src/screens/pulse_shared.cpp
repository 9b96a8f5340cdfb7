/*
 * Holds the pieces the Pulse screens share: status ranks and colours, period labels, small painted
 * widgets, dialog parts, the folder tree and the rules of the new-monitor form. PulseTree::build
 * takes flat lists of folders and monitors, groups and sorts them once, and later lookups and
 * status roll-ups read those groups. The form keeps raw text while the user edits; submit checks
 * it with valid and only then turns it into typed values with defaults. Colours come from the
 * theme scheme of the widget passed in, with fixed or palette fallbacks, so widgets that bake them
 * into icons must redo that when the palette changes.
 */
#include "screens/pulse_shared.h"

#include <algorithm>
#include <limits>

#include <QDateTime>
#include <QDialog>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/relative_time.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

// In seconds, from one minute to seven days. pulsePeriodLabel has its own case for each value, so
// a period added here needs one there too, or it shows as a bare number of seconds.
constexpr std::int64_t kStandardPeriods[] = {60, 300, 900, 1800, 3600, 86400, 604800};
constexpr std::int64_t kDayMillis = 86'400'000;
// Roll-ups stop this deep: a server tree is never near it, a malformed one must not recurse
// without end.
constexpr int kMaxTreeDepth = 256;

QColor onSurface(const QWidget* context) {
  // Without a widget there is neither a scheme nor a palette to ask, so a fixed dark colour stands
  // in.
  if (!context) return QColor(0x1C, 0x1B, 0x1F);
  return QColor::fromRgba(schemeOf(context).onSurface.value_or(context->palette().color(QPalette::WindowText).rgba()));
}

// Explicit sort order wins, and names compared without case only break ties. Folders equal in both
// compare as neither less, which leaves them in input order under the stable sort in
// PulseTree::build.
bool lessFolder(const proto::PulseFolder& a, const proto::PulseFolder& b) {
  if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
  // QString::toLower does not depend on the locale; QString's < compares code units.
  return QString::fromStdString(a.name).toLower() < QString::fromStdString(b.name).toLower();
}

// Accepts only characters a shell takes literally without quotes. "?" and "&" are not in the set,
// so a URL with a query string is not plain and pulseBeatCommand puts it in quotes.
bool urlIsPlain(const QString& url) {
  for (const QChar c : url) {
    const char16_t u = c.unicode();
    const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                    QStringView(u"-._~:/@%+=,").contains(c);
    if (!ok) return false;
  }
  return true;
}

// The token always sits inside single quotes, so only a single quote or a control character makes
// it not plain; spaces and "$" are literal there.
bool tokenIsPlain(const QString& token) {
  for (const QChar c : token) {
    if (c == u'\'' || c.category() == QChar::Other_Control) return false;
  }
  return true;
}

// Nothing can be escaped inside single quotes in a shell, so each quote closes the string, adds an
// escaped quote and opens it again: a'b becomes a'\''b.
QString quoteInside(QString text) { return text.replace(u'\'', QStringLiteral("'\\''")); }

}  // namespace

// ---- status vocabulary

int pulseStatusRank(std::string_view status) {
  // Higher is worse, and rollupInto keeps the highest rank it meets. "ok" and any status not
  // listed share rank 0.
  if (status == "down") return 4;
  if (status == "error") return 3;
  if (status == "warn") return 2;
  if (status == "late") return 1;
  return 0;
}

QColor pulseStatusColor(const QWidget* context, const std::optional<std::string>& status) {
  const QColor error = context ? QColor::fromRgba(schemeOf(context).error.value_or(0xFFB3261E))
                               : QColor(0xB3, 0x26, 0x1E);
  // An empty status equals none of these strings, so it falls through to the same faded text
  // colour as an unknown one.
  if (status == "down" || status == "error") return error;
  if (status == "warn") return QColor(0xF5, 0x7C, 0x00);
  if (status == "late") return QColor(0xFF, 0xB3, 0x00);
  if (status == "ok") return QColor(0x2E, 0x9D, 0x4F);
  return faded(onSurface(context), 0.35);
}

std::optional<QString> pulseStatusBadge(const KivL10n& strings, std::string_view status) {
  if (status == "down") return strings.pulseBadgeDown();
  if (status == "late") return strings.pulseBadgeLate();
  return std::nullopt;
}

// ---- periods

QString pulsePeriodLabel(const KivL10n& strings, std::int64_t seconds) {
  switch (seconds) {
    case 60: return strings.pulsePeriod60();
    case 300: return strings.pulsePeriod300();
    case 900: return strings.pulsePeriod900();
    case 1800: return strings.pulsePeriod1800();
    case 3600: return strings.pulsePeriod3600();
    case 86400: return strings.pulsePeriod86400();
    case 604800: return strings.pulsePeriod604800();
    // Reached by periods outside the standard list, for example 120 gives "120 s".
    default: return QString::number(seconds) + QStringLiteral(" s");
  }
}

std::vector<PulsePeriodItem> pulsePeriodMenuItems(const KivL10n& strings, std::optional<std::int64_t> include) {
  std::vector<std::int64_t> values(std::begin(kStandardPeriods), std::end(kStandardPeriods));
  // A monitor's current period may not be a standard one; adding it lets the menu still show it.
  // With 120 the sorted menu starts 60, 120, 300, while 300 is already there and is not added
  // twice.
  if (include && std::find(values.begin(), values.end(), *include) == values.end()) values.push_back(*include);
  std::sort(values.begin(), values.end());
  std::vector<PulsePeriodItem> out;
  out.reserve(values.size());
  for (std::int64_t v : values) out.push_back({v, pulsePeriodLabel(strings, v)});
  return out;
}

void reportPulseActionFailed(std::exception_ptr error, const std::string& operation) {
  // KivMessenger::runtime() is used only once the messenger is initialized; before that the error
  // is dropped silently.
  if (!KivMessenger::isInitialized()) return;
  KivMessenger::runtime().reportError(std::move(error), {{"pulse.action", operation}});
}

std::optional<proto::PulseMonitor> resolveOpenMonitor(const std::vector<proto::PulseMonitor>& monitors,
                                                      const std::optional<proto::PulseMonitor>& open) {
  // The result is the entry from the fresh list, matched by id, not the older copy in open. It is
  // empty when nothing is open, the open monitor has no id, or its id is no longer in the list.
  if (!open || !open->id) return std::nullopt;
  for (const auto& m : monitors) {
    if (m.id == open->id) return m;
  }
  return std::nullopt;
}

// ---- painting

void paintPulseStatusDot(QPainter& painter, QPointF centre, const QColor& colour, double diameter) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  // This drawEllipse overload takes the centre and two radii, hence half the diameter for each.
  painter.drawEllipse(centre, diameter / 2, diameter / 2);
  painter.restore();
}

double paintPulseBadge(QPainter& painter, QPointF topLeft, const QString& text, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QFont f = painter.font();
  f.setPixelSize(11);
  f.setWeight(QFont::Medium);
  painter.setFont(f);
  const QFontMetricsF fm(f);
  // Leaves 6 pixels on each side of the text and 2 above and below. The box width is returned at
  // the end, so a caller can place what follows the badge.
  const QRectF box(topLeft, QSizeF(fm.horizontalAdvance(text) + 12, fm.height() + 4));
  QColor fill = colour;
  // Scales the colour's own alpha rather than replacing it, so a half-transparent colour (0.5)
  // gets a fill of 0.075.
  fill.setAlphaF(colour.alphaF() * 0.15);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(box, 6, 6);
  painter.setPen(colour);
  painter.drawText(box, Qt::AlignCenter, text);
  painter.restore();
  return box.width();
}

PulseStatusDot::PulseStatusDot(QColor colour, int diameter, QWidget* parent)
    : QWidget(parent), colour_(colour) {
  setFixedSize(diameter, diameter);
}

void PulseStatusDot::setColour(QColor colour) {
  colour_ = colour;
  update();
}

void PulseStatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintPulseStatusDot(p, QRectF(rect()).center(), colour_, width());
}

PulseBadge::PulseBadge(const QString& text, QColor colour, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(text);
  QFont f = font();
  f.setPixelSize(11);
  f.setWeight(QFont::Medium);
  setFont(f);
  QColor fill = colour;
  fill.setAlphaF(0.15);
  // HexArgb keeps the alpha channel in the style sheet; a plain hex name would drop it and make
  // the 15 percent fill opaque.
  setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px; padding: 1px 6px; }")
                    .arg(colour.name(QColor::HexArgb), fill.name(QColor::HexArgb)));
}

PulseCenteredMessage::PulseCenteredMessage(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  // One part of the free height goes above and two parts below (the stretch at the end), so the
  // block sits above the middle.
  column->addStretch(1);
  icon_ = new QLabel(this);
  icon_->setAlignment(Qt::AlignCenter);
  column->addWidget(icon_);
  column->addSpacing(12);
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("pulseCentredMessage"));
  message_->setTextFormat(Qt::PlainText);
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  QFont mf = message_->font();
  mf.setPixelSize(16);
  message_->setFont(mf);
  column->addWidget(message_);
  secondary_ = new QLabel(this);
  secondary_->setObjectName(QStringLiteral("pulseCentredSecondary"));
  secondary_->setTextFormat(Qt::PlainText);
  secondary_->setAlignment(Qt::AlignCenter);
  secondary_->setWordWrap(true);
  column->addWidget(secondary_);
  column->addSpacing(12);
  button_ = new QPushButton(this);
  button_->setObjectName(QStringLiteral("pulseCentredButton"));
  button_->setIconSize(QSize(18, 18));
  column->addWidget(button_, 0, Qt::AlignCenter);
  column->addStretch(2);
  connect(button_, &QPushButton::clicked, this, &PulseCenteredMessage::buttonClicked);
}

// Takes the place of QWidget::show for callers of this class and does not make the page itself
// visible. An empty secondary text or button text hides that widget.
void PulseCenteredMessage::show(Icon icon, const QString& message, const QString& secondary,
                                const QString& button) {
  iconKind_ = icon;
  message_->setText(message);
  secondary_->setText(secondary);
  secondary_->setVisible(!secondary.isEmpty());
  button_->setText(button);
  button_->setVisible(!button.isEmpty());
  repaintIcon();
}

QString PulseCenteredMessage::message() const { return message_->text(); }
// isVisibleTo asks whether the label would show if this page did, so the answer is right even
// while the page itself is hidden.
QString PulseCenteredMessage::secondary() const { return secondary_->isVisibleTo(this) ? secondary_->text() : QString(); }

void PulseCenteredMessage::repaintIcon() {
  const QColor text = onSurface(this);
  // No icon has been chosen until show has run, yet a palette change can arrive before that.
  if (iconKind_) icon_->setPixmap(iconPixmap(*iconKind_, 56, faded(text, 0.4)));
  QFont sf = secondary_->font();
  sf.setPixelSize(12);
  secondary_->setFont(sf);
  QPalette sp = secondary_->palette();
  sp.setColor(QPalette::WindowText, faded(text, 0.5));
  secondary_->setPalette(sp);
  button_->setIcon(QIcon(iconPixmap(Icon::refresh, 18, text)));
}

void PulseCenteredMessage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The pixmaps and the secondary label's palette hold fixed colours, so they do not follow a
  // theme change by themselves. repaintIcon sets palettes on children only, so it does not trigger
  // this branch again.
  if (event->type() == QEvent::PaletteChange) repaintIcon();
}

// Installs the outer layout and heading and returns the layout, which the caller fills and then
// hands to pulseDialogActions for the button row.
QVBoxLayout* pulseDialogFrame(QDialog* dialog, const QString& name, const QString& title) {
  dialog->setObjectName(name);
  dialog->setWindowTitle(title);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  auto* heading = new QLabel(title, dialog);
  heading->setTextFormat(Qt::PlainText);
  QFont tf = heading->font();
  tf.setPixelSize(20);
  heading->setFont(tf);
  layout->addWidget(heading);
  return layout;
}

// Only the cancel button is connected here, to reject. The confirm button is returned unconnected
// so that the caller can validate or send before it closes the dialog. An empty cancel text leaves
// that button out.
QPushButton* pulseDialogActions(QDialog* dialog, QVBoxLayout* layout, const QString& cancelText,
                                const QString& confirmName, const QString& confirmText,
                                std::optional<QColor> confirmColour) {
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  if (!cancelText.isEmpty()) {
    auto* cancel = new QPushButton(cancelText, dialog);
    cancel->setObjectName(QStringLiteral("pulseDialogCancel"));
    cancel->setFlat(true);
    // Inside a QDialog push buttons are auto-default, so without this the Enter key could trigger
    // cancel.
    cancel->setAutoDefault(false);
    row->addWidget(cancel);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  }
  auto* confirm = new QPushButton(confirmText, dialog);
  confirm->setObjectName(confirmName);
  confirm->setMinimumHeight(36);
  const QColor fill = confirmColour.value_or(QColor::fromRgba(schemeOf(dialog->parentWidget()).primary.value_or(0xFF6750A4)));
  confirm->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 18px;"
                                        " padding: 0 18px; font-weight: 600; }"
                                        "QPushButton:disabled { background: %2; }")
                             .arg(fill.name(QColor::HexArgb), faded(fill, 0.35).name(QColor::HexArgb)));
  row->addWidget(confirm);
  layout->addLayout(row);
  return confirm;
}

QColor pulseInk(const QWidget* w) {
  // The widget must not be null: value_or evaluates its argument even when the scheme has a
  // colour, so the palette is read on each call.
  return QColor::fromRgba(schemeOf(w).onSurface.value_or(w->palette().color(QPalette::WindowText).rgba()));
}

// Hands the title label back through the reference parameter; the bar owns it, so the pointer is
// good only as long as the bar lives.
QWidget* pulsePageBar(QWidget* page, QLabel*& title, int leftMargin) {
  auto* bar = new QWidget(page);
  bar->setFixedHeight(56);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(leftMargin, 0, 8, 0);
  title = new QLabel(bar);
  title->setTextFormat(Qt::PlainText);
  QFont tf = title->font();
  tf.setPixelSize(20);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  row->addWidget(title, 1);
  return bar;
}

QWidget* pulseProgressPage(QWidget* parent) {
  auto* page = new QWidget(parent);
  auto* box = new QVBoxLayout(page);
  auto* progress = new QProgressBar(page);
  progress->setObjectName(QStringLiteral("pulseProgress"));
  // An equal minimum and maximum of 0 puts the bar in Qt's busy mode, with no percentage.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setFixedSize(160, 4);
  box->addWidget(progress, 0, Qt::AlignCenter);
  return page;
}

// ---- tree

PulseTree PulseTree::build(std::vector<proto::PulseFolder> folders, std::vector<proto::PulseMonitor> monitors) {
  // The groups store indexes into folders_ and monitors_, not pointers, so they stay right when
  // the tree is copied or moved. The two vectors must not be reordered after this point. An empty
  // parent or folder id is a key of its own and stands for the top level.
  PulseTree t;
  t.folders_ = std::move(folders);
  t.monitors_ = std::move(monitors);
  for (std::size_t i = 0; i < t.folders_.size(); ++i) t.foldersByParent_[t.folders_[i].parentId].push_back(i);
  for (std::size_t i = 0; i < t.monitors_.size(); ++i) t.monitorsByFolder_[t.monitors_[i].folderId].push_back(i);
  for (auto& [parent, group] : t.foldersByParent_) {
    std::stable_sort(group.begin(), group.end(),
                     [&](std::size_t a, std::size_t b) { return lessFolder(t.folders_[a], t.folders_[b]); });
  }
  for (auto& [folder, group] : t.monitorsByFolder_) {
    // Lowercases each name once up front instead of in every comparison. The stable sort keeps
    // monitors with equal names in input order, and the sorted indexes are then written back over
    // the group.
    std::vector<std::pair<QString, std::size_t>> keyed;
    keyed.reserve(group.size());
    for (std::size_t i : group) keyed.emplace_back(QString::fromStdString(t.monitors_[i].name).toLower(), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < keyed.size(); ++k) group[k] = keyed[k].second;
  }
  return t;
}

const std::vector<std::size_t>& PulseTree::subfolders(std::optional<std::int64_t> parentId) const {
  // A shared empty list lets the method return a reference for an unknown id without adding a map
  // entry.
  static const std::vector<std::size_t> none;
  const auto it = foldersByParent_.find(parentId);
  return it == foldersByParent_.end() ? none : it->second;
}

const std::vector<std::size_t>& PulseTree::monitorsIn(std::optional<std::int64_t> folderId) const {
  static const std::vector<std::size_t> none;
  const auto it = monitorsByFolder_.find(folderId);
  return it == monitorsByFolder_.end() ? none : it->second;
}

std::optional<std::string> PulseTree::rollup(std::int64_t folderId) const {
  // Starts below the lowest rank, so even an "ok" monitor with rank 0 sets the result. It stays
  // empty only when no unpaused monitor is found in the folder or below it.
  int best = -1;
  std::optional<std::string> result;
  rollupInto(folderId, best, result, 0);
  return result;
}

void PulseTree::rollupInto(std::int64_t folderId, int& best, std::optional<std::string>& result, int depth) const {
  if (depth > kMaxTreeDepth) return;
  for (std::size_t i : monitorsIn(folderId)) {
    const auto& m = monitors_[i];
    if (m.paused) continue;
    const int rank = pulseStatusRank(m.status);
    // Strictly greater, so on a tie the first status found stays. With "ok", "late", "warn" and
    // "late" in turn, the best rank goes 0, 1, 2 and stays 2, giving "warn".
    if (rank > best) {
      best = rank;
      result = m.status;
    }
  }
  for (std::size_t i : subfolders(folderId)) {
    // A folder without an id cannot be named as a parent, so there is nothing to look up beneath
    // it.
    if (folders_[i].id) rollupInto(*folders_[i].id, best, result, depth + 1);
  }
}

QString pulseMonitorSubtitle(const KivL10n& strings, const proto::PulseMonitor& monitor,
                             const proto::PulseTlsProbe* probe, std::int64_t nowMillis,
                             const QString& localeCode) {
  // A non-blank status text wins over everything computed below. After that a TLS probe shows its
  // certificate expiry, then its last check, and other kinds show their last signal.
  if (monitor.statusText) {
    const QString text = QString::fromStdString(*monitor.statusText);
    if (!text.trimmed().isEmpty()) return text;
  }
  const QString code = localeCode.isEmpty() ? QStringLiteral("en") : localeCode;
  if (monitor.kind == "tlsProbe") {
    if (probe && probe->lastNotAfter) {
      const std::int64_t expiry = probe->lastNotAfter->millis();
      // Whole days only: an expiry 252 hours ahead is 10.5 days and shows as 10.
      const std::int64_t days = (expiry - nowMillis) / kDayMillis;  // toward zero
      if (days < 0) return strings.pulseCertificateExpired();
      const QString date = QDateTime::fromMSecsSinceEpoch(expiry).toLocalTime().toString(QStringLiteral("dd.MM.yyyy"));
      return strings.pulseDaysUntil(days, date);
    }
    if (probe && probe->lastCheckAt)
      return strings.pulseChecked(formatRelativeTime(probe->lastCheckAt->millis(), nowMillis, code, false));
    return strings.pulseNoChecks();
  }
  if (monitor.lastBeatAt)
    return strings.pulseSignal(formatRelativeTime(monitor.lastBeatAt->millis(), nowMillis, code, false));
  return strings.pulseNoSignal();
}

// ---- dialogs' rules

std::int64_t pulseIntOr(const QString& text, std::int64_t fallback) {
  // Blank text, stray characters and numbers too large for 64 bits all leave ok false and give the
  // fallback. A negative number parses and is returned as it is, so callers limit the range
  // themselves.
  bool ok = false;
  const qlonglong v = text.trimmed().toLongLong(&ok, 10);
  return ok ? static_cast<std::int64_t>(v) : fallback;
}

bool pulseNameValid(const QString& text) { return !text.trimmed().isEmpty(); }

void PulseNewMonitorForm::chooseKind(std::optional<std::string> chosen) {
  kind = chosen.value_or("heartbeat");
  // The default period follows the kind, a day for TLS probes and five minutes otherwise, until
  // the user picks one; from then on switching kinds leaves it alone.
  if (!periodChosen) periodSeconds = kind == "tlsProbe" ? 86400 : 300;
}

void PulseNewMonitorForm::choosePeriod(std::optional<std::int64_t> chosen) {
  periodSeconds = chosen.value_or(300);
  // Set even when the choice was empty and 300 was filled in, so chooseKind no longer changes the
  // period.
  periodChosen = true;
}

void PulseNewMonitorForm::chooseValidation(std::optional<std::string> chosen) {
  validationMode = chosen.value_or("publicPki");
}

bool PulseNewMonitorForm::valid() const {
  if (name.trimmed().isEmpty()) return false;
  // Host, server name and port matter only to TLS probes; for other kinds a name is enough.
  if (kind != "tlsProbe") return true;
  if (host.trimmed().isEmpty()) return false;
  if (serverName.trimmed().isEmpty()) return false;
  bool ok = false;
  const qlonglong p = port.trimmed().toLongLong(&ok, 10);
  return ok && p >= 1 && p <= 65535;
}

std::optional<PulseNewMonitor> PulseNewMonitorForm::submit() const {
  if (!valid()) return std::nullopt;
  auto noneIfBlank = [](const QString& t) -> std::optional<QString> {
    const QString v = t.trimmed();
    if (v.isEmpty()) return std::nullopt;
    return v;
  };
  PulseNewMonitor out;
  out.name = name.trimmed();
  out.folderId = folderId;
  out.periodSeconds = periodSeconds;
  // "abc" or blank gives 120 seconds, and "-5" becomes 0.
  out.graceSeconds = std::max<std::int64_t>(0, pulseIntOr(grace, 120));
  out.kind = kind;
  out.connectHost = host.trimmed();
  // For a TLS probe valid has already checked the range. For other kinds the text is unchecked,
  // and 443 is used if it is not a number.
  out.port = pulseIntOr(port, 443);
  out.serverName = serverName.trimmed();
  out.timeoutSeconds = pulseIntOr(timeout, 10);
  out.validationMode = validationMode;
  out.expectedThumbprint = noneIfBlank(thumbprint);
  out.warnBeforeDays = pulseIntOr(warn, 30);
  // The error threshold never exceeds the warning one: with warn 7 and the error field blank, 14
  // is cut to 7. This needs warnBeforeDays to be set first.
  out.errorBeforeDays = std::min(pulseIntOr(error, 14), out.warnBeforeDays);
  out.thresholdDays = thresholds.trimmed();
  out.certificateSetKey = noneIfBlank(certificateSet);
  return out;
}

QString pulseBeatCommand(const QString& beatUrl, const QString& token) {
  const QString head = QStringLiteral("curl -fsS -X POST -H 'X-Pulse-Token: ");
  // The short form leaves the URL bare. If either value is not plain, both go through quoteInside
  // and the URL gets quotes too, so a URL ending in "?a=1&b=2" stays one argument.
  if (tokenIsPlain(token) && urlIsPlain(beatUrl)) return head + token + QStringLiteral("' ") + beatUrl;
  return head + quoteInside(token) + QStringLiteral("' '") + quoteInside(beatUrl) + u'\'';
}

}  // namespace kiv::messenger
