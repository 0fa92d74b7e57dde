// The temporary files a server killed mid-write leaves beside the
// archives: an archive is written as "tmp.PID.N" in its directory and
// renamed into place, so a kill between the two leaves the temporary file
// behind for good.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/delivery/msgrhcontent.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/serversettings.h"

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

bool WriterGone(long pid) { return pid != (long)getpid() && kill((pid_t)pid, 0) < 0 && errno == ESRCH; }

int Sweep(const std::string &dir, int64_t before) {
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    int removed = 0;
    while (struct dirent *ent = readdir(d)) {
        if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
        // Only directories and names of temporary files are looked at:
        // a depot holds many archives.
        long pid = TempWriter(ent->d_name);
        if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN && !pid) continue;
        std::string path = dir + "/" + ent->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) < 0) continue;
        if (S_ISDIR(st.st_mode)) {
            removed += Sweep(path, before);
            continue;
        }
        if (pid && S_ISREG(st.st_mode) && st.st_mtime < before && WriterGone(pid) && unlink(path.c_str()) == 0)
            removed++;
    }
    closedir(d);
    return removed;
}

}   // namespace

int RhSweepDepotTemps(ServerSettings *settings, int64_t before, Error *e) {
    Dm dm(GetTableList(), nullptr, &settings->StateFile(), nullptr);
    DmServicesConfig config;
    RhServicesConfig(*settings, config);
    DmServices services(&dm, settings, config, e);
    if (e->Test()) return 0;
    // Remote depots keep no archives here; a root without depot rows
    // writes to the default depot.
    std::vector<StrBuf> names;
    DbArray *rows = services.Depots();
    for (int i = 0; rows && i < rows->Count(); i++) {
        const DmrDepot *depot = (const DmrDepot *)rows->Get(i);
        if (depot->DPtype != 1) names.emplace_back(depot->DPname);
    }
    if (!rows || !rows->Count()) names.emplace_back("depot");
    int removed = 0;
    for (const StrBuf &name : names) {
        StrBuf path;
        if (!services.FileSystemPath(path, name, e)) continue;
        std::string dir(path.Text(), (size_t)path.Length());
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
        removed += Sweep(dir, before);
    }
    if (removed) {
        Error done;
        done.Set(MsgRhContent::TempsRemoved) << removed;
        settings->GetErrorLog().Report(&done);
    }
    return removed;
}
