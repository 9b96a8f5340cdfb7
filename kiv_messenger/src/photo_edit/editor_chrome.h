#pragma once
// The dark chrome the picture editors share: a black page with an app bar of back arrow, title
// and trailing actions, leaving by Escape and the back button.
#include <functional>
#include <memory>
#include <optional>

#include <QPushButton>
#include <QString>
#include <QVariant>
#include <qcoro/qcorotask.h>

class QHBoxLayout;
class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;

struct EditorChrome {
  QVBoxLayout* column;   // the page's layout; the app bar is its first row
  QHBoxLayout* actions;  // the app bar's trailing row
};
EditorChrome buildEditorChrome(QWidget* page, const QString& title);
// The app bar's text action ("Done").
QPushButton* editorTextButton(const QString& text, const QString& key);
// Pops the page with `result` when it is the top page of its navigator.
void closeEditorPage(QWidget* page, QVariant result);
// Pushes an editor over the whole window (the outermost navigator above `context`) with the
// context's theme and strings; its result, or nothing when there is no navigator or the user
// backs out.
QCoro::Task<std::optional<QVariant>> pushEditorPage(
    QWidget* context, std::function<QWidget*(std::shared_ptr<const KivL10n> strings)> build, QString routeName);

}  // namespace kiv::messenger
