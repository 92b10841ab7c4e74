// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-log/Input.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "dormivo/Ownership.h"

namespace LogTool {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// How many of the bytes before the read position are kept to notice a file that was cut.
constexpr std::size_t kSeenBytes = 64;

// The size bytes of fd (or fewer) just before offset.
std::string Before(int fd, off_t offset, std::size_t size) {
    const off_t from = offset > static_cast<off_t>(size) ? offset - static_cast<off_t>(size) : 0;
    std::string bytes(static_cast<std::size_t>(offset - from), '\0');
    const ssize_t n = bytes.empty() ? 0 : ::pread(fd, bytes.data(), bytes.size(), from);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Whether the file was cut since offset was reached: it is shorter than that, or the bytes
// before offset are no longer the ones that were read there (cut, then written past its old
// size before it was looked at again).
bool WasCut(int fd, off_t offset, const std::string& seen) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_size < offset) return true;
    return !seen.empty() && Before(fd, offset, seen.size()) != seen;
}

// Reads what fd has now, handing the records of each chunk to sink as they come; offset
// counts the bytes read. False on a read error, or with bad set when the reader refused the
// bytes. With seen, the last kSeenBytes read are kept, and each chunk is taken only while the
// bytes before it are still those: a file cut before or while it is read sets *cut, and what
// was read of it after the cut is dropped.
bool ReadAvailable(int fd, Reader& reader, std::vector<Record>& out, const Sink& sink, std::string& error, bool& bad,
                   off_t& offset, std::string* seen = nullptr, bool* cut = nullptr) {
    char buffer[kChunk];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        if (seen != nullptr && WasCut(fd, offset, *seen)) {
            *cut = true;
            return true;
        }
        if (n == 0) return true;
        offset += n;
        if (seen != nullptr) {
            seen->append(buffer, static_cast<std::size_t>(n));
            if (seen->size() > kSeenBytes) seen->erase(0, seen->size() - kSeenBytes);
        }
        if (!reader.Feed(buffer, static_cast<std::size_t>(n), out, error)) {
            bad = true;
            return false;
        }
        if (!out.empty()) {
            sink(out);
            out.clear();
        }
    }
}

}  // namespace

bool ReadAll(int fd, bool logFile, const Sink& sink, std::string& error, bool& partial) {
    Reader reader(logFile);
    std::vector<Record> out;
    partial = false;
    bool bad = false;
    off_t read = 0;
    if (!ReadAvailable(fd, reader, out, sink, error, bad, read)) return false;
    if (!reader.Finish(out, error)) return false;
    for (const Record& r : out) partial = partial || r.Partial;
    if (!out.empty()) sink(out);
    return true;
}

