/*
 * Builds the page on which users edit their contact card, along with its language picker, delete
 * confirmation and vCard export. The screen keeps no card data of its own: clicks and typing call
 * the model, the model emits changed, and rebuild() draws the column again from the model's
 * getters. The preview and the text editors survive each rebuild, while the other widgets in the
 * column are discarded and created anew. syncFields() then copies the model's texts into the
 * editors. Adding a language and deleting the card first wait for a dialog, then check that the
 * screen still exists.
 */
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "async/detach.h"
#include "contacts/contact_vcard.h"
#include "i18n/kiv_l10n.h"
#include "i18n/profile_languages.h"
#include "people/card_editor.h"
#include "people/contact_card_view.h"
#include "runtime/kiv_messenger.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"

namespace kiv::messenger {

namespace {

const QColor kAccent(0xE8, 0x9A, 0x55);

// A round colour choice: one colour, or two as a diagonal gradient; an accent ring when chosen.
class CardSwatchButton : public QAbstractButton {
 public:
  CardSwatchButton(QColor start, QColor end, QWidget* parent) : QAbstractButton(parent), start_(start), end_(end) {
    setCheckable(true);
    setFixedSize(36, 36);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // The 36 pixel button draws its disc 4 pixels in, 28 across. The ring runs 1.5 pixels in with a
  // 3 pixel pen, so it covers the outermost 3 pixels and leaves a narrow gap before the disc.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, start_);
    g.setColorAt(1, end_);
    p.setBrush(g);
    p.setPen(QPen(QColor::fromRgba(inkOf(this).ink(60)), 1));
    p.drawEllipse(r);
    if (isChecked()) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(kAccent, 3));
      p.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
    }
  }

 private:
  QColor start_;
  QColor end_;
};

QLabel* sectionTitle(const QString& text, QWidget* parent) { return kivSectionHeading(text, parent); }

QLabel* hint(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps angle brackets in a string from being read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont f = label->font();
  f.setPixelSize(12);
  label->setFont(f);
  followTheme(label, [label] {
    label->setStyleSheet(QStringLiteral("color:%1;").arg(secondaryTextOf(label).name(QColor::HexArgb)));
  });
  setKivReadingChip(label);
  return label;
}

QWidget* row(QWidget* parent, QHBoxLayout** layout) {
  auto* w = new QWidget(parent);
  *layout = new QHBoxLayout(w);
  (*layout)->setContentsMargins(0, 0, 0, 0);
  (*layout)->setSpacing(8);
  return w;
}

KivPill* chip(const QString& label, bool checked, QWidget* parent) {
  auto* pill = new KivPill(label, parent);
  pill->setCheckable(true);
  pill->setChecked(checked);
  pill->setPillHeight(32);
  return pill;
}

}  // namespace

// Asks for a target file and writes the card there as a vCard. An empty path is treated as
// cancelling and ends quietly. A failure to open or write throws, which reaches the model's
// share() at its co_await and becomes a report and a message there.
QCoro::Task<> shareContactCard(QPointer<QWidget> context, proto::ContactCardInfo card, QString subject) {
  const QString path = askKivSaveFile(context, subject, ContactVCard::fileName(card), QStringLiteral("vCard (*.vcf)"));
  if (path.isEmpty()) co_return;
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(ContactVCard::bytes(card)) < 0)
    throw std::runtime_error("the vCard file could not be written");
}

