#include "sys/tempsweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sys/process.h"

namespace {

// "tmp.PID.N": the writer's process id, or 0 for another name.
long TempWriter(const char *name) {
    if (strncmp(name, "tmp.", 4)) return 0;
    char *end = nullptr;
    long pid = strtol(name + 4, &end, 10);
    if (pid <= 0 || *end != '.' || !end[1]) return 0;
    for (const char *p = end + 1; *p; p++)
        if (*p < '0' || *p > '9') return 0;
    return pid;
}

}   // namespace

int SweepDeadTemps(const std::string &dir, int64_t before) {
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    int removed = 0;
    while (struct dirent *ent = readdir(d)) {
        if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
        // Only directories and names of temporary files are looked at:
        // a tree of archives holds many files.
        long pid = TempWriter(ent->d_name);
        if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN && !pid) continue;
        std::string path = dir + "/" + ent->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) < 0) continue;
        if (S_ISDIR(st.st_mode)) {
            removed += SweepDeadTemps(path, before);
            continue;
        }
        // Its writer began by its last change: a process that holds the id
        // and began later was given a dead writer's id. The change time,
        // not the modification time: a writer may set that back (q9p gives
        // a cache file its revision's time before the rename).
        if (pid && S_ISREG(st.st_mode) && st.st_mtime < before && !Process::RunsSince((int)pid, st.st_ctime) &&
            unlink(path.c_str()) == 0)
            removed++;
    }
    closedir(d);
    return removed;
}
