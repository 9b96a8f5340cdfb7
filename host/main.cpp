#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Quorvale"));
  QTextStream(stdout) << QStringLiteral(
      "Quorvale: the main window is not built yet; nothing to show.\n");
  return 0;
}
