#include "Unit2.h"

#include "ui_Unit2.h"

#include <QKeyEvent>

#include <algorithm>

TAboutBox* AboutBox = nullptr;

TAboutBox::TAboutBox(QWidget* mainWindow)
    : QDialog(mainWindow, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                              | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TAboutBox>()), mainWindow_(mainWindow)
{
    ui->setupUi(this);
    setFixedSize(239, 148);
    connect(ui->OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

TAboutBox::~TAboutBox() = default;

int TAboutBox::exec()
{
    if (!placed_ && mainWindow_) {
        const QRect over = mainWindow_->frameGeometry();
        move(std::max(0, over.left() + (over.width() - width()) / 2),
             std::max(0, over.top() + (over.height() - height()) / 2));
        placed_ = true;
    }
    return QDialog::exec();
}

void TAboutBox::keyPressEvent(QKeyEvent* event)
{
    // The box has no cancel button, so Esc leaves it open.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
