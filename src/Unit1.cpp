#include "Unit1.h"

#include "ExceptionDisplay.h"
#include "Unit2.h"
#include "logic/IniValues.h"
#include "logic/PortListFile.h"
#include "logic/StatusTexts.h"
#include "logic/UserError.h"
#include "platform/ExecutablePath.h"
#include "platform/ProfileFile.h"
#include "platform/SaveFile.h"
#include "ui_Unit1.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QWindow>

#include <algorithm>

namespace {

constexpr int kDefaultWidth = 745;
constexpr int kDefaultHeight = 315;
// Panel 1 takes what panels 0, 2 and 3 leave.
constexpr std::array<int, 4> kPanelWidths{160, 80, 175, 162};
constexpr int kOtherPanelsWidth = kPanelWidths[0] + kPanelWidths[2] + kPanelWidths[3];
// X11 refuses windows larger than this; a stored size beyond it is taken as this.
constexpr int kLargestWindowSide = 32767;

const char kSettingsSection[] = "Form";
const QString kPortListFileName = QStringLiteral("portlist.txt");

QString qt(const std::string& utf8) { return QString::fromStdString(utf8); }

QFont windowFont()
{
    QFont font;
    // IPAPGothic has the metrics of the Windows Japanese Gothic the layout was drawn with.
    font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"),
                      QStringLiteral("IPAGothic")});
    font.setPixelSize(12);
    return font;
}

QListWidgetItem* makePortItem(const WatchedPort& port)
{
    auto* item = new QListWidgetItem(QString::fromUtf8(port.text.data(), qsizetype(port.text.size())));
    // The file's bytes are kept as they were, so a text that is not UTF-8 is written back unchanged.
    item->setData(Qt::UserRole, QByteArray::fromStdString(port.text));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(port.checked ? Qt::Checked : Qt::Unchecked);
    return item;
}

}  // namespace

TForm1::TForm1(SurveyServices services, QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>()), services_(std::move(services))
{
    ui->setupUi(this);
    setFont(windowFont());
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);
    // The frame line runs through the title, as the layout's positions assume, so the first
    // radio button clears it.
    ui->GroupBox1->setStyleSheet(QStringLiteral(
        "QGroupBox { border: 1px solid palette(mid); margin-top: 6px; }"
        "QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 2px; }"));
    setUpStatusBar();
    setUpGrid();

    connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(ui->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(ui->CheckListBox1, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0)
            CheckListBox1Click();
    });
    // A radio button's handler runs only when that button becomes selected.
    connect(ui->RadioButton1, &QRadioButton::toggled, this, [this](bool selected) {
        if (selected)
            RadioButton1Click();
    });
    connect(ui->RadioButton2, &QRadioButton::toggled, this, [this](bool selected) {
        if (selected)
            RadioButton2Click();
    });
    connect(ui->Exit1, &QAction::triggered, this, &TForm1::Exit1Click);
    connect(ui->About1, &QAction::triggered, this, &TForm1::About1Click);

    ui->CheckBox1->installEventFilter(this);
    // A native Wayland window has no way to keep itself above the others.
    if (QGuiApplication::platformName() == QLatin1String("wayland"))
        ui->CheckBox1->setEnabled(false);
    ui->Edit1->installEventFilter(this);
    // Full-width characters from an input method are refused like any other typed character.
    ui->Edit1->setAttribute(Qt::WA_InputMethodEnabled, false);

    // About one frame: rows found by a survey show as they come without a repaint per row.
    feedTimer_.setInterval(16);
    connect(&feedTimer_, &QTimer::timeout, this, &TForm1::showFoundRows);

    readSettings();
    try {
        FormCreate();
    } catch (const UserError& error) {
        showException(error);
    }
    ui->Button1->setFocus();
}

TForm1::~TForm1()
{
    // A survey still running has nobody left to show its rows to: let it stop at the next row.
    if (survey_)
        survey_->requestInterruption();
}

void TForm1::setUpStatusBar()
{
    // Four fixed panels side by side, placed by hand so panel 1 gets exactly what is left.
    auto* panels = new QWidget(ui->StatusBar1);
    panels->setObjectName(QStringLiteral("StatusPanels"));
    panels->setMinimumWidth(0);
    panels->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    static const char* const roles[] = {"ポートの選択", "調査の状況", "接続数", "調査回数"};
    for (int i = 0; i < 4; ++i) {
        auto* panel = new QLabel(panels);
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setAccessibleDescription(QString::fromUtf8(roles[i]));
        statusPanels_[i] = panel;
    }
    ui->StatusBar1->addWidget(panels, 1);
    panels->installEventFilter(this);
}

