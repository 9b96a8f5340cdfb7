#pragma once
// The grid of the user's own stickers inside the insert picker: loads the packs when first
// shown (again only on "Retry"), leaves out packs without stickers, and hands a tapped sticker
// to its owner. One model/view grid with the pack names as rows across all columns; only the
// tiles in sight are painted and ask for their pictures.
//
//   auto* panel = new StickerPickerPanel(sources, [](proto::Sticker s) { ... }, manage);
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "composer/insert_picker.h"

class QLabel;
class QPushButton;
class QTableView;

namespace kiv::messenger {

class KivPageStack;

// Columns = ceil(width / 76), at least one; the columns share what the 4-pixel gaps leave.
struct StickerGridLayout {
  int columns = 1;
  int tile = 72;
};
StickerGridLayout stickerGridLayout(int width);

class StickerGridModel;

class StickerPickerPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kGap = 4;
  enum class State { idle, loading, failed, ready };

  StickerPickerPanel(StickerPanelSources sources, std::function<void(proto::Sticker)> picked,
                     std::function<void()> manage = {}, QWidget* parent = nullptr);
  State state() const { return state_; }
  QTableView* grid() const { return grid_; }
  StickerGridLayout layoutNow() const { return layout_; }
  // Whether the tile of the sticker shows its alias (its picture failed).
  bool showsAlias(std::int64_t stickerId) const;
  void reload();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  static QCoro::Task<> runLoad(QPointer<StickerPickerPanel> self, int generation);
  void relayout();

  StickerPanelSources sources_;
  std::function<void(proto::Sticker)> picked_;
  State state_ = State::idle;
  int generation_ = 0;
  StickerGridLayout layout_;
  StickerGridModel* model_;
  KivPageStack* body_;
  QLabel* message_;
  QPushButton* retry_;
  QTableView* grid_;
};

// The factory the chat page installs on its composer.
StickerPanelFactory stickerPanelFactory();

}  // namespace kiv::messenger
