// Real Win32 calls under wine: command-line splitting, the executable's resources, and the
// main window's base (scaling, class lifetime, messages, the title bar's theme).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup.h"
#include "win32_window.h"

namespace qvwin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(CommandLine, SplitsTheWindowsWayIntoUtf8) {
  struct Case {
    std::wstring line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {LR"(C:\q\quorvale.exe)", {}},
      {LR"("C:\Program Files\quorvale.exe" quorvale://room/7 "a b")", {"quorvale://room/7", "a b"}},
      // Three backslashes and a quote: one backslash and a literal quote; two before a quote:
      // one backslash, and the quote closes.
      {LR"(q.exe a\\\"b "c d\\" x\y)", {R"(a\"b)", R"(c d\)", R"(x\y)"}},
      {LR"(q.exe "" z)", {"", "z"}},
      {L"q.exe \U0001F600 \u00e9", {"\xF0\x9F\x98\x80", "\xC3\xA9"}},
      // An unpaired surrogate fails the conversion: the argument is empty, the others stay.
      {std::wstring(L"q.exe a") + wchar_t(0xD800) + L" b", {"", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Arguments(c.line.c_str()), c.args);
  // This process was started without arguments: the program path is never among them.
  EXPECT_THAT(GetUtf8CommandLineArguments(), IsEmpty());
  EXPECT_EQ(Utf16ToUtf8(nullptr), "");
  EXPECT_EQ(Utf16ToUtf8(L""), "");
}

TEST(Resources, VersionIconAndManifestReadBack) {
  const PackageInfo info = ReadPackageInfo();
  EXPECT_EQ(info.appName, "quorvale");
  EXPECT_EQ(info.packageName, "quorvale");
  EXPECT_EQ(info.version, QV_EXPECT_VERSION);
  EXPECT_EQ(info.buildNumber, QV_EXPECT_BUILD);
  EXPECT_EQ(info.companyName, QV_EXPECT_COMPANY);

  const HMODULE self = GetModuleHandleW(nullptr);
  EXPECT_NE(FindResourceW(self, MAKEINTRESOURCEW(kAppIconId), RT_GROUP_ICON), nullptr);
  EXPECT_NE(LoadIconW(self, MAKEINTRESOURCEW(kAppIconId)), nullptr);

  const HRSRC manifest = FindResourceW(self, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(manifest, nullptr);
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(self, manifest)));
  const std::string text(bytes, SizeofResource(self, manifest));
  EXPECT_THAT(text, HasSubstr(R"(level="asInvoker")"));
  EXPECT_THAT(text, HasSubstr(">PerMonitorV2<"));
  EXPECT_THAT(text, HasSubstr("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"));
}

// The DWM calls the window made.
struct DwmCall {
  HWND window;
  DWORD attribute;
  DWORD value;
  DWORD size;
};
std::vector<DwmCall> dwmCalls;
HRESULT WINAPI recordDwm(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
  dwmCalls.push_back({window, attribute, *static_cast<const DWORD*>(value), size});
  return S_OK;
}

class TestWindow final : public Win32Window {
 public:
  std::vector<UINT> seen;

 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override {
    seen.push_back(message);
    return Win32Window::HandleMessage(window, message, wparam, lparam);
  }
};

constexpr wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

class MainWindowBase : public ::testing::Test {
 protected:
  void SetUp() override {
    dwmCalls.clear();
    systemSeams().setWindowAttribute = recordDwm;
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
  }
  void TearDown() override {
    systemSeams() = SystemSeams{};
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
  }
  static RECT windowRect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
  }
};

