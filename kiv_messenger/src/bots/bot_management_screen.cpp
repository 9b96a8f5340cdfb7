/*
 * Shows a list of bots and runs the actions on it, for two audiences: people managing their own
 * bots and administrators managing everyone's. BotManagementModel holds one of two facades, loads
 * the list into BotRowsModel and runs each action as a coroutine; BotManagementScreen draws the
 * rows, opens the row menu and fills in the dialog hooks the model calls. A typical action asks
 * through a hook, awaits the facade, then either emits a notice or loads the list again.
 * Coroutines check a guarded pointer after each wait, and a generation counter drops answers that
 * a newer load has overtaken.
 */
#include "bots/bot_management_screen.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTextCursor>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "utils/text_cut.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

namespace {

// Space kept at the right end of a row for the menu icon. Both sizeHint and paint subtract it from
// the text width, so the two must go on using the same value.
constexpr int kBotRowMenuWidth = 44;

// Names, descriptions and messages come from outside, so the label takes plain text: markup inside
// a name shows as typed characters instead of being rendered.
QLabel* managementLabel(const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setOpenExternalLinks(false);
  label->setWordWrap(true);
  return label;
}

// The scheme may leave a colour unset; the fallback is a fixed opaque ARGB value, so painting has
// a colour to use in either case.
QColor managementPrimary(const QWidget* w) {
  return QColor::fromRgba(schemeOf(w).primary.value_or(0xFF6750A4));
}

QColor managementError(const QWidget* w) {
  return QColor::fromRgba(schemeOf(w).error.value_or(0xFFB3261E));
}

// A room with a missing or empty name is shown by its id, so room 42 without a name reads "#42".
QString roomTitle(const proto::RoomSummary& room) {
  return room.name && !room.name->empty() ? QString::fromStdString(*room.name)
                                          : u'#' + QString::number(room.id);
}

std::shared_ptr<KivMessengerMyBots> runtimeMyBots() { return KivMessenger::runtime().myBots(); }
std::shared_ptr<KivMessengerBotsAdmin> runtimeBotsAdmin() { return KivMessenger::runtime().botsAdmin(); }

// One line of a row: its text, font, colour and how many lines it may take.
struct BotRowLine {
  QString text;
  QFont font;
  QColor colour;
  int maxLines = 1;
};

// Paints the rows: robot icon, name with badges, the subtitle lines, the read-mode line and
// the menu button. Everything is plain text.
class BotRowDelegate : public QStyledItemDelegate {
 public:
  // The screen is both the parent and the source of model, language and palette, so the delegate
  // cannot outlive the object it reads from.
  BotRowDelegate(BotManagementScreen* screen) : QStyledItemDelegate(screen), screen_(screen) {}

  // The row's lines; their inks read over what lies under `box` (none when only measuring).
  std::vector<BotRowLine> linesFor(const BotListRow& row, const QFont& base, const QColor& text,
                                   const QRect& box = {}) const {
    // Measuring and painting both build their lines here, which keeps the row height and the drawn
    // text in step. sizeHint passes no box and gets the plain text colour back, since colour has
    // no influence on height.
    const auto s = KivL10n::ofOrEnglish(screen_);
    const bool own = screen_->model()->kind() == BotManagementModel::Kind::own;
    const auto ink = [&](double fade) { return box.isEmpty() ? text : inkIn(faded(text, fade), box); };
    QFont small = base;
    small.setPixelSize(13);
    std::vector<BotRowLine> lines;
    lines.push_back({botCapabilitiesLine(*s, row.bot.capabilities), small, ink(0.8), 1});
    if (own) {
      const QString description =
          row.bot.description ? QString::fromStdString(*row.bot.description).trimmed() : QString();
      QFont f = small;
      // Italics set the "no description" placeholder apart from a text the owner really wrote. A
      // description of nothing but spaces was trimmed to empty above and counts as missing too.
      if (description.isEmpty()) f.setItalic(true);
      lines.push_back({description.isEmpty() ? s->botOwnNoDescription() : description, f, ink(0.7), 2});
    } else {
      lines.push_back({QString::fromStdString(row.bot.ownerEmail), small, ink(0.6), 1});
      lines.push_back({botCommandsLine(*s, row.commands), small, ink(0.6), 2});
    }
    return lines;
  }

  // Ink painted in `box` of the list: over the list's own backdrop (its panel's tint).
  QColor inkIn(const QColor& hue, const QRect& box, double ownTint = 0) const {
    // ownTint is the strength of a fill the caller has already painted under the ink, such as a
    // badge's background; the default of 0 means there is none.
    return paintedRowInk(hue, screen_->list(), box, ownTint);
  }

  // Adds 2 pixels after each line, the same step paint takes while drawing. Changing one without
  // the other makes rows overlap or leaves gaps.
  static int linesHeight(const std::vector<BotRowLine>& lines, int width) {
    int h = 0;
    for (const auto& l : lines) h += botWrappedHeight(l.font, l.text, width, l.maxLines) + 2;
    return h;
  }

  // The text width is the row less 16 margin, 40 icon column, 44 menu and 8 gap, so a 400 pixel
  // row leaves 292. If the view gives no rectangle yet, the screen's width stands in, and the
  // floor of 120 keeps the result positive.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto& rows = screen_->model()->rows()->rows();
    if (index.row() < 0 || index.row() >= static_cast<int>(rows.size())) return {0, 0};
    const int width = std::max(120, option.rect.width() > 0 ? option.rect.width() : screen_->width()) -
                      16 - 40 - kBotRowMenuWidth - 8;
    const auto lines = linesFor(rows[static_cast<std::size_t>(index.row())], option.font,
                                option.palette.color(QPalette::WindowText));
    // Free space under the last row so the floating button never covers it.
    const bool last = index.row() + 1 == static_cast<int>(rows.size());
    // The height is 12 above, 24 for the name, the wrapped lines, 20 for the read mode and 12
    // below. Two one-line texts of 17 pixels give 12 + 24 + 38 + 20 + 12 = 106, or 186 in the last
    // row.
    return {width, 12 + 24 + linesHeight(lines, width) + 20 + 12 + (last ? 80 : 0)};
  }

