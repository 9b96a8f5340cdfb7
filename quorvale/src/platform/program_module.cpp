#include "platform/program_module.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>

namespace quorvale {

QString programModulePath(const QString& file, const QString& builtAt) {
  const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/") + file;
  if (QFileInfo::exists(beside)) return beside;
  if (!builtAt.isEmpty() && QFileInfo::exists(builtAt)) return builtAt;
  return {};
}

QFunctionPointer loadProgramModule(const QString& path, const char* entry, const char* what) {
  if (path.isEmpty()) return nullptr;
  // Stays loaded for the process (its objects outlive any one session): only unload() would
  // unload it, not the end of this object.
  QLibrary library(path);
  library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
  const QFunctionPointer resolved = library.resolve(entry);
  if (!resolved) qWarning("The %s could not be loaded: %s", what, qUtf8Printable(library.errorString()));
  return resolved;
}

}  // namespace quorvale
