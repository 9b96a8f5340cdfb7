#include "app/warm_up.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QThreadPool>

#include "async/worker_pool.h"
#include "desktop/desktop_tray.h"
#include "platform/ico_images.h"
#include "platform/secret_service.h"

namespace quorvale {

void warmUpOnAWorker() {
  // The tray icon is the first picture the program decodes.
  const QString path = QStringLiteral(":/") + QString::fromLatin1(kTrayIconAsset);
  kiv::async::workerPool()->start([path] {
    readPngIcoImages(path);
    if (QSslSocket::supportsSsl()) QSslConfiguration::defaultConfiguration();
  });
  // Alongside: the session bus, which the first read of the keyring waits for.
  kiv::async::workerPool()->start([] { kiv::messenger::askAheadForSecretService(); });
}

}  // namespace quorvale