// The order matters: rebuild() uses the header buttons, stack_, body_ and preview_, and load()
// emits changed before its first wait, so all of them must exist before load() is called. The
// model is a child of the screen and is destroyed with it.
ContactCardEditorScreen::ContactCardEditorScreen(ContactCardEditorModel::Deps deps, QWidget* parent)
    : QWidget(parent), model_(new ContactCardEditorModel(std::move(deps), this)) {
  setObjectName(QStringLiteral("contactCardEditorScreen"));
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(this, s->cardEditorTitle());
  auto* share = new KivIconButton(Icon::openInNew, 36, KivIconButton::Look::plain, header);
  share->setObjectName(QStringLiteral("cardShareButton"));
  share->setToolTip(s->cardShare());
  auto* remove = new KivIconButton(Icon::deleteOutline, 36, KivIconButton::Look::plain, header);
  remove->setObjectName(QStringLiteral("cardDeleteButton"));
  remove->setToolTip(s->cardDelete());
  header->addControl(share);
  header->addControl(remove);
  shareButton_ = share;
  deleteButton_ = remove;
  layout->addWidget(header);

  stack_ = new KivPageStack(this);
  KivMessagePage* errorPage = stack_->messagePage();
  errorText_ = errorPage->text();
  errorText_->setWordWrap(false);
  errorPage->action()->setObjectName(QStringLiteral("cardRetryButton"));
  // Retrying needs no reset here: load() clears the earlier error and raises loading_, so the
  // stack goes back from page 1 to page 0.
  errorPage->setMessage(s->cardLoadFailed(), s->cardRetry(), [this] { model_->load(); });
  auto* scroll = new QScrollArea(stack_);
  scroll->setWidgetResizable(true);
  body_ = new QWidget(scroll);
  // The window's wallpaper shows through, as on the other pages.
  body_->setAttribute(Qt::WA_TranslucentBackground);
  bodyLayout_ = new QVBoxLayout(body_);
  bodyLayout_->setContentsMargins(20, 12, 20, 24);
  bodyLayout_->setSpacing(12);
  placeScrollPage(scroll, body_);
  stack_->addContent(scroll);
  layout->addWidget(stack_, 1);
  installBackNavigation(this);

  preview_ = new ContactCardView(model_->previewCard(), ContactCardSize::full, body_);
  preview_->setObjectName(QStringLiteral("cardEditorPreview"));
  preview_->setFixedSize(260, preview_->heightForWidth(260));

  connect(share, &QAbstractButton::clicked, this, [this] { model_->share(); });
  // A QPointer is passed instead of this, since the coroutine waits for a dialog during which the
  // screen may be destroyed.
  connect(remove, &QAbstractButton::clicked, this, [this] { removeCard(QPointer<ContactCardEditorScreen>(this)); });
  connect(model_, &ContactCardEditorModel::changed, this, &ContactCardEditorScreen::rebuild);
  connect(model_, &ContactCardEditorModel::message, this, [this](const QString& text) { SnackBarHost::of(this).show(text); });
  connect(model_, &ContactCardEditorModel::closeRequested, this, [this] { popPushedPage(this); });
  askLanguage = [this](QStringList candidates) -> QCoro::Task<std::optional<QString>> {
    return chooseProfileLanguage(this, std::move(candidates));
  };
  confirmDelete = [this]() { return confirmCardDeletion(this); };
  model_->load();
  rebuild();
}

