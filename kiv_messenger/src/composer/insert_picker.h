#pragma once
// The emoji sheet and the composer's insert picker (an Emoji tab and a Stickers tab).
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "messages/attachments/attachment_transport.h"
#include "protocol/sticker.h"
#include "protocol/sticker_pack_view.h"

namespace kiv::messenger {

class KivL10n;

// The emoji grid: an optional heading, then each category's label and its cells.
class EmojiPickerBody : public QWidget {
  Q_OBJECT
 public:
  EmojiPickerBody(std::function<QString(const KivL10n&)> title,
                  std::function<void(const QString&)> picked, QWidget* parent = nullptr);
};

struct EmojiInsertion {
  QString emoji;
};
struct StickerInsertion {
  proto::Sticker sticker;
};
struct ManageStickersRequested {};
using ComposerInsertion = std::variant<EmojiInsertion, StickerInsertion, ManageStickersRequested>;

// What the sticker panel shows: the owner's pack loader and the two picture downloads.
struct StickerPanelSources {
  std::function<QCoro::Task<std::vector<proto::StickerPackView>>()> loadPacks;
  ThumbnailDownloader downloadThumbnail;
  FullDownloader downloadFullSize;
};
// Builds the sticker panel (not part of this library): calls `picked` with a sticker and
// `manage` (when given) for pack management.
using StickerPanelFactory = std::function<QWidget*(StickerPanelSources sources,
                                                   std::function<void(StickerInsertion)> picked,
                                                   std::function<void()> manage)>;

std::optional<QString> showEmojiReactionPicker(QWidget* context);
std::optional<QString> showEmojiInsertPicker(QWidget* context);
// Without a sticker panel the plain emoji sheet opens.
std::optional<ComposerInsertion> showComposerInsertPicker(QWidget* context,
                                                          StickerPanelFactory stickers,
                                                          StickerPanelSources sources,
                                                          bool emojiTab, bool manageStickers);
// The tabbed body of the insert picker; `done` gets the choice.
QWidget* makeInsertPickerBody(StickerPanelFactory stickers, StickerPanelSources sources,
                              bool emojiTab, bool manageStickers,
                              std::function<void(ComposerInsertion)> done,
                              QWidget* parent = nullptr);

}  // namespace kiv::messenger