  // Repeats the geometry of sizeHint from top to bottom with a running y, so a change to any
  // height or margin belongs in both methods. The menu icon is only drawn: no hit test is made for
  // it, because a click anywhere in the row opens the menu.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto& rows = screen_->model()->rows()->rows();
    if (index.row() < 0 || index.row() >= static_cast<int>(rows.size())) return;
    const BotListRow& row = rows[static_cast<std::size_t>(index.row())];
    const auto s = KivL10n::ofOrEnglish(screen_);
    const bool own = screen_->model()->kind() == BotManagementModel::Kind::own;
    const QColor text = screen_->palette().color(QPalette::WindowText);
    const QColor primary = managementPrimary(screen_);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QRect r = option.rect;
    // Takes off the 80 free pixels that sizeHint added to the last row, so that the hover fill and
    // the dividing line end where the visible row ends.
    if (index.row() + 1 == static_cast<int>(rows.size())) r.setBottom(r.bottom() - 80);
    if (option.state & QStyle::State_MouseOver) p->fillRect(r, faded(text, 0.05));
    const bool enabled = row.bot.enabled;
    paintIcon(*p, Icon::robot, QRectF(r.left() + 16, r.top() + 14, 28, 28),
              enabled ? primary : faded(text, 0.4));
    const int left = r.left() + 16 + 40;
    const int width = r.width() - 16 - 40 - kBotRowMenuWidth - 8;
    int y = r.top() + 12;

    // Name and badges.
    QFont nameFont = option.font;
    nameFont.setPixelSize(16);
    nameFont.setWeight(QFont::DemiBold);
    struct Badge {
      QString label;
      QColor colour;
    };
    // Badges are collected before the name is drawn because their total width decides how much of
    // the name fits.
    std::vector<Badge> badges;
    if (!enabled) badges.push_back({s->botDisabledBadge(), faded(text, 0.7)});
    if (own && row.bot.discoverable) badges.push_back({s->botInSearchBadge(), primary});
    QFont badgeFont = option.font;
    badgeFont.setPixelSize(11);
    const QFontMetrics bfm(badgeFont);
    int badgesWidth = 0;
    // Each badge takes its text plus 12 of padding and a 6 pixel gap. One badge with 60 pixels of
    // text uses 78, so of a 292 pixel width the name may fill 214 before it is elided; it keeps at
    // least 40 however many badges there are.
    for (const auto& b : badges) badgesWidth += bfm.horizontalAdvance(b.label) + 12 + 6;
    const QFontMetrics nfm(nameFont);
    const QString name = nfm.elidedText(QString::fromStdString(row.bot.name), Qt::ElideRight,
                                        std::max(40, width - badgesWidth));
    p->setFont(nameFont);
    p->setPen(enabled ? text : inkIn(faded(text, 0.5), r));
    p->drawText(QRect(left, y, width, 24), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);
    int x = left + nfm.horizontalAdvance(name) + 8;
    p->setFont(badgeFont);
    for (const auto& b : badges) {
      const QRect box(x, y + 3, bfm.horizontalAdvance(b.label) + 12, 18);
      p->setPen(Qt::NoPen);
      p->setBrush(faded(b.colour, 0.1));
      p->drawRoundedRect(box, 9, 9);
      // The 0.1 repeats the fade of the fill painted just above, so the ink is worked out over the
      // badge and not over the bare row.
      p->setPen(inkIn(b.colour, box, 0.1));
      p->drawText(box, Qt::AlignCenter | Qt::TextSingleLine, b.label);
      // QRect::right() is the last pixel inside the box, so adding 7 leaves a gap of 6: a box at
      // 100 with width 50 ends at 149 and the next one starts at 156.
      x = box.right() + 7;
    }
    y += 24;

    for (const auto& line : linesFor(row, option.font, text, r))
      y += paintBotWrapped(*p, QPoint(left, y), width, line.font, line.colour, line.text, line.maxLines) + 2;

    // The compact read-mode line.
    QColor mode = inkIn(row.readsAll ? managementError(screen_) : faded(text, 0.6), r);
    paintIcon(*p, row.readsAll ? Icon::eye : Icon::shield, QRectF(left, y + 2, 16, 16), mode);
    QFont modeFont = option.font;
    modeFont.setPixelSize(13);
    // A bot that reads everything stands out by icon, error colour and weight together, so the
    // warning does not rest on colour alone.
    if (row.readsAll) modeFont.setWeight(QFont::DemiBold);
    p->setFont(modeFont);
    p->setPen(mode);
    p->drawText(QRect(left + 22, y, width - 22, 20), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                QFontMetrics(modeFont).elidedText(row.readsAll ? s->botReadAllTitle() : s->botReadAddressedTitle(),
                                                  Qt::ElideRight, width - 22));

    // The menu button.
    paintIcon(*p, Icon::more, QRectF(r.right() - kBotRowMenuWidth + 8, r.top() + 14, 24, 24), faded(text, 0.7));
    p->setPen(faded(text, 0.08));
    p->drawLine(QPoint(left, r.bottom()), QPoint(r.right(), r.bottom()));
    p->restore();
  }

 private:
  BotManagementScreen* screen_;
};

}  // namespace

// ---- rows

void BotRowsModel::setBots(std::vector<proto::Bot> bots) {
  // The whole content is replaced, so the model resets instead of reporting inserted and removed
  // rows. Views drop their old indexes and ask for the sizes again, which matters because the last
  // row is taller than the others.
  beginResetModel();
  rows_.clear();
  rows_.reserve(bots.size());
  for (auto& b : bots) {
    // The list never holds a token; the token dialog alone shows one, after create or rotate.
    b.accessToken.clear();
    // Both values are derived before the bot is moved into its row; after the move b may no longer
    // be read. Keeping them in the row spares the delegate from deriving them at each paint.
    auto commands = KivMessengerBotsAdmin::commandsOf(b);
    const bool readsAll = KivMessengerBotsAdmin::readsAllMessages(b);
    rows_.push_back({std::move(b), std::move(commands), readsAll});
  }
  endResetModel();
}

// A flat list: a valid parent is itself a row, and rows have no children.
int BotRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// The delegate paints straight from rows(), so this serves other readers of the model, such as
// accessibility tools that ask for the row's name.
QVariant BotRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
    return QString::fromStdString(rows_[static_cast<std::size_t>(index.row())].bot.name);
  return {};
}

// The switch has no default, which lets a compiler warn when a new kind is added without a text.
// The empty return after it covers a value outside the listed kinds.
QString botNoticeText(const KivL10n& s, const BotNotice& n) {
  switch (n.kind) {
    case BotNotice::Kind::actionFailed:
      return s.botActionFailed();
    case BotNotice::Kind::limitReached:
      return s.botLimitReached(n.limit);
    case BotNotice::Kind::addedToChat:
      return s.botAddedToChat();
    case BotNotice::Kind::removedFromChat:
      return s.botRemovedFromChat();
  }
  return {};
}