void TForm1::setUpGrid()
{
    QTableView* view = ui->StringGrid1;
    view->setModel(&grid_);
    // Texts too long for their column are cut at the cell's edge, not shortened with an ellipsis.
    view->setTextElideMode(Qt::ElideNone);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid())
                    StringGrid1SelectCell(current.column(), current.row());
            });
    // Until the right button is first pressed on the grid it has no context menu at all.
    view->setContextMenuPolicy(Qt::PreventContextMenu);
    view->viewport()->installEventFilter(this);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    QAction* ip1 = PopupMenu1->addAction(QStringLiteral("選択ＩＰアドレスをコピー"), this, &TForm1::ip1Click);
    ip1->setObjectName(QStringLiteral("ip1"));
    QAction* n1 = PopupMenu1->addAction(QStringLiteral("選択ホスト名をコピー"), this, &TForm1::N1Click);
    n1->setObjectName(QStringLiteral("N1"));
    connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& at) {
        PopupMenu1->popup(view->viewport()->mapToGlobal(at));
    });
}

void TForm1::readSettings()
{
    const platform::ProfileFile settings(platform::settingsFilePath());
    const auto readInt = [&](const char* key, int fallback) {
        return parseIniInt(settings.readString(kSettingsSection, key), fallback);
    };
    resize(std::min(readInt("Width", kDefaultWidth), kLargestWindowSide),
           std::min(readInt("Height", kDefaultHeight), kLargestWindowSide));
    AllPorts = parseIniFlag(settings.readString(kSettingsSection, "CBX1"), false);
}

void TForm1::FormCreate()
{
    SurveyCount = 0;
    grid_.cutBackToTitles();
    QTableView* view = ui->StringGrid1;
    view->setColumnWidth(ConnectionGridModel::StateColumn, 60);
    view->setColumnWidth(ConnectionGridModel::HostColumn, 270);
    view->setColumnWidth(ConnectionGridModel::LocalPortColumn, 60);
    view->setColumnWidth(ConnectionGridModel::RemotePortColumn, 60);
    view->setCurrentIndex(grid_.index(0, 0));
    setPortModeText();
    loadPortList();
    if (AllPorts) {
        ui->RadioButton1->setChecked(true);
    } else {
        ui->RadioButton2->setChecked(true);
        ui->CheckListBox1->setEnabled(true);
        ui->Edit1->setEnabled(true);
        ui->Button3->setEnabled(true);
    }
}

void TForm1::loadPortList()
{
    const QString path = platform::besideExecutable(kPortListFileName);
    if (!QFileInfo::exists(path))
        return;
    QFile file(path);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    if (!file.isOpen() || file.error() != QFileDevice::NoError) {
        portListUnreadable_ = true;
        throw UserError("ファイル " + path.toStdString() + " は開けません");
    }
    setWatchedPorts(parsePortList(std::string_view(bytes.constData(), std::size_t(bytes.size()))));
}

void TForm1::saveSettings()
{
    platform::ProfileFile settings(platform::settingsFilePath());
    settings.writeString(kSettingsSection, "Width", std::to_string(width()));
    settings.writeString(kSettingsSection, "Height", std::to_string(height()));
    settings.writeString(kSettingsSection, "CBX1", AllPorts ? "1" : "0");
    settings.save();

    const QString path = platform::besideExecutable(kPortListFileName);
    const auto cannotCreate = [&] { return UserError("ファイル " + path.toStdString() + " を作成できません"); };
    if (portListUnreadable_ && QFileInfo::exists(path)) {
        const QString keptAside = path + QStringLiteral(".bak");
        QFile::remove(keptAside);
        if (!QFile::rename(path, keptAside))
            throw cannotCreate();
    }
    portListUnreadable_ = false;
    const std::string bytes = formatPortList(watchedPorts());
    if (!platform::saveFileAtomically(path, QByteArray::fromStdString(bytes)))
        throw cannotCreate();
}

void TForm1::FormClose()
{
    saveSettings();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    try {
        FormClose();
        event->accept();
    } catch (const UserError& error) {
        event->ignore();
        showException(error);
    }
}

