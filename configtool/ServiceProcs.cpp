/*
 * Each public call opens its own manager through the factory, looks up the service's key name from
 * its display name and passes the request on. The manager is destroyed when the call returns. The
 * factory is copied under the mutex and then called outside the lock, so a slow factory does not
 * hold up other threads, and SetServiceManagerFactory may replace it at any time.
 */
#include "configtool/ServiceProcs.hpp"

#include <mutex>

namespace {

std::mutex g_factoryMutex;
TServiceManagerFactory g_factory;  // under g_factoryMutex

std::unique_ptr<TServiceManager> OpenManager()
{
    // Copied so the factory runs outside the lock.
    TServiceManagerFactory factory;
    {
        std::lock_guard lock(g_factoryMutex);
        factory = g_factory;
    }
    return factory ? factory() : TServiceManager::ForThisMachine();
}

// The manager and the service's key name, or no manager when either is missing.
std::unique_ptr<TServiceManager> OpenService(const std::string& displayName, std::string& keyName)
{
    auto manager = OpenManager();
    if (!manager || !manager->GetServiceKeyName(displayName, keyName))
        return nullptr;
    return manager;
}

}  // namespace

void SetServiceManagerFactory(TServiceManagerFactory factory)
{
    std::lock_guard lock(g_factoryMutex);
    g_factory = std::move(factory);
}

bool ServiceInstalled(const std::string& displayName)
{
    std::string key;
    // The manager is opened only to prove that the lookup works, and is released at once.
    return OpenService(displayName, key) != nullptr;
}

int QueryServiceState(const std::string& displayName)
{
    std::string key;
    const auto manager = OpenService(displayName, key);
    if (!manager)
        return -1;
    return manager->QueryServiceState(key);
}

bool QueryServiceStartType(const std::string& displayName, int& startType)
{
    startType = 0;
    std::string key;
    const auto manager = OpenService(displayName, key);
    if (!manager || !manager->QueryServiceStartType(key, startType)) {
        // Reset again because the manager may have written a value before it failed; the caller
        // sees 0 on every failure.
        startType = 0;
        return false;
    }
    return true;
}

bool SetServiceStartType(const std::string& displayName, int startType)
{
    std::string key;
    const auto manager = OpenService(displayName, key);
    return manager && manager->SetServiceStartType(key, startType);
}

bool StartServiceByName(const std::string& displayName)
{
    std::string key;
    const auto manager = OpenService(displayName, key);
    return manager && manager->StartService(key);
}

bool StopServiceByName(const std::string& displayName)
{
    std::string key;
    const auto manager = OpenService(displayName, key);
    return manager && manager->StopService(key);
}