// Applies the same cut as the description editor. The editor is only a replaceable hook, so the
// limit is enforced here again for whatever text a hook returns.
QString botDescriptionToSend(const QString& typed) { return cutBotDescription(typed); }

// ---- model

BotManagementModel::BotManagementModel(std::shared_ptr<KivMessengerMyBots> own, QObject* parent)
    : QObject(parent), kind_(Kind::own), own_(std::move(own)), rows_(new BotRowsModel(this)) {
  // The own list sets own_ and the other constructor sets admin_; the one not given stays null.
  // The flows below rely on this: they test own and otherwise use admin without a further check.
  if (!own_) throw std::invalid_argument("BotManagementModel needs the own-bots facade");
}

BotManagementModel::BotManagementModel(std::shared_ptr<KivMessengerBotsAdmin> admin, QObject* parent)
    : QObject(parent), kind_(Kind::admin), admin_(std::move(admin)), rows_(new BotRowsModel(this)) {
  if (!admin_) throw std::invalid_argument("BotManagementModel needs the bots administration facade");
}

// The order given here is the order of the menu entries. The bot itself is not looked at: the
// choice depends only on the kind of list, where chats and description belong to the own list and
// adding to a room belongs to administration.
std::vector<BotAction> BotManagementModel::actionsFor(const proto::Bot&) const {
  if (kind_ == Kind::own)
    return {BotAction::rotate, BotAction::rooms, BotAction::toggleEnabled, BotAction::toggleDiscoverable,
            BotAction::toggleReadMode, BotAction::editDescription, BotAction::audit};
  return {BotAction::rotate, BotAction::addToRoom, BotAction::toggleEnabled, BotAction::toggleDiscoverable,
          BotAction::toggleReadMode, BotAction::audit};
}

// Each call takes a new generation number before it waits. If a second refresh starts while the
// first is pending, the numbers are 1 and 2, and the answer to number 1 is thrown away whenever it
// arrives. The first changed() lets the screen show its loading page at once.
QCoro::Task<> BotManagementModel::refresh() {
  const std::uint64_t generation = ++generation_;
  load_ = Load::loading;
  error_.clear();
  Q_EMIT changed();
  co_await runRefresh(this, generation);
}

// Takes a guarded pointer instead of using this, since the model may be destroyed during the wait.
// The facades are copied into the coroutine first, so they stay alive for the request even if the
// model goes.
QCoro::Task<> BotManagementModel::runRefresh(QPointer<BotManagementModel> self, std::uint64_t generation) {
  auto own = self->own_;
  auto admin = self->admin_;
  std::optional<std::vector<proto::Bot>> bots;
  QString error;
  try {
    if (own) {
      auto listing = own->list();
      auto awaited = co_await std::move(listing);
      bots = std::move(awaited);
    } else {
      auto listing = admin->listBots();
      auto awaited = co_await std::move(listing);
      bots = std::move(awaited);
    }
  } catch (const std::exception& e) {
    // The exception's text is shown as a detail under the general failure message. An exception of
    // another type leaves it empty, and the screen then hides the detail line.
    error = QString::fromUtf8(e.what());
  } catch (...) {
  }
  // A newer refresh, or a closed page, owns the list now.
  if (!self || self->generation_ != generation) co_return;
  if (bots) {
    self->rows_->setBots(std::move(*bots));
    self->load_ = Load::ready;
  } else {
    // The rows of the last successful load stay in the model after a failure; the screen covers
    // them by switching to its message page.
    self->load_ = Load::failed;
    self->error_ = error;
  }
  Q_EMIT self->changed();
}

// Common ending of the flag and description changes. A failure emits a notice and leaves the list
// as it was; a success loads it again, so the rows show what the facade reports and not a local
// guess.
QCoro::Task<> BotManagementModel::afterChange(QPointer<BotManagementModel> self, bool failed) {
  if (!self) co_return;
  if (failed) {
    Q_EMIT self->notice(BotNotice{});
    co_return;
  }
  co_await self->refresh();
}

// Asks for the details, creates the bot, shows its token and then refreshes. The guarded pointer
// and the facades are taken before the dialog opens, because a modal dialog runs its own event
// loop and the page may be closed in that time.
QCoro::Task<> BotManagementModel::create() {
  QPointer<BotManagementModel> self(this);
  auto own = own_;
  auto admin = admin_;
  if (!dialogs.create) co_return;
  // The argument tells the dialog whether to ask for the owner's email, which only administration
  // needs. An empty result means the user cancelled, and the flow ends without a notice.
  const auto request = dialogs.create(kind_ == Kind::admin);
  if (!self || !request) co_return;
  std::optional<proto::Bot> bot;
  std::optional<BotNotice> failure;
  try {
    if (own) {
      auto creating = own->create(request->name.toStdString(), request->capabilitiesText(),
                                  request->discoverable, request->readMode);
      auto awaited = co_await std::move(creating);
      bot = std::move(awaited);
    } else {
      // The two facades take their arguments in different orders: the own one starts with the
      // name, this one with the capabilities. Check the order when adding a field.
      auto creating = admin->createBot(request->capabilitiesText(), request->discoverable,
                                       request->name.toStdString(),
                                       request->ownerEmail.value_or(QString()).toStdString(),
                                       request->readMode);
      auto awaited = co_await std::move(creating);
      bot = std::move(awaited);
    }
  } catch (const proto::BotLimitExceededException& e) {
    // Only the own list names the limit; administration shows the common text.
    failure = own ? BotNotice{BotNotice::Kind::limitReached, e.limit} : BotNotice{};
  } catch (...) {
    failure = BotNotice{};
  }
  if (!self) co_return;
  // Both handlers set failure, so once this return is passed, bot is sure to hold a value and can
  // be read without a check.
  if (failure) {
    Q_EMIT self->notice(*failure);
    co_return;
  }
  // The token dialog closes before the list is asked again.
  if (self->dialogs.showToken) self->dialogs.showToken(QString::fromStdString(bot->accessToken));
  // Lets go of the bot, and the token in it, before the refresh is awaited; otherwise it would
  // stay in the coroutine's frame until the list had loaded.
  bot.reset();
  if (!self) co_return;
  co_await self->refresh();
}

