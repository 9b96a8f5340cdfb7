/*
 * Wraps the few Windows calls the host shares, turning their failures into plain fallback values,
 * and holds the one table of replaceable system calls.
 */
#include "win32_system.h"

#include <shellscalingapi.h>

namespace qvwin {

SystemSeams& systemSeams() {
  static SystemSeams seams;
  return seams;
}

std::string Utf16ToUtf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0,
                                       nullptr, nullptr);
  // The size counts the terminating zero, so 0 is a failed conversion and 1 an empty text.
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(), size, nullptr,
                          nullptr) != size)
    return {};
  out.resize(static_cast<std::size_t>(size) - 1);  // without the terminating zero
  return out;
}

UINT MonitorDpi(HMONITOR monitor) {
  UINT x = 96, y = 96;
  // The 96s are not the fallback; the system DPI is.
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y))) return GetDpiForSystem();
  return x;
}

HINSTANCE ModuleInstance() { return GetModuleHandleW(nullptr); }

}  // namespace qvwin
