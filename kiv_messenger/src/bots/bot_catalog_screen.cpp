/*
 * Draws and runs a list of bots that can be connected to one room. The model fetches the records
 * and emits changed(), and the screen answers by picking the loading, message or list page and
 * repainting the rows. The delegate paints each row straight from the model's records, button
 * included, so a click is sorted into connect or open card by comparing the cursor with the
 * painted button's rectangle. Both a successful connection and a closed card lead back to a new
 * list request. Work that outlives a suspension holds a QPointer and checks it before touching the
 * model or screen again.
 */
#include "bots/bot_catalog_screen.h"

#include <algorithm>

#include <QEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bots/bot_card_screen.h"
#include "bots/bot_views.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

constexpr int kCatalogAvatar = 44;
constexpr int kCatalogButtonHeight = 32;

// A missing description and one of only whitespace both come back empty, so both get the
// placeholder text.
QString catalogDescription(const proto::AvailableBot& bot) {
  return bot.description ? QString::fromStdString(*bot.description).trimmed() : QString();
}

// The painted pieces of a tile, top to bottom, with their heights for one width.
struct CatalogTileLayout {
  // Derived from the view's font in catalogLayout, so that measuring and painting use the same
  // sizes and weights.
  QFont name, body, small, headline;
  int width = 0;
  int description = 0;
  int headlineHeight = 0;
  int explanation = 0;
  // Includes the 6 px gap under the commands, and is 0 for a bot without commands so that the gap
  // goes too.
  int commands = 0;
  int total = 0;
};

// Measures a tile for one text width. Both sizeHint and paint call it, and paint then repeats the
// same fonts, widths and last arguments in its paintBotWrapped calls. A change to one of them here
// needs the same change there, or text runs into the button or leaves a hole.
CatalogTileLayout catalogLayout(const QFont& base, const KivL10n& s, const proto::AvailableBot& bot,
                                int width) {
  CatalogTileLayout l;
  l.width = width;
  l.name = base;
  l.name.setPixelSize(16);
  l.name.setWeight(QFont::DemiBold);
  l.body = base;
  l.body.setPixelSize(14);
  l.small = base;
  l.small.setPixelSize(12);
  l.headline = base;
  l.headline.setPixelSize(14);
  l.headline.setWeight(QFont::DemiBold);
  const QString description = catalogDescription(bot);
  QFont descriptionFont = l.body;
  // Italic changes the wrapping, so the placeholder is measured in the same italic font that paint
  // uses.
  if (description.isEmpty()) descriptionFont.setItalic(true);
  l.description = botWrappedHeight(descriptionFont, description.isEmpty() ? s.botNoDescription() : description,
                                   width, 3);
  const bool readsAll = KivMessengerBotCatalog::readsAllMessages(bot);
  // The 30 px are the 22 px mode icon and an 8 px gap to the text beside it.
  l.headlineHeight = botWrappedHeight(l.headline, readsAll ? s.botReadAllTitle() : s.botReadAddressedTitle(),
                                      width - 30, 3);
  l.explanation = botWrappedHeight(l.small, readsAll ? s.botReadAllBody() : s.botReadAddressedBody(), width - 30, 4);
  l.commands = bot.commands.empty() ? 0 : botWrappedHeight(l.small, botCommandsLine(s, bot.commands), width, 2) + 6;
  // Follows the vertical steps in paint: top margin, name line, gap, description, gap, mode block,
  // gap, commands, button, bottom margin. With a description of 34, a headline of 17, an
  // explanation of 30 and no commands, this is 14 + 24 + 4 + 34 + 8 + 47 + 6 + 0 + 32 + 14 = 183.
  l.total = 14 + 24 + 4 + l.description + 8 + std::max(22, l.headlineHeight + l.explanation) + 6 + l.commands +
            kCatalogButtonHeight + 14;
  return l;
}

// The tile: avatar, name and bot mark, description, the detailed read-mode line, commands,
// and "Connect" or "Already added". Strangers' text is painted as plain text only.
class CatalogTileDelegate : public QStyledItemDelegate {
 public:
  // The screen is also the QObject parent, so the delegate is destroyed with it and screen_ needs
  // no guard.
  explicit CatalogTileDelegate(BotCatalogScreen* screen) : QStyledItemDelegate(screen), screen_(screen) {}

  static int textLeft(const QRect& r) { return r.left() + 16 + kCatalogAvatar + 14; }
  // The text column loses 74 px on the left and 20 on the right: a 360 px row leaves 266. The
  // floor of 120 keeps the wrapping width positive in a very narrow view, where a 200 px row would
  // otherwise give 106.
  static int textWidth(const QRect& r) { return std::max(120, r.width() - (16 + kCatalogAvatar + 14) - 20); }

