// A minimal StatusNotifier watcher and host on the session bus, for the real-tray test: it owns
// the watcher's name, says a host is registered, and remembers the items that register.
// Driven over standard input, one command a line; answers go to standard output:
//   (at start)    "ready"
//   (on its own)  "item <bus name> <object path>" when an item registers
//   "dump"     -> "strings <JSON array>": every string of the item's properties and of its
//                 menu's layout, in the order read, then "dumped"
//   "activate" -> the item's Activate(0, 0), then "activated" (or "error <text>")
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

namespace {

// Plays the desktop side of the StatusNotifier protocol as a small process that another program
// drives over pipes. main puts a Watcher on the session bus and then runs one event loop, where
// registrations arrive as D-Bus calls and commands arrive as input lines. The two meet in
// itemService and itemPath, which hold the latest registered item and which callItem turns into
// blocking calls. Replies are flattened by collect and walk, which call each other: one for
// variants, one for D-Bus containers still being read. Answers leave through say, which flushes so
// that a reader on a pipe gets each line at once.
void say(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Declared ahead because walk and collect recurse into each other.
void collect(const QVariant& value, QStringList& out);

// Consumes exactly one value at the argument's cursor, whatever its depth, so callers can loop
// until atEnd. Each begin call needs its matching end call, or what follows is read at the wrong
// level.
void walk(const QDBusArgument& arg, QStringList& out) {
  switch (arg.currentType()) {
    case QDBusArgument::StructureType:
      arg.beginStructure();
      while (!arg.atEnd()) walk(arg, out);
      arg.endStructure();
      break;
    case QDBusArgument::ArrayType:
      arg.beginArray();
      while (!arg.atEnd()) walk(arg, out);
      arg.endArray();
      break;
    case QDBusArgument::MapType:
      arg.beginMap();
      while (!arg.atEnd()) {
        arg.beginMapEntry();
        // An entry is two values, so the first call reads the key and the second the value; keys
        // therefore reach the output too.
        walk(arg, out);
        walk(arg, out);
        arg.endMapEntry();
      }
      arg.endMap();
      break;
    case QDBusArgument::MapEntryType:
      arg.beginMapEntry();
      walk(arg, out);
      walk(arg, out);
      arg.endMapEntry();
      break;
    default:
      // asVariant extracts a basic value or a nested variant and moves the cursor on, which is
      // what lets the atEnd loops finish.
      collect(arg.asVariant(), out);
  }
}

// Appends the strings in reading order, duplicates included. Types without a branch, such as
// numbers and booleans, add nothing.
void collect(const QVariant& value, QStringList& out) {
  if (value.userType() == qMetaTypeId<QDBusArgument>()) {
    walk(value.value<QDBusArgument>(), out);
  } else if (value.userType() == qMetaTypeId<QDBusVariant>()) {
    collect(value.value<QDBusVariant>().variant(), out);
  } else if (value.userType() == qMetaTypeId<QDBusObjectPath>()) {
    out << value.value<QDBusObjectPath>().path();
  } else if (value.typeId() == QMetaType::QString) {
    out << value.toString();
  } else if (value.typeId() == QMetaType::QStringList) {
    out << value.toStringList();
  } else if (value.typeId() == QMetaType::QVariantList) {
    for (const QVariant& v : value.toList()) collect(v, out);
  } else if (value.typeId() == QMetaType::QVariantMap) {
    const auto map = value.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
      out << it.key();
      collect(it.value(), out);
    }
  }
}

class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  // Constantly true, so a program that looks for a host before showing its icon finds one.
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return items_; }
  // Empty until the first item registers; main uses that to refuse commands that need an item.
  QString itemService;
  QString itemPath;

 public Q_SLOTS:
  // Qt fills the trailing QDBusMessage with the call being handled; it is not an argument the
  // caller sends. A later registration replaces itemService and itemPath, while items_ keeps them
  // all.
  void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
    // An item names its bus name, or only its path on the sender's connection.
    if (serviceOrPath.startsWith(u'/')) {
      itemService = message.service();
      itemPath = serviceOrPath;
    } else {
      itemService = serviceOrPath;
      itemPath = QStringLiteral("/StatusNotifierItem");
    }
    items_ << itemService + itemPath;
    say(QStringLiteral("item ") + itemService + u' ' + itemPath);
    Q_EMIT StatusNotifierItemRegistered(itemService + itemPath);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

// An empty path means the item's own object; dump passes the menu's path instead. The call blocks
// for up to 5000 ms, and a failure comes back as a message of type ErrorMessage.
QDBusMessage callItem(const Watcher& w, const QString& interface, const QString& method,
                      const QVariantList& args, const QString& path = {}) {
  auto call = QDBusMessage::createMethodCall(w.itemService, path.isEmpty() ? w.itemPath : path, interface, method);
  call.setArguments(args);
  return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
}

void dump(const Watcher& w) {
  QStringList strings;
  const auto props = callItem(w, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"),
                              {QStringLiteral("org.kde.StatusNotifierItem")});
  for (const QVariant& v : props.arguments()) collect(v, strings);
  QString menuPath;
  const auto menu = callItem(w, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                             {QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
  if (!menu.arguments().isEmpty()) {
    QStringList path;
    collect(menu.arguments().first(), path);
    if (!path.isEmpty()) menuPath = path.first();
  }
  if (!menuPath.isEmpty()) {
    // The host shows the menu: it asks for the whole layout, as a panel does before opening it.
    callItem(w, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("AboutToShow"), {0}, menuPath);
    // Parent 0 is the root, depth -1 takes the whole tree, and an empty name list asks for all
    // properties.
    const auto layout = callItem(w, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"),
                                 {0, -1, QStringList()}, menuPath);
    for (const QVariant& v : layout.arguments()) collect(v, strings);
  }
  // Compact JSON keeps the answer on one line, since line breaks inside a string are escaped.
  say(QStringLiteral("strings ") +
      QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(strings)).toJson(QJsonDocument::Compact)));
  say(QStringLiteral("dumped"));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    say(QStringLiteral("error no session bus"));
    return 1;
  }
  Watcher watcher;
  // The object is exported before the names are claimed, so a client that reacts to the watcher's
  // name finds the object already there.
  if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                              QDBusConnection::ExportAllSignals) ||
      !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")) ||
      !bus.registerService(QStringLiteral("org.kde.StatusNotifierHost-%1").arg(QCoreApplication::applicationPid()))) {
    say(QStringLiteral("error ") + bus.lastError().message());
    return 1;
  }
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Zero means the other end closed the pipe, which is the normal way to end this process; a
    // read error ends it too.
    if (n <= 0) {
      QCoreApplication::quit();
      return;
    }
    pending.append(buffer, n);
    qsizetype end;
    // One read may carry several commands or part of one. After "dump\nact" the dump runs and
    // "act" waits in pending for the rest.
    while ((end = pending.indexOf('\n')) >= 0) {
      const QByteArray command = pending.left(end).trimmed();
      pending.remove(0, end + 1);
      if (watcher.itemService.isEmpty()) {
        say(QStringLiteral("error no item"));
      } else if (command == "dump") {
        dump(watcher);
      } else if (command == "activate") {
        const auto reply = callItem(watcher, QStringLiteral("org.kde.StatusNotifierItem"),
                                    QStringLiteral("Activate"), {0, 0});
        say(reply.type() == QDBusMessage::ErrorMessage ? QStringLiteral("error ") + reply.errorMessage()
                                                       : QStringLiteral("activated"));
      }
    }
  });
  say(QStringLiteral("ready"));
  return app.exec();
}

#include "sni_watcher.moc"
