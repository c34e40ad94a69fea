#include "platform/ExecutablePath.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

namespace platform {

QString executablePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

QString besideExecutable(const QString& fileName)
{
    return QFileInfo(executablePath()).path() + u'/' + fileName;
}

QString settingsFilePath()
{
    return withIniExtension(executablePath());
}

QString withIniExtension(const QString& path)
{
    const qsizetype nameStart = path.lastIndexOf(u'/') + 1;
    const qsizetype dot = path.lastIndexOf(u'.');
    const qsizetype stemEnd = dot > nameStart ? dot : path.size();
    return path.first(stemEnd) + QStringLiteral(".INI");
}

}  // namespace platform
