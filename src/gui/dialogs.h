// The GUI's dialogs and how the main window opens them. The main window
// reaches each through a replaceable opener, so its tests can answer them.
#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

#include "db/certificate.h"
#include "gui/log_capture.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::gui {

class CertModel;

// Add dialog without a record, edit dialog on a copy of it; true when saved.
bool ShowCertForm(QWidget* owner, const std::optional<db::Certificate>& record);
int ShowSettings(QWidget* owner);
void ShowLogs(QWidget* owner);
void showAbout(QWidget* owner);
void runNginxDiscovery(QWidget* owner, CertModel* model);
// The first-pairing wizard; true when the host was paired.
Result<bool> ShowWelcome(QWidget* owner);

struct DialogOpeners {
  platform::Hook<bool(QWidget*, const std::optional<db::Certificate>&)> showCertFormFunc{ShowCertForm};
  platform::Hook<void(QWidget*, const QString& title, Operation op)> runUpdateFunc;
  platform::Hook<int(QWidget*)> showSettingsFunc{ShowSettings};
  platform::Hook<void(QWidget*)> showLogsFunc{ShowLogs};
  platform::Hook<void(QWidget*)> showAboutFunc{showAbout};
  platform::Hook<void(QWidget*, CertModel*)> runNginxDiscoveryFunc{runNginxDiscovery};
  DialogOpeners();
};

DialogOpeners& dialogs();

// One line of the add dialog's list: the domains, with the expiry date.
std::string formatCertSummary(int64_t id, const std::string& domains, int64_t expiryMs);
// The text before its first blank (space or TAB), or the whole text when that
// is empty; trailing blanks removed.
std::string domainPart(const std::string& text);
// An optional sign and decimal digits within the 64-bit range.
bool isWholeNumber(const std::string& text);

}  // namespace korvane::gui
