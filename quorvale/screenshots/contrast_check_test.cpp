// The contrast check itself: a small window whose faults it must report, beside text that reads.
#include "contrast_check.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// A row painted as a list delegate paints it: its text and a drawn glyph in the given colours.
class PaintedRow final : public QWidget {
 public:
  PaintedRow(QColor fill, QColor text, QColor glyph, QWidget* parent) : QWidget(parent), fill_(fill), text_(text), glyph_(glyph) {
    setFixedHeight(40);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), fill_);
    p.setPen(text_);
    p.drawText(rect().adjusted(40, 0, 0, 0), Qt::AlignVCenter, QStringLiteral("Weekend hike 10:24"));
    QImage icon(20, 20, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter draw(&icon);
    draw.setPen(QPen(glyph_, 3));
    draw.drawLine(3, 10, 17, 10);
    draw.drawLine(10, 3, 10, 17);
    draw.end();
    p.drawImage(QPoint(10, 10), icon);
  }

 private:
  QColor fill_, text_, glyph_;
};

// A shaded colour glyph, as an emoji font draws one: no single ink, so never measured as an icon.
class ShadedGlyph final : public QWidget {
 public:
  explicit ShadedGlyph(QWidget* parent) : QWidget(parent) { setFixedHeight(40); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0xFA, 0xFA, 0xFA));
    QImage glyph(20, 20, QImage::Format_ARGB32);
    glyph.fill(Qt::transparent);
    for (int y = 4; y < 16; ++y)
      for (int x = 4; x < 16; ++x) glyph.setPixel(x, y, qRgb(0xFB - 3 * (x + y - 8), 0xC3 - 3 * (x + y - 8), 0x22));
    p.drawImage(QPoint(10, 10), glyph);
  }
};

// An empty white field whose placeholder takes `placeholder`.
QLineEdit* searchField(const QColor& placeholder, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QStringLiteral("field"));
  field->setPlaceholderText(QStringLiteral("Search people"));
  QPalette palette = field->palette();
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::PlaceholderText, placeholder);
  field->setPalette(palette);
  return field;
}

QStringList findingsOf(QWidget& window) {
  window.resize(360, 220);
  window.show();
  qv::shots::checkContrastFor(QStringLiteral("fixture"));
  qv::shots::checkContrast(window, window.grab().toImage());
  qv::shots::checkContrastFor({});
  return qv::shots::takeContrastFindings();
}

bool anyHas(const QStringList& findings, const QString& part) {
  return std::any_of(findings.begin(), findings.end(), [&](const QString& f) { return f.contains(part); });
}

TEST(ContrastCheck, ReportsPaintedTextIconsPlaceholdersAndSqueezedText) {
  QWidget window;
  window.setAutoFillBackground(true);
  window.setPalette(QPalette(Qt::black, QColor(0xFA, 0xFA, 0xFA)));
  auto* layout = new QVBoxLayout(&window);
  auto* faint = new PaintedRow(QColor(0xFA, 0xFA, 0xFA), QColor(0xB0, 0xB0, 0xB0), QColor(0xE0, 0xE0, 0xE0), &window);
  faint->setObjectName(QStringLiteral("faintRow"));
  layout->addWidget(faint);
  layout->addWidget(searchField(QColor(0xC8, 0xC8, 0xC8), &window));
  auto* squeezed = new QLabel(QStringLiteral("\u2026"), &window);
  squeezed->setObjectName(QStringLiteral("senderName"));
  layout->addWidget(squeezed);

  const QStringList findings = findingsOf(window);
  EXPECT_TRUE(anyHas(findings, QStringLiteral("#faintRow \"Weekend hike 10:24\"\t painted"))) << findings.join(u'\n').toStdString();
  EXPECT_TRUE(anyHas(findings, QStringLiteral("#faintRow icon\t"))) << findings.join(u'\n').toStdString();
  EXPECT_TRUE(anyHas(findings, QStringLiteral("#field \"Search people\"\t painted"))) << findings.join(u'\n').toStdString();
  EXPECT_TRUE(anyHas(findings, QStringLiteral("#senderName squeezed"))) << findings.join(u'\n').toStdString();
}

TEST(ContrastCheck, PaintedTextThatReadsIsNotReported) {
  QWidget window;
  window.setAutoFillBackground(true);
  window.setPalette(QPalette(Qt::black, QColor(0xFA, 0xFA, 0xFA)));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new PaintedRow(QColor(0xFA, 0xFA, 0xFA), QColor(0x30, 0x30, 0x30), QColor(0x50, 0x50, 0x50), &window));
  layout->addWidget(searchField(QColor(0x60, 0x60, 0x60), &window));
  layout->addWidget(new QLabel(QStringLiteral("Mira Kovac"), &window));
  layout->addWidget(new ShadedGlyph(&window));
  // A disabled row of a list is faded on purpose.
  auto* list = new QListWidget(&window);
  QPalette listPalette = list->palette();
  listPalette.setColor(QPalette::Base, Qt::white);
  listPalette.setColor(QPalette::Disabled, QPalette::Text, QColor(0xD0, 0xD0, 0xD0));
  list->setPalette(listPalette);
  list->viewport()->setAutoFillBackground(false);
  auto* added = new QListWidgetItem(QStringLiteral("Weekend hike"), list);
  added->setFlags(added->flags() & ~Qt::ItemIsEnabled);
  layout->addWidget(list);
  // A count of one figure in a box just as wide shows all of its text.
  auto* count = new QLabel(QStringLiteral("8"), &window);
  count->setFixedWidth(count->fontMetrics().horizontalAdvance(count->text()));
  layout->addWidget(count);

  const QStringList findings = findingsOf(window);
  EXPECT_TRUE(findings.isEmpty()) << findings.join(u'\n').toStdString();
}

}  // namespace
