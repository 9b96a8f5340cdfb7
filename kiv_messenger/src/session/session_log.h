#pragma once
// Log category of the session layer. Lines never carry a token or an auth context.
#include <QLoggingCategory>

namespace kiv::messenger {
Q_DECLARE_LOGGING_CATEGORY(lcSession)
}  // namespace kiv::messenger