  // Where the row's button lies in a row of this rectangle.
  static QRect buttonRect(const QRect& r, const QFont& base, const QString& label) {
    // Painting and the click handler both take the rectangle from here, so the font and padding
    // must stay equal to those of the painted label. The button hangs from the row's bottom edge
    // and so doesn't depend on the text heights above it.
    QFont f = base;
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    const int w = QFontMetrics(f).horizontalAdvance(label) + 36;
    return QRect(textLeft(r), r.bottom() - 14 - kCatalogButtonHeight, w, kCatalogButtonHeight);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto& bots = screen_->model()->bots();
    // An index that no longer matches the records gets no size here and no painting below, instead
    // of a read past the vector's end.
    if (index.row() < 0 || index.row() >= static_cast<int>(bots.size())) return {0, 0};
    // The height depends on the wrapping width, so the width is taken from the viewport. The 10 in
    // the rectangle below has no effect, since textWidth reads only the width.
    const int rowWidth = screen_->list()->viewport()->width();
    const auto s = KivL10n::ofOrEnglish(screen_);
    const auto l = catalogLayout(option.font, *s, bots[static_cast<std::size_t>(index.row())],
                                 textWidth(QRect(0, 0, rowWidth, 10)));
    return {rowWidth, l.total};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto& bots = screen_->model()->bots();
    if (index.row() < 0 || index.row() >= static_cast<int>(bots.size())) return;
    const proto::AvailableBot& bot = bots[static_cast<std::size_t>(index.row())];
    const auto s = KivL10n::ofOrEnglish(screen_);
    const QRect r = option.rect;
    const QColor text = screen_->palette().color(QPalette::WindowText);
    const auto scheme = schemeOf(screen_);
    const QColor primary = QColor::fromRgba(scheme.primary.value_or(0xFF6750A4));
    const QColor error = QColor::fromRgba(scheme.error.value_or(0xFFB3261E));
    const auto l = catalogLayout(option.font, *s, bot, textWidth(r));
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (option.state & QStyle::State_MouseOver) p->fillRect(r, faded(text, 0.04));
    const QString name = QString::fromStdString(bot.name);
    paintAvatarFallback(*p, QRectF(r.left() + 16, r.top() + 14, kCatalogAvatar, kCatalogAvatar), name);

    const int left = textLeft(r);
    int y = r.top() + 14;
    const QFontMetrics nfm(l.name);
    // The 24 px held back make room for the bot mark, a 6 px gap and a 16 px icon. In a 266 px
    // column the name gets at most 242, so the icon ends at 264.
    const QString shownName = nfm.elidedText(name, Qt::ElideRight, l.width - 24);
    p->setFont(l.name);
    p->setPen(text);
    p->drawText(QRect(left, y, l.width, 24), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownName);
    paintIcon(*p, Icon::robot, QRectF(left + nfm.horizontalAdvance(shownName) + 6, y + 4, 16, 16), primary);
    // The 24 px name line plus the 4 px gap counted in catalogLayout.
    y += 28;

    const QString description = catalogDescription(bot);
    QFont descriptionFont = l.body;
    if (description.isEmpty()) descriptionFont.setItalic(true);
    y += paintBotWrapped(*p, QPoint(left, y), l.width, descriptionFont, paintedRowInk(faded(text, description.isEmpty() ? 0.6 : 0.85), screen_->list(), r),
                         description.isEmpty() ? s->botNoDescription() : description, 3);
    y += 8;

    const bool readsAll = KivMessengerBotCatalog::readsAllMessages(bot);
    const QColor mode = readsAll ? paintedRowInk(error, screen_->list(), r) : paintedRowInk(faded(text, 0.85), screen_->list(), r);
    paintIcon(*p, readsAll ? Icon::eye : Icon::shield, QRectF(left, y, 22, 22), mode);
    // The mode text advances its own position, because the icon beside it may be the taller of the
    // two.
    int my = y;
    my += paintBotWrapped(*p, QPoint(left + 30, my), l.width - 30, l.headline, mode,
                          readsAll ? s->botReadAllTitle() : s->botReadAddressedTitle(), 3);
    my += paintBotWrapped(*p, QPoint(left + 30, my), l.width - 30, l.small, paintedRowInk(faded(text, 0.6), screen_->list(), r),
                          readsAll ? s->botReadAllBody() : s->botReadAddressedBody(), 4);
    // The same minimum of 22 as in catalogLayout, so a short text still clears the icon.
    y = std::max(y + 22, my) + 6;
    if (!bot.commands.empty())
      y += paintBotWrapped(*p, QPoint(left, y), l.width, l.small, paintedRowInk(faded(text, 0.7), screen_->list(), r),
                           botCommandsLine(*s, bot.commands), 2) + 6;

    QFont buttonFont = option.font;
    buttonFont.setPixelSize(14);
    buttonFont.setWeight(QFont::DemiBold);
    p->setFont(buttonFont);
    // A bot already in the room gets a check mark and a label where the button would be;
    // connectEnabled returns none for such a row.
    if (bot.inRoom) {
      const QRect at(left, r.bottom() - 14 - kCatalogButtonHeight, l.width, kCatalogButtonHeight);
      paintIcon(*p, Icon::check, QRectF(at.left(), at.top() + 7, 18, 18), paintedRowInk(faded(text, 0.6), screen_->list(), r));
      p->setPen(paintedRowInk(faded(text, 0.6), screen_->list(), r));
      p->drawText(at.adjusted(24, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, s->botAlreadyAdded());
    } else {
      const bool busy = screen_->model()->connecting(bot.botId);
      const QRect button = buttonRect(r, option.font, s->botConnect());
      p->setPen(Qt::NoPen);
      p->setBrush(faded(primary, busy ? 0.06 : 0.16));
      p->drawRoundedRect(button, kCatalogButtonHeight / 2.0, kCatalogButtonHeight / 2.0);
      // The last argument repeats the opacity of the button's fill above, 0.06 while connecting
      // and 0.16 otherwise; change the two together.
      p->setPen(paintedRowInk(busy ? faded(text, 0.38) : primary, screen_->list(), button, busy ? 0.06 : 0.16));
      p->drawText(button, Qt::AlignCenter, s->botConnect());
    }
    p->setPen(faded(text, 0.1));
    p->drawLine(QPoint(r.left() + 16, r.bottom()), QPoint(r.right() - 16, r.bottom()));
    p->restore();
  }

 private:
  BotCatalogScreen* screen_;
};

}  // namespace

