#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A worker thread that is a member (or owned object) of the class it serves.
//
// Created "suspended": wire OnTerminate first, then Start(). Execute() runs on
// the new thread; an exception escaping it is caught there (and kept in
// FatalException) so that it never ends the process. OnTerminate runs on the
// worker thread after Execute returns, with the thread as sender.
//
// Stopping: Terminate() sets the flag and wakes WaitTerminated(); WaitFor()
// joins. A derived class must call TerminateAndWait() in its own destructor,
// because Execute() uses the derived object; the base destructor only joins.
class TThread {
public:
    TThread() = default;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    virtual ~TThread();

    // Starts the thread once; later calls do nothing.
    void Start();
    // Sets the terminate flag and wakes a thread blocked in WaitTerminated.
    // Any thread; Terminate does not wait.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // Joins the thread (no-op if not started or already joined, or when
    // called from the thread itself).
    void WaitFor();
    void TerminateAndWait()
    {
        Terminate();
        WaitFor();
    }
    // True once Execute and OnTerminate have returned.
    bool Finished() const { return finished_.load(); }
    bool Started() const { return started_; }

    std::function<void(TThread* sender)> OnTerminate;
    std::exception_ptr FatalException;

protected:
    virtual void Execute() = 0;
    // Sleeps up to the given time; returns true at once when terminated.
    bool WaitTerminated(std::chrono::milliseconds timeout);

private:
    void Run();

    std::thread thread_;
    bool started_ = false;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// A manual- or auto-reset event. WaitFor returns true when signalled within the time-out.
class TEvent {
public:
    explicit TEvent(bool manualReset = true, bool initialState = false)
        : manualReset_(manualReset), state_(initialState)
    {
    }
    void SetEvent();
    void ResetEvent();
    bool WaitFor(std::chrono::milliseconds timeout);
    bool IsSet() const;

private:
    const bool manualReset_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool state_;
};
