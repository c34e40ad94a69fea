#pragma once

#include "ConnectionGridModel.h"
#include "PortListModel.h"
#include "Unit3.h"
#include "platform/SettingsFiles.h"

#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <array>
#include <memory>
#include <vector>

class QLabel;
class QMenu;

namespace Ui {
class TForm1;
}

// The main window: the survey button, the connection grid, the watched-port controls and the
// status bar. It reads its settings when built and writes them when it closes.
class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm1(SurveyServices services = SurveyServices::system(), QWidget* parent = nullptr);
    ~TForm1() override;

    // Surveys since creation that listed at least one connection.
    qint32 SurveyCount = 0;
    // The grid's current row, as last reported by the grid.
    qint32 SelectedRow = 0;
    // True: a survey takes every port; false: only the watched ports.
    bool AllPorts = false;

    // The watched-port list as it stands: texts (as stored bytes) and check marks, top to bottom.
    std::vector<WatchedPort> watchedPorts() const;
    // Replaces the list; used by the settings load and by tests.
    void setWatchedPorts(const std::vector<WatchedPort>& list);

    // Writes the settings and the port list. Throws UserError when a file cannot be written.
    void saveSettings();

    ConnectionGridModel& grid() { return grid_; }
    QLabel* statusPanel(int index) const { return statusPanels_[index]; }
    QMenu* gridContextMenu() const { return PopupMenu1; }

public slots:
    void Button1Click();
    void Button3Click();
    void Button4Click();
    void CheckListBox1Click();
    void RadioButton1Click();
    void RadioButton2Click();
    void CheckBox1MouseUp();
    void StringGrid1SelectCell(int column, int row);
    void StatusBar1Resize();
    void Exit1Click();
    void About1Click();
    void ip1Click();
    void N1Click();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void readSettings();
    void FormClose();
    void loadPortList();
    bool Edit1KeyPress(QChar typed) const;
    void StringGrid1MouseDown(Qt::MouseButton button);

    void setUpStatusBar();
    void setUpGrid();
    void setPortModeText();
    void showStatus(int panel, const std::string& text);
    std::array<QWidget*, 6> portControls() const;
    // The six port controls are locked for a survey and given back their own states after it.
    void lockPortControls();
    void restorePortControls();
    void showFoundRows();
    void finishSurvey(SurveyOutcome outcome);
    void copyCell(int column) const;
    void showDuplicatePort(const QString& text);
    void keepTabStopOnSelectedRadioButton();

    std::unique_ptr<Ui::TForm1> ui;
    SurveyServices services_;
    ConnectionGridModel grid_;
    PortListModel ports_;
    std::array<QLabel*, 4> statusPanels_{};
    QMenu* PopupMenu1 = nullptr;
    QPointer<TGetThread> survey_;
    // What the running survey has found; the grid takes it once per frame.
    std::shared_ptr<SurveyFeed> surveyFeed_;
    QTimer feedTimer_;
    // Whether each port control was enabled when the running survey locked them.
    std::array<bool, 6> portControlsEnabled_{};
    // Both settings files; it remembers whether the port list could be read at start.
    platform::SettingsFiles settingsFiles_;
};
