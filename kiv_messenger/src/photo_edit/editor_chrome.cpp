/*
 * Builds the black page frame for picture editors and moves such pages on and off the navigator.
 * An editor is pushed with pushEditorPage, fills the column and action row it gets from
 * buildEditorChrome, and ends through closeEditorPage, whose result is what the awaiting pusher
 * receives.
 */
#include "photo_edit/editor_chrome.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "i18n/kiv_l10n.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

// The page must not have a layout yet, as the column is installed as its layout. The caller adds
// its content below the bar and its buttons to the returned action row.
EditorChrome buildEditorChrome(QWidget* page, const QString& title) {
  // A plain child widget does not paint its palette's window colour unless this is set.
  page->setAutoFillBackground(true);
  QPalette palette = page->palette();
  palette.setColor(QPalette::Window, Qt::black);
  palette.setColor(QPalette::WindowText, Qt::white);
  palette.setColor(QPalette::ButtonText, Qt::white);
  palette.setColor(QPalette::Text, Qt::white);
  page->setPalette(palette);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QWidget(page);
  bar->setObjectName(QStringLiteral("editorAppBar"));
  bar->setFixedHeight(56);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 0, 12, 0);
  row->setSpacing(4);
  auto* back = new KivBackButton(bar);
  back->setIconColor(QColor(Qt::white));
  row->addWidget(back);
  auto* label = new QLabel(title, bar);
  label->setObjectName(QStringLiteral("editorTitle"));
  label->setTextFormat(Qt::PlainText);
  // The ink on the label itself: an application style sheet would otherwise give it the
  // theme's ink, dark in a light theme, on this black bar.
  label->setStyleSheet(QStringLiteral("color: white;"));
  QFont font = label->font();
  font.setPixelSize(20);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  row->addWidget(label, 1);
  auto* actions = new QHBoxLayout();
  actions->setSpacing(4);
  row->addLayout(actions);
  column->addWidget(bar);
  installBackNavigation(page);
  return {column, actions};
}

// The button has no parent until the caller adds it to a layout. QPushButton reads "&" as a
// shortcut mark, hence the escaping.
QPushButton* editorTextButton(const QString& text, const QString& key) {
  auto* button = new QPushButton(escapeMnemonics(text));
  button->setObjectName(key);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral(
      "QPushButton { color: white; font-size: 15px; font-weight: 600; padding: 8px 14px; border: none;"
      " border-radius: 18px; background: transparent; }"
      "QPushButton:hover { background: rgba(255,255,255,0.12); }"
      "QPushButton:disabled { color: rgba(255,255,255,0.38); }"));
  return button;
}

void closeEditorPage(QWidget* page, QVariant result) {
  Navigator* navigator = Navigator::nearest(page);
  if (!navigator || !navigator->topRoute()) return;
  // An editor that finishes while another page lies over it must not pop that other page.
  if (navigator->topRoute()->page == page) navigator->pop(std::move(result));
}

QCoro::Task<std::optional<QVariant>> pushEditorPage(
    QWidget* context, std::function<QWidget*(std::shared_ptr<const KivL10n> strings)> build, QString routeName) {
  Navigator* navigator = context ? Navigator::outermost(context) : nullptr;
  if (!navigator) co_return std::nullopt;
  // Theme and strings are looked up from the context before the push, since the page will hang
  // under the outermost navigator and not under the context.
  std::optional<UiContext> outer = UiContext::find(context);
  std::shared_ptr<const KivL10n> strings = KivL10n::maybeOf(context);
  auto route = navigator->push(
      [build, outer, strings] {
        QWidget* page = build(strings);
        // Set only after build() returns, so the page's constructor cannot read it from itself;
        // the strings reach it as an argument instead.
        if (outer) UiContext::set(page, *outer);
        return page;
      },
      std::move(routeName));
  RouteResult result = co_await route;
  co_return result;
}

}  // namespace kiv::messenger
