#pragma once
// The Windows host's shared pieces: the system headers in the order they need, the seams
// for calls wine only pretends to make (DWM, sound), and the command line's text conversion.
#include <windows.h>
// The GDI+ headers use the min/max macros that <windows.h> defines.
#include <gdiplus.h>
#include <dwmapi.h>
#include <mmsystem.h>
#include <shellapi.h>

#include <string>
#include <string_view>

namespace qvwin {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows UTF-16");

// The SDK of the toolchain lacks these (Windows 10 1809 and Windows 11).
inline constexpr DWORD kDwmUseImmersiveDarkMode = 20;
inline constexpr DWORD kDwmWindowCornerPreference = 33;
inline constexpr DWORD kDwmCornerRound = 2;

// Calls whose effect wine does not show: tests swap them for recorders.
struct SystemSeams {
  HRESULT(WINAPI* setWindowAttribute)(HWND, DWORD, LPCVOID, DWORD) = ::DwmSetWindowAttribute;
  BOOL(WINAPI* playSound)(LPCWSTR, HMODULE, DWORD) = ::PlaySoundW;
  BOOL(WINAPI* messageBeep)(UINT) = ::MessageBeep;
};
SystemSeams& systemSeams();

// A missing, empty or invalid text (an unpaired surrogate) gives "".
std::string Utf16ToUtf8(const wchar_t* text);

// The effective DPI of a monitor.
UINT MonitorDpi(HMONITOR monitor);
HINSTANCE ModuleInstance();

}  // namespace qvwin
