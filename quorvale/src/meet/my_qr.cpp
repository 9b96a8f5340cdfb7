/*
 * Builds the user's invite code and shows it on a card. The screen owns the model, connects to its
 * changed signal and calls prepare, which starts one detached load. That load reads the session,
 * asks for a token, encodes the payload and emits changed, on which refresh picks what the card
 * shows. The model takes its session and token calls as Deps, so it does not touch the runtime
 * itself. Closing the screen marks the model closed, and a load still waiting then ends without a
 * signal.
 */
#include "meet/my_qr.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "contacts/kiv_messenger_contacts.h"
#include "contacts/people_links.h"
#include "meet/qr_code.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"

namespace quorvale {

namespace {

// Shared by the code label, the drawn image and the spinner's minimum height, so the card changes
// little when the code replaces the spinner: 240 against 240 + 12 + 12 = 264 with the white
// margins.
constexpr int kCodeSide = 240;

// A failure is not handled here; it passes to load, which then encodes the id without a token.
QCoro::Task<std::string> runtimeQrToken() {
  auto contacts = kiv::messenger::KivMessenger::runtime().boundContacts();
  auto issuing = contacts->issueTrustToken(kiv::proto::TrustTokenKind::qr);
  const auto issued = co_await issuing;
  std::string token = issued.token;
  co_return token;
}

QLabel* qrLabel(const QString& text, QWidget* parent, int pixelSize) {
  auto* label = new QLabel(text, parent);
  // Plain text, so a display name containing markup is shown as typed.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  label->setFont(f);
  return label;
}

}  // namespace

MyQrModel::Deps MyQrModel::runtimeDeps() {
  Deps d;
  d.who = []() -> std::optional<Who> {
    // Checked when who is called, not when the Deps are built; runtime() is reached only after
    // this test.
    if (!kiv::messenger::KivMessenger::isInitialized()) return std::nullopt;
    const auto session = kiv::messenger::KivMessenger::runtime().sessionOrNull();
    if (!session) return std::nullopt;
    Who who{session->messengerUserId, std::nullopt};
    if (session->displayName) who.displayName = QString::fromStdString(*session->displayName);
    return who;
  };
  d.issueQrToken = runtimeQrToken;
  return d;
}

MyQrModel::MyQrModel(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {}

void MyQrModel::prepare() {
  if (prepared_) return;
  // Set before the load begins, so a second call cannot ask for another token.
  prepared_ = true;
  kiv::async::detach(load(QPointer<MyQrModel>(this), deps_));
}

// Static, with the model behind a QPointer and Deps taken by value: the wait for the token can
// outlast the model, and the callbacks must live as long as the coroutine.
QCoro::Task<> MyQrModel::load(QPointer<MyQrModel> self, Deps deps) {
  const auto who = deps.who ? deps.who() : std::nullopt;
  std::optional<QString> token;
  if (who) {
    try {
      auto issuing = deps.issueQrToken();
      const std::string issued = co_await issuing;
      token = QString::fromStdString(issued);
    } catch (...) {
      // A code with the id alone still works.
    }
  }
  // The first use of the model after the wait, hence the check for a model deleted or closed
  // meanwhile.
  if (!self || self->closed_) co_return;
  if (who) {
    self->userId_ = who->messengerUserId;
    self->name_ = who->displayName;
    self->payload_ = kiv::messenger::QrInvitePayload{who->messengerUserId, token}.encode();
  }
  // Cleared without a session too; refresh then finds no id and shows the session message instead
  // of the spinner.
  self->loading_ = false;
  Q_EMIT self->changed();
}

MyQrScreen::MyQrScreen(MyQrModel::Deps deps, std::shared_ptr<const QuorvaleL10n> strings, QWidget* parent)
    : OverlayCardPage(Shape::dialog, QStringLiteral("myQrCard"), 360, parent),
      model_(new MyQrModel(std::move(deps), this)),
      strings_(std::move(strings)) {
  setObjectName(QStringLiteral("myQrScreen"));
  const auto& s = *strings_;
  QWidget* card = this->card();
  auto* box = new QVBoxLayout(card);
  box->setContentsMargins(24, 20, 24, 20);
  box->setSpacing(12);
  auto* title = qrLabel(s.myQrTitle(), card, 20);
  title->setObjectName(QStringLiteral("myQrTitle"));
  QFont tf = title->font();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  box->addWidget(title);
  hint_ = qrLabel(s.myQrHint(), card, 13);
  box->addWidget(hint_);
  spinner_ = qrLabel(QStringLiteral("…"), card, 24);
  spinner_->setObjectName(QStringLiteral("myQrSpinner"));
  spinner_->setMinimumHeight(kCodeSide);
  box->addWidget(spinner_);
  // The code on white whatever the theme: scanners read dark on light.
  codeCard_ = new QFrame(card);
  codeCard_->setObjectName(QStringLiteral("myQrCodeCard"));
  codeCard_->setStyleSheet(QStringLiteral("QFrame#myQrCodeCard{background:#FFFFFF;border-radius:16px;}"));
  auto* codeBox = new QVBoxLayout(codeCard_);
  codeBox->setContentsMargins(12, 12, 12, 12);
  code_ = new QLabel(codeCard_);
  code_->setObjectName(QStringLiteral("myQrCode"));
  code_->setAlignment(Qt::AlignCenter);
  code_->setFixedSize(kCodeSide, kCodeSide);
  codeBox->addWidget(code_);
  box->addWidget(codeCard_, 0, Qt::AlignHCenter);
  session_ = qrLabel(s.meetSessionUnavailable(), card, 14);
  session_->setObjectName(QStringLiteral("myQrSession"));
  box->addWidget(session_);
  name_ = qrLabel(QString(), card, 16);
  name_->setObjectName(QStringLiteral("myQrName"));
  box->addWidget(name_);
  auto* close = new QPushButton(s.myQrClose(), card);
  close->setObjectName(QStringLiteral("myQrClose"));
  connect(close, &QPushButton::clicked, this, [this] { kiv::messenger::popPushedPage(this); });
  box->addWidget(close, 0, Qt::AlignRight);
  kiv::messenger::installBackNavigation(this);
  connect(model_, &MyQrModel::changed, this, &MyQrScreen::refresh);
  // Both this call and refresh come after all the labels exist, since applyLook and refresh use
  // them without a null check.
  restyle();
  refresh();
  // Last, after the connection: without a session load has nothing to wait for, and changed can
  // fire before prepare returns.
  model_->prepare();
}

// The model is a child object, deleted later by the QObject base. Closing it now keeps a finishing
// load from signalling a half-destroyed screen.
MyQrScreen::~MyQrScreen() { model_->close(); }

void MyQrScreen::applyLook() {
  const kiv::messenger::GlassInk ink = kiv::messenger::inkOf(this);
  hint_->setStyleSheet(QStringLiteral("color:%1;").arg(QColor::fromRgba(ink.ink(170)).name(QColor::HexArgb)));
  session_->setStyleSheet(
      QStringLiteral("color:%1;").arg(kiv::messenger::errorColourOf(this).name(QColor::HexArgb)));
}

void MyQrScreen::refresh() {
  const MyQrModel& m = *model_;
  spinner_->setVisible(m.isLoading());
  // Three states follow: loading shows the spinner, a finished load without id or payload shows
  // the session message, and otherwise the code is drawn.
  const bool usable = !m.isLoading() && m.userId() && m.payload();
  session_->setVisible(!m.isLoading() && !usable);
  // No empty white card where no code can be drawn (the QR module is missing).
  const QImage image = usable ? renderQrCode(*m.payload(), kCodeSide, devicePixelRatioF()) : QImage();
  codeCard_->setVisible(!image.isNull());
  if (!image.isNull()) code_->setPixmap(QPixmap::fromImage(image));
  const QString name = m.displayName().value_or(QString());
  name_->setText(name);
  name_->setVisible(!m.isLoading() && !name.isEmpty());
}

QCoro::Task<> openMyQr(QWidget* from) {
  auto strings = QuorvaleL10n::ofOrEnglish(from);
  // Named first: GCC 12 releases a lambda temporary's captures twice inside a co_await.
  auto open = kiv::messenger::KivMessenger::openScreen(
      from, [strings] { return new MyQrScreen(MyQrModel::runtimeDeps(), strings); });
  co_await open;
}

}  // namespace quorvale
