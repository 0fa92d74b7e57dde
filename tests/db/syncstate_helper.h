// The journal directory's shared sync state (db/journalsync.h) as the tests
// see it: a named shared-memory object per directory.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

// The object's name: the directory's device and inode ("" when it is gone).
inline std::string SyncStateName(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return "";
    char name[64];
    snprintf(name, sizeof(name), "/q9-jsync3-%llx-%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    return name;
}

// What a reboot does to it, or the removal of its root: a stop a test left
// in it would otherwise stay in memory after every process has gone.
inline void ForgetSyncState(const std::string &dir) {
    std::string name = SyncStateName(dir);
    if (!name.empty()) shm_unlink(name.c_str());
}
