// The composer's pending images open the photo editor from their edit badge; the result takes
// the same attachment's place.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QToolButton>

#include "async/completion.h"
#include "async/detach.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "composer/composer_widget.h"

namespace kiv::messenger {
namespace {

// Has no suspension point, so a text send never holds the composer in its sending state.
QCoro::Task<> sentAtOnce() {
  co_return;
}

// Takes the completion by value, so the coroutine frame keeps its own handle while it is
// suspended.
QCoro::Task<> awaitDone(async::Completion<> c) {
  co_await c;
}

// By value again: a reference into `edits` would dangle once a later edit makes the vector grow.
QCoro::Task<std::optional<EditedPhoto>> awaitEdit(async::Completion<std::optional<EditedPhoto>> c) {
  std::optional<EditedPhoto> v = co_await c;
  co_return v;
}

QByteArray png(QColor color) {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

class ComposerEditBadge : public ::testing::Test {
 protected:
  std::unique_ptr<ComposerWidget> make() {
    ComposerParams p;
    p.enabled = true;
    p.onSend = [](QString, MentionIds, std::optional<QString>) { return sentAtOnce(); };
    // An attachment send hangs here until the test completes sendGate, which holds the model in
    // sending().
    p.onSendAttachment = [this](PickedAttachment, std::optional<QString>) { return awaitDone(sendGate); };
    ComposerServices s;
    s.scheduler = &sched;
    s.showSnack = [](QString) {};
    // Each call records its bytes and adds its own completion, so edits[i] answers the edit whose
    // bytes are opened[i].
    s.editPhoto = [this](QByteArray bytes) {
      opened.append(bytes);
      edits.emplace_back();
      return awaitEdit(edits.back());
    };
    auto w = std::make_unique<ComposerWidget>(p, s);
    w->resize(600, 200);
    return w;
  }
  QToolButton* editBadge(QWidget& w, const QString& name) {
    return w.findChild<QToolButton*>(QStringLiteral("pendingAttachmentEdit_") + name);
  }
  // Flushes the scheduler first and drains afterwards, so that coroutine work started by the flush
  // is run as well.
  void settle() {
    sched.flush();
    async::drain();
  }

  // The callbacks capture the fixture and the services point at this scheduler; both outlive the
  // widget, which is a local of each test.
  async::VirtualScheduler sched;
  async::Completion<> sendGate;
  QList<QByteArray> opened;
  std::vector<async::Completion<std::optional<EditedPhoto>>> edits;
};

TEST_F(ComposerEditBadge, OnlyImageTilesHaveItAndNoneWhileSending) {
  auto w = make();
  auto& m = w->model();
  m.addPending({png(Qt::red), QStringLiteral("image/png"), QStringLiteral("a.png")});
  m.addPending({QByteArray("%PDF"), QStringLiteral("application/pdf"), QStringLiteral("b.pdf")});
  EXPECT_TRUE(editBadge(*w, QStringLiteral("a.png")));
  EXPECT_FALSE(editBadge(*w, QStringLiteral("b.pdf")));
  m.submit();
  settle();
  ASSERT_TRUE(m.sending());
  auto* shown = editBadge(*w, QStringLiteral("a.png"));
  // The badge may be gone or just hidden. isVisibleTo() is needed because the window is never
  // shown, so isVisible() would be false in either case.
  EXPECT_TRUE(!shown || !shown->isVisibleTo(w.get()));
  // Goes past the badge straight to the model, which has to refuse the edit itself while sending.
  m.editPending(0);
  EXPECT_TRUE(opened.isEmpty());
  // Lets the suspended send finish while the widget still exists.
  sendGate.complete();
  settle();
}

TEST_F(ComposerEditBadge, TheEditReplacesTheSameAttachmentInPlaceWithItsName) {
  auto w = make();
  auto& m = w->model();
  m.addPending({png(Qt::red), QStringLiteral("image/png"), QStringLiteral("a.png")});
  m.addPending({png(Qt::green), QStringLiteral("image/png"), QStringLiteral("b.png")});
  m.addPending({png(Qt::blue), QStringLiteral("image/png"), QStringLiteral("c.png")});
  editBadge(*w, QStringLiteral("b.png"))->click();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0], png(Qt::green));
  // The first tile goes meanwhile: the edited one is still replaced where it now is.
  m.removePending(0);
  // b.png has moved from index 1 to 0. The result brings new bytes and a new type, but the file
  // name stays b.png although the type is now JPEG.
  edits[0].complete(EditedPhoto{QByteArray("JPEGDATA"), QStringLiteral("image/jpeg")});
  settle();
  ASSERT_EQ(m.pending().size(), 2);
  EXPECT_EQ(m.pending()[0], (PickedAttachment{QByteArray("JPEGDATA"), QStringLiteral("image/jpeg"), QStringLiteral("b.png")}));
  EXPECT_EQ(m.pending()[1].fileName, u"c.png");

  // An edit whose attachment was removed meanwhile, or that came back empty, changes nothing.
  m.editPending(1);
  // edits[1] belongs to c.png at index 1 and edits[2] to the edited b.png at index 0; c.png is
  // then removed before its answer arrives.
  m.editPending(0);
  m.removePending(1);
  edits[1].complete(EditedPhoto{QByteArray("X"), QStringLiteral("image/png")});
  edits[2].complete(std::nullopt);
  settle();
  ASSERT_EQ(m.pending().size(), 1);
  EXPECT_EQ(m.pending()[0].bytes, QByteArray("JPEGDATA"));
}

}  // namespace
}  // namespace kiv::messenger
