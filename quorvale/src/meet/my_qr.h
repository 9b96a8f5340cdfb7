#pragma once
// The user's own QR invite: the messenger id with a trust token of kind "qr" when the server
// issues one, drawn as a code for another person's scanner.
//
//   co_await openMyQr(widget);   // a card over the page; closes without a result
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "chats/create_chat_screens.h"
#include "l10n/quorvale_l10n.h"

class QLabel;

namespace quorvale {

class MyQrModel : public QObject {
  Q_OBJECT
 public:
  struct Who {
    std::int64_t messengerUserId = 0;
    std::optional<QString> displayName;
  };
  struct Deps {
    // The session's id and name; none without a runtime or a session.
    std::function<std::optional<Who>()> who;
    std::function<QCoro::Task<std::string>()> issueQrToken;
  };
  static Deps runtimeDeps();

  explicit MyQrModel(Deps deps, QObject* parent = nullptr);
  // Once, as the card opens: one token per opening, never renewed.
  void prepare();
  bool isLoading() const { return loading_; }
  const std::optional<std::int64_t>& userId() const { return userId_; }
  const std::optional<QString>& displayName() const { return name_; }
  // The text inside the code; none without a session.
  const std::optional<QString>& payload() const { return payload_; }
  void close() { closed_ = true; }

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> load(QPointer<MyQrModel> self, Deps deps);
  Deps deps_;
  bool prepared_ = false;
  bool loading_ = true;
  bool closed_ = false;
  std::optional<std::int64_t> userId_;
  std::optional<QString> name_;
  std::optional<QString> payload_;
};

// Object names: "myQrTitle", "myQrCode" (its pixmap the code), "myQrSession", "myQrName",
// "myQrClose", "myQrSpinner".
class MyQrScreen : public OverlayCardPage {
  Q_OBJECT
 public:
  MyQrScreen(MyQrModel::Deps deps, std::shared_ptr<const QuorvaleL10n> strings, QWidget* parent = nullptr);
  ~MyQrScreen() override;
  MyQrModel& model() { return *model_; }

 private:
  void refresh();
  void applyLook() override;
  MyQrModel* model_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  QLabel* hint_;
  QWidget* codeCard_;
  QLabel* code_;
  QLabel* session_;
  QLabel* name_;
  QLabel* spinner_;
};

QCoro::Task<> openMyQr(QWidget* from);

}  // namespace quorvale
