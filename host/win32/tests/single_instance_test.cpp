// Single instance with real processes: this test holds the mutex and the main window, and
// starts the program as the second instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_embedding.h"
#include "host_window.h"
#include "startup.h"
#include "window_rules.h"

namespace qvwin {
namespace {

using testing::FakeEmbedding;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::wstring programPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path);
  return p.substr(0, p.find_last_of(L"\\/") + 1) + L"quorvale.exe";
}

// Starts the program with `arguments` (already quoted) and serves this thread's windows until
// it ends; its exit code, or -1 when it did not end in time.
int runSecondInstance(const std::wstring& arguments) {
  std::wstring line = L"\"" + programPath() + L"\" " + arguments;
  STARTUPINFOW si{sizeof(si)};
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return -2;
  const DWORD deadline = GetTickCount() + 30000;
  for (;;) {
    const DWORD left = deadline - GetTickCount();
    if (static_cast<LONG>(left) <= 0) break;
    const DWORD r = MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, left, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) break;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  DWORD code = 0;
  const bool ended = WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (!ended) TerminateProcess(pi.hProcess, 9);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return ended ? static_cast<int>(code) : -1;
}

LRESULT sendCopyData(HWND window, ULONG_PTR tag, const std::string& data) {
  COPYDATASTRUCT copy{tag, static_cast<DWORD>(data.size()), const_cast<char*>(data.data())};
  return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
}

TEST(SingleInstance, ASecondStartForwardsItsArgumentsAndBringsTheWindowBack) {
  // This process is the first instance (an earlier test's start-up may hold the mutex already).
  const HANDLE mutex = CreateMutexW(nullptr, TRUE, kSingleInstanceMutex);
  ASSERT_NE(mutex, nullptr);

  {
    FakeEmbedding embedding;
    HostWindow window(embedding, Project{});
    ASSERT_TRUE(window.Create(kMainWindowTitle, {10, 10}, {640, 480}));
    const HWND main = window.GetHandle();
    ASSERT_FALSE(IsWindowVisible(main));  // hidden, as in the tray

    EXPECT_EQ(runSecondInstance(LR"(quorvale://room/7 "a b" "")"), 0);
    EXPECT_TRUE(IsWindowVisible(main));
    EXPECT_EQ(GetForegroundWindow(), main);
    ASSERT_EQ(embedding.opened.size(), 1u);
    EXPECT_THAT(embedding.opened[0], ElementsAre("quorvale://room/7", "a b", ""));

    // Minimised, without arguments: restored; nothing to forward.
    ShowWindow(main, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(main));
    EXPECT_EQ(runSecondInstance(L""), 0);
    EXPECT_FALSE(IsIconic(main));
    EXPECT_EQ(embedding.opened.size(), 1u);

    // Arguments beyond 64 KiB of UTF-8 are not sent; the window still comes forward.
    ShowWindow(main, SW_HIDE);
    const std::wstring wide(30000, L'\u4E00');  // 90,000 bytes of UTF-8
    EXPECT_EQ(runSecondInstance(wide), 0);
    EXPECT_TRUE(IsWindowVisible(main));
    EXPECT_EQ(embedding.opened.size(), 1u);

    // The receiver checks what it gets: too large, not UTF-8, unterminated, or another tag.
    const std::string big(hostcore::kForwardedArgumentsMax + 1, '\0');
    EXPECT_EQ(sendCopyData(main, kForwardedArgumentsTag, big), FALSE);
    EXPECT_EQ(sendCopyData(main, kForwardedArgumentsTag, std::string("a\xFF\0", 3)), FALSE);
    EXPECT_EQ(sendCopyData(main, kForwardedArgumentsTag, "abc"), FALSE);
    EXPECT_EQ(sendCopyData(main, 7, std::string("x\0", 2)), FALSE);
    EXPECT_EQ(embedding.opened.size(), 1u);
    EXPECT_EQ(sendCopyData(main, kForwardedArgumentsTag, std::string("x\0", 2)), TRUE);
    EXPECT_THAT(embedding.opened.back(), ElementsAre("x"));
  }

  // The mutex without a window (the first instance still starting): exit 0, nothing shown.
  ASSERT_EQ(FindWindowW(kMainWindowClass, kMainWindowTitle), nullptr);
  EXPECT_EQ(runSecondInstance(L"quorvale://room/8"), 0);
  EXPECT_EQ(FindWindowW(kMainWindowClass, nullptr), nullptr);
  CloseHandle(mutex);
}

}  // namespace
}  // namespace qvwin