// ---- model

BotCatalogModel::BotCatalogModel(std::shared_ptr<KivMessengerBotCatalog> catalog, std::int64_t roomId,
                                 QObject* parent)
    : QAbstractListModel(parent), catalog_(std::move(catalog)), roomId_(roomId) {}

// The list is flat: a valid parent is a row, and rows have no children.
int BotCatalogModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(bots_.size());
}

// Only the name is offered through roles, for display and accessibility. The delegate takes
// everything else from bots(), so a new painted field needs no role.
QVariant BotCatalogModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(bots_.size())) return {};
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
    return QString::fromStdString(bots_[static_cast<std::size_t>(index.row())].name);
  return {};
}

// Raising the generation makes any earlier request stale. If request 1 is still running when
// request 2 starts, generation_ is 2 and the answer to 1 is dropped, whichever arrives first. The
// old records stay in bots_ until the new answer replaces them.
QCoro::Task<> BotCatalogModel::refresh() {
  const std::uint64_t generation = ++generation_;
  load_ = Load::loading;
  Q_EMIT changed();
  co_await runRefresh(this, generation);
}

// Static, with a guarded pointer, so that nothing after the suspension relies on the model being
// alive. The caller must pass a live model, because self is read before the first wait. The local
// copy of the catalog pointer keeps the catalog alive during the call.
QCoro::Task<> BotCatalogModel::runRefresh(QPointer<BotCatalogModel> self, std::uint64_t generation) {
  auto catalog = self->catalog_;
  const std::int64_t roomId = self->roomId_;
  // Stays unset when the call throws. That is how a failure is told from a successful answer with
  // no bots, which is an empty vector.
  std::optional<std::vector<proto::AvailableBot>> bots;
  try {
    auto listing = catalog->listAvailableBots(roomId);
    auto awaited = co_await std::move(listing);
    bots = std::move(awaited);
  } catch (...) {
  }
  // The order matters: the generation can be read only once self is known to be alive.
  if (!self || self->generation_ != generation) co_return;
  // The vector is swapped between the reset calls, so the view drops its old indexes. A failure
  // clears the list as well.
  self->beginResetModel();
  self->bots_ = bots ? std::move(*bots) : std::vector<proto::AvailableBot>{};
  // Moving the vector out leaves the optional engaged, so this still tells success from failure.
  self->load_ = bots ? Load::ready : Load::failed;
  self->endResetModel();
  Q_EMIT self->changed();
}

