#pragma once
// Message markdown reduced to one line of plain text, for previews (the chat list's last
// message). Never fails; a body with markup it does not know comes out as typed.
#include <QString>

namespace kiv::messenger {

// Fenced blocks give their first non-blank line; links their label; code, bold, strike and
// italic markers go; quote, bullet and number prefixes go; blank lines are dropped, the rest
// joined with one space, runs of spaces and tabs collapsed, the result trimmed.
QString stripMarkdown(const QString& text);

}  // namespace kiv::messenger
