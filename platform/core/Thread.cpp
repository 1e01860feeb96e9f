/*
 * Implements TThread's start, run, stop and join cycle, plus a mutex-and-condition-variable event.
 * Run wraps Execute and then OnTerminate on the worker, storing any exception in FatalException
 * instead of letting it leave the thread. Terminate and WaitTerminated share one mutex and
 * condition variable, so a sleeping worker wakes at once.
 */
#include "platform/core/Thread.hpp"

TThread::~TThread()
{
    Terminate();
    WaitFor();
}

void TThread::Start()
{
    if (started_)
        return;
    started_ = true;
    thread_ = std::thread([this] { Run(); });
}

void TThread::Run()
{
    try {
        Execute();
    } catch (...) {
        FatalException = std::current_exception();
    }
    try {
        if (OnTerminate)
            OnTerminate(this);
    } catch (...) {
        // An exception from Execute is kept in preference to a later one from OnTerminate.
        if (!FatalException)
            FatalException = std::current_exception();
    }
    finished_ = true;
}

void TThread::Terminate()
{
    {
        // The flag is set under the mutex so that a waiter cannot test it, miss the change and
        // then sleep through the notify.
        std::lock_guard lock(mutex_);
        terminated_ = true;
    }
    wake_.notify_all();
}

void TThread::WaitFor()
{
    // A thread cannot join itself, so a call from the worker returns without joining.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool TThread::WaitTerminated(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [this] { return terminated_.load(); });
}

void TEvent::SetEvent()
{
    {
        std::lock_guard lock(mutex_);
        state_ = true;
    }
    cond_.notify_all();
}

void TEvent::ResetEvent()
{
    std::lock_guard lock(mutex_);
    state_ = false;
}

bool TEvent::WaitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    if (!cond_.wait_for(lock, timeout, [this] { return state_; }))
        return false;
    // In auto-reset mode a successful wait clears the state, so each SetEvent lets only one of
    // several waiters through.
    if (!manualReset_)
        state_ = false;
    return true;
}

bool TEvent::IsSet() const
{
    std::lock_guard lock(mutex_);
    return state_;
}
