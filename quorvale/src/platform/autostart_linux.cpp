/*
 * Keeps one .desktop file that makes the desktop session start the program at login. setup() only
 * stores the name and path; enable(), disable() and isEnabled() then work on the file at
 * entryPath(), which is read afresh for each answer, so edits made by the user or the desktop show
 * up. execValue() and programOfExec() are a pair: what the first writes, the second must read back
 * to the same path, since isOurs() tells this installation's entry from another's by that
 * comparison alone. Without a setup() first, enable() fails and no entry counts as ours.
 */
#include "platform/autostart_service.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace quorvale {

namespace {

// Entry strings: backslash, newline, tab and carriage return have escapes.
QString escapeString(const QString& text) {
  QString out;
  for (QChar c : text) {
    if (c == u'\\') out += QStringLiteral("\\\\");
    else if (c == u'\n') out += QStringLiteral("\\n");
    else if (c == u'\t') out += QStringLiteral("\\t");
    else if (c == u'\r') out += QStringLiteral("\\r");
    else out += c;
  }
  return out;
}

QString unescapeString(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] != u'\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    // The pair is consumed in one step, so an escaped backslash followed by n gives a backslash
    // and an n, not a newline. An unknown escape loses its backslash.
    const QChar next = text[++i];
    if (next == u'n') out += u'\n';
    else if (next == u't') out += u'\t';
    else if (next == u'r') out += u'\r';
    else if (next == u's') out += u' ';
    else out += next;
  }
  return out;
}

// The keys of the [Desktop Entry] group.
QMap<QString, QString> readEntry(const QString& path) {
  QMap<QString, QString> keys;
  QFile file(path);
  // A missing or unreadable file gives the same empty map as a file without the group.
  if (!file.open(QIODevice::ReadOnly)) return keys;
  bool inGroup = false;
  for (const QByteArray& raw : file.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    if (line.startsWith(u'[')) {
      // Another header ends the group, so an Exec in an action group is not mistaken for the
      // entry's own.
      inGroup = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    // Splitting at the first = leaves later ones in the value; for a repeated key the first line
    // wins.
    const qsizetype eq = line.indexOf(u'=');
    if (!inGroup || eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    if (!keys.contains(key)) keys.insert(key, line.mid(eq + 1).trimmed());
  }
  return keys;
}

}  // namespace

XdgAutostartService::XdgAutostartService(QString packageName, QString directory)
    : packageName_(std::move(packageName)), directory_(std::move(directory)) {}

QString XdgAutostartService::entryPath() const {
  QString dir = directory_;
  if (dir.isEmpty())
    dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
          QStringLiteral("/autostart");
  return dir + u'/' + packageName_ + QStringLiteral(".desktop");
}

QString XdgAutostartService::execValue(const QString& executablePath) {
  // Inside double quotes the characters ", `, $ and \ take a backslash; % is a field code
  // unless doubled. The whole value is then an entry string, which doubles each backslash.
  QString quoted = QStringLiteral("\"");
  // For /opt/a$b this gives "/opt/a\$b", and escapeString() at the end turns it into "/opt/a\\$b".
  for (QChar c : executablePath) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    if (c == u'%') quoted += u'%';
    quoted += c;
  }
  quoted += u'"';
  // GLib looks for the program before it expands "%%", so such a path is handed to env as an
  // argument; env would take a "=" in it for a variable, so that path cannot be written at all.
  if (executablePath.contains(u'%')) {
    if (executablePath.contains(u'=')) return {};
    quoted = QStringLiteral("env ") + quoted;
  }
  return escapeString(quoted);
}

QString XdgAutostartService::programOfExec(const QString& value) {
  const QString exec = unescapeString(value);
  // The arguments, quoted or bare; "%%" is a "%".
  QStringList arguments;
  qsizetype i = 0;
  while (i < exec.size()) {
    if (exec[i] == u' ') {
      ++i;
      continue;
    }
    QString argument;
    if (exec[i] == u'"') {
      // A backslash takes the next character literally, so an escaped quote does not end the
      // argument.
      for (++i; i < exec.size() && exec[i] != u'"'; ++i) {
        const QChar c = exec[i];
        if (c == u'\\' && i + 1 < exec.size()) {
          argument += exec[++i];
          continue;
        }
        if (c == u'%' && i + 1 < exec.size() && exec[i + 1] == u'%') ++i;
        argument += c;
      }
      if (i >= exec.size()) return {};  // unterminated quote
      ++i;
    } else {
      for (; i < exec.size() && exec[i] != u' '; ++i) {
        if (exec[i] == u'%' && i + 1 < exec.size() && exec[i + 1] == u'%') ++i;
        argument += exec[i];
      }
    }
    arguments << argument;
  }
  // Undoes the env form of execValue(): env "/opt/50%%" yields /opt/50%, not env.
  if (arguments.size() >= 2 && arguments[0] == QLatin1String("env")) return arguments[1];
  return arguments.value(0);
}

QByteArray XdgAutostartService::entryText(const QString& appName, const QString& executablePath) {
  QString text = QStringLiteral("[Desktop Entry]\nType=Application\n");
  text += QStringLiteral("Name=") + escapeString(appName) + u'\n';
  // An empty execValue() would leave a bare Exec= here; enable() rules that out beforehand.
  text += QStringLiteral("Exec=") + execValue(executablePath) + u'\n';
  text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
  return text.toUtf8();
}

QCoro::Task<> XdgAutostartService::setup(QString appName, QString executablePath) {
  appName_ = std::move(appName);
  executablePath_ = std::move(executablePath);
  co_return;
}

bool XdgAutostartService::isOurs() const {
  const auto keys = readEntry(entryPath());
  // The match is exact, case included; before setup() the path is empty and nothing matches.
  return keys.contains(QStringLiteral("Exec")) && !executablePath_.isEmpty() &&
         programOfExec(keys.value(QStringLiteral("Exec"))) == executablePath_;
}

QCoro::Task<bool> XdgAutostartService::isEnabled() {
  const auto keys = readEntry(entryPath());
  if (keys.isEmpty() || !isOurs()) co_return false;
  // Absent keys read as empty strings and so leave the entry on.
  if (keys.value(QStringLiteral("Hidden")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
    co_return false;
  if (keys.value(QStringLiteral("X-GNOME-Autostart-enabled"))
          .compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
    co_return false;
  co_return true;
}

QCoro::Task<bool> XdgAutostartService::enable() {
  if (executablePath_.isEmpty() || execValue(executablePath_).isEmpty()) co_return false;
  const QString path = entryPath();
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) co_return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) co_return false;
  // The whole entry is replaced, which also drops an earlier Hidden=true. A failed write makes
  // commit() return false, and the old file stays as it was.
  file.write(entryText(appName_, executablePath_));
  co_return file.commit();
}

QCoro::Task<bool> XdgAutostartService::disable() {
  const QString path = entryPath();
  if (!QFile::exists(path)) co_return true;
  // Another installation's entry is left alone: for this program it already reads as off.
  if (!isOurs()) co_return true;
  co_return QFile::remove(path);
}

std::shared_ptr<AutostartService> createAutostartService() {
  return std::make_shared<XdgAutostartService>();
}

}  // namespace quorvale
