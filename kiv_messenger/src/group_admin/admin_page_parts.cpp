#include "group_admin/admin_page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

AdminPageHeader adminPageHeader(QWidget* page, const QString& text) {
  auto* bar = new QWidget(page);
  bar->setFixedHeight(56);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 0, 8, 0);
  row->addWidget(new KivBackButton(bar));
  auto* title = new QLabel(text, bar);
  title->setTextFormat(Qt::PlainText);
  QFont font = title->font();
  font.setPixelSize(20);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  row->addWidget(title, 1);
  return {bar, row, title};
}

QWidget* adminProgressPage(QWidget* parent) {
  auto* page = new QWidget(parent);
  auto* box = new QVBoxLayout(page);
  auto* progress = new QProgressBar(page);
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setFixedSize(160, 4);
  box->addWidget(progress, 0, Qt::AlignCenter);
  return page;
}

QLabel* adminCentreLabel(const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setContentsMargins(16, 16, 16, 16);
  return label;
}

QColor adminMutedColour(const QWidget* widget) {
  const ColorScheme scheme = schemeOf(widget);
  if (scheme.onSurfaceVariant) return QColor::fromRgba(*scheme.onSurfaceVariant);
  // A theme without one: the text colour, dimmed.
  QColor ink = widget ? widget->palette().color(QPalette::WindowText) : QColor(127, 127, 127);
  ink.setAlphaF(0.65F);
  return ink;
}

QString adminMutedCss(const QWidget* widget) {
  const QColor c = adminMutedColour(widget);
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

}  // namespace kiv::messenger
