/*
 * Turns CRM records into widgets and paints long activity lists without a widget per entry. Free
 * functions first reduce a record to display texts and openable addresses; the row widget and the
 * painted list share them, so both word an activity alike. The document tile rebuilds its whole
 * row on each state change, and runs its network work in coroutines that hold a weak pointer to
 * the tile and check it again after waiting. For the painted list, one measuring routine in the
 * delegate sets both the row heights and the paint positions, and the list fixes its own height to
 * their sum. Addresses are opened through one replaceable opener shared by the process.
 */
#include "crm/crm_rows.h"

#include <algorithm>
#include <stdexcept>

#include <QAbstractListModel>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QStyledItemDelegate>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "crm/crm_components.h"
#include "crm/crm_format.h"
#include "i18n/kiv_l10n.h"
#include "ui/image_cache.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "utils/web_url.h"

namespace kiv::messenger {

namespace {

// Missing and empty text both come out as an empty string, so callers that must tell them apart
// test the optional first.
QString q(const std::optional<std::string>& text) { return text ? QString::fromStdString(*text) : QString(); }

// The static is created on first use and starts out empty, which crmUrlOpener() reads as "use the
// desktop".
CrmUrlOpener& crmOpenerSlot() {
  static CrmUrlOpener opener;
  return opener;
}

// The constant is an opaque fallback for a scheme that leaves this colour unset.
QColor onSurface(const QWidget* w) { return QColor::fromRgba(schemeOf(w).onSurface.value_or(0xFF1C1B1F)); }

// The round initial of an activity: primary circle, bold on-primary letter.
class InitialCircle : public QWidget {
 public:
  // The fixed 32 px matches kActivityCircle, which the painted list uses for the same circle;
  // change both together.
  explicit InitialCircle(QString initial) : initial_(std::move(initial)) { setFixedSize(32, 32); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The scheme is read at every paint rather than stored, so a repaint picks up the colours then
    // in force.
    const ColorScheme s = schemeOf(this);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(s.primary.value_or(0xFF6750A4)));
    p.drawEllipse(rect());
    QFont f = font();
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor::fromRgba(s.onPrimary.value_or(0xFFFFFFFF)));
    p.drawText(rect(), Qt::AlignCenter, initial_);
  }

 private:
  QString initial_;
};

}  // namespace

std::vector<proto::CrmActivityView> crmRecentActivities(const std::vector<proto::CrmActivityView>& activities) {
  std::vector<proto::CrmActivityView> out = activities;
  // The strict ">" leaves equal times equivalent, and the stable sort then keeps their order:
  // times 5, 9, 5 become 9, first 5, second 5. Using ">=" would break the ordering
  // std::stable_sort requires.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.occurredAt.micros > b.occurredAt.micros;
  });
  return out;
}

// No text and text that openableWebUrl() turns down both end as no address, so callers need a
// single test.
std::optional<QUrl> crmWebUri(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  return openableWebUrl(*text);
}

QString crmActivityType(const KivL10n& strings, proto::CrmActivityType type) {
  using T = proto::CrmActivityType;
  // There is no default case, which lets a compiler warn when an enumerator is added without a
  // label. A value outside the enumerators falls through to the empty string.
  switch (type) {
    case T::meeting:
      return strings.crmActivityMeeting();
    case T::call:
      return strings.crmActivityCall();
    // Messages and emails share one label, so the two cannot be told apart in the row, nor by the
    // initial taken from that label.
    case T::message:
    case T::email:
      return strings.crmActivityConversation();
    case T::note:
      return strings.crmActivityNote();
    case T::stage_change:
      return strings.crmActivityStage();
    case T::next_step_change:
      return strings.crmActivityNextStep();
    case T::document:
      return strings.crmActivityDocuments();
    case T::system:
      return strings.crmActivitySystem();
  }
  return {};
}