// The bot is taken by value because the caller's copy may be gone before the coroutine ends. A
// confirmation hook that is not set counts as a refusal, so a token is not replaced without
// someone agreeing to it.
QCoro::Task<> BotManagementModel::rotate(proto::Bot bot) {
  QPointer<BotManagementModel> self(this);
  auto own = own_;
  auto admin = admin_;
  if (!dialogs.confirmRotation || !dialogs.confirmRotation()) co_return;
  if (!self) co_return;
  std::optional<proto::Bot> rotated;
  try {
    // Thrown inside the try block so that a bot without an id ends in the same failure notice as a
    // rejected request.
    if (!bot.id) throw std::runtime_error("a bot without an id");
    if (own) {
      auto rotating = own->rotateToken(*bot.id);
      auto awaited = co_await std::move(rotating);
      rotated = std::move(awaited);
    } else {
      auto rotating = admin->rotateToken(*bot.id);
      auto awaited = co_await std::move(rotating);
      rotated = std::move(awaited);
    }
  } catch (...) {
  }
  if (!self) co_return;
  // The handler above records nothing, so an empty result is the sign of failure here.
  if (!rotated) {
    Q_EMIT self->notice(BotNotice{});
    co_return;
  }
  if (self->dialogs.showToken) self->dialogs.showToken(QString::fromStdString(rotated->accessToken));
  rotated.reset();
  if (!self) co_return;
  co_await self->refresh();
}

// Not a coroutine itself: it hands on the task of toggleFlag, whose second argument picks the
// flag, false for enabled and true for discoverable.
QCoro::Task<> BotManagementModel::toggleEnabled(proto::Bot bot) {
  return toggleFlag(std::move(bot), false);
}

QCoro::Task<> BotManagementModel::toggleDiscoverable(proto::Bot bot) {
  return toggleFlag(std::move(bot), true);
}

QCoro::Task<> BotManagementModel::toggleFlag(proto::Bot bot, bool discoverable) {
  QPointer<BotManagementModel> self(this);
  auto own = own_;
  auto admin = admin_;
  bool failed = false;
  try {
    if (!bot.id) throw std::runtime_error("a bot without an id");
    // The new value is the opposite of what the row showed when the menu was opened, not of the
    // present state on the server. For an enabled bot next is false, and setEnabled is called with
    // it.
    const bool next = discoverable ? !bot.discoverable : !bot.enabled;
    if (own) {
      auto setting = discoverable ? own->setDiscoverable(*bot.id, next) : own->setEnabled(*bot.id, next);
      co_await std::move(setting);
    } else {
      auto setting =
          discoverable ? admin->setDiscoverable(*bot.id, next) : admin->setEnabled(*bot.id, next);
      co_await std::move(setting);
    }
  } catch (...) {
    failed = true;
  }
  co_await afterChange(self, failed);
}

// Switches between the two read modes. Narrowing from everything to addressed messages goes ahead
// without a question, while the other direction needs a yes; a missing hook counts as a no.
QCoro::Task<> BotManagementModel::toggleReadMode(proto::Bot bot) {
  QPointer<BotManagementModel> self(this);
  auto own = own_;
  auto admin = admin_;
  // Worked out by the same function that fills readsAll in the rows, so the menu label and the
  // direction taken here agree for the same bot.
  const bool readsAll = KivMessengerBotsAdmin::readsAllMessages(bot);
  // Only widening what the bot reads asks first.
  if (!readsAll && (!dialogs.confirmReadsEverything || !dialogs.confirmReadsEverything())) co_return;
  if (!self) co_return;
  const std::string target = readsAll ? "read_addressed" : "read_all";
  std::optional<proto::BotReadModeResult> result;
  try {
    if (!bot.id) throw std::runtime_error("a bot without an id");
    if (own) {
      auto setting = own->setReadMode(*bot.id, target);
      auto awaited = co_await std::move(setting);
      result = std::move(awaited);
    } else {
      auto setting = admin->setReadMode(*bot.id, target);
      auto awaited = co_await std::move(setting);
      result = std::move(awaited);
    }
  } catch (...) {
  }
  if (!self) co_return;
  if (!result) {
    Q_EMIT self->notice(BotNotice{});
    co_return;
  }
  // Each successful result goes to the hook unseen; whether there is anything to warn about is not
  // decided in this method. The hook may run a dialog, hence the second check of self after it.
  if (self->dialogs.warnPrivacy) self->dialogs.warnPrivacy(*result);
  if (!self) co_return;
  co_await self->refresh();
}

// Works for the own list only and ends quietly for administration, where actionsFor does not offer
// it. A missing answer means cancelled, whereas an empty text is an answer and is sent.
QCoro::Task<> BotManagementModel::editDescription(proto::Bot bot) {
  QPointer<BotManagementModel> self(this);
  auto own = own_;
  if (!own || !dialogs.editDescription) co_return;
  const auto typed = dialogs.editDescription(QString::fromStdString(bot.description.value_or("")));
  if (!self || !typed) co_return;
  bool failed = false;
  try {
    if (!bot.id) throw std::runtime_error("a bot without an id");
    // As typed: untrimmed, also when emptied; never past the limit.
    auto setting = own->setDescription(*bot.id, botDescriptionToSend(*typed).toStdString());
    co_await std::move(setting);
  } catch (...) {
    failed = true;
  }
  co_await afterChange(self, failed);
}

