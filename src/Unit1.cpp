#include "Unit1.h"

#include "ExceptionDisplay.h"
#include "FramePlacement.h"
#include "InputRules.h"
#include "PortListWidgets.h"
#include "Unit2.h"
#include "WindowLook.h"
#include "logic/StatusTexts.h"
#include "logic/UiTexts.h"
#include "logic/UserError.h"
#include "ui_Unit1.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <limits>

namespace {

// The panels' widths in the layout; panel 1's is replaced by what the others leave.
constexpr std::array<int, 4> kPanelWidths{160, 80, 175, 162};
constexpr int kStatusBarHeight = 23;

QString qt(const std::string& utf8) { return QString::fromStdString(utf8); }

// What the user is told when a settings file fails, with the file's full path.
UserError settingsError(const platform::SettingsFailure& failure)
{
    const std::string path = QFile::decodeName(failure.path).toStdString();
    switch (failure.kind) {
    case platform::SettingsFailure::PortListUnreadable:
        return UserError(UiTexts::portListUnreadable(path));
    case platform::SettingsFailure::SettingsUnwritable:
        return UserError(UiTexts::settingsUnwritable(path));
    case platform::SettingsFailure::SettingsEncodingUnknown:
        return UserError(UiTexts::settingsEncodingUnknown(path));
    case platform::SettingsFailure::SettingsTooLarge:
        return UserError(UiTexts::settingsTooLarge(path, int(platform::SettingsFiles::kLargestFile >> 20)));
    case platform::SettingsFailure::PortListUncreatable:
        break;
    }
    return UserError(UiTexts::portListUncreatable(path));
}

}  // namespace

TForm1::TForm1(SurveyServices services, QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>()), services_(std::move(services)),
      ports_(kPortItemHeight)
{
    ui->setupUi(this);
    setWindowTitle(qt(UiTexts::applicationTitle()));
    setFont(windowFont());
    setWindowIcon(programIcon());
    // The stored size is applied as it is: the controls' own minimum sizes do not hold the window.
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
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
    // 削除 follows the selection alone; the list's current row moves with the focus as well.
    ui->CheckListBox1->setModel(&ports_);
    connect(ui->CheckListBox1->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (ui->CheckListBox1->selectionModel()->hasSelection())
            CheckListBox1Click();
        else
            ui->Button4->setEnabled(false);
    });
    // Whole items only: the list gives up the part of its height that would show a cut item.
    {
        QListView* list = ui->CheckListBox1;
        auto* style = new PortItemStyle;
        style->setParent(list);
        list->setStyle(style);
        const int frame = 2 * list->frameWidth();
        list->resize(list->width(), frame + (list->height() - frame) / kPortItemHeight * kPortItemHeight);
    }
    // A radio button's handler runs only when that button becomes selected.
    connect(ui->RadioButton1, &QRadioButton::toggled, this, [this](bool selected) {
        keepTabStopOnSelectedRadioButton();
        if (selected)
            RadioButton1Click();
    });
    connect(ui->RadioButton2, &QRadioButton::toggled, this, [this](bool selected) {
        if (selected)
            RadioButton2Click();
    });
    keepTabStopOnSelectedRadioButton();
    connect(ui->Exit1, &QAction::triggered, this, &TForm1::Exit1Click);
    connect(ui->About1, &QAction::triggered, this, &TForm1::About1Click);

    // A native Wayland window has no way to keep itself above the others.
    if (QGuiApplication::platformName() == QLatin1String("wayland"))
        ui->CheckBox1->setEnabled(false);
    ui->Edit1->setValidator(new SingleLineText(ui->Edit1));
    ui->CheckListBox1->setItemDelegate(new ShortenedItemText(ui->CheckListBox1));
    // As in the grid: an item too long for the list is cut at its edge. An ellipsis would stand
    // for digits it hides, so that "12345678…" could be taken for another port.
    ui->CheckListBox1->setTextElideMode(Qt::ElideNone);
    // Full-width characters from an input method are refused like any other typed character.
    ui->Edit1->setAttribute(Qt::WA_InputMethodEnabled, false);
    ui->Edit1->setMaxLength(std::numeric_limits<int>::max());
    new ControlInputRules({{ui->Button1, ui->Button3, ui->Button4}, ui->Edit1, ui->CheckListBox1, ui->CheckBox1, ui->StatusBar1},
                          {[this](QChar typed) { return Edit1KeyPress(typed); }, [this] { CheckListBox1Click(); },
                           [this] { CheckBox1MouseUp(); }, [this] { StatusBar1Resize(); }},
                          this);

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
    // Four fixed panels side by side across the whole bar, the size grip drawn over the last one.
    // They are placed by hand, outside the bar's own layout and margins, so panel 1 gets exactly
    // what the others leave of the bar's width.
    ui->StatusBar1->setFixedHeight(kStatusBarHeight);
    auto* panels = new QWidget(ui->StatusBar1);
    panels->setObjectName(QStringLiteral("StatusPanels"));
    panels->lower();
    const std::string roles[] = {UiTexts::portModePanelDescription(), UiTexts::surveyStatePanelDescription(),
                                 UiTexts::connectionCountsPanelDescription(), UiTexts::surveyCountPanelDescription()};
    for (int i = 0; i < 4; ++i) {
        auto* panel = new QLabel(panels);
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setAccessibleDescription(qt(roles[i]));
        statusPanels_[i] = panel;
    }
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
    new GridPointerRules(view, [this](Qt::MouseButton button) { StringGrid1MouseDown(button); }, this);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    QAction* ip1 = PopupMenu1->addAction(qt(UiTexts::copyAddressMenuItem()), this, &TForm1::ip1Click);
    ip1->setObjectName(QStringLiteral("ip1"));
    QAction* n1 = PopupMenu1->addAction(qt(UiTexts::copyHostMenuItem()), this, &TForm1::N1Click);
    n1->setObjectName(QStringLiteral("N1"));
    connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& at) {
        PopupMenu1->popup(view->viewport()->mapToGlobal(at));
    });
}

