/*
 * Builds the configuration window and keeps it in step with a settings object, Edited. Three tabs
 * hold general settings and service control, the player device and fades, and the remote-code
 * grid. Save is enabled whenever the window, copied into Edited, differs from Snapshot, which is
 * taken at load and at each save. Each edit starts a zero-interval single-shot timer, so the
 * action states are recomputed once when the event loop is idle. Service queries and control calls
 * run on the TCallQueue worker and post their answers back to the window's thread. Serial-port
 * bytes reach ComRx1Data through TDispatcher and become codes that learn mode stores and test mode
 * looks up.
 */
#include "configtool/ConfigUnit.hpp"

#include "configtool/DrawGrid.hpp"
#include "configtool/ServiceProcs.hpp"
#include "shared/config/CLI_RemoteCodes.hpp"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>

namespace {

// Put in front of ServiceStateText's words on the service label.
const QString kStatePrefix = QStringLiteral("The service is currently ");
const QString kNotAdmin = QStringLiteral("Administrator access required to control service");
const QString kAdmin = QStringLiteral("Administrator access");
const QColor kMaroon(128, 0, 0);
const QColor kGreen(0, 128, 0);
// Text whose height sets the height of the grid's rows.
const QString kRowHeightSample = QStringLiteral("!~@#)(_-+ygqTMW/|\\.?");

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

std::string S(const QString& s)
{
    return s.toStdString();
}

// Compares lengths first, then byte by byte with tolower on unsigned char values; for example,
// "ab12" equals "AB12". The cast keeps bytes above 127 valid as arguments to tolower.
bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The error_code overload turns an unreadable path into false instead of an exception.
bool FileExists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// "<text> "path"." as the window's reports quote a name.
QString Quoted(const QString& text, const std::string& name)
{
    // For example, "Unable to save settings to the file " and C:\a.cfg give: Unable to save
    // settings to the file "C:\a.cfg".
    return text + "\"" + Q(name) + "\".";
}

// A button that stands for an action: a click triggers the action, and the
// button shows the action's enabled and checked state (and its caption when
// takeText). Qt 6.4 has no such binding for buttons.
void BindToAction(QAbstractButton* button, QAction* action, bool takeText)
{
    // Copies the action's state onto the button. The button is made checkable only when the action
    // is, and its caption is copied only when takeText is set.
    const auto mirror = [button, action, takeText] {
        button->setEnabled(action->isEnabled());
        if (action->isCheckable()) {
            button->setCheckable(true);
            button->setChecked(action->isChecked());
        }
        if (takeText)
            button->setText(action->text());
    };
    QObject::connect(button, &QAbstractButton::clicked, action, [action, mirror] {
        action->trigger();
        // The handler may have left the action as it was while the button
        // toggled itself: show the action again.
        mirror();
    });
    // The action's changed signal fires on enabled, checked and text changes, so the button
    // follows later updates too. The direct call that follows aligns the button at once.
    QObject::connect(action, &QAction::changed, button, mirror);
    mirror();
}

QSpinBox* NumberField(QWidget* parent, const char* name, int low, int high, int value)
{
    // TSpinEdit, whose validate and fixup are below, is returned as a plain QSpinBox.
    auto* field = new TSpinEdit(parent);
    field->setObjectName(name);
    field->setRange(low, high);
    field->setValue(value);
    return field;
}

template <typename T>
T* Named(T* object, const char* name)
{
    object->setObjectName(name);
    return object;
}

QLabel* NewLabel(QWidget* parent, const char* name, const QString& caption)
{
    return Named(new QLabel(caption, parent), name);
}

}  // namespace

// ---- Message boxes -----------------------------------------------------------

