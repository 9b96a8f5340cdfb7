// The contrast check itself: a small window whose faults it must report, beside text that reads.
#include "contrast_check.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/icons.h"

namespace {

using kiv::messenger::Icon;

// Marks a user tells apart, painted on the widget's own painter as the kit's rows paint them: a
// line icon drawn as paths, a 3-px stage bar, and a picture icon drawn faded; beside them a
// pill under its count and a tinted disc under its icon, surfaces for what they carry.
class MarkedRow final : public QWidget {
 public:
  enum class Mark { pathIcon, bar, fadedIcon, pill, disc, iconOnGlass };
  MarkedRow(Mark mark, QColor ink, QWidget* parent) : QWidget(parent), mark_(mark), ink_(ink) { setFixedHeight(48); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0xFA, 0xFA, 0xFA));
    switch (mark_) {
      case Mark::pathIcon: kiv::messenger::paintIcon(p, Icon::bell, QRectF(10, 12, 24, 24), ink_); break;
      case Mark::bar:
        p.setPen(Qt::NoPen);
        p.setBrush(ink_);
        p.drawRoundedRect(QRectF(5, 4, 3, 40), 1.5, 1.5);
        break;
      case Mark::fadedIcon: {
        QColor faded = ink_;
        faded.setAlphaF(0.3f);
        p.drawPixmap(10, 12, kiv::messenger::iconPixmap(Icon::help, 24, faded));
        break;
      }
      case Mark::pill:
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xE8, 0xE8, 0xF4));
        p.drawRoundedRect(QRectF(10, 14, 30, 20), 10, 10);
        p.setPen(ink_);
        p.drawText(QRectF(10, 14, 30, 20), Qt::AlignCenter, QStringLiteral("12"));
        break;
      case Mark::iconOnGlass: {
        // A light icon of close strokes on dark glass whose shade drifts across the row.
        QLinearGradient glass(0, 0, width(), 0);
        glass.setColorAt(0, QColor(0x2A, 0x20, 0x24));
        glass.setColorAt(1, QColor(0x44, 0x34, 0x30));
        p.fillRect(rect(), glass);
        kiv::messenger::paintIcon(p, Icon::deleteOutline, QRectF(10, 12, 24, 24), ink_);
        break;
      }
      case Mark::disc:
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xE4, 0xEC, 0xF8));
        p.drawEllipse(QRectF(4, 4, 40, 40));
        kiv::messenger::paintIcon(p, Icon::folder, QRectF(12, 12, 24, 24), ink_);
        break;
    }
  }

 private:
  Mark mark_;
  QColor ink_;
};

MarkedRow* marked(MarkedRow::Mark mark, QColor ink, const QString& name, QWidget* parent) {
  auto* row = new MarkedRow(mark, ink, parent);
  row->setObjectName(name);
  return row;
}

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

// Marks drawn with the widget's painter, faint or faded, need 3:1 as drawn icons do; the same
// marks in a dark ink, and surfaces under what they carry, are not reported.
TEST(ContrastCheck, ReportsFaintPathIconsBarsAndFadedIcons) {
  using M = MarkedRow::Mark;
  const QColor faint(0xC8, 0xC8, 0xC8), dark(0x40, 0x40, 0x50);
  struct Case {
    M mark;
    QColor ink;
    QString name;
    QString finding;  // empty: reads
  };
  const Case cases[] = {
      {M::pathIcon, faint, QStringLiteral("faintPathIcon"), QStringLiteral("#faintPathIcon mark\t")},
      {M::bar, faint, QStringLiteral("faintBar"), QStringLiteral("#faintBar mark\t")},
      // Black at 30 %: a pale grey on the row.
      {M::fadedIcon, Qt::black, QStringLiteral("fadedIcon"), QStringLiteral("#fadedIcon icon\t")},
      {M::pathIcon, dark, QStringLiteral("pathIcon"), {}},
      {M::bar, dark, QStringLiteral("bar"), {}},
      {M::pill, dark, QStringLiteral("pill"), {}},
      {M::disc, dark, QStringLiteral("disc"), {}},
      // Measured whole against the glass, not each stroke against its neighbours.
      {M::iconOnGlass, Qt::white, QStringLiteral("iconOnGlass"), {}},
  };
  QWidget window;
  window.setAutoFillBackground(true);
  window.setPalette(QPalette(Qt::black, QColor(0xFA, 0xFA, 0xFA)));
  auto* layout = new QVBoxLayout(&window);
  for (const Case& c : cases) layout->addWidget(marked(c.mark, c.ink, c.name, &window));
  window.resize(360, 420);
  window.show();
  qv::shots::checkContrastFor(QStringLiteral("fixture"));
  qv::shots::checkContrast(window, window.grab().toImage());
  qv::shots::checkContrastFor({});
  const QStringList findings = qv::shots::takeContrastFindings();
  for (const Case& c : cases) {
    if (!c.finding.isEmpty()) {
      EXPECT_TRUE(anyHas(findings, c.finding)) << c.name.toStdString() << ":\n" << findings.join(u'\n').toStdString();
    } else {
      EXPECT_FALSE(anyHas(findings, u'#' + c.name + u' ')) << c.name.toStdString() << ":\n" << findings.join(u'\n').toStdString();
    }
  }
}

// A field's frame is its boundary: where the field shows its placeholder or text, a faint frame
// is not reported; an empty field with nothing but its frame to show where it is needs the frame
// at 3:1.
TEST(ContrastCheck, AFieldsFrameIsMeasuredOnlyWhereItAloneShowsTheField) {
  const QString look = QStringLiteral(
      "QLineEdit { background: #FAFAFA; border: 1px solid rgba(0, 0, 0, 24); border-radius: 14px; }");
  QWidget window;
  window.setAutoFillBackground(true);
  window.setPalette(QPalette(Qt::black, QColor(0xFA, 0xFA, 0xFA)));
  auto* layout = new QVBoxLayout(&window);
  auto* hinted = new QLineEdit(&window);
  hinted->setObjectName(QStringLiteral("hintedField"));
  hinted->setPlaceholderText(QStringLiteral("Email"));
  auto* filled = new QLineEdit(QStringLiteral("mira@example.org"), &window);
  filled->setObjectName(QStringLiteral("filledField"));
  auto* bare = new QLineEdit(&window);
  bare->setObjectName(QStringLiteral("bareField"));
  for (QLineEdit* field : {hinted, filled, bare}) {
    field->setStyleSheet(look);
    field->setMinimumHeight(44);
    QPalette palette = field->palette();
    palette.setColor(QPalette::PlaceholderText, QColor(0x60, 0x60, 0x60));
    field->setPalette(palette);
    layout->addWidget(field);
  }
  const QStringList findings = findingsOf(window);
  EXPECT_FALSE(anyHas(findings, QStringLiteral("#hintedField"))) << findings.join(u'\n').toStdString();
  EXPECT_FALSE(anyHas(findings, QStringLiteral("#filledField"))) << findings.join(u'\n').toStdString();
  EXPECT_TRUE(anyHas(findings, QStringLiteral("#bareField mark\t"))) << findings.join(u'\n').toStdString();
}

}  // namespace
