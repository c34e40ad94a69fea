/*
 * Shows a caught exception in a modal critical box, reading what() as UTF-8 and returning once the
 * user closes it.
 */
#include "ExceptionDisplay.h"

#include "logic/UiTexts.h"

#include <QMessageBox>

QString exceptionDisplayText(const QString& message)
{
    // "Failed" gains a full stop; "Failed!" does not, as "!" sorts before ".".
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void showException(const std::exception& error)
{
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(UiTexts::applicationTitle()),
                    exceptionDisplayText(QString::fromUtf8(error.what())), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("ExceptionDisplay"));
    box.exec();
}
