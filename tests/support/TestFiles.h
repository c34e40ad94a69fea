#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

#include <sys/stat.h>

// Reading and writing real files in a test, past the code under test.

inline QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// The entry itself, not what a link points at; all zero when there is none.
inline struct stat statusOf(const QString& path)
{
    struct stat status {};
    lstat(native(path).constData(), &status);
    return status;
}

inline QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

inline void writeDirectly(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}
