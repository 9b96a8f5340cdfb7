#pragma once
// The program after its QApplication and plugins exist: the error-reporting client (with
// what a previous run left behind), the hooks, then the start-up order and the event loop.
#include <memory>

#include "app/startup.h"

namespace kiv::messenger {
class KeyValueStore;
}

namespace quorvale {

class QuorvaleApplication;

int runQuorvale(QuorvaleApplication& app);

// The services the program starts with: its main window (the factory's when null) with the
// desktop notifications and their preferences, the layout preferences in `store` (the
// protected store when null) and the badge.
StartupServices programStartupServices(ErrorReportClient* client, ErrorHooks* hooks,
                                       std::shared_ptr<MainWindowHost> mainWindow = nullptr,
                                       std::shared_ptr<kiv::messenger::KeyValueStore> store = nullptr);

}  // namespace quorvale
