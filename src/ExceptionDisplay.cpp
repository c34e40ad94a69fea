#include "ExceptionDisplay.h"

#include "Version.h"

#include <QMessageBox>

QString applicationTitle()
{
    return QStringLiteral("Corvatch v" CORVATCH_VERSION);
}

QString exceptionDisplayText(const QString& message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void showException(const std::exception& error)
{
    QMessageBox box(QMessageBox::Critical, applicationTitle(),
                    exceptionDisplayText(QString::fromUtf8(error.what())), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("ExceptionDisplay"));
    box.exec();
}
