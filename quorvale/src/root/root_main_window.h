#pragma once
// The program's main window with the root view: the application frame following the theme
// controller and the text scale, the root state and its view, the launch link from the
// command line and the avatar and backdrop hooks of the shared views.
#include <memory>
#include <optional>

#include <QUrl>

#include "app/startup.h"

namespace kiv::messenger {
class ThemeController;
class GlassEffectsGate;
class MessageBannerModel;
}  // namespace kiv::messenger

namespace quorvale {

class ApplicationFrame;
class AppRootView;
class DesktopNotificationsSeam;
class DesktopNotificationPrefs;
class DesktopPopup;
class InProcessPopupChannel;
class PlatformPopupHost;
class EmailAuthController;
class QuorvaleAppState;

// The first argument that reads as a link of the program's own kinds (a scheme and more).
std::optional<QUrl> launchLinkFromArguments(const QStringList& arguments);

class RootMainWindow : public MainWindowHost {
 public:
  RootMainWindow();
  ~RootMainWindow() override;

  QWidget* window() override;
  void applyPreferences(const StartupPreferences& preferences) override;
  void showRootView() override;

  QuorvaleAppState* state() const { return state_.get(); }
  kiv::messenger::MessageBannerModel* banners() const { return banners_; }

 private:
  std::unique_ptr<kiv::messenger::ThemeController> themes_;
  std::unique_ptr<kiv::messenger::GlassEffectsGate> glass_;
  std::unique_ptr<LocaleController> locale_;
  std::unique_ptr<ApplicationFrame> frame_;
  std::unique_ptr<EmailAuthController> auth_;
  std::unique_ptr<QuorvaleAppState> state_;
  std::unique_ptr<AppRootView> view_;
  std::shared_ptr<InProcessPopupChannel> popupChannel_;
  std::unique_ptr<PlatformPopupHost> popupHost_;
  std::unique_ptr<DesktopPopup> popup_;
  std::unique_ptr<DesktopNotificationPrefs> notificationPrefs_;
  std::shared_ptr<DesktopNotificationsSeam> notifications_;
  kiv::messenger::MessageBannerModel* banners_ = nullptr;
};

}  // namespace quorvale
