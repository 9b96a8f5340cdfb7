#pragma once
// The ready phase's home screen as the application assembles it: the shell with the chats
// section (registered as the target of outside chat openings) and the account actions as the
// profile section until the settings screen takes their place.
#include "l10n/quorvale_l10n.h"

class QWidget;

namespace kiv::messenger {
class GlassChatsDesktop;
}

namespace quorvale {

class QuorvaleAppState;

QWidget* buildHomeScreen(QuorvaleAppState* state, const QuorvaleL10n& strings);

// The chats section, made the target of ExternalChatOpener until it is destroyed.
kiv::messenger::GlassChatsDesktop* buildChatsSection();

}  // namespace quorvale