// Used for both phone numbers and mail addresses; only the form is checked, not whether the number
// or mailbox makes sense.
std::optional<QUrl> crmContactUri(const QString& scheme, const QString& text) {
  QString clean;
  for (const QChar c : text) {
    // Line breaks and tabs are control characters; zero-width and direction marks are format
    // characters. They are dropped wherever they stand, while ordinary inner spaces stay.
    if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format) clean.append(c);
  }
  // Trimming comes after the filter, because a space behind a leading invisible mark only becomes
  // the first character once the mark is gone.
  clean = clean.trimmed();
  if (clean.isEmpty()) return std::nullopt;
  QUrl url;
  url.setScheme(scheme);
  // Decoded mode takes the text literally: a "%" is data, not the start of an escape, and a "?"
  // stays in the path instead of opening a query. So "+12 34" with scheme tel is written out as
  // tel:+12%2034.
  url.setPath(clean, QUrl::DecodedMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

QString crmActivityByline(const KivL10n& strings, const proto::CrmActivityView& activity) {
  // The person acted for goes before the author. A name that is present but empty counts as
  // missing and falls through to the next choice.
  QString name = q(activity.onBehalfOfDisplayName);
  if (name.isEmpty()) name = q(activity.authorDisplayName);
  if (name.isEmpty()) name = QStringLiteral("—");
  // The suffix is added after the dash is chosen, so an agent's entry with no name still reads "—"
  // followed by the agent mark.
  if (activity.actorKind == proto::CrmActorKind::agent) name += QStringLiteral(" · ") + strings.crmViaAgent();
  return name;
}

// Returns a copy of the installed opener, so a caller's function stays usable if another is
// installed meanwhile.
CrmUrlOpener crmUrlOpener() {
  if (crmOpenerSlot()) return crmOpenerSlot();
  return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

// Passing an empty function brings the desktop handler back, since crmUrlOpener() tests the slot
// for content.
void setCrmUrlOpener(CrmUrlOpener opener) { crmOpenerSlot() = std::move(opener); }

// ---- document

CrmDocumentTile::CrmDocumentTile(proto::CrmDocumentView document, CrmRpc rpc, QWidget* parent)
    : QWidget(parent), document_(std::move(document)), rpc_(std::move(rpc)) {
  setObjectName(QStringLiteral("crmDocumentTile"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The first build goes through update() as well. The members are passed as copies, and with
  // picture_ still null the thumbnail decision is always taken here.
  update(document_, rpc_);
}

void CrmDocumentTile::update(proto::CrmDocumentView document, CrmRpc rpc) {
  // This comparison must come before the moves below, which overwrite the old values it reads. A
  // change of title or link alone rebuilds the row without a new fetch.
  const bool refetch = picture_ == nullptr || document.mxcUrl != document_.mxcUrl || rpc.client() != rpc_.client() ||
                       document.mimeType != document_.mimeType;
  document_ = std::move(document);
  rpc_ = std::move(rpc);
  rebuild();
  if (!refetch) return;
  // Raising the number makes results of earlier fetches stale. If fetch 1 is still waiting when
  // the document changes, the number becomes 2 and the late answer is dropped. It is raised before
  // the image test so that an old picture cannot land on a document that is not an image.
  ++thumbnailGeneration_;
  const bool image = document_.mxcUrl && q(document_.mimeType).startsWith(QLatin1String("image/"));
  if (!image) {
    setLeading(Leading::documentIcon);
    return;
  }
  setLeading(Leading::imageIcon);
  async::detach(runThumbnail(this, rpc_, q(document_.mxcUrl), thumbnailGeneration_));
}

// Static with by-value parameters: the coroutine can outlive the tile, so it keeps its own adapter
// and address and reaches the tile only through the weak pointer.
QCoro::Task<> CrmDocumentTile::runThumbnail(QPointer<CrmDocumentTile> self, CrmRpc rpc, QString mxcUrl, int generation) {
  std::optional<QString> address;
  try {
    auto pending1 = rpc.attachmentUrl(mxcUrl, true);
    const proto::AttachmentUrl url = co_await pending1;
    address = QString::fromStdString(url.url);
  } catch (...) {
    // No thumbnail: the image icon stays, nothing is shown.
  }
  // The tile may have been deleted or given another document during the wait. The null test must
  // stand first, as the second one reads through the pointer.
  if (!self || generation != self->thumbnailGeneration_ || !address) co_return;
  // The picture is requested at 88 px, twice the 44 px label. The callback may run later still, so
  // it repeats both checks before touching the tile.
  ImageCache::shared().load(*address, QSize(88, 88), self, [self, generation](const QImage& image) {
    if (!self || generation != self->thumbnailGeneration_) return;
    if (image.isNull()) {
      self->setLeading(Leading::imageIcon);
    } else {
      self->setLeading(Leading::thumbnail, image);
    }
  });
}

void CrmDocumentTile::setLeading(Leading leading, const QImage& image) {
  leading_ = leading;
  // The state is recorded even when there is no label yet to show it.
  if (!picture_) return;
  if (leading == Leading::thumbnail) {
    picture_->setPixmap(QPixmap::fromImage(image.scaled(QSize(88, 88), Qt::KeepAspectRatioByExpanding,
                                                        Qt::SmoothTransformation)));
    picture_->setScaledContents(true);
  } else {
    // Scaling is switched off for icons, otherwise the 24 px symbol would be stretched over the
    // whole 44 px label.
    picture_->setScaledContents(false);
    picture_->setPixmap(iconPixmap(leading == Leading::imageIcon ? Icon::image : Icon::document, 24, onSurface(this)));
  }
}

// One rule serves both sides: rebuild() uses it to decide whether the row gets an action, and
// runOpen() to refuse a second start. Either a usable web link or a stored file is enough, but
// nothing opens while busy.
bool CrmDocumentTile::canOpen() const {
  return !busy_ && (crmWebUri(document_.url ? std::optional<QString>(q(document_.url)) : std::nullopt) ||
                    document_.mxcUrl.has_value());
}

void CrmDocumentTile::rebuild() {
  const auto strings = KivL10n::ofOrEnglish(this);
  // The old row is deleted at once, so the layout never holds two. On the first call nothing is
  // found, and deleting null does nothing. picture_ and open_ get new widgets below, so a pointer
  // taken from openButton() must not be kept across a rebuild.
  delete findChild<QWidget*>(QStringLiteral("crmDocumentRow"), Qt::FindDirectChildrenOnly);
  picture_ = new QLabel();
  picture_->setFixedSize(44, 44);
  picture_->setAlignment(Qt::AlignCenter);
  // The file name wins over the link as subtitle; with neither, the row has no second line.
  const QString subtitle = document_.originalFilename ? q(document_.originalFilename) : q(document_.url);
  QLabel* sub = nullptr;
  if (document_.originalFilename || document_.url) {
    sub = crmText(subtitle);
    // Only a subtitle that shows the link can be selected for copying.
    if (!document_.originalFilename) sub->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  std::function<void()> openAction;
  // The action stays empty when nothing can be opened. Otherwise the button and the row itself
  // share it, so a click on either starts the same coroutine.
  if (canOpen()) openAction = [this] { async::detach(runOpen(this)); };
  open_ = new CrmPill({QString(), busy_ ? std::optional<Icon>(Icon::sync) : std::optional<Icon>(Icon::openInNew), std::nullopt},
                      openAction, {.tone = CrmPillTone::glass, .height = 44, .horizontalInset = 0});
  open_->setToolTip(strings->crmOpen());
  open_->setAccessibleName(strings->crmOpen());
  auto* row = new CrmFlatRow(crmText(QString::fromStdString(document_.title), 0, QFont::DemiBold), sub, picture_, open_,
                             openAction);
  row->setObjectName(QStringLiteral("crmDocumentRow"));
  layout()->addWidget(row);
  setLeading(leading_);
}

// Gives the caller a task to await, whereas a click detaches the same coroutine.
QCoro::Task<> CrmDocumentTile::open() { return runOpen(this); }

QCoro::Task<> CrmDocumentTile::runOpen(QPointer<CrmDocumentTile> self) {
  if (!self || !self->canOpen()) co_return;
  // Busy is set and the row rebuilt before the first wait, so the new row has no action and a
  // second start ends at canOpen().
  self->busy_ = true;
  self->rebuild();
  // A copy held by the coroutine, because the request has to work even if the tile is deleted
  // while it is pending.
  const CrmRpc rpc = self->rpc_;
  // A link the desktop cannot open is passed over for the stored file.
  std::optional<QUrl> address = crmWebUri(self->document_.url ? std::optional<QString>(q(self->document_.url)) : std::nullopt);
  const std::optional<std::string> mxc = self->document_.mxcUrl;
  std::exception_ptr failure;
  // The stored file is asked for only when the link is absent or not openable; a usable link costs
  // no request.
  if (!address && mxc) {
    try {
      auto pending2 = rpc.attachmentUrl(QString::fromStdString(*mxc), false);
      const proto::AttachmentUrl url = co_await pending2;
      address = crmWebUri(QString::fromStdString(url.url));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The fetch above is the one place where the coroutine waits, and the tile may be gone
  // afterwards.
  if (!self) co_return;
  if (!failure && address) {
    try {
      // A refusal by the opener is turned into an exception, so it reaches the user by the same
      // route as a failed request.
      if (!crmUrlOpener()(*address)) failure = std::make_exception_ptr(std::runtime_error("not opened"));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) crmShowError(self, failure);
  self->busy_ = false;
  self->rebuild();
  // Sent last, after busy is cleared and the row rebuilt, so listeners see the final state. It
  // follows failures too, but is not sent when the coroutine left early because nothing could be
  // opened or the tile was gone.
  Q_EMIT self->settled();
}

// ---- contact

CrmContactTile::CrmContactTile(const proto::CrmContactView& contact, bool showAvailability, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("crmContactTile"));
  const auto strings = KivL10n::ofOrEnglish(parent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // A redacted contact ends here: neither name, position nor buttons are built, and subtitleText()
  // stays empty.
  if (contact.pdRedacted) {
    title_ = strings->crmPersonalDataHidden();
    layout->addWidget(new CrmFlatRow(crmText(title_, 0, QFont::DemiBold)));
    return;
  }
  title_ = contact.fullName ? q(contact.fullName) : QStringLiteral("—");
  QStringList parts;
  if (contact.position) parts << q(contact.position);
  // The flag governs only these words; the call and mail buttons below appear whenever the value
  // exists. With position "Buyer", a phone and no email, the subtitle is "Buyer", the separator
  // and the phone text.
  if (showAvailability && contact.phone) parts << strings->crmPhoneAvailable();
  if (showAvailability && contact.email) parts << strings->crmEmailAvailable();
  subtitle_ = parts.join(QStringLiteral(" · "));
  auto* buttons = new QWidget();
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto addButton = [&](Icon icon, const QString& tip, const QString& scheme, const std::optional<std::string>& value) {
    // A missing value gives no button at all, while a value that yields no address still gets a
    // button, with an empty action.
    if (!value) return;
    const auto uri = crmContactUri(scheme, q(value));
    std::function<void()> tap;
    if (uri) tap = [uri] { crmUrlOpener()(*uri); };
    row->addWidget(new CrmCircleButton(icon, tip, std::move(tap)));
  };
  addButton(Icon::phone, strings->crmActivityCall(), QStringLiteral("tel"), contact.phone);
  addButton(Icon::mail, strings->crmActivityConversation(), QStringLiteral("mailto"), contact.email);
  // The button box is handed over only if it holds something; an empty one is deleted here, since
  // it has no parent to do so.
  layout->addWidget(new CrmFlatRow(crmText(title_, 0, QFont::DemiBold), crmText(subtitle_), nullptr,
                                   row->count() > 0 ? buttons : (delete buttons, nullptr)));
}

QList<CrmPill*> CrmContactTile::buttons() const { return findChildren<CrmPill*>(); }

// ---- activity

CrmActivityRow::CrmActivityRow(const proto::CrmActivityView& activity, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("crmActivityRow"));
  const auto strings = KivL10n::ofOrEnglish(parent);
  const CrmTextContext context = CrmTextContext::of(parent);
  const QString label = crmActivityType(*strings, activity.type);
  byline_ = crmActivityByline(*strings, activity);
  // The circle shows the first character of the activity type's label, not of a person's name.
  initial_ = firstGrapheme(label);
  auto* title = new QWidget();
  auto* titleRow = new QHBoxLayout(title);
  titleRow->setContentsMargins(0, 0, 0, 0);
  // The type heads the row at the body size, above the 12 pt summary.
  titleRow->addWidget(crmText(label, 14, QFont::Bold), 1);
  titleRow->addWidget(crmMutedText(crmDate(activity.occurredAt, context)));
  auto* subtitle = new QWidget();
  auto* subColumn = new QVBoxLayout(subtitle);
  subColumn->setContentsMargins(0, 0, 0, 0);
  subColumn->setSpacing(3);
  auto* summary = crmText(QString::fromStdString(activity.summary), 12);
  summary->setWordWrap(true);
  subColumn->addWidget(summary);
  subColumn->addWidget(crmMutedText(byline_));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new CrmFlatRow(title, subtitle, new InitialCircle(initial_)));
}

// ---- activity list

namespace {

// One painted activity: the texts the row shows, made once when the list is built.
struct CrmActivityTexts {
  QString type, time, summary, byline, initial;
};

class CrmActivityModel : public QAbstractListModel {
 public:
  CrmActivityModel(std::vector<CrmActivityTexts> rows, QObject* parent)
      : QAbstractListModel(parent), rows_(std::move(rows)) {}
  // A valid parent has no children, which keeps the model a flat list as Qt expects.
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const auto& r = rows_[std::size_t(index.row())];
    if (role == Qt::DisplayRole) return r.summary;
    // The painted row has no child widgets for a screen reader to find, so type, time and summary
    // are joined into one text.
    if (role == Qt::AccessibleTextRole) return r.type + QStringLiteral(", ") + r.time + QStringLiteral(", ") + r.summary;
    return {};
  }
  // Without a range check, unlike data(): the row must lie between 0 and rowCount() - 1.
  const CrmActivityTexts& at(int row) const { return rows_[std::size_t(row)]; }

 private:
  std::vector<CrmActivityTexts> rows_;
};

// The activity row's measures: 8 above and below, a 32 circle, 10 to the texts, 3 between
// title and summary.
constexpr int kActivityPad = 8;
constexpr int kActivityCircle = 32;
constexpr int kActivityGap = 10;

QFont activityFont(const QFont& base, double pointSize, bool bold) {
  QFont f = base;
  // A size of 0 means "keep the base size", which the title line uses for its bold font.
  if (pointSize > 0) f.setPixelSize(crmPaintedPixels(pointSize));
  if (bold) f.setWeight(QFont::Bold);
  return f;
}

}  // namespace

// Draws and sizes the rows of CrmActivityList. It holds no row data: texts come from the list's
// model, font and colours from the list at the time of the call.
class CrmActivityDelegate : public QStyledItemDelegate {
 public:
  explicit CrmActivityDelegate(CrmActivityList* list) : QStyledItemDelegate(list), list_(list) {}

  struct Layout {
    int textWidth = 0, titleHeight = 0, summaryHeight = 0, bylineHeight = 0, height = 0;
  };

  // The single source of row geometry, used by sizeHint(), paint() and contentHeight(). At width
  // 320 the texts get 320 - 32 - 10 = 278. With a title of 17, a two-line summary of 30 and a
  // byline of 15, the texts take 17 + 3 + 30 + 3 + 15 = 68 and the row 8 + 68 + 8 = 84. Short
  // texts never make a row lower than 48, the circle plus its padding.
  Layout measure(const CrmActivityTexts& t, int width) const {
    Layout l;
    // At least 1, so that a very narrow list still wraps within a positive width.
    l.textWidth = std::max(1, width - kActivityCircle - kActivityGap);
    const QFont base = list_->font();
    l.titleHeight = QFontMetrics(activityFont(base, 0, true)).height();
    const QFontMetrics small(activityFont(base, 12, false));
    // The large height is only a ceiling that lets the wrapped text grow; the result is the height
    // actually needed.
    l.summaryHeight = small.boundingRect(QRect(0, 0, l.textWidth, 100000), Qt::TextWordWrap, t.summary).height();
    l.bylineHeight = small.height();
    const int texts = l.titleHeight + 3 + l.summaryHeight + 3 + l.bylineHeight;
    l.height = kActivityPad + std::max(kActivityCircle, texts) + kActivityPad;
    return l;
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The offered rectangle may have no width yet; the viewport's width then stands in.
    const int width = option.rect.width() > 0 ? option.rect.width() : list_->viewport()->width();
    return {width, measure(model().at(index.row()), width).height};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Counts painted rows, which is what paintedRows() reports; it is reachable here through the
    // friend declaration.
    ++list_->painted_;
    const CrmActivityTexts& t = model().at(index.row());
    const QRect r = option.rect;
    const Layout l = measure(t, r.width());
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = schemeOf(list_);
    const int textTop = r.top() + kActivityPad;
    // Must stay the same sum as in measure(), or the drawing and the reserved height drift apart.
    const int texts = l.titleHeight + 3 + l.summaryHeight + 3 + l.bylineHeight;
    // Centres the circle on the text block: with texts of 68 it sits (68 - 32) / 2 = 18 below the
    // padding.
    const QRect circle(r.left(), r.top() + kActivityPad + (std::max(kActivityCircle, texts) - kActivityCircle) / 2,
                       kActivityCircle, kActivityCircle);
    p->setPen(Qt::NoPen);
    p->setBrush(QColor::fromRgba(s.primary.value_or(0xFF6750A4)));
    p->drawEllipse(circle);
    const QFont base = list_->font();
    p->setFont(activityFont(base, 0, true));
    p->setPen(QColor::fromRgba(s.onPrimary.value_or(0xFFFFFFFF)));
    p->drawText(circle, Qt::AlignCenter, t.initial);

    const int x = r.left() + kActivityCircle + kActivityGap;
    const QColor plain = crmTextColor(list_, CrmTextRole::plain);
    const QColor muted = crmTextColor(list_, CrmTextRole::muted);
    const QFont small = activityFont(base, 12, false);
    // Title line: the type, the time at the end.
    const QFontMetrics timeMetrics(base);
    // The time takes at most half the line, so a long date cannot push the type out. Of 278, a
    // time of 60 leaves 278 - 60 - 8 = 210 for the type, and whichever does not fit is elided.
    const int timeWidth = std::min(l.textWidth / 2, timeMetrics.horizontalAdvance(t.time));
    p->setFont(base);
    p->setPen(muted);
    p->drawText(QRect(x + l.textWidth - timeWidth, textTop, timeWidth, l.titleHeight), Qt::AlignRight | Qt::AlignVCenter,
                timeMetrics.elidedText(t.time, Qt::ElideRight, timeWidth));
    const QFont bold = activityFont(base, 0, true);
    p->setFont(bold);
    p->setPen(plain);
    const int typeWidth = std::max(0, l.textWidth - timeWidth - 8);
    p->drawText(QRect(x, textTop, typeWidth, l.titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(bold).elidedText(t.type, Qt::ElideRight, typeWidth));
    // The summary, wrapped, then the byline.
    p->setFont(small);
    const int summaryTop = textTop + l.titleHeight + 3;
    // Width, font and wrap flag must match those in measure(), otherwise the summary could need
    // more lines than its rectangle holds.
    p->drawText(QRect(x, summaryTop, l.textWidth, l.summaryHeight), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                t.summary);
    p->setPen(muted);
    p->drawText(QRect(x, summaryTop + l.summaryHeight + 3, l.textWidth, l.bylineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(small).elidedText(t.byline, Qt::ElideRight, l.textWidth));
    p->restore();
  }

 private:
  // The unchecked cast relies on the list keeping the model set in its constructor; another model
  // class must not be set on it.
  const CrmActivityModel& model() const { return *static_cast<const CrmActivityModel*>(list_->model()); }
  CrmActivityList* list_;
};

CrmActivityList::CrmActivityList(std::vector<proto::CrmActivityView> activities, const QWidget* texts) {
  setObjectName(QStringLiteral("crmActivityList"));
  const auto strings = KivL10n::ofOrEnglish(texts);
  const CrmTextContext context = CrmTextContext::of(texts);
  std::vector<CrmActivityTexts> rows;
  rows.reserve(activities.size());
  // Labels and dates are formatted once here, so a change of language or date context needs a new
  // list. The given order is kept; sorting is left to the caller.
  for (const auto& a : activities) {
    const QString type = crmActivityType(*strings, a.type);
    rows.push_back({type, crmDate(a.occurredAt, context), QString::fromStdString(a.summary),
                    crmActivityByline(*strings, a), firstGrapheme(type)});
  }
  // Model and delegate have to be in place before fitHeight() at the end, which casts and uses
  // both. The list owns the two as their parent.
  setModel(new CrmActivityModel(std::move(rows), this));
  setItemDelegate(new CrmActivityDelegate(this));
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFocusPolicy(Qt::NoFocus);
  // No scroll bars are needed because the list is made as tall as all its rows; the surrounding
  // page does the scrolling.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setResizeMode(QListView::Adjust);
  setAttribute(Qt::WA_TranslucentBackground);
  viewport()->setAutoFillBackground(false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  fitHeight();
}

int CrmActivityList::count() const { return model()->rowCount(); }

QStringList CrmActivityList::rowTexts(int row) const {
  const auto& t = static_cast<const CrmActivityModel*>(model())->at(row);
  return {t.type, t.time, t.summary, t.byline, t.initial};
}

// Measures every row, so the cost grows with the list; it runs on each refit and each size hint.
int CrmActivityList::contentHeight(int width) const {
  const auto* delegate = static_cast<const CrmActivityDelegate*>(itemDelegate());
  const auto* rows = static_cast<const CrmActivityModel*>(model());
  int total = 0;
  for (int i = 0; i < rows->rowCount(); ++i) total += delegate->measure(rows->at(i), width).height;
  return total;
}

QSize CrmActivityList::sizeHint() const {
  const int width = fittedWidth_ > 0 ? fittedWidth_ : 320;
  return {width, contentHeight(width)};
}

void CrmActivityList::fitHeight() {
  // Before the first layout the viewport has no useful width, so 320 is assumed until a resize
  // brings the real one.
  const int width = viewport()->width() > 1 ? viewport()->width() : 320;
  // Stored before the height is set, because that can cause another resize event; resizeEvent()
  // then finds the width already fitted and stops.
  fittedWidth_ = width;
  setFixedHeight(contentHeight(width));
}

void CrmActivityList::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  // Wrapping follows the width, and the height the wrapping.
  if (viewport()->width() != fittedWidth_) {
    fitHeight();
    // The view keeps item positions from its last layout, so it must be told to ask for the row
    // sizes again.
    scheduleDelayedItemsLayout();
  }
}

void CrmActivityList::changeEvent(QEvent* event) {
  QListView::changeEvent(event);
  // A new font changes wrapping at an unchanged width, which the width test in resizeEvent() would
  // miss, so the height is refitted directly.
  if (event->type() == QEvent::FontChange) {
    fittedWidth_ = -1;
    fitHeight();
    scheduleDelayedItemsLayout();
  }
}

// ---- panel, error

CrmPanel::CrmPanel(QWidget* child, bool paper, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 12);
  layout->addWidget(new CrmGlassCard(child, {.paperFill = paper, .radius = 22, .inset = QMargins(14, 14, 14, 14)}));
}

namespace {

// The error's message asks for its one line (up to a readable measure) and wraps only past it:
// a wrapping label alone asks for a narrow box, and the card around it would wrap a short text.
class ErrorMessage final : public QLabel {
 public:
  static constexpr int kMeasure = 360;
  using QLabel::QLabel;
  QSize sizeHint() const override {
    const QMargins m = contentsMargins();
    // The 2 px are slack so that a text exactly as wide as its line does not wrap. Without
    // margins, a 200 px text asks for 202 and one line; a 500 px text is held to 360 and gets the
    // height of its wrapped lines.
    const int line = fontMetrics().horizontalAdvance(text()) + 2 + m.left() + m.right();
    const int width = std::min(line, kMeasure);
    return {width, heightForWidth(width)};
  }
};

}  // namespace

CrmError::CrmError(std::function<void()> onRetry, bool denied, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("crmError"));
  const auto strings = KivL10n::ofOrEnglish(parent);
  auto* column = new QVBoxLayout(this);
  // This stretch and the one at the end keep the card in the vertical middle.
  column->addStretch(1);
  message_ = new ErrorMessage();
  crmSetTextRole(message_, CrmTextRole::plain);
  message_->setObjectName(QStringLiteral("crmErrorMessage"));
  // Plain text is shown as written, so the width ErrorMessage measures from the raw string is the
  // width painted.
  message_->setTextFormat(Qt::PlainText);
  // The flag changes only the wording; the retry button is there in both cases.
  message_->setText(denied ? strings->crmNoAccess() : strings->crmLoadFailed());
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  // The message and its button on a glass card: they read over any wallpaper.
  auto* inner = new QWidget();
  auto* box = new QVBoxLayout(inner);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(8);
  box->addWidget(message_);
  auto* retry = new QPushButton(strings->crmRetry());
  retry->setObjectName(QStringLiteral("crmRetry"));
  retry->setFlat(true);
  retry->setCursor(Qt::PointingHandCursor);
  connect(retry, &QPushButton::clicked, this, [onRetry = std::move(onRetry)] {
    // The callback may be empty, and a click then does nothing.
    if (onRetry) onRetry();
  });
  retry_ = retry;
  box->addWidget(retry, 0, Qt::AlignHCenter);
  // Centred alignment gives the card its preferred width instead of the full column, which is why
  // the message's own size hint matters.
  column->addWidget(new CrmGlassCard(inner, {.radius = 18, .inset = QMargins(18, 14, 18, 14)}), 0, Qt::AlignHCenter);
  column->addStretch(1);
}

QString CrmError::messageText() const { return message_->text(); }

}  // namespace kiv::messenger