// Reads the rooms the bot is already in, lets the user pick another and adds the bot to it. The
// ids have to come first, because the picker needs them to disable those rooms.
QCoro::Task<> BotManagementModel::addToRoom(proto::Bot bot) {
  QPointer<BotManagementModel> self(this);
  auto admin = admin_;
  if (!admin) co_return;
  if (!bot.id) {
    Q_EMIT notice(BotNotice{});
    co_return;
  }
  const std::int64_t botId = *bot.id;
  auto asking = admin->listBotRoomIds(botId);  // the empty set on any failure
  const std::set<std::int64_t> current = co_await std::move(asking);
  if (!self || !self->dialogs.pickRoom) co_return;
  // The loader keeps only a weak reference, so a picker holding on to it does not prolong the life
  // of the facade.
  std::weak_ptr<KivMessengerBotsAdmin> weak = admin;
  RoomPickerLoader loader = [weak]() -> QCoro::Task<std::vector<proto::RoomSummary>> {
    // This lambda has no co_await or co_return and so is not a coroutine: the throw leaves the
    // call itself and not the awaited task. Code that runs the loader needs the call as well as
    // the await inside its try block.
    auto facade = weak.lock();
    if (!facade) throw std::runtime_error("the session ended");
    return facade->listAllRooms();
  };
  const auto room = self->dialogs.pickRoom(std::move(loader), current);
  if (!self || !room) co_return;
  bool failed = false;
  try {
    auto adding = admin->addToRoom(botId, room->id);
    co_await std::move(adding);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  // The list stays as loaded.
  Q_EMIT self->notice(failed ? BotNotice{} : BotNotice{BotNotice::Kind::addedToChat, 0});
}

// Builds a function the audit sheet can run without touching the model, as it carries its own copy
// of the id and weak references to the facades. The facade not in use was null from the start, so
// its lock fails and the other is tried.
BotAuditLoader BotManagementModel::auditLoader(const proto::Bot& bot) const {
  // The 0 merely fills the variable; hasId is tested first, so it is not sent as an id.
  const std::int64_t botId = bot.id.value_or(0);
  const bool hasId = bot.id.has_value();
  std::weak_ptr<KivMessengerMyBots> own = own_;
  std::weak_ptr<KivMessengerBotsAdmin> admin = admin_;
  return [own, admin, botId, hasId]() -> QCoro::Task<std::vector<proto::BotAuditEvent>> {
    if (!hasId) throw std::runtime_error("a bot without an id");
    if (auto o = own.lock()) return o->listAuditEvents(botId);
    if (auto a = admin.lock()) return a->listAuditEvents(botId);
    throw std::runtime_error("the session ended");
  };
}

// ---- the bot's chats sheet

class BotRoomsSheet::Rooms : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  // Keeps its own copy of the rooms, apart from the list the sheet uses to look up the clicked
  // room.
  void set(const std::vector<proto::RoomSummary>& rooms) {
    beginResetModel();
    rooms_ = rooms;
    endResetModel();
  }
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rooms_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(rooms_.size())) return {};
    if (role == Qt::DisplayRole) return roomTitle(rooms_[static_cast<std::size_t>(index.row())]);
    return {};
  }

 private:
  std::vector<proto::RoomSummary> rooms_;
};

namespace {

// Chat icon, the room's name on one line, and "Remove" in the error colour at the end.
class BotRoomRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // One line of text per room, so the height is fixed and nothing has to be measured.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {200, 48}; }
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The parent must be the list this delegate paints, since language and error colour are read
    // from it.
    auto* view = qobject_cast<QWidget*>(parent());
    const auto s = KivL10n::ofOrEnglish(view);
    const QColor text = option.palette.color(QPalette::WindowText);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect;
    paintIcon(*p, Icon::chats, QRectF(r.left() + 4, r.top() + 12, 24, 24), faded(text, 0.7));
    QFont removeFont = option.font;
    removeFont.setWeight(QFont::DemiBold);
    // Measured from the translated word, so a longer translation takes its space from the room's
    // name, which is elided to fit.
    const int removeWidth = QFontMetrics(removeFont).horizontalAdvance(s->botRemove()) + 24;
    p->setPen(text);
    p->setFont(option.font);
    p->drawText(QRect(r.left() + 40, r.top(), r.width() - 40 - removeWidth, r.height()),
                Qt::AlignVCenter | Qt::TextSingleLine,
                QFontMetrics(option.font).elidedText(index.data().toString(), Qt::ElideRight,
                                                     r.width() - 40 - removeWidth));
    p->setFont(removeFont);
    p->setPen(paintedRowInk(QColor::fromRgba(schemeOf(view).error.value_or(0xFFB3261E)), view, r));
    p->drawText(QRect(r.right() - removeWidth, r.top(), removeWidth, r.height()), Qt::AlignCenter,
                s->botRemove());
    p->restore();
  }
};

}  // namespace

