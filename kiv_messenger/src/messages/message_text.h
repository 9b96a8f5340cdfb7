#pragma once
// Pure functions on message text: cutting a long text into sendable pieces, telling pasted
// source code, and fencing it. Lengths are UTF-16 code units.
#include <QString>
#include <QStringList>

namespace kiv::messenger {

inline constexpr qsizetype kMaxMessageBodyLength = 4096;

// Pieces of at most 4096 units in order (none for a blank text). Cuts at line breaks where
// lines fit, inside a longer line at the last space in the second half of the room, else hard;
// a fenced code block cut in two is closed at the end of one piece and reopened in the next.
QStringList splitMessageBody(const QString& text);

// Pasted text that looks like source code: at least two non-blank lines scoring 2 or more on
// indentation, statement ends, keywords, assignments and markup tags.
bool looksLikeCode(const QString& text);

// "```", a line break, the trimmed text, a line break and "```".
QString wrapAsCodeBlock(const QString& text);

// The text without bidirectional controls (U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), for names and addresses whose shown order must be the order they are read in.
QString withoutBidiControls(QString text);
bool hasBidiControls(QStringView text);

}  // namespace kiv::messenger
