// The platform administration pages' widgets and their standard dialogs.
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bots/bot_views.h"
#include "i18n/kiv_l10n.h"
#include "people/user_picker.h"
#include "platform_admin/platform_admin.h"
#include "pulse/pulse_shared.h"
#include "runtime/kiv_messenger.h"
#include "support/support_parts.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

using namespace support_parts;

namespace {

// Builds the administration pages (tenants with their products, a tenant's support staff and
// teams, delivery health), the audit sheet, and the dialogs and openers they use. The tenant and
// directory screens each own a state object: clicks start tasks on it, and its `changed` signal
// runs rebuild(), which replaces the rows. The audit sheet and the delivery page load their own
// data in a coroutine and rebuild when it arrives. Each constructor and its rebuild() must agree
// on the KivPageStack indexes: 0 is progress, then the message page if one was set, then the list.
constexpr std::chrono::milliseconds kAdminSnack{4000};

// The scheme's outline is optional, so a theme without one gets the fixed fallback. fromRgba keeps
// the alpha byte, which fromRgb would drop.
QColor adminOutline(const QWidget* w) {
  return QColor::fromRgba(schemeOf(w).outline.value_or(0xFF79747E));
}

QLabel* adminLabel(const QString& name, const QString& text, int pixels, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  // Set before the text: the label's default format guesses, and a tenant or team name such as
  // "<b>x</b>" would be drawn as markup instead of as typed.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  QFont f = label->font();
  f.setPixelSize(pixels);
  label->setFont(f);
  return label;
}

void setLabelColour(QLabel* label, const QColor& colour) {
  // HexArgb keeps the alpha that faded() colours rely on; the plain name() form would make them
  // opaque. This replaces the label's whole style sheet, so calling it again changes the colour
  // instead of piling up rules, but other rules set on the label would be lost.
  label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)));
}

// The label is a square 8 pixels larger than the icon, which is centred in it: size 22 gives a 30
// by 30 label with 4 pixels on each side. The colour is baked into the pixmap, so another colour
// needs a new label.
QLabel* iconLabel(Icon icon, int size, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(iconPixmap(icon, size, colour));
  label->setFixedSize(size + 8, size + 8);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// Does nothing for a null page, which is what the dialogs' QPointer gives once the screen is gone.
// The snack belongs to the window, not to the page.
void snackOn(QWidget* page, const QString& text) {
  if (page && page->window()) SnackBarHost::of(page->window()).show(text, kAdminSnack);
}

// The menu of `entries` under `anchor`; the chosen index.
std::optional<int> adminMenu(QWidget* anchor, const QStringList& entries) {
  auto& menu = *new QMenu(anchor);
  // Each action carries its index as data, so the result doesn't depend on the label text and two
  // equal labels stay distinct. Callers map the index back to their own list, so the order of
  // `entries` is part of the contract. Escaping keeps an "&" in a label from turning into a
  // keyboard mnemonic.
  for (int i = 0; i < entries.size(); ++i) menu.addAction(escapeMnemonics(entries[i]))->setData(i);
  // The point is the anchor's bottom left corner in screen coordinates, so the menu hangs below
  // the button.
  const auto chosen = execKivMenu(&menu, anchor->mapToGlobal(QPoint(0, anchor->height())));
  if (!chosen) return std::nullopt;
  return chosen->toInt();
}

// The clickable head of a tenant tile; a right click or the menu key opens its menu.
class TenantHead : public QWidget {
 public:
  using QWidget::QWidget;
  // Both callbacks are optional. A row without onTap ignores clicks, as the support and member
  // rows of the directory do.
  std::function<void()> onTap;
  std::function<void()> onMenu;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The release must still be inside the widget, so pressing and then dragging off cancels the
    // tap. onTap may rebuild the page and drop this very row; the base call below is still valid
    // because clearColumn() deletes rows later, not at once.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap) onTap();
    QWidget::mouseReleaseEvent(e);
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    if (onMenu) onMenu();
    // Accepting stops the event here, even when no menu is set, so the parents don't get it as
    // well.
    e->accept();
  }
};

// A shared eliding line that takes the width its text wants where there is room.
ElidedLabel* elidedLine(const QString& text, QWidget* parent) {
  auto* label = new ElidedLabel(text, parent);
  // Preferred lets the line take its natural width and still shrink, at which point the text is
  // elided. The tooltip keeps the full text reachable.
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  label->setToolTip(plainToolTip(text));
  return label;
}

// `title` and `row` are outputs: the caller passes null pointers and gets the title label and the
// layout for its header buttons. `body` must already exist, since the frame is built around it.
QWidget* adminPageHeader(QWidget* page, QStackedWidget* body, QLabel*& title, QHBoxLayout*& row) {
  row = pageFrame(page, title, body);
  return page;
}

// A scrolling column added to `body` as its next page; returns the column.
QVBoxLayout* addScrollColumn(QStackedWidget* body, QMargins margins, int spacing) {
  // Returns the inner layout, not the scroll area, because the rebuild methods only add and clear
  // rows. The position in `body` is the order of the calls, so a page added before this one shifts
  // the index that rebuild() must select.
  auto* list = new QWidget(body);
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(margins);
  column->setSpacing(spacing);
  auto* scroll = new QScrollArea(body);
  // The inner widget follows the width of the viewport, which lets wrapped and elided labels adapt
  // to the window.
  scroll->setWidgetResizable(true);
  placeScrollPage(scroll, list);
  body->addWidget(scroll);
  return column;
}

