/*
 * Builds the parts of a modal sheet's content and ends the sheet from within. A column goes
 * through three steps in order: it is made empty, the caller adds its rows, and finish closes it
 * and hands it to the outer layout.
 */
#include "ui/kiv_sheet.h"

#include <cmath>

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/shared_components.h"

namespace kiv::messenger {
namespace {
constexpr double kTitleScale = 1.2;
}  // namespace

QLabel* kivSheetTitle(const QString& name, const QString& text, QWidget* parent, int below) {
  auto* title = new QLabel(text, parent);
  title->setObjectName(name);
  title->setTextFormat(Qt::PlainText);
  title->setContentsMargins(20, 4, 20, below);
  // A heading over its rows: larger than their text, never smaller.
  QFont font = title->font();
  font.setBold(true);
  // A QFont sized in points reports a pixel size of -1, so only the unit in use is scaled: 15 px
  // becomes lround(18.0) = 18.
  if (font.pixelSize() > 0) {
    font.setPixelSize(std::lround(font.pixelSize() * kTitleScale));
  } else {
    font.setPointSizeF(font.pointSizeF() * kTitleScale);
  }
  title->setFont(font);
  return title;
}

KivSheetColumn kivSheetColumn(QWidget* sheet) {
  KivSheetColumn column;
  column.scroll = new QScrollArea(sheet);
  column.scroll->setWidgetResizable(true);
  column.scroll->setStyleSheet(QStringLiteral(
      "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background: transparent; }"));
  column.page = new QWidget(column.scroll);
  column.rows = new QVBoxLayout(column.page);
  column.rows->setContentsMargins(0, 0, 0, 0);
  column.rows->setSpacing(0);
  return column;
}

void KivSheetColumn::finish(QVBoxLayout* outer) const {
  // The stretch has to follow the last row: it takes the spare height, so a short list stays at
  // the top.
  rows->addStretch(1);
  placeScrollPage(scroll, page);
  outer->addWidget(scroll, 1);
}

void markKivSheetRowDestructive(QPushButton* row, const QColor& colour) {
  // Appended rather than set, so the row's own rules stay and this later colour wins over an equal
  // earlier one.
  row->setStyleSheet(row->styleSheet() + QStringLiteral(" QPushButton { color: %1; }").arg(colour.name()));
  row->setProperty(kKivSheetRowColour, colour);
  const QVariant icon = row->property(kKivSheetRowIcon);
  if (icon.isValid()) {
    setKivIconBesideText(row, static_cast<Icon>(icon.toInt()),
                         kivTextIconSize(kKivSheetRowIconSize), colour);
  }
}

void closeKivSheetOf(QWidget* content, int result) {
  if (auto* dialog = qobject_cast<QDialog*>(content->window())) dialog->done(result);
}

}  // namespace kiv::messenger