// Takes the record by value, since a refresh during the call replaces the vector it came from.
QCoro::Task<> BotCatalogModel::connectBot(proto::AvailableBot bot) {
  QPointer<BotCatalogModel> self(this);
  auto catalog = catalog_;
  const std::int64_t roomId = roomId_;
  // Only this bot's button waits for its call.
  connecting_.insert(bot.botId);
  // Repaints the row with its button dimmed before the call starts.
  Q_EMIT changed();
  bool failed = false;
  try {
    auto adding = catalog->addBotToMyRoom(bot.botId, roomId);
    co_await std::move(adding);
  } catch (...) {
    failed = true;
  }
  // From here on members are reached through self, as the model may have gone during the wait.
  if (!self) co_return;
  // Erased on both outcomes, so a failed bot can be tried again. The success path emits no
  // changed() of its own because refresh() does so at once.
  self->connecting_.erase(bot.botId);
  if (failed) {
    Q_EMIT self->changed();
    Q_EMIT self->connected(std::nullopt);
    co_return;
  }
  Q_EMIT self->connected(QString::fromStdString(bot.name));
  // The slots of connected() run inside the emit and could close the page, so the model is checked
  // again.
  if (!self) co_return;
  co_await self->refresh();
}

// ---- screen

BotCatalogScreen::BotCatalogScreen(std::int64_t roomId, QWidget* parent)
    : BotCatalogScreen(KivMessenger::runtime().botCatalog(), roomId, parent) {}

