#include "service/protocol/SBPControlMod.hpp"

#include "platform/core/System.hpp"
#include "shared/config/SPConfigObject.hpp"

TSBPControl::TSBPControl()
    : ConfigFileName(ExeDirectory() + "ZandorPlaySvc.config"), Settings(std::make_unique<TSPConfigObject>())
{
    SetPlaybackDevice(-1);
}

TSBPControl::~TSBPControl()
{
    if (Active())
        SwitchOff();
}

bool TSBPControl::Active() const
{
    return active_;
}

void TSBPControl::SetActive(bool value)
{
    LastComError.clear();
    if (value == Active())
        return;
    if (value)
        SwitchOn();
    else
        SwitchOff();
}

void TSBPControl::SetPlaybackDevice(int index)
{
    DeviceIndex = index;
}

void TSBPControl::SwitchOn()
{
    Settings->Load(ConfigFileName);
    // List entry 0 is "Windows Default", the default device (-1); entry k is device k-1.
    SetPlaybackDevice(Settings->PlaybackDeviceIndex - 1);
    active_ = true;
}

void TSBPControl::SwitchOff()
{
    active_ = false;
}

bool TSBPControl::IsRemoteActive() const
{
    return false;
}

std::string TSBPControl::GetComPortName() const
{
    return {};
}