void TQtMessageBoxes::Warning(const QString& text)
{
    QMessageBox::warning(parent_, QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

void TQtMessageBoxes::Error(const QString& text)
{
    QMessageBox::critical(parent_, QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

void TQtMessageBoxes::Information(const QString& text)
{
    QMessageBox::information(parent_, QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

IMessageBoxes::TAnswer TQtMessageBoxes::Confirm(const QString& text, TButtons buttons)
{
    // YesNo offers Yes and No; any other value offers Yes and Ignore.
    const QMessageBox::StandardButtons choice =
        buttons == TButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Yes | QMessageBox::Ignore;
    QMessageBox box(QMessageBox::Question, QGuiApplication::applicationDisplayName(), text, choice, parent_);
    // A box closed without a button maps to None, which FormCloseQuery and ServiceStartActExecute
    // treat as cancel.
    switch (box.exec()) {
    case QMessageBox::Yes:
        return TAnswer::Yes;
    case QMessageBox::No:
        return TAnswer::No;
    case QMessageBox::Ignore:
        return TAnswer::Ignore;
    default:
        return TAnswer::None;
    }
}

// ---- Number field ------------------------------------------------------------

QValidator::State TSpinEdit::validate(QString& text, int&) const
{
    // An empty field or a lone sign is Intermediate, so typing can go on. Text that is not an
    // integer is Invalid, and the keystroke is refused.
    const QString t = text.trimmed();
    if (t.isEmpty() || t == "-" || t == "+")
        return QValidator::Intermediate;
    bool ok = false;
    const int value = t.toInt(&ok);
    if (!ok)
        return QValidator::Invalid;
    // An out-of-range number is Intermediate rather than Invalid, so a value can be typed through
    // a prefix; for example, "-2" on the way to "-24" in the range -64..-6.
    return value >= minimum() && value <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
}

void TSpinEdit::fixup(QString& text) const
{
    bool ok = false;
    const long long value = text.trimmed().toLongLong(&ok);
    // Clamps into the range, or falls back to the current value when the text does not parse.
    // Parsing as long long lets an oversized entry clamp; for example, "99999999999" in 1..255
    // becomes 255.
    const int fixed = ok ? static_cast<int>(std::clamp<long long>(value, minimum(), maximum())) : this->value();
    text = QString::number(fixed);
}

// ---- Indicator ---------------------------------------------------------------

TShapeCircle::TShapeCircle(QColor color, QWidget* parent) : QWidget(parent), color_(color)
{
    // A fixed 10 by 10 pixel dot.
    setFixedSize(10, 10);
}

void TShapeCircle::SetColor(QColor color)
{
    color_ = color;
    update();
}

void TShapeCircle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::black);
    painter.setBrush(color_);
    // The inset of half a pixel keeps the 1-pixel black outline inside the widget's rectangle.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// ---- Service states ----------------------------------------------------------

QString ServiceStateText(int status)
{
    // Maps the ss* codes to the words after kStatePrefix; an unlisted code gives the default text.
    switch (status) {
    case ssUnknown:
        return QStringLiteral("being checked...");
    case ssNotInstalled:
        return QStringLiteral("Not Installed");
    case ssStopped:
        return QStringLiteral("Stopped");
    case ssStartPending:
        return QStringLiteral("Starting...");
    case ssStopPending:
        return QStringLiteral("Stopping...");
    case ssRunning:
        return QStringLiteral("Running");
    case ssContinuePending:
        return QStringLiteral("Re-Starting");
    case ssPausePending:
        return QStringLiteral("Pausing...");
    case ssPaused:
        return QStringLiteral("Paused");
    default:
        return QStringLiteral("in an Unknow state");
    }
}

// What one query of the service found (made on the worker thread).
struct TForm1::TServiceQuery {
    // Stays ssUnknown when the service is installed but reports a state outside
    // SERVICE_STOPPED..SERVICE_PAUSED.
    int Status = ssUnknown;
    bool DeviceFileExists = false;
    bool AutoStart = false;
};

// Hands the serial port's events to the window's thread as queued calls.
class TForm1::TDispatcher : public IComDispatcher {
public:
    explicit TDispatcher(QObject* target) : target_(target) {}
    void Post(std::function<void()> call) override
    {
        // A queued connection runs the call later from the event loop of target's thread, even
        // when Post is called on that same thread.
        QMetaObject::invokeMethod(target_, std::move(call), Qt::QueuedConnection);
    }

private:
    QObject* const target_;
};

// ---- Creation and destruction ------------------------------------------------

TForm1::TForm1(const std::string& directory, IMessageBoxes& boxes, QWidget* parent)
    : QWidget(parent), boxes_(boxes), dispatcher_(std::make_unique<TDispatcher>(this))
{
    // The order matters: BindToAction needs the buttons, the connections need the actions and
    // controls, and FormCreate uses the grid and the timers.
    setObjectName("Form1");
    CreateControls();
    CreateActions();
    ConnectControls();
    FormCreate(directory);
}

void TForm1::FormCreate(const std::string& directory)
{
    Activated = false;
    // directory is joined without a separator, so it must already end in one.
    ConfigPath = directory + kConfigFileName;
    DeviceListPath = directory + "AudioDevicesFound.txt";
    DeviceFileExists = FileExists(DeviceListPath);

    SettingsLoaded = false;
    ServiceStatus = ssUnknown;
    AutoStart = false;

    // Both code lists are reset before anything is loaded; the grid reads them from then on.
    InitRemoteCodeList(PrimaryCodes);
    InitRemoteCodeList(SecondaryCodes);

    RxText.clear();
    SetupRemoteCodeGrid();

    // Checked once; it fixes the indicator colour and, through the Update methods, whether the
    // service actions can ever be enabled.
    IsAdmin = IsAdministrator();
    if (IsAdmin)
        IsAdminIndicator->SetColor(kGreen);

    // With SyncCallbacks and the dispatcher set, port data reaches ComRx1Data as a queued call on
    // the window's thread.
    ComRx1.SyncCallbacks = true;
    ComRx1.Dispatcher = dispatcher_.get();
    ComRx1.OnData = [this](void* sender, uint8_t data) { ComRx1Data(sender, data); };
    // The remote device's line: 115200 baud, 8 data bits, no parity, one stop bit.
    TComOptions& o = ComRx1.Options();
    o.SetBaudRate(Com_br115200);
    o.SetParity(Com_pNone);
    o.SetDataBits(Com_dbEight);
    o.SetStopBits(Com_sbOne);

    // The first service query comes 500 ms after creation; each answer then rearms the timer at
    // 3000 ms.
    ServiceUpdate->setInterval(500);
    ServiceUpdate->start();

    // Centres the window on the primary screen's available area when there is a primary screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Activated is still false here, so Save's state is not computed until the window is first
    // shown.
    UpdateActions();
}

TForm1::~TForm1()
{
    // FormDestroy: the port closes before the window's parts go; Edited,
    // Snapshot and the code lists are members.
    try {
        // Closing the port may throw; the exception is swallowed because a destructor must not let
        // it escape.
        ComRx1.SetActive(false);
    } catch (const std::exception&) {
    }
}

void TForm1::CreateControls()
{
    setWindowTitle(QStringLiteral("Zandor Play Configure"));
    resize(337, 426);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 4, 4, 4);
    PageControl1 = Named(new QTabWidget(this), "PageControl1");
    outer->addWidget(PageControl1, 1);

    // General
    TabGeneral = Named(new QWidget, "TabGeneral");
    PageControl1->addTab(TabGeneral, QStringLiteral("General"));
    auto* general = new QVBoxLayout(TabGeneral);
    Label2 = NewLabel(TabGeneral, "Label2", QStringLiteral("Player MAC Address:"));
    AddressList = Named(new QComboBox(TabGeneral), "AddressList");
    AddressList->setEditable(true);
    AddressList->setInsertPolicy(QComboBox::NoInsert);
    // 17 characters fit six hex pairs and five separators, as in 00-11-22-33-44-55.
    AddressList->lineEdit()->setMaxLength(17);
    AddressList->setToolTip(QStringLiteral("Player identifier used by the music server"));
    Label4 = NewLabel(TabGeneral, "Label4", QStringLiteral("Server Address:"));
    ServerAddress = Named(new QLineEdit(TabGeneral), "ServerAddress");
    ServerAddress->setToolTip(QStringLiteral("IP address/name of computer running the music server"));
    general->addWidget(Label2);
    general->addWidget(AddressList);
    general->addWidget(Label4);
    general->addWidget(ServerAddress);

    GroupBox2 = Named(new QGroupBox(QStringLiteral("[ Zandor Remote ]"), TabGeneral), "GroupBox2");
    auto* remote = new QGridLayout(GroupBox2);
    EnableComPortBtn = Named(new QCheckBox(QStringLiteral("Enable Display COM port"), GroupBox2), "EnableComPortBtn");
    EnableComPortBtn->setToolTip(QStringLiteral("Enable COM port for Zandor Remote"));
    Label3 = NewLabel(GroupBox2, "Label3", QStringLiteral("COM Port Ident"));
    // Ports 1 to 255; SetPortOpen turns the value into a name such as "Com3".
    C_ComPortId = NumberField(GroupBox2, "C_ComPortId", 1, 255, 1);
    C_ComPortId->setToolTip(QStringLiteral("Select COM port device for use with Zandor Remote"));
    remote->addWidget(EnableComPortBtn, 0, 0, 1, 2);
    remote->addWidget(Label3, 1, 0);
    remote->addWidget(C_ComPortId, 1, 1);
    general->addWidget(GroupBox2);

    GroupBox1 = Named(new QGroupBox(QStringLiteral("[ Service Control ]"), TabGeneral), "GroupBox1");
    auto* service = new QVBoxLayout(GroupBox1);
    ServiceStateLabel = NewLabel(GroupBox1, "ServiceStateLabel", QStringLiteral("Checking on service state..."));
    Button1 = Named(new QPushButton(GroupBox1), "Button1");
    Button2 = Named(new QPushButton(GroupBox1), "Button2");
    CheckBox1 = Named(new QCheckBox(QStringLiteral("Auro start service when Windows restarts"), GroupBox1), "CheckBox1");
    IsAdminIndicator = Named(new TShapeCircle(kMaroon, GroupBox1), "IsAdminIndicator");
    AdminLabel = NewLabel(GroupBox1, "AdminLabel", kNotAdmin);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    auto* admin = new QHBoxLayout;
    admin->addWidget(IsAdminIndicator);
    admin->addWidget(AdminLabel, 1);
    service->addWidget(ServiceStateLabel);
    service->addLayout(buttons);
    service->addWidget(CheckBox1);
    service->addLayout(admin);
    general->addWidget(GroupBox1);
    general->addStretch(1);

    // Player
    TabPlayer = Named(new QWidget, "TabPlayer");
    PageControl1->addTab(TabPlayer, QStringLiteral("Player"));
    auto* player = new QVBoxLayout(TabPlayer);
    Label1 = NewLabel(TabPlayer, "Label1", QStringLiteral("Audio Player Device:"));
    PlaybackDevices = Named(new QComboBox(TabPlayer), "PlaybackDevices");
    PlaybackDevices->setToolTip(QStringLiteral("Select the audio device to use for audio playback"));
    CheckBox2 = Named(new QCheckBox(TabPlayer), "CheckBox2");
    player->addWidget(Label1);
    player->addWidget(PlaybackDevices);
    player->addWidget(CheckBox2);

    GroupBox3 = Named(new QGroupBox(QStringLiteral("[ Fader Settings ]"), TabPlayer), "GroupBox3");
    auto* fader = new QGridLayout(GroupBox3);
    Label7 = NewLabel(GroupBox3, "Label7", QStringLiteral("Fade In:  Seconds"));
    // Whole seconds from 1 to 10, default 3; the settings keep milliseconds, so 3 becomes 3000.
    C_FadeInSeconds = NumberField(GroupBox3, "C_FadeInSeconds", 1, 10, 3);
    Label9 = NewLabel(GroupBox3, "Label9", QStringLiteral("Stat Level (DB)"));
    C_FadeInStartLevel = NumberField(GroupBox3, "C_FadeInStartLevel", -64, -6, -24);
    Label10 = NewLabel(GroupBox3, "Label10", QStringLiteral("Fade Out:  Seconds"));
    // Fade-out runs from 1 to 4 seconds, while fade-in allows up to 10.
    C_FadeOutSeconds = NumberField(GroupBox3, "C_FadeOutSeconds", 1, 4, 3);
    Label11 = NewLabel(GroupBox3, "Label11", QStringLiteral("End Level (DB)"));
    C_FadeOutEndLevel = NumberField(GroupBox3, "C_FadeOutEndLevel", -64, -6, -24);
    fader->addWidget(Label7, 0, 0);
    fader->addWidget(C_FadeInSeconds, 0, 1);
    fader->addWidget(Label9, 1, 0);
    fader->addWidget(C_FadeInStartLevel, 1, 1);
    fader->addWidget(Label10, 2, 0);
    fader->addWidget(C_FadeOutSeconds, 2, 1);
    fader->addWidget(Label11, 3, 0);
    fader->addWidget(C_FadeOutEndLevel, 3, 1);
    player->addWidget(GroupBox3);
    player->addStretch(1);

    // Remote
    TabRemoteCodes = Named(new QWidget, "TabRemoteCodes");
    PageControl1->addTab(TabRemoteCodes, QStringLiteral("Remote"));
    auto* remoteTab = new QVBoxLayout(TabRemoteCodes);
    Panel2 = Named(new QWidget(TabRemoteCodes), "Panel2");
    auto* top = new QGridLayout(Panel2);
    top->setContentsMargins(0, 0, 0, 0);
    Label8 = NewLabel(Panel2, "Label8", QStringLiteral("Remote Learn Mode:"));
    LearnModeSelect = Named(new QComboBox(Panel2), "LearnModeSelect");
    LearnModeSelect->addItems({QStringLiteral("Remote Off"), QStringLiteral("Learn Codes"), QStringLiteral("Test Codes")});
    // The item indices double as the mode values: currentIndex is compared with RemoteOff,
    // LearnCodes and TestCodes elsewhere, so the item order must match those constants.
    LearnModeSelect->setCurrentIndex(RemoteOff);
    Label5 = NewLabel(Panel2, "Label5", QStringLiteral("Last Code:"));
    LastCodeLabel = NewLabel(Panel2, "LastCodeLabel", QStringLiteral("n/a"));
    Label6 = NewLabel(Panel2, "Label6", QStringLiteral("Command: "));
    LastCommandLabel = NewLabel(Panel2, "LastCommandLabel", QStringLiteral("n/a"));
    top->addWidget(Label8, 0, 0);
    top->addWidget(LearnModeSelect, 0, 1);
    top->addWidget(Label5, 1, 0);
    top->addWidget(LastCodeLabel, 1, 1);
    top->addWidget(Label6, 2, 0);
    top->addWidget(LastCommandLabel, 2, 1);
    top->setColumnStretch(1, 1);
    // Three columns (command, code, alternate code) and one header row above a row per command, so
    // command i sits in row i + 1.
    RemoteCodeGrid = Named(new TDrawGrid(3, 1 + kRemoteCommandCount, TabRemoteCodes), "RemoteCodeGrid");
    remoteTab->addWidget(Panel2);
    remoteTab->addWidget(RemoteCodeGrid, 1);

    // Bottom panel
    Panel1 = Named(new QWidget(this), "Panel1");
    auto* bottom = new QHBoxLayout(Panel1);
    bottom->setContentsMargins(0, 0, 0, 0);
    SaveBtn = Named(new QPushButton(Panel1), "SaveBtn");
    CancelBtn = Named(new QPushButton(QStringLiteral("Cancel"), Panel1), "CancelBtn");
    bottom->addStretch(1);
    bottom->addWidget(SaveBtn);
    bottom->addWidget(CancelBtn);
    outer->addWidget(Panel1);

    ServiceUpdate = Named(new QTimer(this), "ServiceUpdate");
    // A single-shot timer with a 0 ms interval fires once when the event loop is next idle, which
    // merges a burst of edits into one UpdateActions call.
    idleUpdate_ = new QTimer(this);
    idleUpdate_->setSingleShot(true);
    idleUpdate_->setInterval(0);
}

void TForm1::CreateActions()
{
    // Each action is added to the window, so its shortcuts work, and is named for lookup.
    const auto action = [this](const char* name, const QString& caption, bool checkable) {
        auto* a = Named(new QAction(caption, this), name);
        a->setCheckable(checkable);
        addAction(a);
        return a;
    };
    SaveSettingsAct = action("SaveSettingsAct", QStringLiteral("Save"), false);
    UseAudioDeviceFileAct = action("UseAudioDeviceFileAct", QStringLiteral("Use Audio Device File"), true);
    ServiceStartAct = action("ServiceStartAct", QStringLiteral("Start Service"), false);
    ServiceStopAct = action("ServiceStopAct", QStringLiteral("Stop Service"), false);
    AutoStartServiceAct = action("AutoStartServiceAct", QStringLiteral("Start At System Startup"), true);
    ActivateRemoteLearnModeAct = action("ActivateRemoteLearnModeAct", QStringLiteral("Activate Remote Learn Mode"), true);

    BindToAction(SaveBtn, SaveSettingsAct, true);
    BindToAction(CheckBox2, UseAudioDeviceFileAct, true);
    BindToAction(Button1, ServiceStartAct, true);
    BindToAction(Button2, ServiceStopAct, true);
    BindToAction(CheckBox1, AutoStartServiceAct, false);  // keeps its own caption
}

void TForm1::ConnectControls()
{
    connect(SaveSettingsAct, &QAction::triggered, this, &TForm1::SaveSettingsActExecute);
    connect(UseAudioDeviceFileAct, &QAction::triggered, this, &TForm1::UseAudioDeviceFileActExecute);
    connect(ServiceStartAct, &QAction::triggered, this, &TForm1::ServiceStartActExecute);
    connect(ServiceStopAct, &QAction::triggered, this, &TForm1::ServiceStopActExecute);
    connect(AutoStartServiceAct, &QAction::triggered, this, &TForm1::AutoStartServiceActExecute);
    connect(ActivateRemoteLearnModeAct, &QAction::triggered, this, &TForm1::ActivateRemoteLearnModeActExecute);
    connect(CancelBtn, &QPushButton::clicked, this, &TForm1::CancelBtnClick);
    connect(ServiceUpdate, &QTimer::timeout, this, &TForm1::ServiceUpdateTimer);
    connect(idleUpdate_, &QTimer::timeout, this, &TForm1::UpdateActions);
    // activated fires only on a user's choice and not on setCurrentIndex, so SetLearnMode never
    // re-enters LearnModeSelectCloseUp.
    connect(LearnModeSelect, &QComboBox::activated, this, &TForm1::LearnModeSelectCloseUp);
    // clicked comes only from the user; toggled, connected below, also fires when LoadIntoWindow
    // sets the box.
    connect(EnableComPortBtn, &QCheckBox::clicked, this, &TForm1::EnableComPortBtnClick);

    // Every edit brings the actions up to date once the loop is idle again.
    connect(AddressList, &QComboBox::editTextChanged, this, &TForm1::ScheduleUpdate);
    connect(AddressList, &QComboBox::currentIndexChanged, this, &TForm1::ScheduleUpdate);
    connect(ServerAddress, &QLineEdit::textChanged, this, &TForm1::ScheduleUpdate);
    connect(EnableComPortBtn, &QCheckBox::toggled, this, &TForm1::ScheduleUpdate);
    connect(PlaybackDevices, &QComboBox::currentIndexChanged, this, &TForm1::ScheduleUpdate);
    for (QSpinBox* field : {C_ComPortId, C_FadeInSeconds, C_FadeInStartLevel, C_FadeOutSeconds, C_FadeOutEndLevel})
        connect(field, &QSpinBox::valueChanged, this, &TForm1::ScheduleUpdate);
    connect(LearnModeSelect, &QComboBox::currentIndexChanged, this, &TForm1::ScheduleUpdate);
}

void TForm1::SetupRemoteCodeGrid()
{
    TDrawGrid* grid = RemoteCodeGrid;
    // The grid pulls its cell text, drawing, selection rules, keys and resizes from this window.
    grid->OnCellText = [this](int col, int row) { return RemoteCodeGridCellText(col, row); };
    grid->OnDrawCell = [this](QPainter& p, int col, int row, const QRect& r) { RemoteCodeGridDrawCell(p, col, row, r); };
    grid->OnSelectCell = [this](int col, int row) { return RemoteCodeGridSelectCell(col, row); };
    grid->OnKeyDown = [this](int key) { RemoteCodeGridKeyDown(key); };
    grid->OnResize = [this] { TabRemoteCodesResize(); };

    const QFontMetrics metrics(grid->font());
    // Row height is the height of a sample holding tall and descending glyphs, plus 4 pixels.
    grid->SetDefaultRowHeight(metrics.size(Qt::TextSingleLine, kRowHeightSample).height() + 4);
    int widest = 0;
    // Column 0 fits the widest command name plus 4 pixels; FitGridColumns then shares the rest
    // between the two code columns.
    for (int i = 0; i < kRemoteCommandCount; ++i)
        widest = std::max(widest, metrics.horizontalAdvance(Q(RemoteCommandName(i))));
    grid->SetColWidth(0, widest + 4);
    FitGridColumns();
}

// ---- Activation, loading and saving ----------------------------------------

void TForm1::showEvent(QShowEvent* event)
{
    // Runs on every show, but FormActivate does its work only on the first.
    QWidget::showEvent(event);
    // The settings are in the window before it is first painted.
    if (!Activated)
        FormActivate();
}

void TForm1::FormActivate()
{
    if (Activated)
        return;
    if (IsAdmin)
        AdminLabel->setText(kAdmin);
    Activated = true;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // The address and device lists are filled before loading, so the loaded device name and MAC
    // can be selected among them.
    FillControls();
    // A failed load leaves SettingsLoaded false, which keeps Save enabled even when nothing has
    // been edited.
    SettingsLoaded = LoadIntoWindow(ConfigPath);
    RemoteCodeGrid->Invalidate();
    UpdateActions();
}

void TForm1::FillControls()
{
    AddressList->clear();
    for (const std::string& address : Edited.AddressList)
        AddressList->addItem(Q(address));
    if (AddressList->count() > 0)
        AddressList->setCurrentIndex(0);
    // An empty selection falls back to the first device, or to none when the list is empty.
    FillPlaybackDevices({});
    ServerAddress->setText(Q(Edited.ServerAddress));
}

// Items := Edited's device list; selects the item equal to select (letter case
// ignored), else the first.
void TForm1::FillPlaybackDevices(const QString& select)
{
    PlaybackDevices->clear();
    for (const std::string& device : Edited.DeviceList)
        PlaybackDevices->addItem(Q(device));
    // MatchFixedString matches the whole text regardless of case; for example, "speakers" finds
    // "Speakers".
    const int found = select.isEmpty() ? -1 : PlaybackDevices->findText(select, Qt::MatchFixedString);
    if (found >= 0)
        PlaybackDevices->setCurrentIndex(found);
    else if (PlaybackDevices->count() > 0)
        PlaybackDevices->setCurrentIndex(0);
}

bool TForm1::LoadIntoWindow(const std::string& path)
{
    try {
        // A failed load or an exception returns false, and the steps after that point are skipped.
        if (!Edited.Load(path))
            return false;
        // With the device file in use, its list replaces the device list before the loaded name is
        // selected.
        if (Edited.UseAudioDeviceFile)
            Edited.SetDeviceFile(DeviceListPath);
        ServerAddress->setText(Q(Edited.ServerAddress));
        C_ComPortId->setValue(Edited.ComPort);
        EnableComPortBtn->setChecked(Edited.EnableComPort);
        FillPlaybackDevices(Q(Edited.PlaybackDeviceName));

        // An invalid stored MAC leaves the address box as FillControls filled it.
        if (TSPConfigObject::IsValidMacAddress(Edited.MacAddress)) {
            const QString identity = Q(Edited.MacAddress);
            // An identity that is one of the adapters' is selected as well, so
            // that what the window shows is what was loaded.
            const int found = AddressList->findText(identity, Qt::MatchExactly);
            if (found < 0) {
                AddressList->insertItem(0, identity);
                AddressList->setCurrentIndex(0);
            } else {
                AddressList->setCurrentIndex(found);
            }
            AddressList->setEditText(identity);
        }

        PrimaryCodes = Edited.RemotePrimary;
        SecondaryCodes = Edited.RemoteSecondary;
        // Snapshot is taken from Edited before the fade fields are set; SaveSettingsActUpdate
        // later compares the window's values against it.
        Snapshot.Assign(Edited);
        UseAudioDeviceFileAct->setChecked(Edited.UseAudioDeviceFile);
        // Integer division keeps whole seconds, so 2500 ms shows as 2 and would be written back as
        // 2000 ms.
        C_FadeInSeconds->setValue(Edited.FadeInMS / 1000);
        C_FadeInStartLevel->setValue(Edited.FadeInStartLevel);
        C_FadeOutEndLevel->setValue(Edited.FadeOutEndLevel);
        C_FadeOutSeconds->setValue(Edited.FadeOutMS / 1000);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TForm1::WindowToSettings()
{
    // Called by every Save update, so Edited always reflects the window by the time it is compared
    // or saved.
    Edited.ServerAddress = S(ServerAddress->text());
    // Nothing is selected only when the device list is empty.
    Edited.SelectDevice(PlaybackDevices->currentIndex() >= 0 ? S(PlaybackDevices->currentText()) : std::string());
    // The editable box's text, so a typed address counts as well as a listed one.
    Edited.MacAddress = S(AddressList->currentText());
    Edited.SetComPort(C_ComPortId->value());
    Edited.EnableComPort = EnableComPortBtn->isChecked();
    Edited.RemotePrimary = PrimaryCodes;
    Edited.RemoteSecondary = SecondaryCodes;
    Edited.SetFadeInMS(C_FadeInSeconds->value() * 1000);
    Edited.SetFadeInStartLevel(C_FadeInStartLevel->value());
    Edited.SetFadeOutMS(C_FadeOutSeconds->value() * 1000);
    Edited.SetFadeOutEndLevel(C_FadeOutEndLevel->value());
}

bool TForm1::SaveSettings(const std::string& path)
{
    try {
        WindowToSettings();
        // Save writes a new file and renames it over the old one: a failure
        // leaves the file on disk as it was.
        if (!Edited.Save(path))
            return false;
        // Snapshot moves only after the file has been written, so a failed save leaves Save
        // enabled.
        Snapshot.Assign(Edited);
        SettingsLoaded = true;
        SaveSettingsActUpdate();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TForm1::SaveSettingsActUpdate()
{
    WindowToSettings();
    // Enabled when no file has been loaded or saved yet, or when the window differs from the last
    // loaded or saved state.
    SaveSettingsAct->setEnabled(!(SettingsLoaded && Snapshot.Equals(Edited)));
}

void TForm1::SaveSettingsActExecute()
{
    // The address is checked only here; an invalid one shows a warning and nothing is saved.
    const QString identity = AddressList->currentText();
    if (!TSPConfigObject::IsValidMacAddress(S(identity))) {
        boxes_.Warning(QStringLiteral("The MAC address is not valid \"") + identity + "\".");
        return;
    }
    if (!SaveSettings(ConfigPath))
        boxes_.Warning(Quoted(QStringLiteral("Unable to save settings to the file "), ConfigPath));
    ScheduleUpdate();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    event->setAccepted(FormCloseQuery());
}

bool TForm1::FormCloseQuery()
{
    // Recomputes Save first, so the test below sees the current edits.
    SaveSettingsActUpdate();
    if (!SaveSettingsAct->isEnabled())
        return true;
    // Yes saves and closes unless saving fails, Ignore closes without saving, and a box closed
    // without a button keeps the window open.
    switch (boxes_.Confirm(QStringLiteral("Save changes to disk before closing configuration program?"),
                           IMessageBoxes::TButtons::YesIgnore)) {
    case IMessageBoxes::TAnswer::Yes:
        if (SaveSettings(ConfigPath))
            return true;
        boxes_.Error(Quoted(QStringLiteral("Unable to save setting to disk file "), ConfigPath));
        return false;
    case IMessageBoxes::TAnswer::Ignore:
        return true;
    default:
        return false;
    }
}

void TForm1::CancelBtnClick()
{
    close();
}

void TForm1::UseAudioDeviceFileActUpdate()
{
    // DeviceFileExists is refreshed by every service query, so this action follows the file
    // appearing or disappearing.
    UseAudioDeviceFileAct->setEnabled(DeviceFileExists);
}

void TForm1::UseAudioDeviceFileActExecute()
{
    // Keeps the current device across the list change; with nothing selected the empty text picks
    // the first device.
    const QString selected = PlaybackDevices->currentIndex() >= 0 ? PlaybackDevices->currentText() : QString();
    // An empty path turns the device file off.
    Edited.SetDeviceFile(UseAudioDeviceFileAct->isChecked() ? DeviceListPath : std::string());
    FillPlaybackDevices(selected);
    ScheduleUpdate();
}

// ---- Actions -----------------------------------------------------------------

void TForm1::ScheduleUpdate()
{
    // While a run is already pending the timer is left alone, so several edits still give one
    // update.
    if (!idleUpdate_->isActive())
        idleUpdate_->start();
}

void TForm1::UpdateActions()
{
    // Stopping the timer lets a direct call cancel a pending idle one.
    idleUpdate_->stop();
    // Until the window is first shown its controls do not hold the settings yet.
    if (Activated)
        SaveSettingsActUpdate();
    UseAudioDeviceFileActUpdate();
    ServiceStartActUpdate();
    ServiceStopActUpdate();
    AutoStartServiceActUpdate();
    ActivateRemoteLearnModeActUpdate();
}

// ---- Service control ---------------------------------------------------------

void TForm1::ShowServiceState()
{
    ServiceStateLabel->setText(kStatePrefix + ServiceStateText(ServiceStatus));
}

void TForm1::ServiceUpdateTimer()
{
    // The timer stays stopped while the query runs and is restarted only by the answer, so the
    // timer keeps at most one query in flight.
    ServiceUpdate->stop();
    // Until the first answer, the state is being checked; later the last
    // known state stays on show while the query runs.
    if (ServiceStatus == ssUnknown)
        ShowServiceState();
    ++pendingQueries_;
    // DeviceListPath is copied into the call because the call runs on the worker thread. The call
    // reads no widgets and hands its answer back as a queued call.
    serviceCalls_.Queue([this, deviceListPath = DeviceListPath] {
        TServiceQuery answer;
        if (ServiceInstalled(kServiceDisplayName)) {
            const int state = QueryServiceState(kServiceDisplayName);
            // Service states from SERVICE_STOPPED to SERVICE_PAUSED map by adding 1; any other
            // state leaves ssUnknown.
            if (state >= SERVICE_STOPPED && state <= SERVICE_PAUSED)
                answer.Status = state + 1;
        } else {
            answer.Status = ssNotInstalled;
        }
        answer.DeviceFileExists = FileExists(deviceListPath);
        int startType = 0;
        // AutoStart is false whenever the start-type query fails.
        answer.AutoStart = QueryServiceStartType(kServiceDisplayName, startType) && startType == SERVICE_AUTO_START;
        // The answer is posted to the window's thread, which applies it in ServiceQueryAnswered.
        QMetaObject::invokeMethod(this, [this, answer] { ServiceQueryAnswered(answer); }, Qt::QueuedConnection);
    });
}

void TForm1::ServiceQueryAnswered(const TServiceQuery& answer)
{
    --pendingQueries_;
    ServiceStatus = answer.Status;
    DeviceFileExists = answer.DeviceFileExists;
    AutoStart = answer.AutoStart;
    ShowServiceState();
    // Later queries come every 3 seconds, counted from each answer.
    ServiceUpdate->setInterval(3000);
    ServiceUpdate->start();
    UpdateActions();
    emit ServiceAnswered();
}

void TForm1::ServiceCall(std::function<bool()> call, std::function<void(bool)> done)
{
    // While any call is pending, the service Update methods keep start, stop and auto-start
    // disabled, so a second call cannot be queued from those actions.
    ++pendingServiceCalls_;
    UpdateActions();
    // call runs on the worker; done runs on the window's thread after the count has dropped, and
    // UpdateActions then re-enables the actions.
    serviceCalls_.Queue([this, call = std::move(call), done = std::move(done)] {
        const bool ok = call();
        QMetaObject::invokeMethod(
            this,
            [this, ok, done] {
                --pendingServiceCalls_;
                done(ok);
                UpdateActions();
                emit ServiceAnswered();
            },
            Qt::QueuedConnection);
    });
}

void TForm1::ServiceStartActUpdate()
{
    ServiceStartAct->setEnabled(ServiceStatus == ssStopped && IsAdmin && pendingServiceCalls_ == 0);
}

void TForm1::ServiceStopActUpdate()
{
    ServiceStopAct->setEnabled((ServiceStatus == ssRunning || ServiceStatus == ssPaused) && IsAdmin &&
                               pendingServiceCalls_ == 0);
}

void TForm1::AutoStartServiceActUpdate()
{
    AutoStartServiceAct->setEnabled(IsAdmin && ServiceStatus != ssUnknown && pendingServiceCalls_ == 0);
    // Checked only once a state is known, so the box reads unchecked while the first query runs.
    AutoStartServiceAct->setChecked(AutoStart && ServiceStatus != ssUnknown);
}

void TForm1::ServiceStartActExecute()
{
    // An open port is closed first, which also resets the learn mode.
    if (ComRx1.Active())
        ActivateRemoteLearnModeActExecute();
    SaveSettingsActUpdate();
    if (SaveSettingsAct->isEnabled()) {
        const auto answer = boxes_.Confirm(QStringLiteral("Save changes to setting before starting service?"),
                                           IMessageBoxes::TButtons::YesNo);
        if (answer == IMessageBoxes::TAnswer::Yes) {
            if (!SaveSettings(ConfigPath)) {
                boxes_.Error(Quoted(QStringLiteral("Unable to save setting to disk file "), ConfigPath));
                UpdateActions();
                return;
            }
        } else if (answer != IMessageBoxes::TAnswer::No) {
            UpdateActions();
            return;
        }
    }
    ServiceCall([] { return StartServiceByName(kServiceDisplayName); },
                [this](bool ok) {
                    if (!ok)
                        return;  // the next query shows the real state
                    // Shown until the next query reports the real state.
                    ServiceStatus = ssStartPending;
                    ShowServiceState();
                });
}

void TForm1::ServiceStopActExecute()
{
    ServiceCall([] { return StopServiceByName(kServiceDisplayName); },
                [this](bool ok) {
                    if (!ok)
                        return;
                    ServiceStatus = ssStopPending;
                    ShowServiceState();
                });
}

void TForm1::AutoStartServiceActExecute()
{
    // Toggles from the last known AutoStart, not from the check box, which may already show the
    // flip its click caused.
    const bool automatic = !AutoStart;
    ServiceCall(
        [automatic] {
            return SetServiceStartType(kServiceDisplayName, automatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START);
        },
        [this, automatic](bool ok) {
            // On failure AutoStart is unchanged, and the following UpdateActions puts the check
            // box back to it.
            if (ok)
                AutoStart = automatic;
        });
}

// ---- Remote learn mode -------------------------------------------------------

void TForm1::SetLearnMode(int mode)
{
    // setCurrentIndex does not emit activated, so this does not re-enter LearnModeSelectCloseUp.
    LearnModeSelect->setCurrentIndex(mode);
}

void TForm1::LearnModeSelectCloseUp()
{
    const int mode = LearnModeSelect->currentIndex();
    // Resets the mode, closes the port if it is open and explains why.
    const auto refuse = [this](const QString& text) {
        SetLearnMode(RemoteOff);
        // "Remote Off" never stands beside an open port.
        if (ComRx1.Active())
            ActivateRemoteLearnModeActExecute();
        boxes_.Information(text);
    };
    // The remote can be used only when the service is not installed or is stopped; a state still
    // being checked is refused too.
    if (ServiceStatus != ssNotInstalled && ServiceStatus != ssStopped) {
        refuse(QStringLiteral("Stop the audio service in the general tab to configure/test the remote"));
        return;
    }
    if (!EnableComPortBtn->isChecked()) {
        refuse(QStringLiteral("Enable the display com port in the general tab to configure/test the remote"));
        return;
    }
    const bool open = ComRx1.Active();
    // Opens or closes the port to match the mode; switching between Learn and Test with the port
    // open leaves it open.
    if ((mode == RemoteOff && open) || (mode != RemoteOff && !open))
        ActivateRemoteLearnModeActExecute();
}

void TForm1::ActivateRemoteLearnModeActUpdate()
{
    ActivateRemoteLearnModeAct->setEnabled(true);
    ActivateRemoteLearnModeAct->setChecked(ComRx1.Active());
}

void TForm1::ActivateRemoteLearnModeActExecute()
{
    try {
        // If opening throws, the port stays closed, the mode goes back to Remote Off, the port
        // number is editable again and the error is shown.
        SetPortOpen(!ComRx1.Active());
    } catch (const std::exception& e) {
        SetLearnMode(RemoteOff);
        C_ComPortId->setEnabled(true);
        ActivateRemoteLearnModeActUpdate();
        boxes_.Error(QString::fromStdString(e.what()));
        return;
    }
    const bool open = ComRx1.Active();
    // The port number is locked while the port is open.
    C_ComPortId->setEnabled(!open);
    if (!open)
        SetLearnMode(RemoteOff);
    ActivateRemoteLearnModeActUpdate();
}

void TForm1::SetPortOpen(bool open)
{
    if (ComRx1.Active() == open)
        return;
    if (open) {
        // For example, port 3 gives "Com3".
        ComRx1.PortName = "Com" + std::to_string(C_ComPortId->value());
        // Starts a new line buffer so no partial code from an earlier session leaks in.
        RxText.clear();
        rxOverflow_ = false;
        ComRx1.SetActive(true);
    } else {
        ComRx1.SetActive(false);
    }
}

void TForm1::EnableComPortBtnClick()
{
    if (!EnableComPortBtn->isChecked() && ComRx1.Active())
        ActivateRemoteLearnModeActExecute();
}

void TForm1::ComRx1Data(void*, uint8_t data)
{
    // A carriage return ends a code. Other bytes below 32, line feed included, are dropped below.
    if (data == 13) {
        // The moved-from string is cleared explicitly, since a move leaves it in an unspecified
        // state.
        const std::string code = std::move(RxText);
        RxText.clear();
        const bool overflow = rxOverflow_;
        rxOverflow_ = false;
        // An empty line or one longer than a code can be is no code.
        if (code.empty() || overflow)
            return;
        const int mode = LearnModeSelect->currentIndex();
        // In Remote Off, completed codes are dropped.
        if (mode != LearnCodes && mode != TestCodes)
            return;
        LastCodeLabel->setText(Q(code));
        LastCommandLabel->setText(QStringLiteral("n/a"));
        if (mode == LearnCodes)
            LearnCode(code);
        else
            TestCode(code);
        return;
    }
    if (data < 32)
        return;
    // Characters past MaxRxText are discarded and the line is flagged, so the whole line is thrown
    // away at its carriage return.
    if (RxText.size() < MaxRxText)
        RxText += static_cast<char>(data);
    else
        rxOverflow_ = true;
}

void TForm1::LearnCode(const std::string& code)
{
    // The selected command is the grid row minus the header row, so it is -1 while the header row
    // is selected.
    const int s = RemoteCodeGrid->Row() - 1;
    const int col = RemoteCodeGrid->Col();
    // Takes the code away from every command that has it as a primary. The selected command's
    // primary is simply cleared, since it is set again below; any other command's alternate moves
    // up, so column 2 never holds a code beside an empty column 1.
    for (int a = 0; a < kRemoteCommandCount; ++a) {
        auto& primary = PrimaryCodes[static_cast<size_t>(a)].Text;
        auto& secondary = SecondaryCodes[static_cast<size_t>(a)].Text;
        if (!SameText(primary, code))
            continue;
        if (a == s) {
            primary.clear();
        } else {
            primary = secondary;
            secondary.clear();
        }
    }
    // Then removes the code from every alternate, so one code maps to at most one cell.
    for (auto& row : SecondaryCodes)
        if (SameText(row.Text, code))
            row.Text.clear();

    LastCodeLabel->setText(Q(code));
    LastCommandLabel->setText(Q(RemoteCommandName(s)));
    // Stores the code in the selected row. For example, with row 3 and column 2 selected and a
    // primary present, the code becomes the alternate; with an empty primary or column 1 selected,
    // it becomes the primary.
    if (s >= 0 && s < kRemoteCommandCount) {
        auto& primary = PrimaryCodes[static_cast<size_t>(s)].Text;
        if (col == 2 && !primary.empty())
            SecondaryCodes[static_cast<size_t>(s)].Text = code;
        else
            primary = code;  // column 1, or column 2 of a command without a code
    }
    RemoteCodeGrid->Invalidate();
    ScheduleUpdate();
}

void TForm1::TestCode(const std::string& code)
{
    // Primaries are searched before alternates and the first match wins; the matching cell is
    // selected and the command's name is shown.
    for (int a = 0; a < kRemoteCommandCount; ++a) {
        if (SameText(PrimaryCodes[static_cast<size_t>(a)].Text, code)) {
            LastCommandLabel->setText(Q(RemoteCommandName(a)));
            RemoteCodeGrid->SelectCell(1, a + 1);
            return;
        }
    }
    for (int b = 0; b < kRemoteCommandCount; ++b) {
        if (SameText(SecondaryCodes[static_cast<size_t>(b)].Text, code)) {
            LastCommandLabel->setText(Q(RemoteCommandName(b)));
            RemoteCodeGrid->SelectCell(2, b + 1);
            return;
        }
    }
}

void TForm1::ClearSelectedCode()
{
    const int r = RemoteCodeGrid->Row() - 1;
    if (r < 0 || r >= kRemoteCommandCount)
        return;
    auto& primary = PrimaryCodes[static_cast<size_t>(r)].Text;
    auto& secondary = SecondaryCodes[static_cast<size_t>(r)].Text;
    // Deleting a primary moves the alternate up into its place; deleting from column 0 does
    // nothing.
    if (RemoteCodeGrid->Col() == 1) {
        primary = secondary;
        secondary.clear();
    } else if (RemoteCodeGrid->Col() == 2) {
        secondary.clear();
    }
    RemoteCodeGrid->Invalidate();
    ScheduleUpdate();
}

QString TForm1::RemoteCodeGridCellText(int col, int row) const
{
    if (row == 0) {
        switch (col) {
        case 0:
            return QStringLiteral("Command");
        case 1:
            return QStringLiteral("Code");
        default:
            return QStringLiteral("Alternate Code");
        }
    }
    const int command = row - 1;
    if (command < 0 || command >= kRemoteCommandCount)
        return {};
    if (col == 0)
        return Q(RemoteCommandName(command));
    // Empty codes show as "n/u".
    const std::string& code = (col == 1 ? PrimaryCodes : SecondaryCodes)[static_cast<size_t>(command)].Text;
    return code.empty() ? QStringLiteral("n/u") : Q(code);
}

void TForm1::RemoteCodeGridDrawCell(QPainter& painter, int col, int row, const QRect& rect)
{
    const QFontMetrics metrics(painter.font());
    // Text starts 1 pixel in from the left and its baseline sits one ascent below the cell's top
    // plus 1.
    painter.drawText(rect.left() + 1, rect.top() + 1 + metrics.ascent(), RemoteCodeGridCellText(col, row));
}

bool TForm1::RemoteCodeGridSelectCell(int col, int row)
{
    // Columns 0 and 1 are always selectable, but column 2 only for a command that has a primary
    // code. This keeps learn mode from filling an alternate beside an empty primary.
    if (col != 2)
        return true;
    const int command = row - 1;
    return command >= 0 && command < kRemoteCommandCount &&
           !PrimaryCodes[static_cast<size_t>(command)].Text.empty();
}

void TForm1::RemoteCodeGridKeyDown(int key)
{
    if (key == Qt::Key_Delete)
        ClearSelectedCode();
}

void TForm1::TabRemoteCodesResize()
{
    FitGridColumns();
}

void TForm1::FitGridColumns()
{
    TDrawGrid* grid = RemoteCodeGrid;
    // The two code columns share what is left after column 0 and a 20-pixel margin, each at least
    // 60 pixels wide; for example, a client width of 320 and a column 0 of 100 give (320 - 100 -
    // 20) / 2 = 100.
    const int width = std::max(60, (grid->ClientWidth() - grid->ColWidth(0) - 20) / 2);
    grid->SetColWidth(1, width);
    grid->SetColWidth(2, width);
}