std::vector<WatchedPort> TForm1::watchedPorts() const
{
    std::vector<WatchedPort> list;
    list.reserve(std::size_t(ui->CheckListBox1->count()));
    for (int i = 0; i < ui->CheckListBox1->count(); ++i) {
        const QListWidgetItem* item = ui->CheckListBox1->item(i);
        list.push_back({item->data(Qt::UserRole).toByteArray().toStdString(),
                        item->checkState() == Qt::Checked});
    }
    return list;
}

void TForm1::setWatchedPorts(const std::vector<WatchedPort>& list)
{
    const QSignalBlocker quiet(ui->CheckListBox1);
    ui->CheckListBox1->clear();
    for (const WatchedPort& port : list)
        ui->CheckListBox1->addItem(makePortItem(port));
}

std::array<QWidget*, 6> TForm1::portControls() const
{
    return {ui->RadioButton1, ui->RadioButton2, ui->CheckListBox1, ui->Edit1, ui->Button3, ui->Button4};
}

void TForm1::setPortModeText()
{
    statusPanels_[0]->setText(qt(StatusTexts::portMode(AllPorts)));
}

// ---- Survey --------------------------------------------------------------------------------

void TForm1::Button1Click()
{
    if (survey_)
        return;
    // The worker reads the table while the window gets ready for its rows: they reach the grid
    // only through the feed, drained on this thread after this handler returns.
    surveyFeed_ = std::make_shared<SurveyFeed>();
    auto* worker = new TGetThread(PortFilter(watchedPorts(), AllPorts), services_, surveyFeed_);
    connect(worker, &TGetThread::surveyFinished, this,
            [this, worker](SurveyOutcome outcome) { finishSurvey(worker, outcome); });
    survey_ = worker;
    worker->start();

    grid_.cutBackToTitles();
    ui->StringGrid1->setCurrentIndex(grid_.index(0, 0));
    ui->Button1->setEnabled(false);
    worker->lockControls(portControls());
    statusPanels_[1]->setText(qt(StatusTexts::surveying()));
    feedTimer_.start();
}

void TForm1::showFoundRows()
{
    SurveyFeed::Batch found = surveyFeed_->take();
    grid_.appendRows(std::move(found.rows));
    for (const auto& [row, host] : found.hosts)
        grid_.setHost(row, host);
}

void TForm1::finishSurvey(TGetThread* worker, SurveyOutcome outcome)
{
    showFoundRows();
    feedTimer_.stop();
    surveyFeed_.reset();
    if (!outcome.tableRead)
        statusPanels_[1]->setText(qt(StatusTexts::tableUnreadable()));
    else if (outcome.listed == 0)
        statusPanels_[1]->setText(qt(StatusTexts::noConnection()));
    else
        statusPanels_[1]->setText(qt(StatusTexts::surveyComplete()));
    statusPanels_[2]->setText(qt(StatusTexts::connectionCounts(outcome.listed, outcome.newOnes)));
    if (outcome.listed > 0) {
        ++SurveyCount;
        statusPanels_[3]->setText(qt(StatusTexts::surveyCount(SurveyCount)));
    }

    ui->Button1->setEnabled(true);
    worker->restoreControls(portControls());
    ui->Button1->setFocus();
    survey_ = nullptr;
}

// ---- Grid, status bar, menus ------------------------------------------------------------------

void TForm1::StringGrid1SelectCell(int /*column*/, int row)
{
    SelectedRow = row;
}

void TForm1::StringGrid1MouseDown(Qt::MouseButton button)
{
    if (button == Qt::RightButton)
        ui->StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
}

void TForm1::StatusBar1Resize()
{
    QWidget* panels = statusPanels_[0]->parentWidget();
    const int height = panels->height();
    std::array<int, 4> widths = kPanelWidths;
    widths[1] = remainingPanelWidth(panels->width(), kOtherPanelsWidth);
    int left = 0;
    for (int i = 0; i < 4; ++i) {
        statusPanels_[i]->setGeometry(left, 0, widths[i], height);
        statusPanels_[i]->setVisible(widths[i] > 0);
        left += widths[i];
    }
}

void TForm1::CheckBox1MouseUp()
{
    // Switching the hint on the native window leaves it where it is; re-creating it would not.
    if (QWindow* window = windowHandle())
        window->setFlag(Qt::WindowStaysOnTopHint, ui->CheckBox1->isChecked());
}

void TForm1::Exit1Click()
{
    close();
}

