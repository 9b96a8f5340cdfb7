#pragma once
// The page on which the user manages their own sticker packs: create, rename and delete packs,
// add pictures as stickers and remove them. Every change goes through the stickers facade, one
// at a time (the busy flag), and is followed by a full reload; a refusal of the server shows
// its own text, anything else is reported and shows the generic one.
//
//   navigator.push([] { return new StickerPacksScreen; });   // throws without a session
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "composer/attachment_picking.h"
#include "errors/error_reporter.h"
#include "messages/attachments/attachment_transport.h"
#include "stickers/kiv_messenger_stickers.h"

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;
class KivPageStack;

// The alias offered for a picked file's name: its extension dropped, lower case, runs of other
// characters and of "_" made one "_", one "_" cut from each end.
QString stickerAliasFromFilename(const QString& fileName);

// The add prompt's preview: decoded off the UI thread for a box 288 wide and 96 high and
// fitted into it; a null image when the bytes do not decode or the decoder refuses them.
inline constexpr int kStickerPreviewHeight = 96;
inline constexpr int kStickerPreviewMaxWidth = 3 * kStickerPreviewHeight;
QImage decodeStickerPreview(const QByteArray& bytes);
QCoro::Task<QImage> stickerPreview(QByteArray bytes);

struct StickerPrompt {
  QString title;
  QString label;
  QString initial;
  QString hint;                         // empty: no hint line
  std::optional<QByteArray> preview;    // the picked file, shown as a picture
};

// What the screen asks of its surroundings; the widget fills the empty ones with dialogs,
// the file pick and the page's snack bar.
struct StickerPacksServices {
  std::shared_ptr<KivMessengerStickers> facade;  // the runtime's when null (its state error)
  std::function<QCoro::Task<AttachmentPickOutcome>(int maxCount)> pickFile;
  // The field's text; none when cancelled or dismissed.
  std::function<QCoro::Task<std::optional<QString>>(StickerPrompt prompt)> prompt;
  std::function<QCoro::Task<bool>(QString question)> confirm;
  // Null when the page has no snack-bar host.
  std::function<std::function<void(QString)>()> snackHost;
  std::function<void(std::exception_ptr, const ErrorTags&)> reportError;  // the runtime's when empty
  std::function<std::shared_ptr<const KivL10n>()> strings;                // English when empty
  // The tiles' picture downloads: the runtime client's own when empty; without a client the
  // tiles show their aliases.
  ThumbnailDownloader downloadThumbnail;
  FullDownloader downloadFullSize;
};

class StickerPacksModel : public QObject {
  Q_OBJECT
 public:
  enum class Load { loading, failed, ready };

  // Throws the runtime's state error without a stickers facade.
  explicit StickerPacksModel(StickerPacksServices services, QObject* parent = nullptr);

  Load load() const { return load_; }
  const std::vector<proto::StickerPackView>& packs() const { return packs_; }
  bool busy() const { return busy_; }
  // The page has closed: nothing more is shown or reloaded.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

  void reload();
  const StickerPacksServices& services() const { return services_; }
  // The five actions: each asks first, then runs its change guarded.
  QCoro::Task<> createPack();
  QCoro::Task<> renamePack(proto::StickerPack pack);
  QCoro::Task<> deletePack(proto::StickerPack pack);
  QCoro::Task<> addSticker(std::int64_t packId);
  QCoro::Task<> removeSticker(proto::Sticker sticker);

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<const KivL10n> strings() const;
  void setBusy(bool busy);
  static QCoro::Task<> runLoad(QPointer<StickerPacksModel> self, int generation);
  static QCoro::Task<> guarded(QPointer<StickerPacksModel> self, std::function<QCoro::Task<>()> change);
  static QCoro::Task<std::optional<QString>> ask(QPointer<StickerPacksModel> self, StickerPrompt prompt);

  StickerPacksServices services_;
  Load load_ = Load::loading;
  std::vector<proto::StickerPackView> packs_;
  bool busy_ = false;
  bool closed_ = false;
  int generation_ = 0;
};

class StickerPacksScreen : public QWidget {
  Q_OBJECT
 public:
  // Without arguments: the runtime's facade; a missing one throws (the navigator's error page).
  explicit StickerPacksScreen(StickerPacksServices services = {}, QWidget* parent = nullptr);
  ~StickerPacksScreen() override;
  StickerPacksModel& model() { return *model_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  QWidget* packCard(const proto::StickerPackView& view);

  StickerPacksModel* model_;
  QLabel* title_;
  QToolButton* add_;
  KivPageStack* body_;
  QLabel* message_;
  QPushButton* retry_;
  QPushButton* create_;
  QWidget* list_;
  QVBoxLayout* cards_;
};

// The text prompt: title, optional preview, a field with label, hint and initial text; Enter
// or "Save" answer the text, "Cancel" or closing none.
QCoro::Task<std::optional<QString>> showStickerPrompt(QWidget* context, StickerPrompt prompt);
// "Cancel" / "Delete"; closing counts as no.
QCoro::Task<bool> showStickerConfirm(QWidget* context, QString question);

}  // namespace kiv::messenger
