#include "group_admin/admin_page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/shared_components.h"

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

}  // namespace kiv::messenger
