#pragma once

#include "platform/security/Security.hpp"
#include "platform/service/ServiceManager.hpp"

#include <functional>
#include <memory>
#include <string>

// The player service's calls of the configuration program. Each call opens
// the service control manager afresh, finds the service's key name from its
// display name and answers false or -1 on any failure; nothing throws.
//
// The calls may block for as long as the manager takes (systemctl, a slow
// disk), so the window makes them off its own thread. Any thread may call
// them, several at once.

inline constexpr const char* kServiceDisplayName = "Zandor Play";

// True when a service with this display name is known to the manager.
bool ServiceInstalled(const std::string& displayName);
// The service's state 1..7 (SERVICE_STOPPED .. SERVICE_PAUSED), or -1.
int QueryServiceState(const std::string& displayName);
// True and the start type (SERVICE_AUTO_START or SERVICE_DEMAND_START);
// false and 0 when it cannot be read.
bool QueryServiceStartType(const std::string& displayName, int& startType);
bool SetServiceStartType(const std::string& displayName, int startType);
bool StartServiceByName(const std::string& displayName);
bool StopServiceByName(const std::string& displayName);

// Makes the manager that each call opens. The default (an empty factory) is
// TServiceManager::ForThisMachine. Tests put a stand-in here before the window
// is created; the factory is called on the threads that make the calls.
using TServiceManagerFactory = std::function<std::unique_ptr<TServiceManager>()>;
void SetServiceManagerFactory(TServiceManagerFactory factory);
