/*
 * Implements the service module's lifecycle. The constructor creates the player control module and
 * routes its warnings into the event log. ServiceStart waits for an audio device, checks the
 * configuration file and activates the control. ServiceExecute then loops until the control goes
 * inactive or a stop is flagged. The stop and shutdown handlers only set StopRequested, so the run
 * loop ends and switches the player off. Install and uninstall add and remove the event source's
 * registry entry, and the global SBPControl mirrors control_ while this object lives.
 */
#include "service/ZandorPlayUnit1.hpp"

#include "platform/core/Exception.hpp"
#include "platform/core/System.hpp"
#include "platform/registry/Registry.hpp"
#include "platform/waveout/WaveOut.hpp"
#include "service/audio/PlayerModule.hpp"
#include "service/control/SBPControlMod.hpp"
#include "platform/core/AtomicFile.hpp"
#include "shared/config/ConfigObject.hpp"
#include "shared/config/SPConfigObject.hpp"

#include <sys/stat.h>

// Does not own the module: control_ does, and the destructor clears this pointer before control_
// is reset.
TSBPControl* SBPControl = nullptr;

const char* const TZandorPlay::kEventSourceKey = "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\";

namespace {

constexpr char Q = '"';
const char* const CRLF = "\r\n";

// Only a regular file counts; a directory, or a path that stat cannot reach, gives false.
bool FileExists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TZandorPlay::TZandorPlay() : TService(kServiceName, kDisplayName)
{
    ServiceStartName = kServiceAccount;
    AllowPause = false;
    WaitHint = 5000;
    StopRequested = false;
    // SBPControl is set right after this, so the global always points at the object that control_
    // owns.
    control_ = std::make_unique<TSBPControl>();
    SBPControl = control_.get();
    // A track whose sound broke off leaves one warning in the event log.
    control_->PlayerMod->OnWarning = [this](TPlayerMod*, uint16_t, const std::string& text) { LogWarning(text); };
    control_->OnWarning = [this](TSBPControl*, const std::string& text) { LogWarning(text); };
}

TZandorPlay::~TZandorPlay()
{
    SBPControl = nullptr;
    control_.reset();
}

void TZandorPlay::ServiceStart(bool& started)
{
    started = StartPlayer();
}

// Returns true only when this call activated the control. If the control was already active it
// returns false, though the device list below is still written.
bool TZandorPlay::StartPlayer()
{
    bool started = false;

    // A sound card's driver may show up late: wait up to 60 s, 100 ms at a time.
    // A stop request ends the wait at once.
    int remaining = 60000;
    // At most 600 slices of 100 ms; a device that appears on any pass ends the wait early.
    while (!StopRequested && !Terminated() && waveOutGetNumDevs() == 0 && remaining > 0) {
        remaining -= 100;
        ProcessRequestsFor(100);
    }
    // Checked again after the loop, so both a stop request and a timeout without a device end here
    // with an error.
    if (waveOutGetNumDevs() == 0) {
        LogError("No audio devices where found, unable to start player.");
        return false;
    }

    const std::string& configFile = control_->ConfigFileName;
    if (!FileExists(configFile)) {
        LogError(std::string("The configuration file ") + Q + configFile + Q +
                 " could not be found, Unable to start player." + CRLF +
                 "Run the ZandorPlayCfg program as Administrator to create a configuration file.");
        return false;
    }

    // Only an inactive control is activated and announced; an already active one skips every start
    // message and warning.
    if (!control_->Active()) {
        control_->SetActive(true);
        const TSPConfigObject& settings = *control_->Settings;
        std::string message = std::string("The Zandor Play service was started.") + CRLF + "  Player identifier " + Q +
                              settings.MacAddress + Q + "." + CRLF + "  Playback device " + Q +
                              settings.PlaybackDeviceName + Q + ".";
        if (control_->IsRemoteActive())
            message += std::string("  Zandor Remote com port ") + Q + control_->GetComPortName() + Q + ".";
        LogInfo(message);

        // The com port warning is only logged when the remote is not active and an error text was
        // recorded.
        if (!control_->IsRemoteActive() && !control_->LastComError.empty())
            LogWarning("The com port " + control_->GetComPortName() +
                       " for the remote/display device could not be activated." + CRLF + control_->LastComError);
        if (!settings.DeviceFound)
            LogWarning(std::string("The configured audio device was not found, using the Windows default audio "
                                   "device instead.") +
                       CRLF + "Upade the service configuration using ZandorPlayCfg program.");
        started = true;
    }

    // For "/etc/zp/config.ini" dir is "/etc/zp/". Without a '/', rfind gives npos and npos + 1
    // wraps to 0, so dir is empty and the bare file name is used.
    const std::string dir = configFile.substr(0, configFile.rfind('/') + 1);
    const std::string listFile = dir + "AudioDevicesFound.txt";
    // A failed write only warns; it does not change the start result.
    try {
        WriteFileAtomically(listFile, kvtext::JoinLines(control_->Settings->DeviceList));
    } catch (const std::exception&) {
        LogWarning(std::string("Unable to save the list of audio devices to disk.") + CRLF + " File Name: " + Q +
                   listFile + Q + ".");
    }
    return started;
}

// After the loop the player is switched off only for a stop request. When the control went
// inactive by itself, or the service was terminated, it is left as it is.
void TZandorPlay::ServiceExecute()
{
    // A stop request ends the wait at once; the slice only bounds how soon an
    // inactive player control is noticed. Each wake-up costs CPU on an idle
    // machine, so the slice is a second.
    while (SBPControl && SBPControl->Active() && !StopRequested && !Terminated())
        ProcessRequestsFor(1000);
    if (StopRequested && SBPControl && SBPControl->Active())
        SBPControl->SetActive(false);
}

// Only flags the stop; ServiceExecute sees the flag within one slice and does the deactivation
// there.
void TZandorPlay::ServiceStop(bool& stopped)
{
    StopRequested = true;
    stopped = true;
    LogInfo("The ZANDOR player service was stopped.");
}

// Same as ServiceStop, but with no result to report.
void TZandorPlay::ServiceShutdown()
{
    StopRequested = true;
    LogInfo("The ZANDOR player service was stopped.");
}

// Nothing is written when the key can neither be opened nor created.
void TZandorPlay::ServiceAfterInstall()
{
    TRegistry reg;
    if (reg.OpenKey(std::string(kEventSourceKey) + Name(), true)) {
        reg.WriteString("EventMessageFile", GetModuleFileNameStr());
        reg.WriteInteger("TypesSupported", 7);
        reg.CloseKey();
    }
}

// The key is deleted only when it exists, so an uninstall after a failed registration does nothing
// here.
void TZandorPlay::ServiceAfterUninstall()
{
    TRegistry reg;
    const std::string key = std::string(kEventSourceKey) + Name();
    if (reg.KeyExists(key))
        reg.DeleteKey(key);
}
