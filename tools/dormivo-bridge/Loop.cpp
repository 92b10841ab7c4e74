// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Loop.h"

#include <poll.h>
#include <time.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <cerrno>

#include "tools/common/Output.h"

namespace Bridge {

std::uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

Loop::Loop() : mainloop_(pa_mainloop_new()) { pa_mainloop_set_poll_func(mainloop_, &Loop::PollThunk, this); }

Loop::~Loop() { pa_mainloop_free(mainloop_); }

void Loop::AddBus(sdbus::IConnection& bus, std::function<void()> onLost) {
    buses_.push_back({&bus, std::move(onLost)});
}

void Loop::RemoveBus(sdbus::IConnection& bus) {
    buses_.erase(std::remove_if(buses_.begin(), buses_.end(), [&](const Bus& b) { return b.Connection == &bus; }),
                 buses_.end());
}

void Loop::Watch(int fd, std::function<void()> onReadable) { watches_.push_back({fd, std::move(onReadable)}); }

Loop::TimerId Loop::After(std::uint32_t milliseconds, std::function<void()> onTime) {
    const TimerId id = nextTimer_++;
    timers_.emplace(NowMs() + milliseconds, std::make_pair(id, std::move(onTime)));
    return id;
}

void Loop::Cancel(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
    }
}

int Loop::PollThunk(struct pollfd* ufds, unsigned long nfds, int timeout, void* self) {
    return static_cast<Loop*>(self)->Poll(ufds, nfds, timeout);
}

int Loop::Poll(struct pollfd* ufds, unsigned long nfds, int timeout) {
    std::vector<pollfd>& fds = pollFds_;  // kept between polls: no allocation per wake-up
    fds.assign(ufds, ufds + nfds);
    auto earlier = [&timeout](int t) {
        if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    };
    for (Bus& bus : buses_) {
        try {
            const auto data = bus.Connection->getEventLoopPollData();
            fds.push_back({data.fd, data.events, 0});
            earlier(data.getPollTimeout());
        } catch (const sdbus::Error&) {
            fds.push_back({-1, 0, 0});  // found broken at the next processing
            earlier(0);
        }
    }
    const std::size_t watchBase = fds.size();
    for (const WatchEntry& w : watches_) fds.push_back({w.Fd, POLLIN, 0});
    if (!timers_.empty()) {
        const std::uint64_t now = NowMs();
        const std::uint64_t due = timers_.begin()->first;
        earlier(due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, 1u << 30)));
    }
    if (shared_ != nullptr) shared_->unlock();
    const int r = ::poll(fds.data(), fds.size(), timeout);
    const int pollErrno = errno;
    if (shared_ != nullptr) shared_->lock();
    errno = pollErrno;
    ++wakeups_;
    if (r < 0) return errno == EINTR ? 0 : -1;
    for (unsigned long i = 0; i < nfds; ++i) ufds[i].revents = fds[i].revents;
    for (std::size_t i = 0; i < watches_.size(); ++i) watches_[i].Ready = fds[watchBase + i].revents != 0;
    return r;
}

void Loop::ProcessBuses() {
    for (std::size_t i = 0; i < buses_.size();) {
        sdbus::IConnection* connection = buses_[i].Connection;
        bool lost = false;
        try {
            // At most a batch per bus and wake-up: a peer that floods one bus must not keep the
            // other bus, the program's own descriptors and the timers waiting. A bus with more
            // left makes the next poll return at once (its time-out is then 0).
            // Each call may run handlers that add or remove buses: look the bus up again.
            for (std::size_t n = 0; n < kMessagesPerWakeup && connection->processPendingRequest(); ++n) {}
        } catch (const sdbus::Error&) {
            lost = true;
        }
        auto it = std::find_if(buses_.begin(), buses_.end(), [&](const Bus& b) { return b.Connection == connection; });
        if (it == buses_.end()) continue;
        if (lost) {
            std::function<void()> onLost = std::move(it->OnLost);
            buses_.erase(it);
            if (onLost) onLost();
            i = 0;
            continue;
        }
        ++i;
    }
}

void Loop::DispatchOwn() {
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        if (!watches_[i].Ready) continue;
        watches_[i].Ready = false;
        watches_[i].OnReadable();
    }
    const std::uint64_t now = NowMs();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        std::function<void()> onTime = std::move(timers_.begin()->second.second);
        timers_.erase(timers_.begin());
        onTime();
    }
}

void Loop::Iterate() {
    ProcessBuses();
    if (quit_) return;
    if (pa_mainloop_iterate(mainloop_, 1, nullptr) < 0) {
        Host::PrintError("the event loop failed: stopping");
        quit_ = true;
        return;
    }
    DispatchOwn();
}

void Loop::Run() {
    quit_ = false;
    while (!quit_) Iterate();
}

void Loop::RunFor(std::uint32_t milliseconds) {
    quit_ = false;
    const TimerId id = After(milliseconds, [this] { quit_ = true; });
    while (!quit_) Iterate();
    Cancel(id);
}

}  // namespace Bridge