// Runs on every changed signal, including accepted keystrokes, so it must not call a model setter
// that emits, or it would recurse. A click may already have toggled a button's own checked state;
// building the buttons again replaces that with what the model holds.
void ContactCardEditorScreen::rebuild() {
  const auto s = KivL10n::ofOrEnglish(this);
  const ContactCardEditorModel& m = *model_;
  shareButton_->setVisible(m.hasCard());
  deleteButton_->setVisible(m.hasCard());
  stack_->setCurrentIndex(m.isLoading() ? 0 : m.hasLoadError() ? 1 : 2);
  preview_->setCard(m.previewCard());
  // The column is rebuilt from the state; the preview and the text fields are kept, so the
  // typing keeps its cursor.
  preview_->setParent(nullptr);
  std::array<QWidget*, 6> kept = fields_;
  // The editors sit inside row widgets that the loop below deletes, and a parent takes its
  // children with it, so they are taken out first. A field not yet created is null.
  for (QWidget* f : kept) {
    if (f) f->setParent(nullptr);
  }
  // Hidden at once: a widget the layout never placed sits at the body's corner until its
  // deferred deletion, which a burst of rebuilds (or a nested event loop) postpones.
  while (QLayoutItem* item = bodyLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      // Deletion has to be deferred because rebuild() can run inside the click handler of one of
      // these buttons, which must outlive its own signal.
      w->deleteLater();
    }
    // takeAt() hands the item to the caller, so it is freed here; a stretch has no widget and
    // needs nothing more.
    delete item;
  }
  preview_->setParent(body_);
  bodyLayout_->addWidget(preview_, 0, Qt::AlignHCenter);
  // setParent() hides a widget, so it has to be shown again after each move. The same holds for
  // the editors below.
  preview_->show();

  bodyLayout_->addWidget(sectionTitle(s->cardStyle(), body_));
  QHBoxLayout* templates = nullptr;
  QWidget* templateRow = row(body_, &templates);
  const std::array<std::pair<QString, QString>, 3> kinds{{{QStringLiteral("gradient"), s->cardTemplateGradient()},
                                                          {QStringLiteral("monogram"), s->cardTemplateMonogram()},
                                                          {QStringLiteral("photo"), s->cardTemplatePhoto()}}};
  for (const auto& [value, label] : kinds) {
    auto* pill = chip(label, m.templateName() == value, templateRow);
    pill->setObjectName(QStringLiteral("cardTemplate-") + value);
    // The explicit rebuild() covers the photo case: with no background yet, setTemplate() goes to
    // the picker and may emit nothing, while the click has already checked the pill. Redrawing
    // puts the mark back on the template in use. The lambda copies value because the array it
    // comes from ends with this function.
    connect(pill, &QAbstractButton::clicked, this, [this, value = value] { model_->setTemplate(value); rebuild(); });
    templates->addWidget(pill);
  }
  templates->addStretch(1);
  bodyLayout_->addWidget(templateRow);

  if (m.templateName() == u"photo") {
    auto* choose = new QPushButton(m.isUploading() ? QStringLiteral("…") : s->cardChoosePhoto(), body_);
    choose->setObjectName(QStringLiteral("cardChoosePhoto"));
    choose->setEnabled(!m.isUploading());
    if (!m.isUploading()) setKivIconBesideText(choose, Icon::image, 18, QColor::fromRgba(inkOf(this).ink(220)));
    connect(choose, &QPushButton::clicked, this, [this] { model_->choosePhoto(); });
    bodyLayout_->addWidget(choose, 0, Qt::AlignLeft);
  } else {
    QHBoxLayout* swatches = nullptr;
    QWidget* swatchRow = row(body_, &swatches);
    for (const CardSwatch& pair : kCardSwatches) {
      const QString start = QString::fromLatin1(pair.start);
      const QString end = QString::fromLatin1(pair.end);
      auto* swatch = new CardSwatchButton(parseCardHex(start, Qt::black), parseCardHex(end, Qt::black), swatchRow);
      // Both ends must match as text, so a stored pair that is not in kCardSwatches, or differs in
      // letter case, leaves all swatches unmarked.
      swatch->setChecked(m.gradientStart() == start && m.gradientEnd() == end);
      connect(swatch, &QAbstractButton::clicked, this, [this, start, end] { model_->setGradient(start, end); });
      swatches->addWidget(swatch);
    }
    swatches->addStretch(1);
    bodyLayout_->addWidget(swatchRow);
  }

  QHBoxLayout* fonts = nullptr;
  QWidget* fontRow = row(body_, &fonts);
  const std::array<std::pair<QString, QString>, 4> styles{{{QStringLiteral("classic"), s->cardFontClassic()},
                                                           {QStringLiteral("bold"), s->cardFontBold()},
                                                           {QStringLiteral("airy"), s->cardFontAiry()},
                                                           {QStringLiteral("mono"), s->cardFontMono()}}};
  for (const auto& [value, label] : styles) {
    auto* pill = chip(label, m.nameFontStyle() == value, fontRow);
    connect(pill, &QAbstractButton::clicked, this, [this, value = value] { model_->setNameFontStyle(value); });
    fonts->addWidget(pill);
  }
  fonts->addStretch(1);
  bodyLayout_->addWidget(fontRow);

  QHBoxLayout* colours = nullptr;
  QWidget* colourRow = row(body_, &colours);
  // An unset name colour stands for automatic. It checks this chip and none of the swatches below,
  // as an empty optional equals no string.
  auto* autoChip = chip(s->cardColorAuto(), !m.nameColor(), colourRow);
  connect(autoChip, &QAbstractButton::clicked, this, [this] { model_->setNameColor(std::nullopt); });
  colours->addWidget(autoChip);
  for (const char* hex : kCardNameColors) {
    const QString value = QString::fromLatin1(hex);
    const QColor c = parseCardHex(value, Qt::white);
    auto* swatch = new CardSwatchButton(c, c, colourRow);
    swatch->setChecked(m.nameColor() == value);
    connect(swatch, &QAbstractButton::clicked, this, [this, value] { model_->setNameColor(value); });
    colours->addWidget(swatch);
  }
  colours->addStretch(1);
  bodyLayout_->addWidget(colourRow);

  bodyLayout_->addWidget(sectionTitle(s->cardAboutYou(), body_));
  bodyLayout_->addWidget(hint(s->cardLockHint(), body_));
  QHBoxLayout* langs = nullptr;
  QWidget* langRow = row(body_, &langs);
  auto* primary = chip(m.defaultLocale() ? s->cardDefaultLocale(m.defaultLocale()->toUpper()) : s->cardPrimary(),
                       !m.fieldsLocale(), langRow);
  primary->setObjectName(QStringLiteral("cardLocale-primary"));
  connect(primary, &QAbstractButton::clicked, this, [this] { model_->switchLocale(std::nullopt); });
  langs->addWidget(primary);
  // The list includes placeholders from the model's addLanguage(), so a new language has its chip
  // before anything is saved.
  for (const auto& t : m.translations()) {
    const QString code = QString::fromStdString(t.locale);
    auto* pill = chip(code.toUpper(), m.fieldsLocale() == code, langRow);
    pill->setObjectName(QStringLiteral("cardLocale-") + code);
    connect(pill, &QAbstractButton::clicked, this, [this, code] { model_->switchLocale(code); });
    langs->addWidget(pill);
  }
  auto* add = chip(s->cardAddLanguage(), false, langRow);
  // This chip starts an action and has no state. Left checkable, it would stay lit after a
  // cancelled dialog, as no rebuild follows.
  add->setCheckable(false);
  add->setObjectName(QStringLiteral("cardAddLanguage"));
  connect(add, &QAbstractButton::clicked, this, [this] { addLanguage(QPointer<ContactCardEditorScreen>(this)); });
  langs->addWidget(add);
  langs->addStretch(1);
  bodyLayout_->addWidget(langRow);
  if (m.fieldsLocale()) bodyLayout_->addWidget(hint(s->cardLocaleHint(m.fieldsLocale()->toUpper()), body_));

  const std::array<QString, 6> labels{s->cardFieldAbout(), s->cardFieldJobTitle(), s->cardFieldCompany(),
                                      s->cardFieldPhone(), s->cardFieldEmail(),    s->cardFieldWebsite()};
  for (CardField field : kCardFields) {
    const auto index = static_cast<std::size_t>(field);
    if (m.fieldsLocale() && index >= 3) continue;  // contact fields belong to the primary version
    // A reference into fields_, so the editor created below is kept for later rebuilds; its limit,
    // placeholder and connection are set once.
    QWidget*& editor = fields_[index];
    if (!editor) {
      if (field == CardField::about) {
        auto* edit = new QPlainTextEdit(body_);
        // Room for three lines plus 16 pixels: at a line spacing of 18 the height is 18 * 3 + 16 =
        // 70.
        edit->setFixedHeight(QFontMetrics(edit->font()).lineSpacing() * 3 + 16);
        edit->setPlaceholderText(labels[index]);
        connect(edit, &QPlainTextEdit::textChanged, this, [this, edit] {
          const QString value = edit->toPlainText();
          // QPlainTextEdit has no maximum length, so the check is made here. An entry that goes
          // over is refused whole: with 490 characters in place, pasting 20 makes 510 and the text
          // returns to the 490 held by the model, whereas setText() would have cut it at 500.
          if (value.size() > cardFieldLimit(CardField::about)) {
            // Refused beyond the limit: the text goes back to what it was.
            const QSignalBlocker block(edit);
            edit->setPlainText(model_->text(CardField::about));
            edit->moveCursor(QTextCursor::End);
            return;
          }
          model_->setText(CardField::about, value);
        });
        editor = edit;
      } else {
        auto* edit = new QLineEdit(body_);
        edit->setMaxLength(cardFieldLimit(field));
        edit->setPlaceholderText(labels[index]);
        // textEdited fires only for the user's changes, not for setText(), so syncFields() can
        // fill the field without calling back into the model.
        connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& v) { model_->setText(field, v); });
        editor = edit;
      }
      editor->setObjectName(QStringLiteral("cardField-") + cardFieldKey(field));
    }
    QHBoxLayout* fieldBox = nullptr;
    QWidget* fieldRow = row(body_, &fieldBox);
    editor->setParent(fieldRow);
    fieldBox->addWidget(editor, 1);
    editor->show();
    // Visibility belongs to the field and is not kept per language, so the toggle appears only
    // with the primary version.
    if (!m.fieldsLocale()) {
      const bool locked = m.isContactsOnly(field);
      // A lit lock when the field is for contacts only, a globe when everyone sees it.
      auto* toggle = new KivIconButton(locked ? Icon::lock : Icon::globe, 32,
                                       locked ? KivIconButton::Look::accent : KivIconButton::Look::glass, fieldRow);
      toggle->setObjectName(QStringLiteral("cardVisibilityToggle-") + cardFieldKey(field));
      toggle->setToolTip(locked ? s->cardContactsOnly() : s->cardVisibleToAll());
      connect(toggle, &QAbstractButton::clicked, this, [this, field] { model_->toggleContactsOnly(field); });
      fieldBox->addWidget(toggle);
    }
    bodyLayout_->addWidget(fieldRow);
  }
  for (CardField field : kCardFields) {
    QWidget* editor = fields_[static_cast<std::size_t>(field)];
    // An editor that was detached above but not placed, such as phone while a translation is
    // shown, has no parent now. It goes back under body_, hidden, so that it is still owned and
    // destroyed with the page.
    if (editor && !editor->parent()) editor->setParent(body_), editor->hide();
  }
  syncFields();

  auto* save = new QPushButton(m.isSaving() ? QStringLiteral("…") : s->cardSave(), body_);
  save->setObjectName(QStringLiteral("cardSaveButton"));
  save->setEnabled(!m.isSaving());
  if (!m.isSaving()) setKivIconBesideText(save, Icon::check, 18, QColor::fromRgba(inkOf(this).ink(230)));
  connect(save, &QPushButton::clicked, this, [this] { model_->save(); });
  bodyLayout_->addWidget(save);
  bodyLayout_->addStretch(1);
}