// The old rows go at once from sight; they are deleted later, since one of them may be running
// the click that asked for this.
void clearColumn(QVBoxLayout* column) {
  // takeAt() hands the layout item to us, and deleting the item does not delete its widget, so the
  // two are disposed of separately. Stretches and spacings have no widget and only the item goes.
  // Taking index 0 until null is returned empties the column, trailing stretch included, so a
  // rebuild must add its stretch again.
  while (QLayoutItem* item = column->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

// ---- standard dialogs

struct FieldSpec {
  QString name;
  QString placeholder;
};

// A dialog of two text fields (the first focused); its confirm button closes it only when
// `accepts` takes the texts. The texts as typed; none when dismissed.
std::optional<std::pair<QString, QString>> askTwoFields(QWidget* page, const QString& dialogName, const QString& title,
                                                        const FieldSpec& first, const FieldSpec& second,
                                                        const QString& okName, const QString& okText,
                                                        std::function<bool(const QString&, const QString&)> accepts) {
  const auto s = stringsOf(page);
  auto& dialog = *new QDialog(page);
  QVBoxLayout* layout = pulseDialogFrame(&dialog, dialogName, title);
  auto* a = new QLineEdit(&dialog);
  a->setObjectName(first.name);
  a->setPlaceholderText(first.placeholder);
  a->setMinimumWidth(360);
  auto* b = new QLineEdit(&dialog);
  b->setObjectName(second.name);
  b->setPlaceholderText(second.placeholder);
  layout->addWidget(a);
  layout->addWidget(b);
  QPushButton* ok = pulseDialogActions(&dialog, layout, s->platformAdminCancel(), okName, okText);
  QObject::connect(ok, &QPushButton::clicked, &dialog, [&dialog, a, b, accepts] {
    // With no `accepts` the button closes the dialog whatever was typed. When `accepts` refuses,
    // nothing happens and both fields keep their text for correction.
    if (!accepts || accepts(a->text(), b->text())) dialog.accept();
  });
  a->setFocus();
  // The fields are read after the dialog has closed, so it has to outlive execKivDialog().
  if (execKivDialog(&dialog) != QDialog::Accepted) return std::nullopt;
  return std::make_pair(a->text(), b->text());
}

// Passes no check, so the key and the name come back exactly as typed, blanks included. Judging
// them is left to whoever asked.
std::optional<std::pair<QString, QString>> askKeyAndName(QWidget* page, const QString& title) {
  const auto s = stringsOf(page);
  return askTwoFields(page, QStringLiteral("platformKeyNameDialog"), title,
                      {QStringLiteral("platformKeyField"), s->platformAdminKeyLabel()},
                      {QStringLiteral("platformNameField"), s->platformAdminNameLabel()},
                      QStringLiteral("platformKeyNameCreate"), s->platformAdminCreate(), nullptr);
}

// Returns the grace period in minutes, or nothing when dismissed. parseGraceMinutes() decides both
// whether the button is enabled and what is returned, so the two can't disagree.
std::optional<std::int64_t> askRotateMinutes(QWidget* page) {
  const auto s = stringsOf(page);
  auto& dialog = *new QDialog(page);
  QVBoxLayout* layout = pulseDialogFrame(&dialog, QStringLiteral("platformRotateDialog"), s->platformAdminRotateTitle());
  auto* text = adminLabel(QStringLiteral("platformRotateText"), s->platformAdminRotateText(), 14, &dialog);
  text->setWordWrap(true);
  text->setMinimumWidth(380);
  layout->addWidget(text);
  layout->addWidget(adminLabel(QStringLiteral("platformGraceLabel"), s->platformAdminGraceLabel(), 12, &dialog));
  // The default is given to the constructor, before textChanged is connected, so it doesn't go
  // through the check below and the button keeps its initial state until the first edit.
  auto* field = new QLineEdit(QStringLiteral("5"), &dialog);
  field->setObjectName(QStringLiteral("platformGraceField"));
  // Only a hint for on-screen keyboards; a hardware keyboard can still type letters. The
  // textChanged check below is what limits the input.
  field->setInputMethodHints(Qt::ImhDigitsOnly);
  layout->addWidget(field);
  QPushButton* ok = pulseDialogActions(&dialog, layout, s->platformAdminCancel(), QStringLiteral("platformRotateOk"),
                                       s->platformAdminRotate());
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(field, &QLineEdit::textChanged, ok,
                   [ok](const QString& t) { ok->setEnabled(parseGraceMinutes(t).has_value()); });
  field->setFocus();
  // With the default selected, the first digit typed replaces the 5 instead of being added to it:
  // typing 3 gives 3, not 53.
  field->selectAll();
  if (execKivDialog(&dialog) != QDialog::Accepted) return std::nullopt;
  return parseGraceMinutes(field->text());
}

// Escape and the window's close button do nothing: only OK closes it.
class SecretDialog : public QDialog {
 public:
  using QDialog::QDialog;
  // Both Escape and the close button end up in QDialog::reject(), so emptying it blocks both.
  // accept() doesn't pass through here, which is why the OK button still works. Code that calls
  // reject() on this dialog won't close it either.
  void reject() override {}
};

// Shows the secret in a copyable field with a warning below it, and returns when OK has closed the
// dialog. The result isn't looked at, since accepting is the only way out.
void showSecret(QWidget* page, const QString& secret) {
  const auto s = stringsOf(page);
  auto& dialog = *new SecretDialog(page);
  QVBoxLayout* layout = pulseDialogFrame(&dialog, QStringLiteral("platformSecretDialog"), s->platformAdminSecretTitle());
  auto* field = new CopyableField(secret, s->platformAdminCopied(), &dialog);
  field->setObjectName(QStringLiteral("platformSecretField"));
  field->setMinimumWidth(420);
  layout->addWidget(field);
  auto* warning = adminLabel(QStringLiteral("platformSecretOnce"), s->platformAdminSecretOnce(), 13, &dialog);
  warning->setWordWrap(true);
  QFont f = warning->font();
  f.setWeight(QFont::DemiBold);
  warning->setFont(f);
  // Passes a colour function, not a fixed colour as setLabelColour() takes, so the helper works
  // out the ink for this label itself.
  followInk(warning, readableErrorOf);
  layout->addWidget(warning);
  QPushButton* ok = pulseDialogActions(&dialog, layout, QString(), QStringLiteral("platformSecretOk"), s->platformAdminOk());
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  execKivDialog(&dialog);
}

// Each choice is a pair of the label shown and the key returned. The result stays empty when the
// dialog is dismissed without a click, so callers must treat that as a cancel.
std::optional<QString> chooseTenant(QWidget* page, const std::vector<std::pair<QString, QString>>& choices) {
  const auto s = stringsOf(page);
  auto& dialog = *new QDialog(page);
  QVBoxLayout* layout = pulseDialogFrame(&dialog, QStringLiteral("platformTenantChoice"), s->platformAdminNewProduct());
  std::optional<QString> chosen;
  for (const auto& [label, key] : choices) {
    auto* b = textButton(QStringLiteral("platformTenantChoice_") + key, label, &dialog);
    b->setMinimumWidth(300);
    // Appended to the button's existing style sheet; setting the alignment alone would wipe the
    // look that textButton() gave it.
    b->setStyleSheet(b->styleSheet() + QStringLiteral("QPushButton { text-align: left; }"));
    // A plain copy, because a lambda can't capture a structured binding before C++20.
    const QString k = key;
    QObject::connect(b, &QPushButton::clicked, &dialog, [&dialog, &chosen, k] {
      // Written before accept(), so the value is there when execKivDialog() returns. Capturing
      // `chosen` by reference is valid only because this function waits for the dialog before it
      // ends.
      chosen = k;
      dialog.accept();
    });
    layout->addWidget(b);
  }
  execKivDialog(&dialog);
  return chosen;
}

// Parameters are taken by value because the coroutine frame outlives the call: references to the
// caller's lambda or pointer would dangle at the first suspension. If the page is already gone,
// the task ends at once and `build` is not run. Otherwise it ends when the task from openScreen()
// does.
QCoro::Task<> openAndWait(QPointer<QWidget> from, std::function<QWidget*()> build) {
  if (!from) co_return;
  auto opening = KivMessenger::openScreen(from, std::move(build));
  co_await opening;
}

// Fills in only the openers the caller left empty and keeps the others. The lambdas live in the
// state object and hold the page through a QPointer, and they share ownership of `admin`, so a
// screen opened from here keeps the service alive.
PlatformAdminOpeners standardAdminOpeners(QWidget* page, std::shared_ptr<KivMessengerPlatformAdmin> admin,
                                          PlatformAdminOpeners o) {
  QPointer<QWidget> at(page);
  if (!o.tenantSupport) o.tenantSupport = [at, admin](QString key, QString title) {
    // The key and title are copied into the builder, which may run after this lambda's arguments
    // have gone.
    return openAndWait(at, [admin, key, title] { return makeTenantSupportScreen(admin, key, title); });
  };
  if (!o.tenantTeams) o.tenantTeams = [at, admin](QString key, QString title) {
    return openAndWait(at, [admin, key, title] { return makeTenantTeamsScreen(admin, key, title); });
  };
  if (!o.supportTeam) o.supportTeam = [at](QString productKey, QString tenantKey) {
    return openAndWait(at, [productKey, tenantKey] { return new SupportTeamScreen(productKey, tenantKey); });
  };
  // Unlike the other openers this returns no task: the sheet is shown and control comes straight
  // back. The sheet fetches its own events through the loader it is given.
  if (!o.audit) o.audit = [at, admin](const proto::ConnectTenantStatus& tenant) {
    if (!at) return;
    const auto s = stringsOf(at);
    // A tenant without a name is shown by its key, so the sheet's title always says whose events
    // these are.
    const QString name = tenant.tenantName ? QString::fromStdString(*tenant.tenantName) : tenantKeyOf(tenant);
    const std::string key = tenantKeyOf(tenant).toStdString();
    auto* sheet = new TenantAuditSheet(s->platformAdminAuditPrefix() + name, [admin, key] {
      return admin->listAuditEvents(key);
    });
    // At most 70 percent of the window's height, but never under 200 pixels. An 800 pixel window
    // gives 560; a 250 pixel one would give 175, so 200 is used.
    sheet->setMaximumHeight(std::max(200, at->window()->height() * 7 / 10));
    showKivModalSheet(at, sheet);
  };
  return o;
}

}  // namespace

// Each dialog the caller left empty gets a standard one parented to the page; those already set
// are kept. The state object may call them after an await, when the page can be gone, so they hold
// it in a QPointer. A missing page then reads as a dismissal: no value, or false for the
// confirmations.
PlatformAdminDialogs standardAdminDialogs(QWidget* page, PlatformAdminDialogs d) {
  QPointer<QWidget> at(page);
  if (!d.keyAndName) d.keyAndName = [at](QString title) -> std::optional<std::pair<QString, QString>> {
    return at ? askKeyAndName(at, title) : std::nullopt;
  };
  if (!d.rotateMinutes) d.rotateMinutes = [at]() -> std::optional<std::int64_t> {
    return at ? askRotateMinutes(at) : std::nullopt;
  };
  if (!d.showSecret) d.showSecret = [at](const QString& secret) {
    if (at) showSecret(at, secret);
  };
  if (!d.confirmDisable) d.confirmDisable = [at] {
    // Without a page nobody can confirm, so the answer is no and the tenant isn't disabled by
    // default.
    if (!at) return false;
    const auto s = stringsOf(at);
    return standardConfirm(at, s->platformAdminDisableTitle(), s->platformAdminDisableText(), s->platformAdminDisable(),
                           QStringLiteral("platformDisableOk"));
  };
  if (!d.confirmDeleteProduct) d.confirmDeleteProduct = [at](const QString& name) {
    if (!at) return false;
    const auto s = stringsOf(at);
    return standardConfirm(at, s->platformAdminDeleteProduct(), s->platformAdminDeleteText(name),
                           s->platformAdminDeleteProduct(), QStringLiteral("platformDeleteOk"));
  };
  if (!d.chooseTenant) d.chooseTenant = [at](std::vector<std::pair<QString, QString>> choices) -> std::optional<QString> {
    return at ? chooseTenant(at, choices) : std::nullopt;
  };
  if (!d.snack) d.snack = [at](const QString& text) { snackOn(at, text); };
  if (!d.pickUser) d.pickUser = [at](QString title) { return pickMessengerUser(at, std::move(title)); };
  return d;
}

// ---- the platform administration page

PlatformAdminScreen::PlatformAdminScreen(std::shared_ptr<KivMessengerPlatformAdmin> admin, PlatformAdminDialogs dialogs,
                                         PlatformAdminOpeners openers, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("platformAdminScreen"));
  // Must come before the state and the openers are made, since both keep a copy of this pointer
  // and neither would see a later change.
  if (!admin) admin = KivMessenger::platformAdmin();
  state_ = new PlatformAdminState(admin, standardAdminDialogs(this, std::move(dialogs)),
                                  standardAdminOpeners(this, admin, std::move(openers)), this);
  // Set before the first refresh() below, so the state has its strings from the start of its first
  // task.
  state_->stringsSource = [this] { return stringsOf(this); };

  // The order of the next calls fixes the indexes that rebuild() uses: progress is 0, the message
  // page 1 and the scroll column 2.
  body_ = new KivPageStack(this, QStringLiteral("pulseProgress"));
  auto* emptyPage = new QWidget(body_);
  auto* emptyColumn = new QVBoxLayout(emptyPage);
  empty_ = adminLabel(QStringLiteral("platformEmpty"), QString(), 15, emptyPage);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(true);
  // One part of free space above and two below put the text at about a third of the height instead
  // of the middle.
  emptyColumn->addStretch(1);
  emptyColumn->addWidget(empty_);
  emptyColumn->addStretch(2);
  body_->setMessageWidget(emptyPage);
  column_ = addScrollColumn(body_, QMargins(12, 8, 12, 24), 8);

  QLabel* title = nullptr;
  QHBoxLayout* row = nullptr;
  adminPageHeader(this, body_, title, row);
  const auto s = stringsOf(this);
  title->setText(s->platformAdminTitle());
  // The state is a child of this screen and dies with it, so callbacks that might run late check
  // this guard first.
  QPointer<PlatformAdminState> st(state_);
  KivIconButton* refresh = installRefreshAction(this, [st] {
    if (st) async::detach(st->refresh());
  }, s->supportRefresh());
  row->addWidget(refresh);
  auto* delivery = new KivIconButton(Icon::bell, 36, KivIconButton::Look::plain, this);
  delivery->setObjectName(QStringLiteral("platformDelivery"));
  delivery->setToolTip(plainToolTip(s->platformAdminDelivery()));
  connect(delivery, &QAbstractButton::clicked, this, [this, admin] {
    pushPage(this, [admin] { return new DeliveryHealthScreen(admin); });
  });
  row->addWidget(delivery);
  auto* add = new KivIconButton(Icon::add, 36, KivIconButton::Look::plain, this);
  add->setObjectName(QStringLiteral("platformAdd"));
  connect(add, &QAbstractButton::clicked, this, [this, add, st] {
    const auto strings = stringsOf(this);
    const auto chosen = adminMenu(add, {strings->platformAdminNewTenant(), strings->platformAdminNewProduct()});
    // The menu waits for the user and other events run meanwhile, so the state is checked again
    // after it closes, not only before.
    if (!chosen || !st) return;
    // Index 0 is the new tenant and 1 the new product, following the order of the list given to
    // adminMenu() above.
    async::detach(*chosen == 0 ? st->createTenant() : st->createProduct());
  });
  row->addWidget(add);

  // From here on `changed` is the only link from state to screen; the click handlers never touch
  // the rows themselves. body_, empty_ and column_ must exist by now, because rebuild() uses them.
  connect(state_, &PlatformAdminState::changed, this, &PlatformAdminScreen::rebuild);
  async::detach(state_->refresh());
  // Paints the current state at once, normally the progress page, rather than waiting for the
  // first `changed`.
  rebuild();
}

