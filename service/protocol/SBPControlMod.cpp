#include "service/protocol/SBPControlMod.hpp"

#include "platform/core/System.hpp"
#include "service/remote/RmtDisplayMod.hpp"
#include "shared/config/CLI_RemoteCodes.hpp"
#include "shared/config/SPConfigObject.hpp"

TSBPControl::TSBPControl()
    : SBModule(std::make_unique<TSBModule>()),
      ConfigFileName(ExeDirectory() + "ZandorPlaySvc.config"),
      Settings(std::make_unique<TSPConfigObject>())
{
    SBModule->OnStatusRequest = [this](TSBModule* sender, TStatRecord& record, bool& skip) {
        idleStatus_.HandleStatusRequest(sender, record, skip);
    };
    SetPlaybackDevice(-1);
    RemoteDisplayMod = std::make_unique<TRemoteDisplayMod>();
    RemoteDisplayMod->OnIrCode = [this](TRemoteDisplayMod*, uint32_t code) { SendIrCode(code); };
}

TSBPControl::~TSBPControl()
{
    if (SBModule)
        SwitchOff();
}

bool TSBPControl::Active() const
{
    return SBModule && SBModule->IsActive();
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

    TRemoteCodeLists lists;
    for (const auto& row : Settings->RemotePrimary)
        lists.Primary.push_back(row.Text);
    for (const auto& row : Settings->RemoteSecondary)
        lists.Secondary.push_back(row.Text);
    RemoteDisplayMod->SetCodeMap(lists, [](int index) { return RemoteCommandCode(index); });

    if (Settings->EnableComPort) {
        SetComPortName("COM" + std::to_string(Settings->ComPort));
        try {
            RemoteDisplayMod->SetActive(true);
        } catch (const std::exception& e) {
            LastComError = e.what();
        }
    } else {
        SetComPortName("");
    }

    idleStatus_.Reset();
    SBModule->Connect(Settings->ServerAddress, Settings->ServerPort, Settings->GetMacBytes());
}

void TSBPControl::SwitchOff()
{
    // Always: a thread that is still connecting must end before the modules it uses.
    SBModule->Disconnect();
    if (RemoteDisplayMod->IsActive())
        RemoteDisplayMod->SetActive(false);
}

bool TSBPControl::IsRemoteActive() const
{
    return RemoteDisplayMod && RemoteDisplayMod->IsActive();
}

std::string TSBPControl::GetComPortName() const
{
    return RemoteDisplayMod ? RemoteDisplayMod->PortName : std::string();
}

void TSBPControl::SetComPortName(const std::string& name)
{
    if (!RemoteDisplayMod)
        return;
    const bool wasActive = RemoteDisplayMod->IsActive();
    RemoteDisplayMod->SetActive(false);
    RemoteDisplayMod->PortName = name;
    if (wasActive && !name.empty())
        RemoteDisplayMod->SetActive(true);
}

void TSBPControl::SendIrCode(uint32_t code)
{
    SBModule->SendIr(code);
}
