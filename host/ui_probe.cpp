#include "ui_probe.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <time.h>

namespace quorvale::probe {

namespace {

// When the chat list first painted rows (CLOCK_REALTIME, ns), for timing the launch, and when
// it first painted the server's list (the view's "serverList" property set: for a large
// account the whole list, later than the rooms kept from the last session); 0 before.
qint64 listPaintedNs = 0;
qint64 serverListPaintedNs = 0;
// The UI thread's processor time by then (ns): a figure a busy machine distorts far less.
qint64 serverListPaintedCpuNs = 0;

qint64 realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Watches paints until the chat list's viewport has painted rows and then the server's list,
// then stops watching.
class ListPaintWatch : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::DynamicPropertyChange && serverListPaintedNs == 0) {
      // The server's list may look just like the rooms kept from the last session, and then
      // the list repaints nothing: ask for the paint that shows it, so the stamp does not wait
      // for an unrelated repaint.
      auto* view = qobject_cast<QAbstractItemView*>(watched);
      if (view != nullptr && view->objectName() == QLatin1String("chatRows") &&
          static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "serverList" &&
          view->property("serverList").toBool()) {
        view->viewport()->update();
      }
      return false;
    }
    if (event->type() != QEvent::Paint || serverListPaintedNs != 0) return false;
    auto* view = qobject_cast<QAbstractItemView*>(watched->parent());
    if (view == nullptr || view->objectName() != QLatin1String("chatRows") ||
        view->viewport() != watched || view->model() == nullptr || view->model()->rowCount() == 0) {
      return false;
    }
    const bool server = view->property("serverList").toBool();
    // Stamped once this paint (and the window's flush behind it) is through.
    QTimer::singleShot(0, this, [this, server] {
      const qint64 now = realtimeNs();
      if (listPaintedNs == 0) listPaintedNs = now;
      if (server && serverListPaintedNs == 0) {
        serverListPaintedNs = now;
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        serverListPaintedCpuNs = static_cast<qint64>(cpu.tv_sec) * 1'000'000'000LL + cpu.tv_nsec;
        qApp->removeEventFilter(this);
      }
    });
    return false;
  }
};

QJsonObject place(const QWidget* w, QRect local) {
  const QPoint at = w->mapToGlobal(local.topLeft());
  return {{QStringLiteral("x"), at.x()},
          {QStringLiteral("y"), at.y()},
          {QStringLiteral("w"), local.width()},
          {QStringLiteral("h"), local.height()}};
}

QString textOf(const QWidget* w) {
  if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
  if (auto* line = qobject_cast<const QLineEdit*>(w)) return line->text();
  if (auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return plain->toPlainText();
  if (auto* rich = qobject_cast<const QTextEdit*>(w)) return rich->toPlainText();
  const QVariant property = w->property("text");
  if (property.canConvert<QString>()) return property.toString();
  return {};
}

QString accessibleNameOf(QWidget* w) {
  if (!w->accessibleName().isEmpty()) return w->accessibleName();
  if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w))
    return iface->text(QAccessible::Name);
  return {};
}