void TForm1::readSettings()
{
    const platform::WindowSettings stored = settingsFiles_.readWindowSettings(screen()->availableGeometry().size());
    // The stored size is the outer one, frame and title bar included. X cannot map a window
    // without area: a size too small for the frame is made the smallest window there is, and the
    // window manager may make it larger still. The close saves what it became.
    setOuterSize(this, stored.size);
    AllPorts = stored.allPorts;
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
    std::vector<WatchedPort> list;
    if (const auto failure = settingsFiles_.loadPortList(list))
        throw settingsError(*failure);
    setWatchedPorts(list);
}

void TForm1::saveSettings()
{
    if (const auto failure = settingsFiles_.save({outerSize(this), AllPorts}, watchedPorts()))
        throw settingsError(*failure);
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
    return ports_.ports();
}

void TForm1::setWatchedPorts(const std::vector<WatchedPort>& list)
{
    ports_.setPorts(list);
}

std::array<QWidget*, 6> TForm1::portControls() const
{
    return {ui->RadioButton1, ui->RadioButton2, ui->CheckListBox1, ui->Edit1, ui->Button3, ui->Button4};
}

void TForm1::lockPortControls()
{
    const auto controls = portControls();
    for (std::size_t i = 0; i < controls.size(); ++i)
        portControlsEnabled_[i] = controls[i]->isEnabled();
    for (QWidget* control : controls)
        control->setEnabled(false);
}

void TForm1::restorePortControls()
{
    const auto controls = portControls();
    for (std::size_t i = 0; i < controls.size(); ++i)
        controls[i]->setEnabled(portControlsEnabled_[i]);
}

void TForm1::setPortModeText()
{
    showStatus(0, StatusTexts::portMode(AllPorts));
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
            [this] { finishSurvey(surveyFeed_->outcome().value()); });
    survey_ = worker;
    const bool started = worker->startSurvey();

    grid_.cutBackToTitles();
    ui->StringGrid1->setCurrentIndex(grid_.index(0, 0));
    // A disabled control hands its focus on along the tab chain, and the list would take a
    // current item on the way through; while the survey runs no control holds the focus.
    const auto locked = portControls();
    if (QWidget* focused = focusWidget();
        focused && (focused == ui->Button1 || std::ranges::find(locked, focused) != locked.end()))
        focused->clearFocus();
    ui->Button1->setEnabled(false);
    lockPortControls();
    showStatus(1, StatusTexts::surveying());
    feedTimer_.start();
    if (!started) {
        // No thread for it (a process or thread limit): the survey ends here, as one that could
        // not read the table, and the controls come back.
        finishSurvey({});
        delete worker;
    }
}