// Builds the sheet for one bot's chats and starts the first load at the end, once the pages and
// the list that rebuild() switches between exist.
BotRoomsSheet::BotRoomsSheet(std::shared_ptr<KivMessengerMyBots> bots, proto::Bot bot, QWidget* parent)
    : QWidget(parent), bots_(std::move(bots)), bot_(std::move(bot)) {
  // The sheet needs the id and the name only, so its copy of the bot drops the token, as the rows
  // of the main list do.
  bot_.accessToken.clear();
  const auto s = KivL10n::ofOrEnglish(parent);
  setObjectName(QStringLiteral("botRoomsSheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 12, 20, 16);
  auto* title = managementLabel(QStringLiteral("botRoomsTitle"), this);
  title->setText(s->botRoomsTitle(QString::fromStdString(bot_.name)));
  QFont tf = title->font();
  tf.setPixelSize(18);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  layout->addWidget(title);
  stack_ = new KivPageStack(this);
  message_ = managementLabel(QStringLiteral("botRoomsMessage"), stack_);
  message_->setAlignment(Qt::AlignCenter);
  stack_->setMessageWidget(message_);
  model_ = new Rooms(this);
  list_ = new QListView(stack_);
  list_->setObjectName(QStringLiteral("botRoomsList"));
  list_->setModel(model_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  list_->setItemDelegate(new BotRoomRowDelegate(list_));
  stack_->addContent(new KivListPanel(list_, stack_));
  layout->addWidget(stack_, 1);
  setMinimumSize(420, 240);
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    // Only the "Remove" end of the row acts.
    const QRect r = list_->visualRect(index);
    // The clicked signal brings the index but no position, so the pointer's place is read and
    // mapped to the viewport, the coordinates visualRect uses.
    const QPoint at = list_->viewport()->mapFromGlobal(QCursor::pos());
    // The acting strip is a fixed 120 pixels at the right end. In a row whose right edge is 379, a
    // click at x 259 or beyond asks for removal and one further left does nothing.
    if (at.x() < r.right() - 120) return;
    if (index.row() < static_cast<int>(rooms_.size()))
      async::detach(remove(rooms_[static_cast<std::size_t>(index.row())]));
  });
  // The row's one action, asked first as by a click.
  installRowEnter(list_, [this](const QModelIndex& index) {
    if (index.row() < static_cast<int>(rooms_.size()))
      async::detach(remove(rooms_[static_cast<std::size_t>(index.row())]));
  });
  reload();
}

// Shows the loading page before the request starts. The increased generation makes an older
// request still under way drop its answer, as in the model's refresh.
void BotRoomsSheet::reload() {
  load_ = Load::loading;
  rebuild();
  async::detach(runLoad(this, ++generation_));
}

QCoro::Task<> BotRoomsSheet::runLoad(QPointer<BotRoomsSheet> self, std::uint64_t generation) {
  auto bots = self->bots_;
  const auto botId = self->bot_.id;
  std::optional<std::vector<proto::RoomSummary>> rooms;
  try {
    if (!botId) throw std::runtime_error("a bot without an id");
    auto listing = bots->listRooms(*botId);
    auto awaited = co_await std::move(listing);
    rooms = std::move(awaited);
  } catch (...) {
  }
  if (!self || self->generation_ != generation) co_return;
  self->load_ = rooms ? Load::ready : Load::failed;
  // A failed load empties the list, so the click and Enter handlers, which compare the row with
  // its size, find no room to act on.
  self->rooms_ = rooms ? std::move(*rooms) : std::vector<proto::RoomSummary>{};
  self->rebuild();
}

// Picks the page from the load state. The list model is filled only when there are rooms; after a
// failure or an empty answer it keeps its former rows behind the message, which is why the row
// handlers check their index against rooms_.
void BotRoomsSheet::rebuild() {
  const auto s = KivL10n::ofOrEnglish(this);
  switch (load_) {
    case Load::loading:
      stack_->setCurrentIndex(0);
      return;
    case Load::failed:
      message_->setText(s->botsLoadFailed());
      stack_->setCurrentWidget(message_);
      return;
    case Load::ready:
      break;
  }
  if (rooms_.empty()) {
    message_->setText(s->botRoomsEmpty());
    stack_->setCurrentWidget(message_);
    return;
  }
  model_->set(rooms_);
  stack_->showContent();
}

// The room is taken by value, because the caller passes an element of rooms_ and a reload during
// the wait may replace that list.
QCoro::Task<> BotRoomsSheet::remove(proto::RoomSummary room) {
  QPointer<BotRoomsSheet> self(this);
  auto bots = bots_;
  const auto botId = bot_.id;
  bool yes = false;
  // A hook that is set replaces the built-in dialog, so the flow can run without one on screen.
  if (confirm) {
    yes = confirm();
  } else {
    const auto s = KivL10n::ofOrEnglish(this);
    auto& dialog = *new QDialog(window());
    dialog.setObjectName(QStringLiteral("botRemoveDialog"));
    dialog.setWindowTitle(s->botRemoveTitle());
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    auto* title = managementLabel(QStringLiteral("botRemoveDialogTitle"), &dialog);
    title->setText(s->botRemoveTitle());
    QFont f = title->font();
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    layout->addWidget(title);
    auto* body = managementLabel(QStringLiteral("botRemoveDialogBody"), &dialog);
    body->setText(s->botRemoveBody());
    layout->addWidget(body);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(s->dialogCancel(), &dialog);
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    auto* accept = new QPushButton(s->botRemove(), &dialog);
    accept->setObjectName(QStringLiteral("botRemoveDialogAccept"));
    connect(accept, &QPushButton::clicked, &dialog, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(accept);
    layout->addLayout(buttons);
    yes = execKivDialog(&dialog, this) == QDialog::Accepted;
  }
  // The sheet may have been closed while the dialog was open. From here on bots and botId are
  // used, the copies taken before the question, and not the members.
  if (!yes || !self) co_return;
  bool failed = false;
  try {
    if (!botId) throw std::runtime_error("a bot without an id");
    auto removing = bots->removeFromRoom(*botId, room.id);
    co_await std::move(removing);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  const auto s = KivL10n::ofOrEnglish(self);
  SnackBarHost::of(self).show(failed ? s->botActionFailed() : s->botRemovedFromChat());
  // Only a successful removal changes the chats, so after a failure the list stays as it is and
  // the user can try again.
  if (!failed) self->reload();
}

// ---- screens

BotManagementScreen::BotManagementScreen(BotManagementModel* model, QWidget* parent)
    : QWidget(parent), model_(model) {
  // The constructors at the end of this document create the model without a parent; here the
  // screen takes ownership, and the model is deleted with it.
  model_->setParent(this);
  const bool own = model_->kind() == BotManagementModel::Kind::own;
  setObjectName(own ? QStringLiteral("myBotsScreen") : QStringLiteral("botsAdminScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(this);
  title_ = header->title();
  title_->setObjectName(QStringLiteral("botsTitle"));
  // The header keeps the refresh callback, so it holds a guarded pointer and does nothing once the
  // model is gone.
  QPointer<BotManagementModel> guard(model_);
  header->addRefresh(
      [guard] {
        if (guard) async::detach(guard->refresh());
      },
      KivL10n::ofOrEnglish(parent)->botsRefresh());
  layout->addWidget(header);

  body_ = new KivPageStack(this);
  KivMessagePage* messagePage = body_->messagePage();
  messagePage->column()->setContentsMargins(32, 0, 32, 0);
  messagePage->setBottomStretch(2);
  centreIcon_ = messagePage->icon();
  centreText_ = messagePage->text();
  centreText_->setObjectName(QStringLiteral("botsCentreText"));
  centreDetail_ = messagePage->detail();
  centreDetail_->setObjectName(QStringLiteral("botsCentreDetail"));
  QFont df = centreDetail_->font();
  df.setPixelSize(12);
  centreDetail_->setFont(df);
  list_ = new QListView(body_);
  list_->setObjectName(QStringLiteral("botsList"));
  list_->setModel(model_->rows());
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setMouseTracking(true);
  // Rows differ in height with their wrapped texts, and the last has extra space below. With
  // uniform sizes the view would use one row's height for the rest.
  list_->setUniformItemSizes(false);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  // A view does not take ownership of its delegate; this one belongs to the screen, given as its
  // parent.
  list_->setItemDelegate(new BotRowDelegate(this));
  body_->addContent(kivListPage(list_, body_));
  layout->addWidget(body_, 1);

  add_ = new QPushButton(this);
  add_->setObjectName(QStringLiteral("botsAddButton"));
  add_->setMinimumHeight(48);
  add_->setIconSize(QSize(20, 20));
  add_->setCursor(Qt::PointingHandCursor);
  connect(add_, &QPushButton::clicked, this, [this] { async::detach(model_->create()); });
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    openMenu(index.row(), QCursor::pos());
  });
  // The keyboard has no pointer position to offer, so the menu opens at the middle of the row.
  installRowEnter(list_, [this](const QModelIndex& index) {
    openMenu(index.row(), list_->viewport()->mapToGlobal(list_->visualRect(index).center()));
  });
  connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = list_->indexAt(at);
    if (index.isValid()) openMenu(index.row(), list_->viewport()->mapToGlobal(at));
  });

  // The dialogs of the flows, over this page.
  QPointer<BotManagementScreen> self(this);
  model_->dialogs.create = [self](bool asksEmail) -> std::optional<BotCreateRequest> {
    if (!self) return std::nullopt;
    // Guarded because the dialog runs an event loop of its own and may be deleted in it, for
    // instance together with the page. A dialog that is gone counts as cancelled.
    QPointer<BotCreateDialog> dialog = new BotCreateDialog(asksEmail, self);
    execKivDialog(dialog);
    if (!dialog) return std::nullopt;
    return dialog->request();
  };
  model_->dialogs.showToken = [self](const QString& token) {
    if (self) showBotTokenDialog(self, token);
  };
  // If the page no longer exists the answer is false, which the model takes as a refusal.
  model_->dialogs.confirmRotation = [self] { return self && confirmBotTokenRotation(self); };
  model_->dialogs.confirmReadsEverything = [self] { return self && confirmBotReadsEverything(self); };
  model_->dialogs.warnPrivacy = [self](const proto::BotReadModeResult& result) {
    if (self) warnPrivacyPartiallyEffective(self, result);
  };
  model_->dialogs.editDescription = [self](const QString& current) -> std::optional<QString> {
    if (!self) return std::nullopt;
    const auto s = KivL10n::ofOrEnglish(self);
    auto& dialog = *new QDialog(self->window());
    dialog.setObjectName(QStringLiteral("botDescriptionDialog"));
    dialog.setWindowTitle(s->botDescriptionTitle());
    dialog.setMinimumWidth(440);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);
    auto* title = managementLabel(QStringLiteral("botDescriptionDialogTitle"), &dialog);
    title->setText(s->botDescriptionTitle());
    QFont f = title->font();
    f.setPixelSize(18);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    layout->addWidget(title);
    auto* field = new QPlainTextEdit(&dialog);
    field->setObjectName(QStringLiteral("botDescriptionField"));
    field->setPlaceholderText(s->botDescriptionHint());
    field->setPlainText(cutBotDescription(current));
    // The field grows from two to four lines, with 12 pixels for its edges: at a line spacing of
    // 16 that is between 44 and 76 pixels.
    const int line = QFontMetrics(field->font()).lineSpacing();
    field->setMinimumHeight(line * 2 + 12);
    field->setMaximumHeight(line * 4 + 12);
    // The limit counts UTF-16 units and never splits a pair.
    QObject::connect(field, &QPlainTextEdit::textChanged, field, [field] {
      const QString text = field->toPlainText();
      const QString cut = cutBotDescription(text);
      if (cut != text) {
        // setPlainText emits textChanged again; without the blocker the handler would call itself
        // for its own correction.
        const QSignalBlocker block(field);
        field->setPlainText(cut);
        // Replacing the text puts the cursor at the start, so it is moved to the end. This also
        // happens when the surplus was typed or pasted in the middle.
        field->moveCursor(QTextCursor::End);
      }
    });
    layout->addWidget(field);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(s->dialogCancel(), &dialog);
    cancel->setFlat(true);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    auto* ok = new QPushButton(s->botOk(), &dialog);
    ok->setObjectName(QStringLiteral("botDescriptionOk"));
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    field->setFocus();
    // Cancelling gives no value, which the model tells apart from an accepted empty text.
    if (execKivDialog(&dialog, self) != QDialog::Accepted) return std::nullopt;
    return field->toPlainText();
  };
  model_->dialogs.pickRoom = [self](RoomPickerLoader loader, std::set<std::int64_t> disabled)
      -> std::optional<proto::RoomSummary> {
    if (!self) return std::nullopt;
    const auto s = KivL10n::ofOrEnglish(self);
    return showRoomPicker(self, s->botAdminPickerEmpty(), s->botsLoadFailed(), std::move(loader),
                          s->botPickerSearch(), s->botAdminPickerTitle(), std::move(disabled),
                          s->botAlreadyAdded());
  };

  // Connected, and the hooks above set, before the refresh at the end of the constructor, because
  // refresh emits changed() before it waits for the facade.
  connect(model_, &BotManagementModel::changed, this, &BotManagementScreen::refreshView);
  connect(model_, &BotManagementModel::notice, this, [this](const BotNotice& n) {
    if (window()) SnackBarHost::of(this).show(botNoticeText(*KivL10n::ofOrEnglish(this), n));
  });
  installBackNavigation(this);
  refreshView();
  async::detach(model_->refresh());
}

