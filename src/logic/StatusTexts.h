#pragma once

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

// Panel 1 takes whatever width the other panels leave, and never less than nothing.
int remainingPanelWidth(int statusBarWidth, int otherPanelsWidth);