void TForm1::showFoundRows()
{
    SurveyFeed::Batch found = surveyFeed_->take();
    grid_.appendRows(std::move(found.rows));
    for (const auto& [row, host] : found.hosts)
        grid_.setHost(row, host);
}

void TForm1::finishSurvey(SurveyOutcome outcome)
{
    // A survey that failed part-way lists nothing: its rows would pass for the whole table.
    if (outcome.tableRead)
        showFoundRows();
    else
        grid_.cutBackToTitles();
    feedTimer_.stop();
    surveyFeed_.reset();
    if (!outcome.tableRead)
        showStatus(1, StatusTexts::tableUnreadable());
    else if (outcome.listed == 0)
        showStatus(1, StatusTexts::noConnection());
    else
        showStatus(1, StatusTexts::surveyComplete());
    showStatus(2, StatusTexts::connectionCounts(outcome.listed, outcome.newOnes));
    if (outcome.listed > 0) {
        ++SurveyCount;
        showStatus(3, StatusTexts::surveyCount(SurveyCount));
    }

    ui->Button1->setEnabled(true);
    restorePortControls();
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
    panels->setGeometry(ui->StatusBar1->rect());
    const int height = panels->height();
    std::array<int, 4> textWidths{};
    for (int i = 0; i < 4; ++i) {
        // The whole text with as much room after it as the label leaves before it.
        const QLabel* panel = statusPanels_[i];
        const QFontMetrics metrics(panel->font());
        const int room = panel->indent() >= 0 ? panel->indent() : metrics.horizontalAdvance(QLatin1Char('x')) / 2;
        textWidths[i] = metrics.horizontalAdvance(panel->text()) + 2 * (panel->frameWidth() + panel->margin() + room);
    }
    const std::array<int, 4> widths = statusPanelWidths(ui->StatusBar1->width(), kPanelWidths, textWidths);
    int left = 0;
    for (int i = 0; i < 4; ++i) {
        statusPanels_[i]->setGeometry(left, 0, widths[i], height);
        statusPanels_[i]->setVisible(widths[i] > 0);
        left += widths[i];
    }
}

void TForm1::showStatus(int panel, const std::string& text)
{
    statusPanels_[panel]->setText(qt(text));
    // A text wider than its panel widens it.
    StatusBar1Resize();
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
    // The bytes as the grid holds them: a host name that is not UTF-8 reaches the clipboard as
    // its lookup returned it.
    auto* copied = new QMimeData;
    copied->setData(QStringLiteral("text/plain"), grid_.cellBytes(SelectedRow, column));
    QGuiApplication::clipboard()->setMimeData(copied);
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
        if (ports_.rowWithText(text) >= 0) {
            showDuplicatePort(text);
        } else {
            ports_.append({text.toStdString(), true});
            ports_.sortByText();
        }
    }
    ui->Edit1->clear();
}

void TForm1::showDuplicatePort(const QString& text)
{
    QMessageBox duplicate(QMessageBox::NoIcon, qt(UiTexts::portAlreadyListedCaption()), text,
                          QMessageBox::Ok, this);
    duplicate.setObjectName(QStringLiteral("DuplicatePortBox"));
    duplicate.setTextFormat(Qt::PlainText);
    // The caption is the box's only explanation: the box is made wide enough for the title bar to
    // show all of it beside the window manager's icon and buttons.
    constexpr int titleBarButtonsRoom = 128;
    const int captionWidth = QFontMetrics(QApplication::font()).horizontalAdvance(duplicate.windowTitle())
        + titleBarButtonsRoom;
    if (auto* grid = qobject_cast<QGridLayout*>(duplicate.layout()))
        grid->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    duplicate.exec();
}

void TForm1::Button4Click()
{
    QItemSelectionModel* selection = ui->CheckListBox1->selectionModel();
    const QModelIndexList selected = selection->selectedIndexes();
    if (!selected.isEmpty())
        ports_.removeRow(selected.front().row());
    selection->clear();
    ui->Button4->setEnabled(false);
}

void TForm1::CheckListBox1Click()
{
    ui->Button4->setEnabled(true);
}

void TForm1::keepTabStopOnSelectedRadioButton()
{
    // Tab enters the group at its selected button; the arrow keys move within the group.
    for (QRadioButton* button : {ui->RadioButton1, ui->RadioButton2})
        button->setFocusPolicy(button->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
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
    if (ui->CheckListBox1->selectionModel()->hasSelection())
        ui->Button4->setEnabled(true);
    AllPorts = false;
    setPortModeText();
}
