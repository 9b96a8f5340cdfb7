// Windows: start with the system through the current user's Run key. The value is named after
// the package and holds the quoted executable path. Enabled means the value exists, starts the
// executable set up last, and the user has not switched it off in the system's startup list
// (StartupApproved\Run, whose first byte is even while the entry is allowed).
#include "platform/autostart_service.h"

#include <optional>
#include <string>

#include <QDir>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace quorvale {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovedKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::wstring wide(const QString& text) { return text.toStdWString(); }

// The value as text, or none when it is absent or not a string.
std::optional<QString> readString(const wchar_t* key, const std::wstring& name) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return QString::fromWCharArray(buffer.c_str());
}

// Whether the system's startup list marks the value switched off.
bool switchedOff(const std::wstring& name) {
  BYTE data[12] = {};
  DWORD bytes = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str(), RRF_RT_REG_BINARY, nullptr, data, &bytes) !=
      ERROR_SUCCESS)
    return false;
  return bytes > 0 && (data[0] & 1) != 0;
}

// The executable a Run value starts: the quoted first argument, or the text up to a space.
QString programOf(const QString& value) {
  const QString v = value.trimmed();
  if (v.startsWith(u'"')) {
    const qsizetype end = v.indexOf(u'"', 1);
    return end < 0 ? QString() : v.mid(1, end - 1);
  }
  const qsizetype space = v.indexOf(u' ');
  return space < 0 ? v : v.left(space);
}

class RegistryAutostartService final : public AutostartService {
 public:
  explicit RegistryAutostartService(QString packageName) : name_(wide(packageName)) {}

  QCoro::Task<> setup(QString, QString executablePath) override {
    executablePath_ = QDir::toNativeSeparators(executablePath);
    co_return;
  }

  QCoro::Task<bool> isEnabled() override {
    const auto value = readString(kRunKey, name_);
    co_return value && isOurs(*value) && !switchedOff(name_);
  }

  QCoro::Task<bool> enable() override {
    if (executablePath_.isEmpty()) co_return false;
    const std::wstring data = wide(u'"' + executablePath_ + u'"');
    const LSTATUS written =
        RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name_.c_str(), REG_SZ, data.c_str(),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (written != ERROR_SUCCESS) co_return false;
    // An earlier "off" in the system's startup list would keep the new value from running.
    if (switchedOff(name_)) RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, name_.c_str());
    co_return true;
  }

  QCoro::Task<bool> disable() override {
    const auto value = readString(kRunKey, name_);
    // Another installation's value is left alone: for this program it already reads as off.
    if (!value || !isOurs(*value)) co_return true;
    const LSTATUS removed = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name_.c_str());
    co_return removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND;
  }

 private:
  bool isOurs(const QString& value) const {
    return !executablePath_.isEmpty() &&
           QDir::toNativeSeparators(programOf(value)).compare(executablePath_, Qt::CaseInsensitive) == 0;
  }
  std::wstring name_;
  QString executablePath_;
};

}  // namespace

std::shared_ptr<AutostartService> createAutostartService() {
  return std::make_shared<RegistryAutostartService>(QStringLiteral("quorvale"));
}

}  // namespace quorvale
