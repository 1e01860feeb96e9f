#pragma once

#include "configtool/CallQueue.hpp"
#include "shared/config/SPConfigObject.hpp"
#include "shared/serial/ComRx.hpp"

#include <QColor>
#include <QSpinBox>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QAbstractButton;
class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPainter;
class QPushButton;
class QTabWidget;
class QTimer;
class TDrawGrid;

// The questions and reports of the window. The program shows modal message
// boxes; tests answer with a fake.
class IMessageBoxes {
public:
    enum class TButtons { YesNo, YesIgnore };
    // None: the question was dismissed without a button.
    enum class TAnswer { None, Yes, No, Ignore };

    virtual ~IMessageBoxes() = default;
    // Each with the single button OK.
    virtual void Warning(const QString& text) = 0;
    virtual void Error(const QString& text) = 0;
    virtual void Information(const QString& text) = 0;
    virtual TAnswer Confirm(const QString& text, TButtons buttons) = 0;
};

// Modal QMessageBoxes over a parent window, titled with the application's name.
class TQtMessageBoxes : public IMessageBoxes {
public:
    void SetParent(QWidget* parent) { parent_ = parent; }
    void Warning(const QString& text) override;
    void Error(const QString& text) override;
    void Information(const QString& text) override;
    TAnswer Confirm(const QString& text, TButtons buttons) override;

private:
    QWidget* parent_ = nullptr;
};

// A number field whose value stays within its limits: any whole number may be
// typed, and one outside the limits is brought into them when the field is
// left (QSpinBox would refuse the keys, or fall back to another value).
class TSpinEdit : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    QValidator::State validate(QString& text, int& pos) const override;
    void fixup(QString& text) const override;
};

