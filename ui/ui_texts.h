#pragma once
// The fixed Persian texts of the windows and the few that are built from
// parts. Qt-free so the wording can be checked without a display.
#include <cstdint>
#include <string>
#include <vector>

#include "ui/ui_types.h"

// Granted permissions joined by "، ", or the view-only text when none is.
std::string PermissionSummary(UiPerms perms);

// Consent view (view 4).
std::string ConsentTitle(const std::string& lanComputerName);
std::string ConsentBody(const std::string& technicianName, const std::string& lanComputerName);
std::string CountdownText(int32_t seconds);

// Session view (view 5).
std::string SessionTitle(const std::string& technicianName);
std::string SessionBody(const std::string& lanComputerName);
std::string SupportNumberLine(const std::string& number);

// "IP این سیستم:   " + the addresses, or the no-network text.
std::string IpLine(const std::vector<std::string>& addresses);
// The LAN block of view 6.
std::string LanActiveText(const std::vector<std::string>& addresses, const std::string& lanPassword);

// True when the text has no character other than space, tab, CR and LF.
bool IsBlankProblemText(const std::string& text);

// Banner label.
std::string BannerText(const std::string& technicianName, const std::string& code);
