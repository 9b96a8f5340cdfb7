// The main window with a recording embedding, the pop-up channel end to end and the pop-up
// windows themselves, under wine on a 1920 × 1080 screen.
#include <shobjidl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_embedding.h"
#include "host_window.h"
#include "popup_core.h"
#include "popup_manager.h"
#include "startup.h"

namespace qvwin {
namespace {

using hostcore::MethodCall;
using hostcore::Reply;
using hostcore::Value;
using hostcore::ValueMap;
using testing::FakeEmbedding;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kChannel[] = "quorvale/desktop_popup";

struct Sounds {
  BOOL playResult = TRUE;
  std::vector<std::wstring> played;
  std::vector<DWORD> flags;
  std::vector<UINT> beeps;
  std::vector<std::pair<DWORD, DWORD>> dwm;  // attribute, value
} sounds;
BOOL WINAPI recordPlay(LPCWSTR alias, HMODULE, DWORD flags) {
  sounds.played.emplace_back(alias);
  sounds.flags.push_back(flags);
  return sounds.playResult;
}
BOOL WINAPI recordBeep(UINT type) {
  sounds.beeps.push_back(type);
  return TRUE;
}
// Reads the value as a DWORD, so an attribute passed through this seam must be at least four bytes
// wide. ApplyTitleBarTheme uses the same seam: a main window that applies the theme while
// AppsUseLightTheme is set would add its own entry and upset the exact comparison in the stacking
// test.
HRESULT WINAPI recordCorner(HWND, DWORD attribute, LPCVOID value, DWORD) {
  sounds.dwm.emplace_back(attribute, *static_cast<const DWORD*>(value));
  return S_OK;
}

// The id is a Value, not an int, so that a test can also send a 64-bit one. The default roomId of
// -1 stands for no room.
MethodCall show(Value id, const char* title, std::int64_t roomId = -1) {
  return MethodCall{"show", ValueMap{{"id", std::move(id)}, {"title", title},
                                     {"body", "body text"}, {"roomId", roomId}}};
}

RECT rectOf(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

// Asks the system rather than the manager, so a window that lost its record still shows up. The
// lambda captures nothing, as a Win32 callback requires; the vector travels through the LPARAM
// instead.
std::vector<HWND> popupWindowsOfThisThread() {
  std::vector<HWND> out;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM found) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) == kPopupWindowClass)
          reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
        // TRUE keeps the enumeration going; FALSE would stop it at the first window.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// Also fails the test if the host sent a call other than popupTapped. The fallback of -99 keeps a
// missing id apart from 0 and -1, which the tests use as real values.
std::vector<std::int32_t> tappedIds(const testing::FakeMessenger& messenger) {
  std::vector<std::int32_t> ids;
  for (const auto& call : messenger.SentCalls()) {
    EXPECT_EQ(call.method, "popupTapped");
    ids.push_back(hostcore::readInt32(call.arguments, "id", -99));
  }
  return ids;
}

class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sounds = Sounds{};
    auto& seams = systemSeams();
    seams.playSound = recordPlay;
    seams.messageBeep = recordBeep;
    seams.setWindowAttribute = recordCorner;
  }
  // The manager is a singleton that outlives the test, so pop-ups left open would shift the
  // positions and counts of the next one. They are closed while the recording seams are still in
  // place.
  void TearDown() override {
    NotificationPopupManager::Instance().CloseAll();
    systemSeams() = SystemSeams{};
  }
};

