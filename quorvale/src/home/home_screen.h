#pragma once
// The ready phase's home screen as the application assembles it: the shell with the chats
// section (registered as the target of outside chat openings) and the settings screen as the
// profile section.
#include <memory>

#include "l10n/quorvale_l10n.h"

class QWidget;

#include "workspace/chats_desktop.h"

namespace quorvale {

class QuorvaleAppState;

// Built as a child of `parent` when given (the navigator's stack it is pushed on).
QWidget* buildHomeScreen(QuorvaleAppState* state, const QuorvaleL10n& strings, QWidget* parent = nullptr);

// What the chats section is built from: with a running session the chat list screen and real
// chat pages, else the section's stand-ins.
kiv::messenger::ChatsDesktopOptions chatsSectionOptions(std::shared_ptr<const QuorvaleL10n> strings);

// The chats section, made the target of ExternalChatOpener until it is destroyed; with a running
// session it holds the chat list and real chat pages.
kiv::messenger::GlassChatsDesktop* buildChatsSection(std::shared_ptr<const QuorvaleL10n> strings);

}  // namespace quorvale
