#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/protocol/SBPModule.hpp"

class TSPConfigObject;
class TRemoteDisplayMod;

// The player control module: owns the settings and the modules that play, and
// switches the player on and off for the service. Created, switched and
// destroyed on the service thread.
class TSBPControl {
public:
    TSBPControl();
    ~TSBPControl();
    TSBPControl(const TSBPControl&) = delete;
    TSBPControl& operator=(const TSBPControl&) = delete;

    // The server connection; owned. Declared first: it is torn down last.
    std::unique_ptr<TSBModule> SBModule;
    // Directory of the executable + "ZandorPlaySvc.config".
    std::string ConfigFileName;
    // Loaded at each switch-on.
    std::unique_ptr<TSPConfigObject> Settings;
    // Wave-out device of both channels; -1 = the default device.
    int DeviceIndex = -1;
    // Message of the last failed COM port activation; cleared at each switch.
    std::string LastComError;

    // True while the connection thread runs (from switch-on to switch-off).
    bool Active() const;
    // Clears LastComError; switches on or off when value differs from Active.
    void SetActive(bool value);
    void SetPlaybackDevice(int index);

    bool IsRemoteActive() const;
    std::string GetComPortName() const;
    // Deactivates the bridge, sets its port name, and reactivates it when it was
    // active and the name is not empty.
    void SetComPortName(const std::string& name);
    // Sends "IR  " with the code to the server. Serial receive thread.
    void SendIrCode(uint32_t code);

    // The remote/display bridge; owned.
    std::unique_ptr<TRemoteDisplayMod> RemoteDisplayMod;

private:
    void SwitchOn();
    void SwitchOff();

    // Answers status requests until the player plays: one "STMd", one "STMu", then nothing.
    TIdleStatusResponder idleStatus_;
};