// Writes only where the editor differs from the model. After a keystroke both already agree, so
// the editor is left alone and the cursor stays; setting the text again would move it.
void ContactCardEditorScreen::syncFields() {
  for (CardField field : kCardFields) {
    QWidget* editor = fields_[static_cast<std::size_t>(field)];
    const QString& value = model_->text(field);
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
      if (line->text() != value) line->setText(value);
    } else if (auto* area = qobject_cast<QPlainTextEdit*>(editor)) {
      if (area->toPlainText() != value) {
        // Unlike textEdited, textChanged also fires for text set by code, so it is blocked here;
        // otherwise filling the area would call back into the model in the middle of a rebuild.
        const QSignalBlocker block(area);
        area->setPlainText(value);
      }
    }
  }
}

// Works on a QPointer and copies the callable first, since the screen and its askLanguage can
// disappear while the dialog is open. A lost screen or no choice ends it without change.
QCoro::Task<> ContactCardEditorScreen::addLanguage(QPointer<ContactCardEditorScreen> self) {
  if (!self || !self->askLanguage) co_return;
  auto ask = self->askLanguage;
  const std::optional<QString> code = co_await ask(self->model_->languageCandidates());
  if (!self || !code) co_return;
  self->model_->addLanguage(*code);
}

// Follows the pattern of addLanguage(). Nothing touches self after the last co_await, because a
// successful deletion makes the screen leave its page.
QCoro::Task<> ContactCardEditorScreen::removeCard(QPointer<ContactCardEditorScreen> self) {
  if (!self || !self->confirmDelete) co_return;
  auto confirm = self->confirmDelete;
  const bool yes = co_await confirm();
  if (!self || !yes) co_return;
  co_await self->model_->deleteCard();
}