TEST_F(MainWindowBase, CreatesHiddenAtTheScaledRectAndUnregistersWithTheLastObject) {
  {
    TestWindow first;
    ASSERT_TRUE(first.Create(L"quorvale", {10, 10}, {1280, 720}));
    const HWND window = first.GetHandle();
    EXPECT_FALSE(IsWindowVisible(window));
    const RECT r = windowRect(window);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.top, 10);
    EXPECT_EQ(r.right - r.left, 1280);
    EXPECT_EQ(r.bottom - r.top, 720);
    wchar_t title[32] = {};
    GetWindowTextW(window, title, 32);
    EXPECT_STREQ(title, L"quorvale");
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    WNDCLASSEXW wc{sizeof(wc)};
    ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), kMainWindowClass, &wc));
    EXPECT_EQ(wc.style, UINT(CS_HREDRAW | CS_VREDRAW));
    EXPECT_NE(wc.hIcon, nullptr);
    {
      TestWindow second;
      ASSERT_TRUE(second.Create(L"other", {0, 0}, {100, 100}));
      second.Destroy();
      // The first object still lives: the class stays.
      EXPECT_TRUE(Win32Window::ClassRegistered());
    }
    EXPECT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), kMainWindowClass, &wc));
    // The window goes, the object stays: so does the class.
    DestroyWindow(window);
    EXPECT_EQ(first.GetHandle(), nullptr);
    EXPECT_TRUE(Win32Window::ClassRegistered());
  }
  WNDCLASSEXW wc{sizeof(wc)};
  EXPECT_FALSE(Win32Window::ClassRegistered());
  EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), kMainWindowClass, &wc));
}

TEST_F(MainWindowBase, DpiChangeSizeAndActivationReachTheWindowAndItsContent) {
  TestWindow w;
  ASSERT_TRUE(w.Create(L"quorvale", {10, 10}, {640, 480}));
  const HWND window = w.GetHandle();
  const HWND content = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                       HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  w.SetContentWindow(content);
  EXPECT_EQ(GetParent(content), window);
  auto expectContentFills = [&] {
    RECT client = w.GetClientArea();
    RECT child{};
    GetWindowRect(content, &child);
    MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&child), 2);
    EXPECT_EQ(child.left, client.left);
    EXPECT_EQ(child.top, client.top);
    EXPECT_EQ(child.right, client.right);
    EXPECT_EQ(child.bottom, client.bottom);
  };
  expectContentFills();

  RECT suggested{30, 40, 30 + 960, 40 + 720};
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  const RECT r = windowRect(window);
  EXPECT_EQ(r.left, 30);
  EXPECT_EQ(r.top, 40);
  EXPECT_EQ(r.right, 990);
  EXPECT_EQ(r.bottom, 760);
  // The move sent WM_SIZE: the content followed.
  expectContentFills();

  ShowWindow(window, SW_SHOWNORMAL);
  SetFocus(window);
  SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(GetFocus(), content);
  w.Destroy();
}

TEST_F(MainWindowBase, TitleBarFollowsAppsUseLightTheme) {
  TestWindow w;
  // The value is missing: no call.
  ASSERT_TRUE(w.Create(L"quorvale", {10, 10}, {200, 200}));
  const HWND window = w.GetHandle();
  EXPECT_THAT(dwmCalls, IsEmpty());

  auto setDword = [](DWORD v) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", REG_DWORD, &v, sizeof(v));
  };
  auto lastCall = [] { return dwmCalls.back(); };
  setDword(0);
  // A colour scheme change applies the theme again.
  SendMessageW(window, WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  ASSERT_EQ(dwmCalls.size(), 1u);
  EXPECT_EQ(lastCall().window, window);
  EXPECT_EQ(lastCall().attribute, 20u);
  EXPECT_EQ(lastCall().value, 1u);  // dark
  EXPECT_EQ(lastCall().size, 4u);

  setDword(1);
  ApplyTitleBarTheme(window);
  ASSERT_EQ(dwmCalls.size(), 2u);
  EXPECT_EQ(lastCall().value, 0u);

  // A text where a number belongs is not read: nothing changes.
  const wchar_t text[] = L"0";
  RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", REG_SZ, text, sizeof(text));
  ApplyTitleBarTheme(window);
  EXPECT_EQ(dwmCalls.size(), 2u);

  // Created while the value says dark: the new window is dark from the start.
  setDword(0);
  TestWindow dark;
  ASSERT_TRUE(dark.Create(L"quorvale", {10, 10}, {200, 200}));
  ASSERT_EQ(dwmCalls.size(), 3u);
  EXPECT_EQ(lastCall().window, dark.GetHandle());
  EXPECT_EQ(lastCall().value, 1u);
}

}  // namespace
}  // namespace qvwin
