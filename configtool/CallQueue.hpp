#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// One worker thread that runs calls in the order they were queued, so that
// calls which may block (the service control manager) stay off the window's
// thread. A call hands its result back itself (a queued call to the window).
//
// Owner thread: Queue and destruction. The destructor drops the calls not yet
// started, waits for the running one to return and joins the thread.
class TCallQueue {
public:
    TCallQueue();
    ~TCallQueue();
    TCallQueue(const TCallQueue&) = delete;
    TCallQueue& operator=(const TCallQueue&) = delete;

    // Any thread. The call runs on the worker thread and must not throw.
    void Queue(std::function<void()> call);

private:
    void Run();

    std::mutex mutex_;  // guards calls_ and stop_
    std::condition_variable wake_;
    std::deque<std::function<void()>> calls_;
    bool stop_ = false;
    std::thread thread_;  // last: starts after the members it uses
};
