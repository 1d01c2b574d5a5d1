// When a reply wait stays awake and how it learns how soon replies come: the
// policy both backends' EventWaitForReply follow. Only their sleeping and
// waking differ.
#pragma once

#include <atomic>

namespace tavrin::platform::replywait {

// How long a waiter woken by the socket's bytes waits, awake, for the receive
// thread to hand the reply over: its own wake-up, one receive and the scan
// take a few microseconds; beyond this the receive thread is busy elsewhere
// and the waiter sleeps until it sets the event.
constexpr int kHandOverSpinMicros = 60;

// How long a reply wait stays awake before it sleeps, when recent replies
// came within that time: the reply is then handed over to a thread that is
// still running, and only the receive thread wakes. Replies that take longer
// (a slow server, or cores that are slow to wake) make the wait sleep at once.
constexpr int kEarlySpinMicros = 50;

// Whether a wait starts awake, by the running average of an event's replies.
inline bool SpinsFirst(const std::atomic<int>& aiAverageMicros) {
    return aiAverageMicros.load(std::memory_order_relaxed) < kEarlySpinMicros;
}

// Takes the time a signalled wait took into the running average (weight 1/4,
// each sample at most 100 ms).
inline void RecordReply(std::atomic<int>& aiAverageMicros, long long llMicros) {
    const int iSample = llMicros > 100000 ? 100000 : static_cast<int>(llMicros);
    const int iAverage = aiAverageMicros.load(std::memory_order_relaxed);
    aiAverageMicros.store((iAverage * 3 + iSample) / 4, std::memory_order_relaxed);
}

} // namespace tavrin::platform::replywait