// A filled circle (the administrator indicator).
class TShapeCircle : public QWidget {
public:
    TShapeCircle(QColor color, QWidget* parent);
    QColor Color() const { return color_; }
    void SetColor(QColor color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

// ServiceStatus of the window: the control manager's state plus one, 0 while
// it is not known, 1 when the service is not installed.
enum ServiceStateKind : int {
    ssUnknown = 0,
    ssNotInstalled = 1,
    ssStopped = 2,
    ssStartPending = 3,
    ssStopPending = 4,
    ssRunning = 5,
    ssContinuePending = 6,
    ssPausePending = 7,
    ssPaused = 8,
};

// "being checked...", "Not Installed", ... for a ServiceStatus.
QString ServiceStateText(int status);

// The main window of the configuration program: the player settings on the
// General and Player tabs, the service control group, and the remote learn
// mode on the Remote tab.
//
// Everything here belongs to the GUI thread. The service control manager is
// asked on a worker thread (ServiceCalls), whose answers come back as queued
// calls; received serial bytes come back the same way (ComRx1 hands its
// events to this thread).
//
// Controls, actions and the timer carry the object names of their fields.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    // directory: where the settings file and the device list file are, with a
    // trailing "/" (the program passes its own directory).
    TForm1(const std::string& directory, IMessageBoxes& boxes, QWidget* parent = nullptr);
    ~TForm1() override;

    // Items of LearnModeSelect.
    enum TLearnMode : int { RemoteOff = 0, LearnCodes = 1, TestCodes = 2 };
    // Longest code line taken from the remote device; a longer line is dropped
    // whole, as the service drops it.
    static constexpr size_t MaxRxText = 256;

    // ---- Controls
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabGeneral = nullptr;
    QLabel* Label2 = nullptr;
    QComboBox* AddressList = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* ServerAddress = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QCheckBox* EnableComPortBtn = nullptr;
    QLabel* Label3 = nullptr;
    QSpinBox* C_ComPortId = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* ServiceStateLabel = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QLabel* AdminLabel = nullptr;
    TShapeCircle* IsAdminIndicator = nullptr;

    QWidget* TabPlayer = nullptr;
    QLabel* Label1 = nullptr;
    QComboBox* PlaybackDevices = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QLabel* Label7 = nullptr;
    QSpinBox* C_FadeInSeconds = nullptr;
    QLabel* Label9 = nullptr;
    QSpinBox* C_FadeInStartLevel = nullptr;
    QLabel* Label10 = nullptr;
    QSpinBox* C_FadeOutSeconds = nullptr;
    QLabel* Label11 = nullptr;
    QSpinBox* C_FadeOutEndLevel = nullptr;

    QWidget* TabRemoteCodes = nullptr;
    QWidget* Panel2 = nullptr;
    QLabel* Label8 = nullptr;
    QComboBox* LearnModeSelect = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* LastCodeLabel = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* LastCommandLabel = nullptr;
    TDrawGrid* RemoteCodeGrid = nullptr;

    QWidget* Panel1 = nullptr;
    QPushButton* SaveBtn = nullptr;
    QPushButton* CancelBtn = nullptr;

    QAction* SaveSettingsAct = nullptr;
    QAction* UseAudioDeviceFileAct = nullptr;
    QAction* ServiceStartAct = nullptr;
    QAction* ServiceStopAct = nullptr;
    QAction* AutoStartServiceAct = nullptr;
    QAction* ActivateRemoteLearnModeAct = nullptr;

    QTimer* ServiceUpdate = nullptr;

    // ---- Fields
    std::string ConfigPath;
    std::string DeviceListPath;
    bool Activated = false;
    bool SettingsLoaded = false;
    TSPConfigObject Edited;
    TSPConfigObject Snapshot;
    TStringList PrimaryCodes;
    TStringList SecondaryCodes;
    int ServiceStatus = ssUnknown;
    bool IsAdmin = false;
    bool AutoStart = false;
    bool DeviceFileExists = false;
    // The code line being received (at most MaxRxText characters).
    std::string RxText;

    // ---- Handlers
    void FormActivate();
    bool FormCloseQuery();
    void CancelBtnClick();
    void SaveSettingsActUpdate();
    void SaveSettingsActExecute();
    void UseAudioDeviceFileActUpdate();
    void UseAudioDeviceFileActExecute();

    // Starts a query of the service on the worker thread; its answer sets the
    // state, shows it and re-arms the timer for 3 s.
    void ServiceUpdateTimer();
    void ServiceStartActUpdate();
    void ServiceStartActExecute();
    void ServiceStopActUpdate();
    void ServiceStopActExecute();
    void AutoStartServiceActUpdate();
    void AutoStartServiceActExecute();

    void LearnModeSelectCloseUp();
    void ActivateRemoteLearnModeActUpdate();
    void ActivateRemoteLearnModeActExecute();
    void EnableComPortBtnClick();
    void ComRx1Data(void* sender, uint8_t data);
    QString RemoteCodeGridCellText(int col, int row) const;
    void RemoteCodeGridDrawCell(QPainter& painter, int col, int row, const QRect& rect);
    bool RemoteCodeGridSelectCell(int col, int row);
    void RemoteCodeGridKeyDown(int key);
    void TabRemoteCodesResize();

    // Runs the update handler of every action now. The window runs it on its
    // own, once control is back in the event loop, after anything changed.
    void UpdateActions();
    // Calls made to the service control manager that have not answered yet.
    int PendingServiceCalls() const { return pendingServiceCalls_; }
    bool ServiceQueryPending() const { return pendingQueries_ > 0; }

signals:
    // After an answer of the service control manager has been applied.
    void ServiceAnswered();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct TServiceQuery;

    void FormCreate(const std::string& directory);
    void CreateControls();
    void CreateActions();
    void ConnectControls();
    void SetupRemoteCodeGrid();

    void FillControls();
    bool LoadIntoWindow(const std::string& path);
    void WindowToSettings();
    bool SaveSettings(const std::string& path);
    void FillPlaybackDevices(const QString& select);

    void ShowServiceState();
    void ServiceQueryAnswered(const TServiceQuery& answer);
    // Runs call on the worker thread, then done with its result here.
    void ServiceCall(std::function<bool()> call, std::function<void(bool)> done);

    void SetLearnMode(int mode);
    void SetPortOpen(bool open);
    void LearnCode(const std::string& code);
    void TestCode(const std::string& code);
    void ClearSelectedCode();
    void FitGridColumns();

    // Asks for UpdateActions once the event loop is idle again.
    void ScheduleUpdate();

    IMessageBoxes& boxes_;
    QTimer* idleUpdate_ = nullptr;
    int pendingServiceCalls_ = 0;
    int pendingQueries_ = 0;
    bool rxOverflow_ = false;

    class TDispatcher;
    std::unique_ptr<TDispatcher> dispatcher_;

public:
    // The remote device's port. Declared after the dispatcher it hands its
    // events to, so it closes first.
    TComRx ComRx1;

private:
    // Declared last, so destroyed first: its thread has ended before any
    // member that a running call's answer would touch goes away.
    TCallQueue serviceCalls_;
};
