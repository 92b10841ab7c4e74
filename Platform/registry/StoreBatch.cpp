// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// The calling thread's write batch: Begin takes the store's lock, the first write begins the
// database's write transaction (Txn), each write of the batch runs in a savepoint of its own,
// and the outermost End commits or rolls back, then counts the write and tells the watchers.
#include <pthread.h>

#include "Platform/registry/StoreInternal.h"

namespace Platform::RegistryStore {

inline namespace Internal {
constinit thread_local Batch t_batch;
}  // namespace Internal

DWORD BeginBatch() {
    if (InBatch()) {
        ++t_batch.Depth;
        return ERROR_SUCCESS;
    }
    // As at any call: a pending forced end lands before anything is taken; from here on it
    // waits for the close.
    if (ForcedEndPending()) LandForcedEnd();
    int cancelState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    g_mutex.lock();  // held to the batch's close
    t_batch.Depth = 1;
    t_batch.Abandoned = false;
    t_batch.Notify = false;
    t_batch.Began = false;
    t_batch.CancelState = cancelState;
    return ERROR_SUCCESS;
}

DWORD EndBatch(bool commit) {
    if (!InBatch()) return ERROR_INVALID_PARAMETER;
    if (!commit) t_batch.Abandoned = true;
    if (--t_batch.Depth > 0) return ERROR_SUCCESS;
    DWORD e = ERROR_SUCCESS;
    const bool ours = t_batch.Began && g_db.Conn != nullptr && g_db.Generation == t_batch.Generation && InTransaction();
    if (e == ERROR_SUCCESS && t_batch.Began && !ours) e = ERROR_INVALID_HANDLE;  // the database was closed under it
    if (e == ERROR_SUCCESS && ours && !t_batch.Abandoned) {
        Use u(kCommit);
        e = Run(u, ERROR_CANTWRITE);
    }
    if (!t_batch.Began) {
        // Nothing was written.
    } else if (e == ERROR_SUCCESS && !t_batch.Abandoned) {
        if (t_batch.Notify) {
            TouchNotifyFile(Changed::Keys);
        } else {
            CountWrite(Changed::Keys);
        }
    } else {
        if (ours && InTransaction()) {
            Use u(kRollback);
            u.Step();
        }
        // This process's answers may have been read from writes that are gone now.
        g_db.Keys.Valid = false;
        g_db.Values.Valid = false;
        CountWrite(Changed::Keys);
    }
    const int cancelState = t_batch.CancelState;
    t_batch.Abandoned = false;
    t_batch.Notify = false;
    t_batch.Began = false;
    g_mutex.unlock();
    pthread_setcancelstate(cancelState, nullptr);
    return e;
}

}  // namespace Platform::RegistryStore
