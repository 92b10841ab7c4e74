// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Preloaded into a benchmark (LD_PRELOAD): every fsync and fdatasync timed in the process
// around the C library's own call, and written, one line a call, to the file named by
// $DORMIVO_SYNC_TIMES when the process ends: the call, its nanoseconds, and the file it synced.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum { kMax = 8192, kPath = 200 };

struct Sync {
    const char* Call;
    long long Ns;
    char Path[kPath];
};

static struct Sync g_syncs[kMax];
static int g_count;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static long long Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void Note(const char* call, int fd, long long ns) {
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    pthread_mutex_lock(&g_lock);
    if (g_count < kMax) {
        struct Sync* s = &g_syncs[g_count++];
        const ssize_t n = readlink(link, s->Path, kPath - 1);
        s->Path[n > 0 ? n : 0] = 0;
        s->Call = call;
        s->Ns = ns;
    }
    pthread_mutex_unlock(&g_lock);
}

#define TIMED(name)                                                     \
    __attribute__((visibility("default"))) int name(int fd) {           \
        static int (*real)(int);                                        \
        if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, #name); \
        const long long start = Now();                                  \
        const int result = real(fd);                                    \
        Note(#name, fd, Now() - start);                                 \
        return result;                                                  \
    }
TIMED(fsync)
TIMED(fdatasync)

__attribute__((destructor)) static void Write(void) {
    const char* path = getenv("DORMIVO_SYNC_TIMES");
    FILE* out = path != NULL ? fopen(path, "w") : NULL;
    if (out == NULL) return;
    for (int i = 0; i < g_count; ++i) fprintf(out, "%s %lld %s\n", g_syncs[i].Call, g_syncs[i].Ns, g_syncs[i].Path);
    fclose(out);
}
