// The temporary files a server killed mid-write leaves beside the
// archives: an archive is written as "tmp.PID.N" in its directory and
// renamed into place, so a kill between the two leaves the temporary file
// behind for good.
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
#include "sys/tempsweep.h"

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
        removed += SweepDeadTemps(dir, before);
    }
    if (removed) {
        Error done;
        done.Set(MsgRhContent::TempsRemoved) << removed;
        settings->GetErrorLog().Report(&done);
    }
    return removed;
}
