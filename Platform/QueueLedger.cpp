// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The ledger of named message queues that processes of this user own.
//
// A process killed without closing its queues leaves them in the kernel, and POSIX queues
// cannot be listed without the mqueue file system mounted. So each owner writes its queue's
// POSIX name and its process id into a small per-user file when it creates the queue, and
// takes them out when it removes the queue; whoever records a new queue first removes the
// queues of owners that have died. Nothing accumulates in the system across runs, crashed
// ones included.
//
// The file is "dormivo-queues.<uid>" in $DORMIVO_QUEUE_LEDGER_DIR, else in $XDG_RUNTIME_DIR,
// else in /tmp (the first absolute one), one "<pid> <name>" line a queue, changed under an
// exclusive lock. The folder is looked up at each change, so it follows the environment: a
// test suite gives its processes a ledger of their own, and then no other process of the
// user removes (or sees) the queues of the suite's dead children. A file that is not the user's own, or that others
// may write, is not used: then nothing is swept, and everything else works as before.
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Internal.h"

namespace Platform {
namespace {

struct LedgerEntry {
    long Pid;
    std::string Name;
};

std::string LedgerPath() {
    std::string folder = "/tmp";
    for (const char* variable : {"DORMIVO_QUEUE_LEDGER_DIR", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] == '/') {
            folder = value;
            break;
        }
    }
    return folder + "/dormivo-queues." + std::to_string(::geteuid());
}

bool ProcessAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// The ledger's file, open and locked (the lock goes with the descriptor), or none when it
// cannot be used safely.
UniqueFd OpenLedger() {
    UniqueFd fd(::open(LedgerPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0 ||
        ::flock(fd.Get(), LOCK_EX) != 0) {
        return UniqueFd();
    }
    return fd;
}

std::vector<LedgerEntry> ReadLedger(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    ::lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    std::vector<LedgerEntry> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos || blank == 0) continue;  // a damaged line is dropped
        char* rest = nullptr;
        const long pid = std::strtol(line.c_str(), &rest, 10);
        const std::string name = line.substr(blank + 1);
        // Only our own queues: the user's prefix, and nothing that could name another object.
        if (rest != line.c_str() + blank || name.rfind("/dormivo.", 0) != 0 || name.find('/', 1) != std::string::npos) {
            continue;
        }
        entries.push_back({pid, name});
    }
    return entries;
}

void WriteLedger(int fd, const std::vector<LedgerEntry>& entries) {
    std::string text;
    for (const LedgerEntry& e : entries) text += std::to_string(e.Pid) + " " + e.Name + "\n";
    if (::ftruncate(fd, 0) != 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
}

// The ledger's entries but the one of posixName (none is empty) and those whose owner died,
// whose queues are removed.
std::vector<LedgerEntry> Sweep(int fd, const std::string& posixName) {
    std::vector<LedgerEntry> kept;
    for (LedgerEntry& e : ReadLedger(fd)) {
        if (e.Name == posixName) continue;  // replaced by the queue recorded now
        if (!ProcessAlive(e.Pid)) {
            ::mq_unlink(e.Name.c_str());  // its owner died without removing it
            continue;
        }
        kept.push_back(std::move(e));
    }
    return kept;
}

}  // namespace

void RecordQueueOwner(const std::string& posixName) {
    CancelGuard guard;
    const UniqueFd ledger = OpenLedger();
    if (!ledger) return;
    std::vector<LedgerEntry> kept = Sweep(ledger.Get(), posixName);
    kept.push_back({static_cast<long>(::getpid()), posixName});
    WriteLedger(ledger.Get(), kept);
}

void SweepQueueLedger() {
    CancelGuard guard;
    const UniqueFd ledger = OpenLedger();
    if (!ledger) return;
    WriteLedger(ledger.Get(), Sweep(ledger.Get(), std::string()));
}

void ForgetQueueOwner(const std::string& posixName) {
    CancelGuard guard;
    const UniqueFd ledger = OpenLedger();
    if (!ledger) return;
    std::vector<LedgerEntry> kept;
    const long self = static_cast<long>(::getpid());
    for (LedgerEntry& e : ReadLedger(ledger.Get())) {
        if (e.Name == posixName && e.Pid == self) continue;
        kept.push_back(std::move(e));
    }
    WriteLedger(ledger.Get(), kept);
}

}  // namespace Platform
