#pragma once

#include <QString>

#include <exception>

// The text the exception display shows: the message, with a full stop added when its last
// character sorts after ".".
QString exceptionDisplayText(const QString& message);

// The one place failures are shown: a critical box captioned with the application title, with
// one OK button. Handlers that catch a UserError call it; anything else that escapes a handler
// reaches it through CorvatchApplication::notify().
void showException(const std::exception& error);
