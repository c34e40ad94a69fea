#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class TAboutBox;
}

// The About box: the program's picture, name and version, maker and web address. Built once and
// hidden; each showing is modal and reuses it.
class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* mainWindow);
    ~TAboutBox() override;

    // Shows the box modally: centred over the main window the first time, afterwards where it was
    // when it was last hidden.
    int exec() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::unique_ptr<Ui::TAboutBox> ui;
    QWidget* mainWindow_;
    bool placed_ = false;
};

extern TAboutBox* AboutBox;
