// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The bridge's one event loop: a single poll over both buses' descriptors, the sound
// server's, and the program's own (signal descriptor, the main thread's message queue),
// with one-shot timers. The sound server's main loop drives it: its poll step is ours.
#pragma once

#include <poll.h>
#include <pulse/mainloop.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
}

namespace Bridge {

class Loop {
  public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    pa_mainloop_api* SoundApi() { return pa_mainloop_get_api(mainloop_); }

    // The bus's descriptor and time-out join every poll; its pending work runs after each.
    // onLost runs once when the connection fails; the bus is then left out.
    void AddBus(sdbus::IConnection& bus, std::function<void()> onLost);
    void RemoveBus(sdbus::IConnection& bus);
    // onReadable runs after a poll that found fd readable (or hung up).
    void Watch(int fd, std::function<void()> onReadable);

    using TimerId = std::uint64_t;
    TimerId After(std::uint32_t milliseconds, std::function<void()> onTime);
    void Cancel(TimerId id);

    // Runs until Quit; RunFor runs at most that long (for --status).
    void Run();
    void RunFor(std::uint32_t milliseconds);
    void Quit() { quit_ = true; }

    // The loop's thread holds lock (it must hold it already) at all times but while it waits
    // in poll: another thread that takes it may then use the buses and everything the loop's
    // handlers own. Whatever it changed that the poll waits on (a call's time-out, a write
    // that waits for room) counts from the loop's next poll: the other thread wakes it then.
    void ReleaseWhilePolling(std::mutex& lock) { shared_ = &lock; }

    // What one bus may take of one wake-up.
    static constexpr std::size_t kMessagesPerWakeup = 32;

    // How many polls returned since the loop was made: the idle bench counts them.
    std::uint64_t Wakeups() const { return wakeups_; }

  private:
    static int PollThunk(struct pollfd* ufds, unsigned long nfds, int timeout, void* self);
    int Poll(struct pollfd* ufds, unsigned long nfds, int timeout);
    void Iterate();
    void ProcessBuses();
    void DispatchOwn();

    struct Bus {
        sdbus::IConnection* Connection;
        std::function<void()> OnLost;
    };
    struct WatchEntry {
        int Fd;
        std::function<void()> OnReadable;
        bool Ready = false;
    };

    pa_mainloop* mainloop_;
    std::vector<Bus> buses_;
    std::vector<WatchEntry> watches_;
    std::vector<pollfd> pollFds_;  // the sound server's descriptors, then ours: see Poll
    std::multimap<std::uint64_t, std::pair<TimerId, std::function<void()>>> timers_;  // by deadline (ms)
    TimerId nextTimer_ = 1;
    bool quit_ = false;
    std::uint64_t wakeups_ = 0;
    std::mutex* shared_ = nullptr;
};

// Milliseconds of the monotonic clock.
std::uint64_t NowMs();

}  // namespace Bridge
