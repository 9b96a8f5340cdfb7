/*
 * Runs the program from start to exit and gathers what it needs from the system: arguments, file
 * locations and version details. A named mutex decides the role of the process. A later start
 * hands its arguments to the running window, brings that window forward and exits with 0; the
 * first start prepares console and COM, creates the main window and pumps messages until it quits.
 */
#include "startup.h"

#include <io.h>
#include <objbase.h>
#include <shobjidl.h>

#include <cstdio>
#include <iostream>

#include "host_window.h"
#include "window_rules.h"

namespace qvwin {
namespace {

std::wstring executableFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that was cut off comes back with n equal to the buffer's size, so the buffer doubles,
    // from 260 to 520 and so on, until there is room to spare.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::string versionString(const std::vector<char>& block, const std::wstring& language,
                          const wchar_t* name) {
  void* value = nullptr;
  UINT size = 0;
  const std::wstring path = L"\\StringFileInfo\\" + language + L"\\" + name;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &size) || size == 0) return {};
  return Utf16ToUtf8(static_cast<const wchar_t*>(value));
}

}  // namespace

std::vector<std::string> Utf8Arguments(const wchar_t* commandLine) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(commandLine, &count);
  if (argv == nullptr) return {};
  std::vector<std::string> out;
  // Starts at 1 to skip the program's own name.
  for (int i = 1; i < count; ++i) out.push_back(Utf16ToUtf8(argv[i]));
  LocalFree(argv);
  return out;
}

std::vector<std::string> GetUtf8CommandLineArguments() { return Utf8Arguments(GetCommandLineW()); }

void AttachDebugConsole() {
  if (!AllocConsole()) return;
  FILE* unused = nullptr;
  if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios::sync_with_stdio();
}

void ActivateRunningInstance(const std::vector<std::string>& arguments) {
  const HWND window = FindWindowW(kMainWindowClass, kMainWindowTitle);
  if (window == nullptr) return;
  // With nothing to forward, or arguments that cannot be encoded, the running window is still
  // brought forward.
  if (const auto data = hostcore::encodeForwardedArguments(arguments); data && !data->empty()) {
    COPYDATASTRUCT copy{kForwardedArgumentsTag, static_cast<DWORD>(data->size()),
                        const_cast<char*>(data->data())};
    DWORD_PTR result = 0;
    // Sent rather than posted, because the receiver reads this process's buffer during the call.
    // The limit of 5000 ms keeps a hung window from blocking this start for good.
    SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy),
                        SMTO_ABORTIFHUNG, 5000, &result);
  }
  if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOW);
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

Project MakeProject(std::vector<std::string> arguments) {
  const std::wstring data = executableFolder() + L"\\data";
  return Project{data + L"\\app_assets", data + L"\\icudtl.dat", data + L"\\app.so",
                 std::move(arguments)};
}

PackageInfo ReadPackageInfo() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return {};
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
  struct Translation {
    WORD language, codePage;
  };
  Translation* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof(Translation))
    return {};
  wchar_t language[9];
  // Eight hex digits and the terminator fill the nine characters: language 0x0409 with code page
  // 0x04B0 gives 040904b0, the name of the string table to read.
  swprintf(language, 9, L"%04x%04x", translation->language, translation->codePage);
  const auto parts = hostcore::splitProductVersion(versionString(block, language, L"ProductVersion"));
  return PackageInfo{versionString(block, language, L"ProductName"),
                     versionString(block, language, L"InternalName"), parts.version,
                     parts.buildNumber, versionString(block, language, L"CompanyName")};
}

int RunHost(Embedding& embedding) {
  SetCurrentProcessExplicitAppUserModelID(kAppUserModelId);
  // Owned until the process ends; nothing closes it.
  CreateMutexW(nullptr, TRUE, kSingleInstanceMutex);
  // Must directly follow CreateMutexW, which succeeds even when the mutex exists; another system
  // call in between could overwrite the error code.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    ActivateRunningInstance(GetUtf8CommandLineArguments());
    return 0;
  }
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) AttachDebugConsole();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    // The inner block destroys the window, and the controller with it, before COM is shut down.
    HostWindow window(embedding, MakeProject(GetUtf8CommandLineArguments()));
    if (!window.Create(kMainWindowTitle, {10, 10}, {1280, 720})) return 1;
    window.SetQuitOnClose(true);
    MSG message;
    // Both WM_QUIT, which gives 0, and an error, which gives -1, end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  CoUninitialize();
  return 0;
}

}  // namespace qvwin