// Picks one of three pages from the state: no list yet shows progress, an empty list the message,
// otherwise one tile for each tenant. The tiles are made from scratch on each call, so nothing
// stored in a tile survives; what must last, such as which tenants are expanded, lives in the
// state.
void PlatformAdminScreen::rebuild() {
  const auto s = stringsOf(this);
  const auto& tenants = state_->tenants();
  if (!tenants) {
    body_->setCurrentIndex(0);
    return;
  }
  if (tenants->empty()) {
    empty_->setText(s->platformAdminEmpty());
    // Coloured here and not in the constructor, so that the ink is taken from the theme in force
    // when the message is shown.
    setLabelColour(empty_, faded(inkColor(this), 0.6));
    body_->setCurrentIndex(1);
    return;
  }
  clearColumn(column_);
  for (const auto& t : *tenants) column_->addWidget(tenantTile(t));
  // Takes up the spare height, so a short list stays at the top instead of being spread out.
  column_->addStretch(1);
  body_->setCurrentIndex(2);
}

// Builds a tile of a clickable head and, when expanded, the tenant's products. `tenant` refers
// into the state's list, which a refresh can replace, so the handlers below capture copies.
QWidget* PlatformAdminScreen::tenantTile(const proto::ConnectTenantStatus& tenant) {
  const auto s = stringsOf(this);
  const QString key = tenantKeyOf(tenant);
  const QColor ink = inkColor(this);
  // Made inside the list so that its buttons take the page's theme.
  auto* tile = new QFrame(column_->parentWidget());
  tile->setObjectName(QStringLiteral("tenantTile_") + key);
  // The selector names this frame by its object name, so the border isn't inherited by the labels
  // and frames inside it. Both values go into one arg() call, which substitutes in a single pass,
  // so a "%2" inside a key would stay as it is.
  tile->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 12px; }")
                          .arg(tile->objectName(), faded(ink, 0.14).name(QColor::HexArgb)));
  auto* column = new QVBoxLayout(tile);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(0);

  auto* head = new TenantHead(tile);
  head->setObjectName(QStringLiteral("tenantHead_") + key);
  auto* headLayout = new QHBoxLayout(head);
  headLayout->setContentsMargins(16, 8, 8, 8);
  headLayout->setSpacing(12);
  headLayout->addWidget(iconLabel(tenant.enabled ? Icon::key : Icon::keyOff, 22,
                                  tenant.enabled ? primaryOf(this) : faded(ink, 0.4), head));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(8);
  auto* title = elidedLine(tenantTitle(tenant), head);
  title->setObjectName(QStringLiteral("tenantTitle"));
  QFont tf = title->font();
  tf.setPixelSize(15);
  tf.setWeight(QFont::Medium);
  title->setFont(tf);
  titleRow->addWidget(title, 0);
  auto* keyLabel = adminLabel(QStringLiteral("tenantKey"), key, 12, head);
  QFont mono = keyLabel->font();
  mono.setFamily(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  keyLabel->setFont(mono);
  followInk(keyLabel, secondaryTextOf);
  titleRow->addWidget(keyLabel, 0, Qt::AlignBaseline);
  titleRow->addStretch(1);
  texts->addLayout(titleRow);
  const QString modeLine = (tenant.enabled ? s->platformAdminModeOn() : s->platformAdminModeOff()) +
                           QStringLiteral(" · ") +
                           (tenant.hasSecret ? s->platformAdminSecretSet() : s->platformAdminSecretNone());
  auto* mode = adminLabel(QStringLiteral("tenantMode"), modeLine, 13, head);
  setLabelColour(mode, faded(ink, 0.75));
  texts->addWidget(mode);
  if (tenant.graceActiveUntil) {
    auto* grace = adminLabel(QStringLiteral("tenantGrace"), graceLine(*s, *tenant.graceActiveUntil), 12, head);
    followInk(grace, secondaryTextOf);
    texts->addWidget(grace);
  }
  headLayout->addLayout(texts, 1);
  // Read once while building. The tap handler keeps this value and asks for its opposite: a tile
  // built closed requests open. That holds because a change of state rebuilds the tile with the
  // new value.
  const bool open = state_->expanded(key);
  headLayout->addWidget(iconLabel(open ? Icon::expandMore : Icon::chevronRight, 20, faded(ink, 0.6), head));
  auto* menu = new KivIconButton(Icon::more, 36, KivIconButton::Look::plain, head);
  menu->setObjectName(QStringLiteral("tenantMenu"));
  headLayout->addWidget(menu);
  QPointer<PlatformAdminState> st(state_);
  head->setCursor(Qt::PointingHandCursor);
  head->onTap = [st, key, open] {
    if (st) st->setExpanded(key, !open);
  };
  // Shared by the menu button and the head's context menu, so a right click shows the same
  // entries, also under the button. Labels are made in the order of `actions`, which lets the
  // chosen index select the action: with three actions, index 2 runs the third.
  const auto openMenu = [this, menu, tenant, st] {
    const auto strings = stringsOf(this);
    const auto actions = tenantMenu(tenant);
    QStringList labels;
    for (auto a : actions) labels << tenantActionLabel(a, *strings);
    const auto chosen = adminMenu(menu, labels);
    if (!chosen || !st) return;
    async::detach(st->runAction(tenant, actions[static_cast<std::size_t>(*chosen)]));
  };
  connect(menu, &QAbstractButton::clicked, this, openMenu);
  head->onMenu = openMenu;
  // The menu key sends its event to the focused widget, so the head must be able to take focus for
  // onMenu to work from the keyboard.
  head->setFocusPolicy(Qt::StrongFocus);
  column->addWidget(head);

  if (open) {
    switch (state_->productsState(key)) {
      case PlatformAdminState::Products::loading: {
        auto* progress = kivLoadingPage(tile, QStringLiteral("pulseProgress"));
        progress->setObjectName(QStringLiteral("productsLoading"));
        progress->setFixedHeight(36);
        column->addWidget(progress);
        break;
      }
      case PlatformAdminState::Products::empty: {
        auto* none = adminLabel(QStringLiteral("noProducts"), s->platformAdminNoProducts(), 12, tile);
        none->setContentsMargins(72, 4, 16, 10);
        setLabelColour(none, faded(ink, 0.6));
        column->addWidget(none);
        break;
      }
      case PlatformAdminState::Products::list:
        // products() is dereferenced without a check, which relies on productsState() answering
        // `list` only when the products are there.
        for (const auto& p : *state_->products(key)) column->addWidget(productRow(tile, key, p));
        break;
    }
  }
  return tile;
}

