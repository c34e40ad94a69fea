#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

// Answers the next modal message box with OK, keeping its caption and text for the test.
struct MessageBoxCatcher {
    QString caption;
    QString text;
    Qt::TextFormat textFormat = Qt::AutoText;
    int width = 0;
    int seen = 0;

    void answerNext()
    {
        QTimer::singleShot(0, [this] { poll(); });
    }

private:
    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(5, [this] { poll(); });
            return;
        }
        caption = box->windowTitle();
        text = box->text();
        textFormat = box->textFormat();
        width = box->width();
        ++seen;
        box->button(QMessageBox::Ok)->click();
    }
};
