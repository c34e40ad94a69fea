#pragma once

#include <string>

// Every text the program shows outside its status bar (StatusTexts.h holds those), as UTF-8:
// the application title, the grid's titles and states, menu items, box texts and captions, and
// the messages of the settings files' failures. The windows' own layouts (*.ui) hold the rest.
namespace UiTexts {

// The application's title: the main window's caption, the text of its taskbar button and the
// caption of the boxes it shows on the program's behalf.
std::string applicationTitle();
std::string aboutProductName();  // the About box's product line

// The grid's title row, left to right.
std::string stateColumnTitle();
std::string addressColumnTitle();
std::string hostColumnTitle();
std::string localPortColumnTitle();
std::string remotePortColumnTitle();
// The state column of a connection row.
std::string newConnectionState();
std::string ongoingConnectionState();

// The grid's context menu.
std::string copyAddressMenuItem();
std::string copyHostMenuItem();

// What each status bar panel is for, told to assistive technology, panels 0 to 3.
std::string portModePanelDescription();
std::string surveyStatePanelDescription();
std::string connectionCountsPanelDescription();
std::string surveyCountPanelDescription();

// The caption of the box that shows a port text already in the list.
std::string portAlreadyListedCaption();
// The text of the box shown when a second copy of the program is started.
std::string alreadyRunningText();

// A settings file failed; `path` is the file's full path.
std::string portListUnreadable(const std::string& path);
std::string settingsUnwritable(const std::string& path);
std::string portListUncreatable(const std::string& path);
// The settings file is left as it is for what it holds, and the user is told what to do about
// it: it holds zero bytes and its encoding cannot be told; it is larger than `largestMiB` MiB.
std::string settingsEncodingUnknown(const std::string& path);
std::string settingsTooLarge(const std::string& path, int largestMiB);

}  // namespace UiTexts
