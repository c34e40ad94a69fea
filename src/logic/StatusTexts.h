#pragma once

#include <array>
#include <cstdint>
#include <string>

// Every text the window shows in its status bar, as UTF-8.
namespace StatusTexts {

std::string surveying();                 // panel 1 while a survey runs
std::string surveyComplete();            // panel 1 after a survey that listed something
std::string noConnection();              // panel 1 after a survey that listed nothing
std::string tableUnreadable();           // panel 1 when a survey could not read the TCP table or could not run
std::string connectionCounts(std::int32_t listed, std::int32_t newOnes);  // panel 2
std::string surveyCount(std::int32_t surveys);                            // panel 3
std::string portMode(bool allPorts);                                      // panel 0

}  // namespace StatusTexts

// The four panels' widths on a status bar `statusBarWidth` wide. Panels 0, 2 and 3 have their
// layout widths, or more where their text needs more (`textWidths`: what each panel needs to show
// its whole text); panel 1 takes whatever width they leave, and never less than nothing.
std::array<int, 4> statusPanelWidths(int statusBarWidth, const std::array<int, 4>& layoutWidths,
                                     const std::array<int, 4>& textWidths);
