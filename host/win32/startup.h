#pragma once
// The program's start-up: taskbar identity, single instance (a second start forwards its
// arguments and brings the running window forward), console, COM, project and main window.
#include <string>
#include <vector>

#include "embedding.h"

namespace qvwin {

inline constexpr wchar_t kAppUserModelId[] = L"Quorvale";
inline constexpr wchar_t kSingleInstanceMutex[] = L"Quorvale-SingleInstance-Mutex";
inline constexpr wchar_t kMainWindowTitle[] = L"quorvale";

// The whole of wWinMain: 0 when the message loop ends or another instance runs, 1 when the
// main window cannot be created.
int RunHost(Embedding& embedding);

// The arguments of a command line without the program path, as UTF-8; a line that does not
// split gives none.
std::vector<std::string> Utf8Arguments(const wchar_t* commandLine);
std::vector<std::string> GetUtf8CommandLineArguments();
void AttachDebugConsole();

// Another instance's window, if there is one: the arguments go to it (a hung instance cannot
// hang this one), then it is shown, restored and brought forward.
void ActivateRunningInstance(const std::vector<std::string>& arguments);

// The project under "data" beside the executable.
Project MakeProject(std::vector<std::string> arguments);

// The running executable's version resource, as the application's package information.
struct PackageInfo {
  std::string appName;      // ProductName
  std::string packageName;  // InternalName
  std::string version;      // ProductVersion before the first "+"
  std::string buildNumber;  // and after it
  std::string companyName;  // CompanyName: names the data folder with the product
};
PackageInfo ReadPackageInfo();

}  // namespace qvwin
