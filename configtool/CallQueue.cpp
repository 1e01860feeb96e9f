/*
 * Runs queued calls one at a time, in the order they were queued, on one worker thread that the
 * constructor starts. Queue appends under the mutex and wakes the worker. The worker takes each
 * call out of the deque before running it, so the lock is free while the call runs. The destructor
 * sets stop_, drops the calls still waiting and joins the thread.
 */
#include "configtool/CallQueue.hpp"

TCallQueue::TCallQueue() : thread_([this] { Run(); }) {}

TCallQueue::~TCallQueue()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        calls_.clear();
    }
    wake_.notify_one();
    thread_.join();
}

void TCallQueue::Queue(std::function<void()> call)
{
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    wake_.notify_one();
}

void TCallQueue::Run()
{
    for (;;) {
        std::function<void()> call;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !calls_.empty(); });
            if (stop_)
                return;
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        call();
    }
}