// The page numbers hold for the whole screen: 0 is loading, 1 the centred message and 2 the list.
// The text is reported only while its page is showing, so a leftover message from an earlier state
// is not returned.
QString BotManagementScreen::centreText() const {
  return body_->currentIndex() == 1 ? centreText_->text() : QString();
}

bool BotManagementScreen::showsList() const { return body_->currentIndex() == 2; }

// Sets texts, colours and page anew from the model's state, so it may be called at any time and in
// any number. The constructor, the model's changed signal and language or palette changes all lead
// here.
void BotManagementScreen::refreshView() {
  const auto s = KivL10n::ofOrEnglish(this);
  const bool own = model_->kind() == BotManagementModel::Kind::own;
  const QColor text = palette().color(QPalette::WindowText);
  title_->setText(own ? s->myBotsTitle() : s->botsAdminTitle());
  add_->setText(s->botCreateTitle());
  const QColor primary = managementPrimary(this);
  const QColor onPrimary = QColor::fromRgba(schemeOf(this).onPrimary.value_or(0xFFFFFFFF));
  setKivIconBesideText(add_, Icon::add, 20, onPrimary);
  add_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; %3 font-weight: 600; }")
                          .arg(primary.name(QColor::HexArgb), onPrimary.name(QColor::HexArgb),
                               kivButtonGeometry(48, 20, 16)));
  // Placed after the text and style are set, since both can change the button's size.
  placeAddButton();
  QFont cf = centreText_->font();
  cf.setPixelSize(15);
  centreText_->setFont(cf);
  QPalette cp = centreText_->palette();
  cp.setColor(QPalette::WindowText, faded(text, 0.75));
  centreText_->setPalette(cp);
  switch (model_->load()) {
    case BotManagementModel::Load::loading:
      body_->setCurrentIndex(0);
      break;
    case BotManagementModel::Load::failed:
      // The message page is shared with the empty state, which shows a robot on the own list; that
      // picture is removed here so it does not appear above an error.
      centreIcon_->clear();
      centreIcon_->hide();
      centreText_->setText(s->botsLoadFailed());
      centreDetail_->setText(model_->error());
      centreDetail_->setVisible(!model_->error().isEmpty());
      body_->setCurrentIndex(1);
      break;
    case BotManagementModel::Load::ready:
      if (model_->rows()->rows().empty()) {
        centreIcon_->setVisible(own);
        if (own) centreIcon_->setPixmap(iconPixmap(Icon::robot, 72, faded(text, 0.3)));
        centreText_->setText(own ? s->myBotsEmpty() : s->botsAdminEmpty());
        centreDetail_->hide();
        body_->setCurrentIndex(1);
      } else {
        body_->setCurrentIndex(2);
      }
      break;
  }
  // The delegate reads language and colours while painting and the model knows nothing of such
  // changes, so the repaint is requested here.
  list_->viewport()->update();
}

