#include "app/warm_up.h"

#include <QImage>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QThreadPool>

#include "desktop/desktop_tray.h"

namespace quorvale {

void warmUpOnAWorker() {
  // The tray icon is the first picture the program decodes.
  const QString path = QStringLiteral(":/") + QString::fromLatin1(kTrayIconAsset);
  QThreadPool::globalInstance()->start([path] {
    const QImage first(path);
    if (QSslSocket::supportsSsl()) QSslConfiguration::defaultConfiguration();
  });
}

}  // namespace quorvale