void TForm1::About1Click()
{
    if (AboutBox)
        AboutBox->exec();
}

void TForm1::ip1Click()
{
    copyCell(ConnectionGridModel::AddressColumn);
}

void TForm1::N1Click()
{
    copyCell(ConnectionGridModel::HostColumn);
}

void TForm1::copyCell(int column) const
{
    QGuiApplication::clipboard()->setText(grid_.cellText(SelectedRow, column));
}

// ---- Watched-port list ------------------------------------------------------------------------

bool TForm1::Edit1KeyPress(QChar typed) const
{
    return typed == QLatin1Char('\b') || typed == QLatin1Char('.')
        || (typed >= QLatin1Char('0') && typed <= QLatin1Char('9'));
}

void TForm1::Button3Click()
{
    const QString text = ui->Edit1->text();
    if (!text.isEmpty()) {
        const auto items = ui->CheckListBox1->findItems(text, Qt::MatchFixedString);
        if (!items.isEmpty()) {
            QMessageBox duplicate(QMessageBox::NoIcon, QStringLiteral("既に登録されています。"), text,
                                  QMessageBox::Ok, this);
            duplicate.setObjectName(QStringLiteral("DuplicatePortBox"));
            duplicate.exec();
        } else {
            ui->CheckListBox1->addItem(makePortItem({text.toStdString(), true}));
            sortPortList();
        }
    }
    ui->Edit1->clear();
}

void TForm1::sortPortList()
{
    QListWidget* list = ui->CheckListBox1;
    const QSignalBlocker quiet(list);
    QListWidgetItem* current = list->currentItem();
    const bool currentSelected = current && current->isSelected();
    std::vector<QListWidgetItem*> items;
    while (list->count() > 0)
        items.push_back(list->takeItem(0));
    std::stable_sort(items.begin(), items.end(), [](const QListWidgetItem* a, const QListWidgetItem* b) {
        return a->text().compare(b->text(), Qt::CaseInsensitive) < 0;
    });
    for (QListWidgetItem* item : items)
        list->addItem(item);
    // The selection stays on the same item.
    if (currentSelected)
        list->setCurrentItem(current);
}

void TForm1::Button4Click()
{
    QListWidget* list = ui->CheckListBox1;
    {
        const QSignalBlocker quiet(list);
        const auto selected = list->selectedItems();
        if (!selected.isEmpty())
            delete list->takeItem(list->row(selected.front()));
        list->setCurrentRow(-1);
        list->clearSelection();
    }
    ui->Button4->setEnabled(false);
}

void TForm1::CheckListBox1Click()
{
    ui->Button4->setEnabled(true);
}

void TForm1::RadioButton1Click()
{
    ui->CheckListBox1->setEnabled(false);
    ui->Edit1->setEnabled(false);
    ui->Button3->setEnabled(false);
    ui->Button4->setEnabled(false);
    AllPorts = true;
    setPortModeText();
}

void TForm1::RadioButton2Click()
{
    ui->CheckListBox1->setEnabled(true);
    ui->Edit1->setEnabled(true);
    ui->Button3->setEnabled(true);
    if (!ui->CheckListBox1->selectedItems().isEmpty())
        ui->Button4->setEnabled(true);
    AllPorts = false;
    setPortModeText();
}

// ---- Events the form description binds by name ---------------------------------------------

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->Edit1 && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Only typed characters are filtered: editing keys, Tab and shortcuts such as paste pass.
        const bool editingKey = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab
            || key->key() == Qt::Key_Delete || (key->modifiers() & Qt::ControlModifier);
        if (!editingKey) {
            for (const QChar typed : key->text()) {
                if (!Edit1KeyPress(typed))
                    return true;
            }
        }
        return false;
    }
    if (watched == ui->CheckBox1 && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The box changes its mark only after this event: apply the switch once it has.
        if (ui->CheckBox1->rect().contains(mouse->position().toPoint()))
            QMetaObject::invokeMethod(this, &TForm1::CheckBox1MouseUp, Qt::QueuedConnection);
        return false;
    }
    if (watched == ui->StringGrid1->viewport() && event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        StringGrid1MouseDown(mouse->button());
        // The right button opens the menu on the row already current; it does not move it.
        return mouse->button() == Qt::RightButton;
    }
    if (watched == statusPanels_[0]->parentWidget() && event->type() == QEvent::Resize)
        StatusBar1Resize();
    return QMainWindow::eventFilter(watched, event);
}