// Returns the chosen code, or nothing if the dialog closes without a choice. It relies on
// execKivDialog() returning only after the dialog has ended, since picked is read straight
// afterwards.
QCoro::Task<std::optional<QString>> chooseProfileLanguage(QWidget* context, QStringList candidates) {
  const auto s = KivL10n::ofOrEnglish(context);
  auto& dialog = *new QDialog(context);
  dialog.setWindowTitle(s->cardAddLanguageTitle());
  auto* box = new QVBoxLayout(&dialog);
  box->addWidget(sectionTitle(s->cardAddLanguageTitle(), &dialog));
  auto* list = new QListWidget(&dialog);
  for (const QString& code : candidates) {
    QString name = code;
    for (const auto& lang : kProfileLanguages) {
      if (QString::fromUtf8(lang.code.data(), static_cast<qsizetype>(lang.code.size())) == code)
        name = QString::fromUtf8(lang.nativeName.data(), static_cast<qsizetype>(lang.nativeName.size()));
    }
    auto* item = new QListWidgetItem(name + QStringLiteral(" (") + code.toUpper() + u')', list);
    // The code travels in UserRole because the visible text is not the value to return: de with
    // the native name Deutsch shows as Deutsch (DE), yet the caller needs de.
    item->setData(Qt::UserRole, code);
  }
  box->addWidget(list);
  std::optional<QString> picked;
  const auto pick = [&](const QModelIndex& index) {
    picked = index.data(Qt::UserRole).toString();
    dialog.accept();
  };
  QObject::connect(list, &QListView::clicked, &dialog, pick);
  installRowEnter(list, pick);
  execKivDialog(&dialog);
  co_return picked;
}

QCoro::Task<bool> confirmCardDeletion(QWidget* context) {
  const auto s = KivL10n::ofOrEnglish(context);
  co_return askKivQuestion(context, {.title = s->cardDeleteTitle(),
                                     .text = s->cardDeleteBody(),
                                     .yes = s->cardDeleteConfirm(),
                                     .no = s->cardCancel(),
                                     .destructive = true});
}

// The deps keep from as their context, so the image picker and the save dialog are given the
// widget that opened the editor, not the editor itself.
QCoro::Task<> openContactCardEditor(QWidget* from) {
  co_await KivMessenger::openScreen(
      from, [from] { return new ContactCardEditorScreen(ContactCardEditorModel::runtimeDeps(from)); });
}

}  // namespace kiv::messenger