// One product with its main button and its menu. Both depend on whether a support team exists:
// with one, the button opens it; without, the button sets it up.
QWidget* PlatformAdminScreen::productRow(QWidget* tile, const QString& tenantKey, const proto::ProductAdminView& product) {
  const auto s = stringsOf(this);
  auto* row = new SupportRow(QStringLiteral("product_") + QString::fromStdString(product.externalKey), Icon::parcel,
                             productTitle(product), productSupportPhrase(product, *s), tile);
  row->setContentsMargins(28, 0, 0, 0);
  // The row itself does nothing when clicked, only its two buttons do, so the tap and the pointing
  // hand are both switched off.
  row->tappable = false;
  row->setCursor(Qt::ArrowCursor);
  QPointer<PlatformAdminState> st(state_);
  const bool team = product.hasSupportTeam;
  auto* action = textButton(team ? QStringLiteral("productMembers") : QStringLiteral("productSetUp"),
                            team ? s->platformAdminMembers() : s->platformAdminSetUpSupport(), row);
  // `product` and `tenantKey` are copied, since the list they come from may be replaced before the
  // click. `team` is the value the label was built with, so the button does what it says.
  connect(action, &QPushButton::clicked, this, [st, tenantKey, product, team] {
    if (!st) return;
    async::detach(team ? st->openSupportTeam(tenantKey, product) : st->provisionSupportTeam(tenantKey, product));
  });
  row->trailing()->addWidget(action);
  auto* menu = new KivIconButton(Icon::more, 36, KivIconButton::Look::plain, row);
  menu->setObjectName(QStringLiteral("productMenu"));
  connect(menu, &QAbstractButton::clicked, this, [this, menu, st, tenantKey, product, team] {
    const auto strings = stringsOf(this);
    QStringList labels;
    if (team) labels << strings->platformAdminChangeOwner();
    labels << strings->platformAdminDeleteProduct();
    const auto chosen = adminMenu(menu, labels);
    if (!chosen || !st) return;
    // The meaning of index 0 depends on `team`. With a team the entries are change owner (0) and
    // delete (1); without one, delete is the only entry and is index 0. Leaving out the `team`
    // test would turn that delete into a set-up.
    const bool owner = team && *chosen == 0;
    // Changing the owner goes through the same call as the first set-up.
    async::detach(owner ? st->provisionSupportTeam(tenantKey, product) : st->deleteProduct(tenantKey, product));
  });
  row->trailing()->addWidget(menu);
  return row;
}

