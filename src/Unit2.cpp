#include "Unit2.h"

#include "FramePlacement.h"
#include "WindowLook.h"
#include "logic/UiTexts.h"
#include "ui_Unit2.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>

TAboutBox* AboutBox = nullptr;

TAboutBox::TAboutBox(QWidget* mainWindow)
    : QDialog(mainWindow, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                              | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TAboutBox>()), mainWindow_(mainWindow)
{
    loadPictures();
    ui->setupUi(this);
    ui->ProductName->setText(QString::fromStdString(UiTexts::aboutProductName()));
    setFont(windowFont());
    setFixedSize(239, 148);
    // The labels take the width of their text, as labels sized to their text do: a substitute
    // for the layout's font may set the same text a little wider.
    for (QLabel* label : {ui->ProductName, ui->MakersNotice})
        label->resize(label->size().expandedTo(label->sizeHint()));
    // No frame and the panel's own colour: the address reads as part of the panel.
    QPalette addressColours = ui->Edit1->palette();
    addressColours.setBrush(QPalette::Base, ui->Panel1->palette().brush(QPalette::Window));
    ui->Edit1->setPalette(addressColours);
    connect(ui->OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

TAboutBox::~TAboutBox() = default;

int TAboutBox::exec()
{
    if (!placed_ && mainWindow_) {
        // The box takes the same kind of frame as the main window already has.
        QPointer<QWidget> over = mainWindow_;
        centreFrame(this, [over] { return over ? outerRect(over) : QRect(); }, frameOf(mainWindow_));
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