TEST_F(HostWindowTest, HiddenUntilTheFirstFramePluginsInOrder) {
  FakeEmbedding embedding;
  HostWindow window(embedding, MakeProject({"--flag", "a b"}));
  ASSERT_TRUE(window.Create(kMainWindowTitle, {10, 10}, {1280, 720}));
  ASSERT_EQ(embedding.projects.size(), 1u);
  EXPECT_THAT(embedding.projects[0].entrypointArguments, ElementsAre("--flag", "a b"));
  EXPECT_THAT(embedding.projects[0].icuDataPath, ::testing::EndsWith(L"\\data\\icudtl.dat"));
  EXPECT_THAT(embedding.projects[0].aotLibraryPath, ::testing::EndsWith(L"\\data\\app.so"));
  // The view is created at the size of the client area, not at the 1280 × 720 asked for the whole
  // window with its frame.
  const RECT client = window.GetClientArea();
  EXPECT_EQ(embedding.size, std::make_pair(int(client.right), int(client.bottom)));

  // Every plugin once, in the table's order, each with the registrar kept for its name.
  auto& engine = embedding.last->engine;
  ASSERT_EQ(embedding.plugins.size(), kPluginNames.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < kPluginNames.size(); ++i) {
    EXPECT_EQ(embedding.plugins[i].first, kPluginNames[i]);
    // Comparing addresses works because a std::map keeps its elements in place while later names
    // are added. A registrar fetched under another name would have another address.
    EXPECT_EQ(embedding.plugins[i].second, &engine.registrars[embedding.plugins[i].first]);
    names.insert(embedding.plugins[i].first);
  }
  // The loop compares against the table itself, so a name listed twice there would pass it; the
  // set would then hold fewer than 18.
  EXPECT_EQ(names.size(), 18u);

  // The fake creates its view under HWND_MESSAGE, so finding the main window as its parent shows
  // that Create moved it there.
  const HWND view = embedding.last->ViewWindow();
  EXPECT_EQ(GetParent(view), window.GetHandle());
  EXPECT_EQ(embedding.last->redraws, 1);
  EXPECT_FALSE(IsWindowVisible(window.GetHandle()));
  // DrawFrame runs the callback the host left with SetNextFrameCallback and clears it first, so
  // the window is shown by that callback and not by Create.
  engine.DrawFrame();
  EXPECT_TRUE(IsWindowVisible(window.GetHandle()));

  // The view handles what it claims; fonts reload on a font change.
  EXPECT_EQ(SendMessageW(window.GetHandle(), embedding.last->claimed, 0, 0), 42);
  // The fake does not claim this message and returns nullopt, so it goes on to the host's own
  // handling.
  SendMessageW(window.GetHandle(), WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(engine.fontReloads, 1);
}

TEST_F(HostWindowTest, NoEngineFailsCreateAndTheProgramExitsWithOne) {
  FakeEmbedding embedding;
  // GetEngine now returns null, which makes Create fail before a plugin is registered.
  embedding.withEngine = false;
  {
    HostWindow window(embedding, Project{});
    EXPECT_FALSE(window.Create(kMainWindowTitle, {10, 10}, {1280, 720}));
    EXPECT_TRUE(embedding.plugins.empty());
  }
  // The whole start-up: the window object is gone before it returns, COM stays initialised.
  EXPECT_EQ(RunHost(embedding), 1);
  EXPECT_EQ(FindWindowW(kMainWindowClass, kMainWindowTitle), nullptr);
  // S_FALSE means this thread already has COM in the same apartment model; S_OK would mean RunHost
  // had undone its initialisation. S_FALSE still counts as an initialisation, so the next line
  // balances this call.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  CoUninitialize();
  PWSTR id = nullptr;
  const HRESULT read = GetCurrentProcessExplicitAppUserModelID(&id);
  // Wine 8 stores the id but does not give it back.
  if (read != E_NOTIMPL) {
    ASSERT_EQ(read, S_OK);
    EXPECT_STREQ(id, kAppUserModelId);
    CoTaskMemFree(id);
  }
}

TEST_F(HostWindowTest, ChannelShowsStacksClicksAndCloses) {
  FakeEmbedding embedding;
  HostWindow window(embedding, Project{});
  ASSERT_TRUE(window.Create(kMainWindowTitle, {10, 10}, {1280, 720}));
  auto& messenger = embedding.messenger;
  auto& manager = NotificationPopupManager::Instance();
  // The positions below hold only for a work area of the full 1920 × 1080, with no taskbar, at 96
  // DPI. These checks stop the test early on another screen.
  RECT area{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  ASSERT_EQ(area.right, 1920) << "run under xvfb-run -s '-screen 0 1920x1080x24'";
  ASSERT_EQ(area.bottom, 1080);
  ASSERT_EQ(GetDpiForSystem(), 96u);

  const HWND foreground = GetForegroundWindow();
  for (int id = 1; id <= 3; ++id) {
    const auto reply = messenger.Call(kChannel, show(Value(id), "Room", id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, Reply::Kind::success);
  }
  // A copy of the handles, oldest first. They are used below even after their windows have closed.
  const auto popups = manager.Windows();
  ASSERT_EQ(popups.size(), 3u);
  EXPECT_EQ(GetForegroundWindow(), foreground);
  // The newest sits 12 above the bottom edge: 1080 - 12 - 92 = 976. Each older one is 98 higher,
  // its height of 92 plus a gap of 6: 878, then 780. The left edge is 1920 - 12 - 372 = 1536.
  const int tops[] = {780, 878, 976};  // oldest first
  for (int i = 0; i < 3; ++i) {
    const RECT r = rectOf(popups[i]);
    EXPECT_EQ(r.left, 1536);
    EXPECT_EQ(r.top, tops[i]);
    EXPECT_EQ(r.right - r.left, 372);
    EXPECT_EQ(r.bottom - r.top, 92);
    EXPECT_TRUE(IsWindowVisible(popups[i]));
    const auto ex = GetWindowLongPtrW(popups[i], GWL_EXSTYLE);
    EXPECT_EQ(ex & (WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST),
              WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
    EXPECT_EQ(GetWindowLongPtrW(popups[i], GWL_STYLE) & WS_POPUP, WS_POPUP);
  }
  // Each asked for round corners.
  EXPECT_EQ(sounds.dwm, (std::vector<std::pair<DWORD, DWORD>>(3, {33u, 2u})));
  EXPECT_EQ(SendMessageW(popups[0], WM_MOUSEACTIVATE, 0, 0), MA_NOACTIVATE);

  // A left click on the middle one reports it once and lets the oldest slide down.
  SendMessageW(popups[1], WM_LBUTTONUP, 0, 0);
  EXPECT_THAT(tappedIds(messenger), ElementsAre(2));
  EXPECT_FALSE(IsWindow(popups[1]));
  // The newest keeps its place at 976, so the oldest moves down by one step only, from 780 to 878.
  EXPECT_EQ(rectOf(popups[0]).top, 878);
  // A right click closes without a report.
  SendMessageW(popups[2], WM_RBUTTONUP, 0, 0);
  EXPECT_FALSE(IsWindow(popups[2]));
  EXPECT_THAT(tappedIds(messenger), ElementsAre(2));
  EXPECT_EQ(rectOf(popups[0]).top, 976);
  // Only timer 1 closes.
  SendMessageW(popups[0], WM_TIMER, 2, 0);
  EXPECT_TRUE(IsWindow(popups[0]));
  SendMessageW(popups[0], WM_TIMER, 1, 0);
  EXPECT_FALSE(IsWindow(popups[0]));
  EXPECT_EQ(manager.OpenCount(), 0u);

  // A late message to a closed pop-up's handle finds no record and does nothing.
  WNDCLASSEXW wc{sizeof(wc)};
  // SendMessageW cannot reach a destroyed window, so the procedure is taken from the class and
  // called directly with the old handle. The wparam of 1 matches the timer id that closes a live
  // pop-up.
  ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), kPopupWindowClass, &wc));
  for (UINT message : {UINT(WM_LBUTTONUP), UINT(WM_RBUTTONUP), UINT(WM_TIMER)})
    EXPECT_EQ(wc.lpfnWndProc(popups[1], message, 1, 0), 0);
  EXPECT_THAT(tappedIds(messenger), ElementsAre(2));

  // Rooms: -1 and an unknown room close nothing.
  messenger.Call(kChannel, show(Value(10), "A", 5));
  // This pop-up's own room is -1, so a plain comparison of rooms would close it when closeByRoom
  // gets -1. Both pop-ups must survive that call.
  messenger.Call(kChannel, show(Value(11), "B", -1));
  for (std::int64_t room : {-1, 6})
    messenger.Call(kChannel, MethodCall{"closeByRoom", ValueMap{{"roomId", room}}});
  EXPECT_EQ(manager.OpenCount(), 2u);
  messenger.Call(kChannel, MethodCall{"closeByRoom", ValueMap{{"roomId", 5}}});
  EXPECT_EQ(manager.OpenCount(), 1u);
  messenger.Call(kChannel, MethodCall{"closeAll", Value()});
  EXPECT_EQ(manager.OpenCount(), 0u);
}

TEST_F(HostWindowTest, ChannelRepliesAndReadsIdsAsThirtyTwoBits) {
  FakeEmbedding embedding;
  HostWindow window(embedding, Project{});
  ASSERT_TRUE(window.Create(kMainWindowTitle, {10, 10}, {1280, 720}));
  auto& messenger = embedding.messenger;

  // The arguments are a list where show expects a map, so the call must answer with an error and
  // not just do nothing.
  const auto bad = messenger.Call(kChannel, MethodCall{"show", hostcore::ValueList{1, 2}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->kind, Reply::Kind::error);
  EXPECT_EQ(bad->errorCode, "bad_args");
  EXPECT_EQ(bad->errorMessage, "expected map");
  EXPECT_EQ(messenger.Call(kChannel, MethodCall{"vibrate", Value()})->kind,
            Reply::Kind::notImplemented);

  // A 64-bit id reads as 0, and its click reports 0.
  messenger.Call(kChannel, show(Value::int64(std::int64_t{1} << 40), "Big"));
  const auto popups = NotificationPopupManager::Instance().Windows();
  ASSERT_EQ(popups.size(), 1u);
  SendMessageW(popups[0], WM_LBUTTONUP, 0, 0);
  EXPECT_THAT(tappedIds(messenger), ElementsAre(0));

  // The sound alias, asynchronously and without the default sound; a beep when it fails.
  EXPECT_EQ(messenger.Call(kChannel, MethodCall{"playSound", Value()})->kind, Reply::Kind::success);
  // The first playSound succeeded without a beep. From here playing fails, so the second call is
  // recorded as played too and adds the only beep.
  sounds.playResult = FALSE;
  messenger.Call(kChannel, MethodCall{"playSound", Value()});
  EXPECT_THAT(sounds.played, ElementsAre(L"Notification.Default", L"Notification.Default"));
  EXPECT_EQ(sounds.flags[0], DWORD(SND_ALIAS | SND_NODEFAULT | SND_ASYNC));
  EXPECT_THAT(sounds.beeps, ElementsAre(UINT(MB_OK)));
}

TEST_F(HostWindowTest, DestroyingTheWindowClosesEveryPopupAndSilencesClicks) {
  FakeEmbedding embedding;
  HostWindow window(embedding, Project{});
  ASSERT_TRUE(window.Create(kMainWindowTitle, {10, 10}, {1280, 720}));
  auto& messenger = embedding.messenger;
  messenger.Call(kChannel, show(Value(1), "A"));
  messenger.Call(kChannel, show(Value(2), "B"));
  // Only the window goes; the HostWindow object lives on to the end of the test. The messenger
  // belongs to the embedding, so it can still be asked afterwards.
  DestroyWindow(window.GetHandle());
  auto& manager = NotificationPopupManager::Instance();
  EXPECT_EQ(manager.OpenCount(), 0u);
  EXPECT_THAT(popupWindowsOfThisThread(), IsEmpty());
  EXPECT_FALSE(messenger.Listens(kChannel));
  // A pop-up shown afterwards can still be clicked; nothing is sent any more.
  manager.ShowPopup(3, -1, "C", "c");
  // at() throws if the pop-up was not opened, so the test cannot pass without a click.
  SendMessageW(manager.Windows().at(0), WM_LBUTTONUP, 0, 0);
  // Covers the whole test: showing and closing pop-ups must not send anything either.
  EXPECT_TRUE(messenger.sent.empty());
}

// Nothing is closed by hand until the end, so the manager itself has to make room. A pop-up takes
// 98 pixels with its gap and 11 × 98 = 1078, so a height of 1080 cannot hold more than 11.
TEST_F(HostWindowTest, AFloodLeavesNoWindowsOrRecords) {
  auto& manager = NotificationPopupManager::Instance();
  for (int id = 1; id <= 200; ++id) {
    manager.ShowPopup(id, id % 7, "Flood " + std::to_string(id), "x");
    // Only as many as fit stay open; the oldest go first.
    ASSERT_LE(manager.OpenCount(), 11u);
  }
  // Windows and records must agree: more windows would mean leaked ones, more records would mean
  // entries for windows already gone.
  EXPECT_EQ(popupWindowsOfThisThread().size(), manager.OpenCount());
  manager.CloseAll();
  EXPECT_EQ(manager.OpenCount(), 0u);
  EXPECT_THAT(popupWindowsOfThisThread(), IsEmpty());
}

// Colour channels of a pixel within ±3 of an ARGB value.
void expectNear(std::uint32_t pixel, std::uint32_t expected, const char* what) {
  for (int shift : {16, 8, 0}) {
    const int got = (pixel >> shift) & 0xFF;
    const int want = (expected >> shift) & 0xFF;
    EXPECT_NEAR(got, want, 3) << what << " channel at bit " << shift << std::hex << ": pixel "
                              << pixel << ", expected " << expected;
  }
}

// Blends channel by channel, from a at t = 0 to b at t = 1, rounding to the nearest value; the
// result is opaque. Doubles let a channel fall as well as rise: green from 0x68 to 0x30 at t =
// 0.25 is 104 - 14 = 90.
std::uint32_t mix(std::uint32_t a, std::uint32_t b, double t) {
  std::uint32_t out = 0xFF000000;
  for (int shift : {16, 8, 0}) {
    const double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    out |= static_cast<std::uint32_t>(ca + (cb - ca) * t + 0.5) << shift;
  }
  return out;
}

TEST(PopupPainting, GradientBorderAndAvatarColoursIntoADib) {
  ULONG_PTR token = 0;
  // GDI+ has to be running before Paint is called and until its last object is gone, so start-up
  // and shutdown enclose the whole test.
  Gdiplus::GdiplusStartupInput input;
  ASSERT_EQ(Gdiplus::GdiplusStartup(&token, &input, nullptr), Gdiplus::Ok);
  constexpr int w = 372, h = 92;
  BITMAPINFO info{};
  // The negative height makes the rows run from the top down, so y = 0 is the top edge. At 32 bits
  // a row needs no padding, which lets at() index with y * w + x.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB};
  void* bits = nullptr;
  const HDC dc = CreateCompatibleDC(nullptr);
  const HBITMAP dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ old = SelectObject(dc, dib);
  const NotificationPopup texts{u"abc", u"body"};
  // Counted after the test's own DC and bitmap exist, so a difference after painting comes from
  // objects Paint did not release.
  const int objectsBefore = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  NotificationPopupManager::Paint(dc, w, h, 96, &texts);
  // GDI may batch its drawing; the bits of a DIB section must not be read directly before the
  // batch is flushed.
  GdiFlush();
  EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), objectsBefore);
  const auto* px = static_cast<const std::uint32_t*>(bits);
  // The top byte of a BI_RGB pixel carries no colour, so it is masked off.
  auto at = [px](int x, int y) { return px[y * w + x] & 0xFFFFFF; };

  // The gradient's ends, away from the border and the texts.
  expectNear(at(w - 4, 2), 0x2E2720, "top");
  expectNear(at(w - 4, h - 3), 0x1F1A15, "bottom");
  // The border lies lighter over the background on all four edges.
  for (auto [x, y, inner] : {std::tuple{w / 2, 0, at(w / 2, 2)}, std::tuple{w / 2, h - 1, at(w / 2, h - 3)},
                             std::tuple{0, h / 2, at(2, h / 2)}, std::tuple{w - 1, h / 2, at(w - 3, h / 2)}})
    EXPECT_GT(at(x, y) & 0xFF, (inner & 0xFF) + 8) << x << "," << y;

  // "abc": hue 294; the avatar's diagonal runs from 0xC868D3 to 0xC33070. Points a quarter
  // and three quarters along it lie inside the circle and clear of the initials.
  const int inset = 14, avatar = 44, top = (h - avatar) / 2;
  // The end hue is 40 degrees past the start, 294 + 40 = 334. Comparing both ends with fixed
  // colours first separates a wrong conversion from wrong painting.
  const std::uint32_t from = hostcore::hslToArgb(294, 0.55, 0.62, 255);
  const std::uint32_t to = hostcore::hslToArgb(334, 0.60, 0.48, 255);
  expectNear(from, 0xC868D3, "start colour");
  expectNear(to, 0xC33070, "end colour");
  for (double t : {0.25, 0.75}) {
    // d is 11 and then 33. The pixel's centre lies at d + 0.5 along the diagonal, which gives the
    // share (2d + 1) / 88: 23 / 88, about 0.26, and 67 / 88, about 0.76.
    const int d = static_cast<int>(avatar * t);
    expectNear(at(inset + d, top + d), mix(from, to, (2.0 * d + 1) / (2.0 * avatar)), "avatar");
  }
  // Outside the circle, at the square's corner, the background shows.
  expectNear(at(inset + 1, top + 1), mix(0x2E2720, 0x1F1A15, (top + 1.5) / h), "corner");

  // A bitmap cannot be deleted properly while a DC holds it, so the old one goes back in first.
  SelectObject(dc, old);
  DeleteObject(dib);
  DeleteDC(dc);
  Gdiplus::GdiplusShutdown(token);
}

}  // namespace
}  // namespace qvwin