// ---- the audit sheet

TenantAuditSheet::TenantAuditSheet(QString title, Loader loader, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("tenantAuditSheet"));
  setMinimumWidth(420);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 16, 20, 16);
  auto* heading = adminLabel(QStringLiteral("auditTitle"), title, 17, this);
  QFont f = heading->font();
  f.setWeight(QFont::DemiBold);
  heading->setFont(f);
  layout->addWidget(heading);
  body_ = new KivPageStack(this, QStringLiteral("pulseProgress"));
  message_ = adminLabel(QStringLiteral("auditMessage"), QString(), 14, body_);
  message_->setAlignment(Qt::AlignCenter);
  // Added before the scroll column, so that the message is page 1 and the rows page 2, as
  // rebuild() expects.
  body_->setMessageWidget(message_);
  column_ = addScrollColumn(body_, QMargins(0, 0, 0, 0), 2);
  layout->addWidget(body_, 1);
  async::detach(run(this, std::move(loader)));
  rebuild();
}

// Takes the sheet as a guarded pointer because the user may close it while the request runs;
// members are touched only after the check that follows the await. The loader is held by value, so
// it stays alive for the whole task.
QCoro::Task<> TenantAuditSheet::run(QPointer<TenantAuditSheet> self, Loader loader) {
  std::vector<proto::ConnectKeyAuditEvent> events;
  bool failed = false;
  try {
    // Called inside the try, so a loader that throws straight away is handled like one whose
    // answer fails.
    auto loading = loader();
    std::vector<proto::ConnectKeyAuditEvent> answer = co_await loading;
    events = std::move(answer);
  } catch (...) {
    failed = true;
  }
  // Closing the sheet early ends the task here and the answer is dropped.
  if (!self) co_return;
  self->events_ = std::move(events);
  // Set together with the events and before rebuild(), which reads both. On failure the events are
  // empty, and only this value tells an error from a tenant with no history.
  self->load_ = failed ? Load::failed : Load::ready;
  self->rebuild();
}