void BotManagementScreen::placeAddButton() {
  placeKivFloatingButton(add_);
}

// The button floats over the page outside the layout, so it has to be placed again whenever the
// size changes.
void BotManagementScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeAddButton();
}

void BotManagementScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refreshView();
}

// Opens the actions for one row and runs the chosen one. The row is checked because the index may
// come from a click, a key or a context menu request.
void BotManagementScreen::openMenu(int row, const QPoint& at) {
  const auto& rows = model_->rows()->rows();
  if (row < 0 || row >= static_cast<int>(rows.size())) return;
  // Copied, not referenced: while the menu is open a refresh can finish and replace the rows,
  // which would leave a reference pointing at a destroyed bot.
  const proto::Bot bot = rows[static_cast<std::size_t>(row)].bot;
  const bool readsAll = rows[static_cast<std::size_t>(row)].readsAll;
  const bool own = model_->kind() == BotManagementModel::Kind::own;
  const auto s = KivL10n::ofOrEnglish(this);
  const QColor ink = palette().color(QPalette::WindowText);
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("botRowMenu"));
  for (BotAction a : model_->actionsFor(bot)) {
    QString label;
    std::optional<Icon> icon;
    switch (a) {
      case BotAction::rotate:
        label = s->botRotateConfirm();
        icon = Icon::sync;
        break;
      case BotAction::rooms:
        label = s->botMenuRooms();
        icon = Icon::chats;
        break;
      case BotAction::addToRoom:
        label = s->botMenuAddToRoom();
        icon = Icon::add;
        break;
      case BotAction::toggleEnabled:
        label = bot.enabled ? s->botMenuDisable() : s->botMenuEnable();
        icon = bot.enabled ? Icon::pause : Icon::play;
        break;
      case BotAction::toggleDiscoverable:
        label = bot.discoverable ? s->botMenuHide() : s->botMenuShow();
        icon = bot.discoverable ? Icon::eyeOff : (own ? Icon::eye : Icon::search);
        break;
      case BotAction::toggleReadMode:
        label = readsAll ? s->botMenuLimitReading() : s->botReadAllConfirm();
        icon = readsAll ? Icon::shield : Icon::eye;
        break;
      case BotAction::editDescription:
        label = s->botMenuEditDescription();
        icon = Icon::edit;
        break;
      case BotAction::audit:
        label = s->botMenuAudit();
        icon = Icon::document;
        break;
    }
    // An "&" in a menu text marks a keyboard shortcut and is not drawn, so it is escaped to appear
    // as a character.
    QAction* action = menu->addAction(escapeMnemonics(label));
    if (icon) action->setIcon(QIcon(iconPixmap(*icon, 18, ink)));
    // The action travels through the menu as a number and is turned back into a BotAction after
    // the choice.
    action->setData(static_cast<int>(a));
  }
  QPointer<BotManagementScreen> self(this);
  const auto chosen = execKivMenu(menu, at);
  // Either the menu was dismissed without a choice, or the screen was destroyed while it was open;
  // in the second case run() must not be called.
  if (!chosen || !self) return;
  run(static_cast<BotAction>(chosen->toInt()), bot);
}

// Starts the chosen flow and returns without waiting. The model's coroutines take the bot by
// value, so the reference has to last only until this call returns.
void BotManagementScreen::run(BotAction action, const proto::Bot& bot) {
  switch (action) {
    case BotAction::rotate:
      async::detach(model_->rotate(bot));
      return;
    case BotAction::toggleEnabled:
      async::detach(model_->toggleEnabled(bot));
      return;
    case BotAction::toggleDiscoverable:
      async::detach(model_->toggleDiscoverable(bot));
      return;
    case BotAction::toggleReadMode:
      async::detach(model_->toggleReadMode(bot));
      return;
    case BotAction::editDescription:
      async::detach(model_->editDescription(bot));
      return;
    case BotAction::addToRoom:
      async::detach(model_->addToRoom(bot));
      return;
    case BotAction::rooms:
      // Only the own list has this facade. In administration it is null and no sheet opens, which
      // fits actionsFor, where the entry is not offered.
      if (model_->own()) showKivModalSheet(this, new BotRoomsSheet(model_->own(), bot, this));
      return;
    case BotAction::audit:
      showBotAuditSheet(this, QString::fromStdString(bot.name), model_->auditLoader(bot));
      return;
  }
}

// Takes the facade from the running messenger, while the other constructor accepts one from the
// caller. If it is null, the model's constructor throws std::invalid_argument and no screen is
// created.
MyBotsScreen::MyBotsScreen(QWidget* parent) : MyBotsScreen(runtimeMyBots(), parent) {}

MyBotsScreen::MyBotsScreen(std::shared_ptr<KivMessengerMyBots> bots, QWidget* parent)
    : BotManagementScreen(new BotManagementModel(std::move(bots)), parent) {}

BotsAdminScreen::BotsAdminScreen(QWidget* parent) : BotsAdminScreen(runtimeBotsAdmin(), parent) {}

// The type of the facade selects the model's constructor and with it the kind of list; titles, row
// lines and menu entries all follow from that.
BotsAdminScreen::BotsAdminScreen(std::shared_ptr<KivMessengerBotsAdmin> admin, QWidget* parent)
    : BotManagementScreen(new BotManagementModel(std::move(admin)), parent) {}

}  // namespace kiv::messenger
