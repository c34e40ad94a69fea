#pragma once

#include <QFont>
#include <QIcon>

// What every window of the program shares in looks.

// The font the windows were laid out with; their control sizes assume its metrics.
QFont windowFont();

// A copy of the program carries the font its windows were laid out with in "fonts" beside the
// executable, for desktops without it. Those fonts are loaded when the desktop has none of the
// window font's families; call once the application object exists. The folder and each file must
// be the program's own (platform/ProgramFolder.h); what is not is left out with a warning.
void loadFontsBesideProgram();

// The program's picture in all the sizes it is drawn at. Registers the compiled-in pictures on
// first use, so any window that shows one must go through here (or loadPictures) first.
QIcon programIcon();

// Registers the pictures compiled into this library. Static libraries lose resources that
// nothing refers to, so the windows call this before they build themselves.
void loadPictures();