void visit(QWidget* w, const QRect& windowRect, QJsonArray& out) {
  if (!w->isVisible()) return;
  QJsonObject entry = place(w, w->rect());
  entry[QStringLiteral("name")] = w->objectName();
  entry[QStringLiteral("class")] = QString::fromLatin1(w->metaObject()->className());
  const QString text = textOf(w);
  if (!text.isEmpty()) entry[QStringLiteral("text")] = text;
  const QString name = accessibleNameOf(w);
  if (!name.isEmpty() && name != text) entry[QStringLiteral("accessible")] = name;
  if (w->hasFocus()) entry[QStringLiteral("focus")] = true;
  if (!w->isEnabled()) entry[QStringLiteral("disabled")] = true;
  // The colour a label's text is drawn in, so a run can tell an unreadable page.
  if (qobject_cast<QLabel*>(w)) entry[QStringLiteral("ink")] = w->palette().color(w->foregroundRole()).name(QColor::HexArgb);
  out.append(entry);
  if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model()) {
    // Rows are painted, not widgets: each visible one with its text and place.
    QAbstractItemModel* model = view->model();
    const QRect viewport = view->viewport()->rect();
    // A list laid out top to bottom in one column starts at its first visible row and ends
    // below the viewport: a snapshot of a list of thousands costs a screenful, not the list.
    auto* list = qobject_cast<QListView*>(view);
    const bool column = list != nullptr && list->flow() == QListView::TopToBottom &&
                        !list->isWrapping() && list->viewMode() == QListView::ListMode;
    int first = 0;
    if (column) {
      const QModelIndex top = view->indexAt(viewport.topLeft());
      if (top.isValid() && !top.parent().isValid()) first = top.row();
    }
    for (int row = first; row < model->rowCount(); ++row) {
      const QModelIndex index = model->index(row, 0);
      const QRect r = view->visualRect(index);
      if (column && r.isValid() && r.top() > viewport.bottom()) break;
      if (!r.intersects(viewport)) continue;
      QJsonObject rowEntry = place(view->viewport(), r);
      rowEntry[QStringLiteral("class")] = QStringLiteral("row");
      rowEntry[QStringLiteral("view")] = view->objectName();
      rowEntry[QStringLiteral("row")] = row;
      rowEntry[QStringLiteral("text")] = index.data(Qt::DisplayRole).toString();
      if (view->currentIndex() == index) rowEntry[QStringLiteral("current")] = true;
      out.append(rowEntry);
    }
  }
  if (auto* menu = qobject_cast<QMenu*>(w)) {
    // Menu entries are actions, not widgets: each with its text and place.
    for (QAction* action : menu->actions()) {
      if (!action->isVisible() || action->isSeparator()) continue;
      QJsonObject actionEntry = place(menu, menu->actionGeometry(action));
      actionEntry[QStringLiteral("class")] = QStringLiteral("action");
      actionEntry[QStringLiteral("name")] = action->objectName();
      actionEntry[QStringLiteral("text")] = action->text();
      out.append(actionEntry);
    }
  }
  for (QObject* child : w->children()) {
    if (auto* cw = qobject_cast<QWidget*>(child); cw && !cw->isWindow()) visit(cw, windowRect, out);
  }
}

QByteArray snapshot() {
  QJsonArray windows;
  QJsonArray widgets;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    QJsonObject window = place(top, top->rect());
    window[QStringLiteral("name")] = top->objectName();
    window[QStringLiteral("class")] = QString::fromLatin1(top->metaObject()->className());
    window[QStringLiteral("winId")] = QString::number(top->winId());
    window[QStringLiteral("active")] = top->isActiveWindow();
    windows.append(window);
    visit(top, top->geometry(), widgets);
  }
  QJsonObject root{{QStringLiteral("windows"), windows}, {QStringLiteral("widgets"), widgets}};
  if (QWidget* focus = QApplication::focusWidget())
    root[QStringLiteral("focus")] = focus->objectName();
  if (listPaintedNs != 0) root[QStringLiteral("listPaintedNs")] = QString::number(listPaintedNs);
  if (serverListPaintedNs != 0) {
    root[QStringLiteral("serverListPaintedNs")] = QString::number(serverListPaintedNs);
    root[QStringLiteral("serverListPaintedCpuNs")] = QString::number(serverListPaintedCpuNs);
  }
  return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

}  // namespace

void startFromEnvironment() {
  const QString path = qEnvironmentVariable("QV_UI_PROBE");
  if (path.isEmpty()) return;
  qApp->installEventFilter(new ListPaintWatch(qApp));
  auto* server = new QLocalServer(qApp);
  server->setSocketOptions(QLocalServer::UserAccessOption);  // only this user may ask
  QLocalServer::removeServer(path);
  if (!server->listen(path)) {
    qWarning("ui probe: cannot listen on %s", qPrintable(path));
    return;
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [server] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      // Any request line gets the snapshot; the answer ends when the socket closes.
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
        if (!socket->canReadLine()) return;
        (void)socket->readAll();
        socket->write(snapshot());
        socket->write("\n");
        socket->disconnectFromServer();
      });
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

}  // namespace quorvale::probe