// The model is a child of the screen and goes with it, which is what turns the QPointer guards in
// its coroutines null.
BotCatalogScreen::BotCatalogScreen(std::shared_ptr<KivMessengerBotCatalog> catalog, std::int64_t roomId,
                                   QWidget* parent)
    : QWidget(parent), model_(new BotCatalogModel(std::move(catalog), roomId, this)) {
  setObjectName(QStringLiteral("botCatalogScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(this);
  title_ = header->title();
  QPointer<BotCatalogModel> guard(model_);
  header->addRefresh(
      [guard] {
        if (guard) async::detach(guard->refresh());
      },
      KivL10n::ofOrEnglish(parent)->botsRefresh());
  layout->addWidget(header);

  body_ = new KivPageStack(this);
  centreText_ = new QLabel(body_);
  centreText_->setObjectName(QStringLiteral("botCatalogCentre"));
  centreText_->setTextFormat(Qt::PlainText);
  centreText_->setAlignment(Qt::AlignCenter);
  centreText_->setWordWrap(true);
  centreText_->setContentsMargins(32, 0, 32, 0);
  body_->setMessageWidget(centreText_);
  auto* listPage = new QWidget(body_);
  auto* listBox = new QVBoxLayout(listPage);
  listBox->setContentsMargins(0, 0, 0, 0);
  listBox->setSpacing(0);
  note_ = new QLabel(listPage);
  note_->setObjectName(QStringLiteral("botCatalogNote"));
  note_->setTextFormat(Qt::PlainText);
  note_->setWordWrap(true);
  note_->setContentsMargins(16, 8, 16, 10);
  listBox->addWidget(note_);
  list_ = new QListView(listPage);
  list_->setObjectName(QStringLiteral("botCatalogList"));
  list_->setModel(model_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setMouseTracking(true);
  list_->setUniformItemSizes(false);
  list_->setResizeMode(QListView::Adjust);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  // The view doesn't take ownership of a delegate; the screen owns it as its parent. list_ must
  // already be set, since sizeHint and paint go through screen_->list().
  list_->setItemDelegate(new CatalogTileDelegate(this));
  listBox->addWidget(kivListPage(list_, listPage), 1);
  body_->addContent(listPage);
  layout->addWidget(body_, 1);

  // clicked() carries only the index, so the cursor position is read again to tell the button from
  // the rest of the row. Both the point and visualRect are in viewport coordinates.
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    const QPoint at = list_->viewport()->mapFromGlobal(QCursor::pos());
    const QRect button = CatalogTileDelegate::buttonRect(list_->visualRect(index), list_->font(),
                                                         KivL10n::ofOrEnglish(this)->botConnect());
    if (button.contains(at))
      pressConnect(index.row());
    else
      openCard(index.row());
  });
  installRowEnter(list_, [this](const QModelIndex& index) { openCard(index.row()); });
  connect(model_, &BotCatalogModel::changed, this, &BotCatalogScreen::refreshView);
  connect(model_, &BotCatalogModel::connected, this, [this](const std::optional<QString>& name) {
    const auto s = KivL10n::ofOrEnglish(this);
    if (window()) SnackBarHost::of(this).show(name ? s->botConnected(*name) : s->botActionFailed());
  });
  installBackNavigation(this);
  // The first refreshView needs all the labels, the stack and the list to exist. The request
  // starts after the signals are connected, so its first changed() already reaches the screen.
  refreshView();
  async::detach(model_->refresh());
}

// The label keeps its last text while another page shows, for example a load error after a
// successful retry, so the text counts only while the message page is up.
QString BotCatalogScreen::centreText() const {
  return body_->currentIndex() == 1 ? centreText_->text() : QString();
}

bool BotCatalogScreen::showsList() const { return body_->currentIndex() == 2; }

// Three answers: none for a row out of range or a bot already in the room, false while its
// connection runs, true when it can be pressed.
std::optional<bool> BotCatalogScreen::connectEnabled(int row) const {
  const auto& bots = model_->bots();
  if (row < 0 || row >= static_cast<int>(bots.size())) return std::nullopt;
  const auto& bot = bots[static_cast<std::size_t>(row)];
  if (bot.inRoom) return std::nullopt;
  return !model_->connecting(bot.botId);
}

void BotCatalogScreen::pressConnect(int row) {
  // Compares with true because both none and false must stop here; a second press during a running
  // connection therefore sends nothing.
  if (connectEnabled(row) != true) return;
  async::detach(model_->connectBot(model_->bots()[static_cast<std::size_t>(row)]));
}

void BotCatalogScreen::openCard(int row) {
  const auto& bots = model_->bots();
  if (row < 0 || row >= static_cast<int>(bots.size())) return;
  async::detach(runCard(this, bots[static_cast<std::size_t>(row)]));
}

// The record, catalog and room id are copied into the coroutine and the lambda, so opening the
// card doesn't depend on the list, which may reload meanwhile. The card is addressed by
// messengerUserId, while connecting uses botId.
QCoro::Task<> BotCatalogScreen::runCard(QPointer<BotCatalogScreen> self, proto::AvailableBot bot) {
  auto catalog = self->model_->catalog();
  const std::int64_t roomId = self->model_->roomId();
  auto opening = KivMessenger::openScreen(self, [catalog, bot, roomId]() -> QWidget* {
    return new BotCardScreen(catalog, bot.messengerUserId, roomId, bot);
  });
  co_await std::move(opening);
  // The card may have connected or disconnected the bot.
  if (!self) co_return;
  co_await self->model_->refresh();
}

// Can run at any time, since it sets everything from the model's current state, the language and
// the palette. Colours are set on the labels and not on the screen, so this doesn't trigger the
// screen's own PaletteChange again.
void BotCatalogScreen::refreshView() {
  const auto s = KivL10n::ofOrEnglish(this);
  const QColor text = palette().color(QPalette::WindowText);
  title_->setText(s->botCatalogTitle());
  note_->setText(s->botCatalogNote());
  QPalette np = note_->palette();
  // Lies straight on the wallpaper: less fade than the list's secondary lines so it reads over
  // the brightest blob.
  np.setColor(QPalette::WindowText, faded(text, 0.82));
  note_->setPalette(np);
  QPalette cp = centreText_->palette();
  cp.setColor(QPalette::WindowText, faded(text, 0.75));
  centreText_->setPalette(cp);
  // Stack pages: 0 is loading, 1 the centred message, 2 the list. centreText() and showsList()
  // rely on the same numbers.
  switch (model_->load()) {
    case BotCatalogModel::Load::loading:
      body_->setCurrentIndex(0);
      break;
    case BotCatalogModel::Load::failed:
      centreText_->setText(s->botCatalogLoadFailed());
      body_->setCurrentIndex(1);
      break;
    case BotCatalogModel::Load::ready:
      // An empty answer is a success but shares the message page with the failure, under its own
      // text.
      if (model_->bots().empty()) {
        centreText_->setText(s->botCatalogEmpty());
        body_->setCurrentIndex(1);
      } else {
        body_->setCurrentIndex(2);
      }
      break;
  }
  // A change in the connecting set sends no dataChanged, so this repaint is what updates the
  // buttons.
  list_->viewport()->update();
}

void BotCatalogScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The texts and faded colours are computed once per refreshView, so a new language or palette
  // needs another run.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refreshView();
}

}  // namespace kiv::messenger