bool Follow(const std::string& path, const Sink& sink, std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    const Platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    if (!watch) {
        error = std::string("cannot watch for changes (inotify): ") + std::strerror(errno);
        return false;
    }
    // The folder, not the file: the file's own watch would end with the file, and a file made
    // anew has to be found by its name. A folder that is not there yet (a device root before
    // the first run with file output) is waited for in its parent.
    constexpr std::uint32_t kFolderEvents =
        IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB;
    int folderWatch = ::inotify_add_watch(watch.Get(), folder.c_str(), kFolderEvents);
    if (folderWatch < 0) {
        if (errno != ENOENT) {
            error = "cannot watch the folder " + folder + ": " + std::strerror(errno);
            return false;
        }
        const std::size_t up = folder.rfind('/');
        const std::string parent = up == std::string::npos ? "." : (up == 0 ? "/" : folder.substr(0, up));
        const int parentWatch = ::inotify_add_watch(watch.Get(), parent.c_str(), IN_CREATE | IN_MOVED_TO);
        if (parentWatch < 0) {
            error = "cannot watch the folder " + parent + ": " + std::strerror(errno);
            return false;
        }
        std::fprintf(stderr, "dormivo-log: waiting for %s to be made\n", path.c_str());
        // Made between the first try and the parent's watch, or later.
        while ((folderWatch = ::inotify_add_watch(watch.Get(), folder.c_str(), kFolderEvents)) < 0) {
            if (errno != ENOENT) {
                error = "cannot watch the folder " + folder + ": " + std::strerror(errno);
                return false;
            }
            alignas(struct inotify_event) char events[4096];
            if (::read(watch.Get(), events, sizeof events) < 0 && errno != EINTR) {
                error = std::string("cannot watch for changes: ") + std::strerror(errno);
                return false;
            }
        }
        ::inotify_rm_watch(watch.Get(), parentWatch);
    }

    Platform::UniqueFd file;
    auto reader = std::make_unique<Reader>(true);
    off_t offset = 0;
    ino_t inode = 0;
    std::string seen;  // the last bytes read, as they were: a file cut back no longer has them
    bool waitingSaid = false;
    bool replaced = false;  // the file we read was deleted or made anew, and is opened again
    std::vector<Record> out;
    auto finishFile = [&]() -> bool {
        if (file) {
            std::string why;
            bool bad = false;
            if (!ReadAvailable(file.Get(), *reader, out, sink, why, bad, offset) && bad) {
                error = why;
                return false;
            }
            reader->Finish(out, why);
            if (!out.empty()) sink(out);
            out.clear();
        }
        file.Reset();
        reader = std::make_unique<Reader>(true);
        offset = 0;
        seen.clear();
        return true;
    };

    for (;;) {
        if (!file) {
            // Without waiting: a FIFO put under the name is refused, not waited on.
            Platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            if (fd) {
                struct stat st {};
                ::fstat(fd.Get(), &st);
                if (!S_ISREG(st.st_mode)) {
                    error = "not a log file: " + path + " is not a regular file";
                    return false;
                }
                file = std::move(fd);
                inode = st.st_ino;
                if (replaced) {
                    std::fprintf(stderr, "dormivo-log: %s was made anew; reading it from its start\n", path.c_str());
                } else if (waitingSaid) {
                    std::fprintf(stderr, "dormivo-log: %s is there now\n", path.c_str());
                }
                waitingSaid = false;
                replaced = false;
            } else if (errno != ENOENT) {
                error = "cannot open " + path + ": " + std::strerror(errno);
                return false;
            } else if (!waitingSaid) {
                std::fprintf(stderr,
                             replaced ? "dormivo-log: %s was deleted; waiting for it to be made anew\n"
                                      : "dormivo-log: waiting for %s to be made\n",
                             path.c_str());
                waitingSaid = true;
            }
        }
        if (file) {
            bool bad = false, cut = false;
            if (!ReadAvailable(file.Get(), *reader, out, sink, error, bad, offset, &seen, &cut)) return false;
            if (cut) {
                // Cut back, perhaps written past its old size at once: what is there now is new.
                std::string why;
                reader->Finish(out, why);
                if (!out.empty()) sink(out);
                out.clear();
                reader = std::make_unique<Reader>(true);
                offset = 0;
                seen.clear();
                ::lseek(file.Get(), 0, SEEK_SET);
                std::fprintf(stderr, "dormivo-log: %s was cut; reading it from its start\n", path.c_str());
                continue;
            }
            reader->Flush(out);
            if (!out.empty()) sink(out);
            out.clear();

            // Made anew (another file under the name, or none): read the new one from its start.
            struct stat now {
            }, mine{};
            const bool known = ::fstat(file.Get(), &mine) == 0;
            const bool gone = ::stat(path.c_str(), &now) != 0 || now.st_ino != inode || (known && mine.st_nlink == 0);
            if (gone) {
                if (!finishFile()) return false;
                replaced = true;  // told when the new file is opened, or that it is waited for
                continue;
            }
        }

        // Sleep until something in the folder changes; only our name (or lost events) counts.
        for (bool ours = false; !ours;) {
            alignas(struct inotify_event) char events[4096];
            const ssize_t n = ::read(watch.Get(), events, sizeof events);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = std::string("cannot watch for changes: ") + std::strerror(errno);
                return false;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
                if ((e->mask & IN_IGNORED) != 0 && e->wd == folderWatch) {
                    error = "the folder " + folder + " was removed";
                    return false;
                }
                if ((e->mask & IN_Q_OVERFLOW) != 0 || (e->len > 0 && name == e->name)) ours = true;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            }
        }
    }
}

}  // namespace LogTool
