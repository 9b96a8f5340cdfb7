/*
 * Builds the message label and the muted colour shared by the administration pages.
 */
#include "group_admin/admin_page_parts.h"

#include <QLabel>

#include "ui/theme_access.h"

namespace kiv::messenger {

QLabel* adminCentreLabel(const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  // Keeps names or server text from being read as markup.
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
  // Replaces the palette colour's own alpha.
  ink.setAlphaF(0.65F);
  return ink;
}

QString adminMutedCss(const QWidget* widget) {
  const QColor c = adminMutedColour(widget);
  // Alpha is written on the 0 to 255 scale, so the dimmed fallback's 0.65 becomes 166.
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

}  // namespace kiv::messenger
