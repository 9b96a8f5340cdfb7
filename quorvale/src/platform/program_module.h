#pragma once
// Parts of the program whose libraries a start need not load live in modules beside the
// program, loaded on their first use (the calls engine, the media stack).
#include <QString>
#include <QtGlobal>

namespace quorvale {

// The module `file` beside the program, else `builtAt` (test executables live elsewhere in the
// build tree; empty in a program built for users); empty when neither exists. Loads nothing.
QString programModulePath(const QString& file, const QString& builtAt = {});

// Loads the module at `path`, kept loaded for the process, and resolves its entry `entry`;
// null when either fails (the reason is logged, naming `what`).
QFunctionPointer loadProgramModule(const QString& path, const char* entry, const char* what);

}  // namespace quorvale