void TenantAuditSheet::rebuild() {
  const auto s = stringsOf(this);
  if (load_ == Load::loading) {
    body_->setCurrentIndex(0);
    return;
  }
  if (load_ == Load::failed || events_.empty()) {
    // One label serves both cases: the failure text when loading failed, otherwise the text for no
    // events.
    message_->setText(load_ == Load::failed ? s->platformAdminFailed() : s->platformAdminNoEvents());
    body_->setCurrentIndex(1);
    return;
  }
  const QColor ink = inkColor(this);
  // Taken once, so the ages in the list are all measured from the same moment.
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  const QString locale = s->localeName();
  for (const auto& e : events_) {
    const QString action = QString::fromStdString(e.action);
    // Compared with the raw action string from the server, not the translated label, so the
    // language doesn't matter.
    const bool off = action == u"disabled";
    QString subtitle = auditActor(e, *s) + QStringLiteral(" · ") +
                       formatRelativeTime(e.createdAt.millis(), now, locale, false);
    // Details get a line of their own under the actor and the age. The break shows as such because
    // adminLabel() uses plain text.
    if (e.details) subtitle += u'\n' + QString::fromStdString(*e.details);
    // Made without a parent; adding it to the column hands it to the list widget, which then owns
    // it.
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("auditRow"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 6, 0, 6);
    h->setSpacing(12);
    h->addWidget(iconLabel(off ? Icon::keyOff : Icon::key, 20, off ? errorColourOf(this) : faded(ink, 0.5), row),
                 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(adminLabel(QStringLiteral("auditAction"), auditActionLabel(action, *s), 14, row));
    auto* sub = adminLabel(QStringLiteral("auditSubtitle"), subtitle, 12, row);
    setLabelColour(sub, faded(ink, 0.65));
    texts->addWidget(sub);
    h->addLayout(texts, 1);
    column_->addWidget(row);
  }
  column_->addStretch(1);
  body_->setCurrentIndex(2);
}

// ---- tenant support, tenant teams, a team's members

namespace {

bool directoryConfirm(QWidget* page, QString title, QString body, QString okText) {
  return standardConfirm(page, std::move(title), std::move(body), std::move(okText), QStringLiteral("directoryConfirmOk"));
}

// A blank name keeps the dialog open.
std::optional<std::pair<QString, QString>> askNewTeam(QWidget* page) {
  const auto s = stringsOf(page);
  return askTwoFields(page, QStringLiteral("newTeamDialog"), s->tenantTeamsNew(),
                      {QStringLiteral("newTeamName"), s->platformAdminNameLabel()},
                      {QStringLiteral("newTeamDescription"), s->tenantTeamsDescription()},
                      QStringLiteral("newTeamOk"), s->tenantTeamsNew(), [](const QString& name, const QString& description) {
                        // newTeamValues() is used here only as a test and its result is dropped:
                        // the dialog still returns the texts as typed.
                        return TenantDirectoryState::newTeamValues(name, description).has_value();
                      });
}

// The directory's counterpart of standardAdminDialogs(): it fills the empty entries and keeps the
// rest, and a page that is gone counts as a dismissal.
TenantDirectoryState::Dialogs standardDirectoryDialogs(QWidget* page, std::shared_ptr<KivMessengerPlatformAdmin> admin,
                                                       QString tenantKey, QString tenantName,
                                                       TenantDirectoryState::Dialogs d) {
  QPointer<QWidget> at(page);
  if (!d.pickUser) d.pickUser = [at](QString title) { return pickMessengerUser(at, std::move(title)); };
  if (!d.confirm) d.confirm = [at](QString title, QString body, QString ok) {
    return at && directoryConfirm(at, std::move(title), std::move(body), std::move(ok));
  };
  if (!d.newTeam) d.newTeam = [at]() -> std::optional<std::pair<QString, QString>> {
    return at ? askNewTeam(at) : std::nullopt;
  };
  if (!d.snack) d.snack = [at](const QString& text) { snackOn(at, text); };
  // Opens the same screen class again as the team's member list. The service, tenant and team are
  // copied into the builder, so the new screen doesn't depend on this one.
  if (!d.openTeam) d.openTeam = [at, admin, tenantKey, tenantName](proto::TeamView team) {
    return openAndWait(at, [admin, tenantKey, tenantName, team] {
      return new TenantDirectoryScreen(TenantDirectoryState::Kind::teamMembers, admin, tenantKey, tenantName, team);
    });
  };
  return d;
}

}  // namespace

// One screen for three lists: support staff, teams and the members of a team. `kind` chooses
// texts, icons and header here and in rebuild(), while the state does the loading and changing.
// `team` matters for the member list, whose title is the team's name, or blank without a team.
TenantDirectoryScreen::TenantDirectoryScreen(TenantDirectoryState::Kind kind,
                                             std::shared_ptr<KivMessengerPlatformAdmin> admin, QString tenantKey,
                                             QString tenantName, std::optional<proto::TeamView> team,
                                             TenantDirectoryState::Dialogs dialogs, QWidget* parent)
    : QWidget(parent) {
  using Kind = TenantDirectoryState::Kind;
  setObjectName(kind == Kind::support ? QStringLiteral("tenantSupportScreen")
                : kind == Kind::teams ? QStringLiteral("tenantTeamsScreen")
                                      : QStringLiteral("teamMembersScreen"));
  if (!admin) admin = KivMessenger::platformAdmin();
  state_ = new TenantDirectoryState(kind, admin, tenantKey, team,
                                    standardDirectoryDialogs(this, admin, tenantKey, tenantName, std::move(dialogs)),
                                    this);
  state_->stringsSource = [this] { return stringsOf(this); };
  body_ = new KivPageStack(this, QStringLiteral("pulseProgress"));
  // No message page is set, so the column is page 1 here, not 2 as on the tenant page. An empty
  // list is explained inside the column.
  column_ = addScrollColumn(body_, QMargins(0, 8, 0, 24), 0);

  QLabel* title = nullptr;
  QHBoxLayout* row = nullptr;
  adminPageHeader(this, body_, title, row);
  const auto s = stringsOf(this);
  if (kind == Kind::teamMembers) {
    title->setText(team ? QString::fromStdString(team->name) : QString());
  } else {
    title->setText(kind == Kind::support ? s->tenantSupportTitle() : s->tenantTeamsTitle());
    // The tenant under the title, small.
    auto* bar = title->parentWidget();
    // An unchecked cast: it relies on pageFrame() giving the title's parent a horizontal layout,
    // and has to change if that does.
    auto* barRow = static_cast<QHBoxLayout*>(bar->layout());
    // The index is read before the title is taken out, because afterwards it would be -1. Putting
    // the new column at the same index keeps the order: a title at 1 is replaced by the pair at 1,
    // and later items return to their places. removeWidget() doesn't delete the title, so it can
    // be added again.
    const int at = barRow->indexOf(title);
    barRow->removeWidget(title);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(0);
    titles->addWidget(title);
    // Made only for the support and teams lists, so rebuild() tests the pointer before colouring
    // it.
    tenantLine_ = adminLabel(QStringLiteral("directoryTenant"), tenantName + QStringLiteral(" (") + tenantKey + u')', 12, bar);
    titles->addWidget(tenantLine_);
    barRow->insertLayout(at, titles, 1);
  }
  const Icon addIcon = kind == Kind::teams ? Icon::groupAdd : Icon::personAdd;
  const QString addTip = kind == Kind::support ? s->tenantSupportAdd()
                         : kind == Kind::teams ? s->tenantTeamsNew()
                                               : s->tenantTeamAdd();
  auto* add = new KivIconButton(addIcon, 36, KivIconButton::Look::plain, this);
  add->setObjectName(QStringLiteral("directoryAdd"));
  add->setToolTip(plainToolTip(addTip));
  QPointer<TenantDirectoryState> st(state_);
  connect(add, &QAbstractButton::clicked, this, [st] {
    // The same call for all three kinds; the state was given the kind and decides what is added.
    if (st) async::detach(st->add());
  });
  row->addWidget(add);
  connect(state_, &TenantDirectoryState::changed, this, &TenantDirectoryScreen::rebuild);
  async::detach(state_->load());
  rebuild();
}

// Runs on each `changed`. Without entries it shows progress and leaves the old rows alone on their
// hidden page; otherwise it replaces the column with the explanation, a note if the list is empty,
// and the rows.
void TenantDirectoryScreen::rebuild() {
  using Kind = TenantDirectoryState::Kind;
  const auto& entries = state_->entries();
  if (!entries) {
    body_->setCurrentIndex(0);
    return;
  }
  const auto s = stringsOf(this);
  const QColor ink = inkColor(this);
  // The page's theme is known once it sits in the window.
  if (tenantLine_) setLabelColour(tenantLine_, faded(ink, 0.6));
  clearColumn(column_);
  const Kind kind = state_->kind();
  const QString explain = kind == Kind::support ? s->tenantSupportExplain()
                          : kind == Kind::teams ? s->tenantTeamsExplain()
                                                : s->tenantTeamExplain();
  auto* explanation = adminLabel(QStringLiteral("directoryExplain"), explain, 13, nullptr);
  explanation->setWordWrap(true);
  explanation->setContentsMargins(16, 4, 16, 12);
  setLabelColour(explanation, faded(ink, 0.7));
  // Added ahead of the empty check, so the explanation stands above the note as well as above the
  // rows.
  column_->addWidget(explanation);
  if (entries->empty()) {
    const QString none = kind == Kind::support ? s->tenantSupportEmpty()
                         : kind == Kind::teams ? s->tenantTeamsEmpty()
                                               : s->tenantTeamEmpty();
    auto* empty = adminLabel(QStringLiteral("directoryEmpty"), none, 14, nullptr);
    empty->setWordWrap(true);
    empty->setContentsMargins(16, 8, 16, 8);
    setLabelColour(empty, faded(ink, 0.6));
    column_->addWidget(empty);
  }
  QPointer<TenantDirectoryState> st(state_);
  for (const auto& e : *entries) {
    // A team's row: the description (when there is one) and the member count on lines of their own.
    auto* row = new TenantHead(column_->parentWidget());
    row->setObjectName(QStringLiteral("directoryRow_") + QString::number(e.id));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(16, 8, 12, 8);
    h->setSpacing(14);
    h->addWidget(new RoundIcon(kind == Kind::teams ? Icon::groups : Icon::person, row));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* name = elidedLine(e.name, row);
    name->setObjectName(QStringLiteral("directoryName"));
    QFont nf = name->font();
    nf.setPixelSize(15);
    nf.setWeight(QFont::Medium);
    name->setFont(nf);
    texts->addWidget(name);
    if (kind == Kind::teams) {
      QStringList lines;
      if (!e.description.isEmpty()) lines << e.description;
      // Shown for teams even with no description, so such a row has either one or two lines under
      // the name.
      lines << s->tenantTeamsMembersCount(e.memberCount);
      for (const QString& line : lines) {
        auto* label = elidedLine(line, row);
        QFont lf = label->font();
        lf.setPixelSize(13);
        label->setFont(lf);
        setLabelColour(label, faded(ink, 0.65));
        texts->addWidget(label);
      }
    }
    h->addLayout(texts, 1);
    auto* remove = new KivIconButton(kind == Kind::teams ? Icon::deleteOutline : Icon::personRemove, 36,
                                     KivIconButton::Look::plain, row);
    remove->setObjectName(QStringLiteral("directoryRemove"));
    remove->setToolTip(plainToolTip(kind == Kind::support ? s->tenantSupportRemove()
                                    : kind == Kind::teams ? s->tenantTeamsDisband()
                                                          : s->tenantTeamRemove()));
    // The entry is copied: removing it can lead to a reload that replaces the list this loop runs
    // over, and the row with it.
    connect(remove, &QAbstractButton::clicked, this, [st, e] {
      if (st) async::detach(st->remove(e));
    });
    h->addWidget(remove);
    if (kind == Kind::teams) {
      row->setCursor(Qt::PointingHandCursor);
      // Only teams open something, so only their rows get the hand cursor and a tap handler.
      row->onTap = [st, e] {
        if (st) async::detach(st->open(e));
      };
    }
    column_->addWidget(row);
    column_->addWidget(divider(column_->parentWidget()));
  }
  column_->addStretch(1);
  body_->setCurrentIndex(1);
}

// The screen is returned without a parent, for the code that opens it to place and own. No dialogs
// are passed, so the standard ones are used.
QWidget* makeTenantSupportScreen(std::shared_ptr<KivMessengerPlatformAdmin> admin, QString tenantKey, QString name) {
  return new TenantDirectoryScreen(TenantDirectoryState::Kind::support, std::move(admin), std::move(tenantKey),
                                   std::move(name));
}

QWidget* makeTenantTeamsScreen(std::shared_ptr<KivMessengerPlatformAdmin> admin, QString tenantKey, QString name) {
  return new TenantDirectoryScreen(TenantDirectoryState::Kind::teams, std::move(admin), std::move(tenantKey),
                                   std::move(name));
}

// ---- delivery health

DeliveryHealthScreen::DeliveryHealthScreen(std::shared_ptr<KivMessengerPlatformAdmin> admin, QWidget* parent)
    : QWidget(parent), admin_(admin ? std::move(admin) : KivMessenger::platformAdmin()) {
  setObjectName(QStringLiteral("deliveryHealthScreen"));
  body_ = new KivPageStack(this, QStringLiteral("pulseProgress"));
  column_ = addScrollColumn(body_, QMargins(0, 8, 0, 24), 0);
  QLabel* title = nullptr;
  QHBoxLayout* row = nullptr;
  adminPageHeader(this, body_, title, row);
  const auto s = stringsOf(this);
  title->setText(s->deliveryHealthTitle());
  QPointer<DeliveryHealthScreen> self(this);
  row->addWidget(installRefreshAction(this, [self] {
    if (self) async::detach(self->refresh());
  }, s->supportRefresh()));
  // Has to come last: refresh() calls rebuild() itself, which needs body_ to be in place.
  async::detach(refresh());
}

// Clears the old result first, so the page returns to progress instead of showing stale figures.
// It then raises the generation, which makes any request still running out of date. Not a
// coroutine itself; it hands back the task of run().
QCoro::Task<> DeliveryHealthScreen::refresh() {
  health_.reset();
  rebuild();
  return run(this, ++generation_);
}

QCoro::Task<> DeliveryHealthScreen::run(QPointer<DeliveryHealthScreen> self, std::uint64_t generation) {
  // A copy of the shared pointer, so the service outlives the request even if the screen is closed
  // meanwhile.
  auto admin = self->admin_;
  auto listing = admin->listDeliveryHealth();
  std::vector<proto::ProductDeliveryHealth> health = co_await listing;
  // Drops answers nobody waits for: the screen is gone, or a newer refresh has started. If
  // refreshes 4 and 5 overlap, the answer to 4 finds generation_ at 5 and stops here, whichever
  // arrives first.
  if (!self || generation != self->generation_) co_return;
  self->health_ = std::move(health);
  self->rebuild();
}

// No result shows progress. An empty result still uses the list page: the note is added, the loop
// finds nothing, and the end of the method is shared.
void DeliveryHealthScreen::rebuild() {
  if (!health_) {
    body_->setCurrentIndex(0);
    return;
  }
  const auto s = stringsOf(this);
  const QColor ink = inkColor(this);
  clearColumn(column_);
  if (health_->empty()) {
    column_->addSpacing(96);
    auto* none = adminLabel(QStringLiteral("deliveryEmpty"), s->deliveryHealthEmpty(), 15, nullptr);
    none->setAlignment(Qt::AlignCenter);
    setLabelColour(none, faded(ink, 0.6));
    column_->addWidget(none);
  }
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  bool first = true;
  for (const auto& h : *health_) {
    // Placed before each tile but the first, so there is no line above the list or below it.
    if (!first) column_->addWidget(divider(this));
    first = false;
    const DeliveryVerdictLook look = deliveryVerdict(QString::fromStdString(h.verdict), *s);
    // Starts as the outline colour, which is why the outline case below has nothing to set.
    QColor colour = adminOutline(this);
    switch (look.colour) {
      case DeliveryVerdictLook::Colour::green:
        colour = QColor(0x2E, 0x7D, 0x32);
        break;
      case DeliveryVerdictLook::Colour::orange:
        colour = QColor(0xEF, 0x6C, 0x00);
        break;
      case DeliveryVerdictLook::Colour::error:
        colour = errorColourOf(this);
        break;
      case DeliveryVerdictLook::Colour::outline:
        break;
    }
    // The verdict's line as text: the faint outline of an unknown verdict is for the mark only.
    const QColor verdictText = look.colour == DeliveryVerdictLook::Colour::outline
                                   ? faded(ink, 0.7)
                                   : readableHue(colour, schemeOf(this));
    auto* tile = new QWidget();
    tile->setObjectName(QStringLiteral("healthTile_") + QString::fromStdString(h.productExternalKey));
    auto* hl = new QHBoxLayout(tile);
    hl->setContentsMargins(16, 10, 16, 10);
    hl->setSpacing(14);
    // The mark takes the verdict line's readable ink; the outline of an unknown verdict stays faint.
    hl->addWidget(iconLabel(look.icon, 26, look.colour == DeliveryVerdictLook::Colour::outline ? colour : verdictText, tile),
                  0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = adminLabel(QStringLiteral("healthTitle"), deliveryTitle(h), 15, tile);
    QFont tf = title->font();
    tf.setWeight(QFont::Medium);
    title->setFont(tf);
    texts->addWidget(title);
    const auto lines = deliveryLines(h, *s, now, s->localeName());
    // The first line is the verdict and takes its colour; the others are faded. The index also
    // goes into the object names, which run healthLine0, healthLine1 and so on within each tile.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto* line = adminLabel(QStringLiteral("healthLine%1").arg(i), lines[i], 13, tile);
      setLabelColour(line, i == 0 ? verdictText : faded(ink, 0.7));
      texts->addWidget(line);
    }
    hl->addLayout(texts, 1);
    column_->addWidget(tile);
  }
  column_->addStretch(1);
  // Page 1 is the column, since this screen sets no message page either.
  body_->setCurrentIndex(1);
}

}  // namespace kiv::messenger
