#pragma once

#include "platform/service/ServiceHost.hpp"

#include <memory>

class TSBPControl;

// The player's service module: start checks, run loop and stop. All handlers run
// on the service thread.
class TZandorPlay : public TService {
public:
    // Creates the player control module and stores it in the global reference.
    TZandorPlay();
    ~TZandorPlay() override;

    void ServiceStart(bool& started) override;
    void ServiceExecute() override;
    void ServiceStop(bool& stopped) override;
    void ServiceShutdown() override;
    void ServiceAfterInstall() override;
    void ServiceAfterUninstall() override;

    bool StopRequested = false;

    static constexpr const char* kServiceName = "ZandorPlay";
    static constexpr const char* kDisplayName = "Zandor Play";
    // The system user the package creates for the service.
    static constexpr const char* kServiceAccount = "zandorplay";

    static constexpr int kCategory = 100;
    static constexpr int kErrorId = 256;
    static constexpr int kInfoId = 768;
    // Registry key of the event source.
    static const char* const kEventSourceKey;

private:
    bool StartPlayer();
    void LogError(const std::string& text) { LogMessage(text, TEventType::Error, kCategory, kErrorId); }
    void LogWarning(const std::string& text) { LogMessage(text, TEventType::Warning, kCategory, kErrorId); }
    void LogInfo(const std::string& text) { LogMessage(text, TEventType::Information, kCategory, kInfoId); }

    std::unique_ptr<TSBPControl> control_;
};

// The program-wide reference to the player control module, set while the service
// module exists.
extern TSBPControl* SBPControl;
