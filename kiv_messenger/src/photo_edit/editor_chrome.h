#pragma once
// The dark chrome the picture editors share: a black page with an app bar of back arrow, title
// and trailing actions, leaving by Escape and the back button.
#include <QPushButton>
#include <QString>

class QHBoxLayout;
class QVBoxLayout;

namespace kiv::messenger {

struct EditorChrome {
  QVBoxLayout* column;   // the page's layout; the app bar is its first row
  QHBoxLayout* actions;  // the app bar's trailing row
};
EditorChrome buildEditorChrome(QWidget* page, const QString& title);
// The app bar's text action ("Done").
QPushButton* editorTextButton(const QString& text, const QString& key);
// Pops the page from the navigator that holds it with `result`, whether or not it is on top.
void closeEditorPage(QWidget* page, QVariant result);

}  // namespace kiv::messenger
