#include "tests/dmc/integ_history_helper.h"

#include <gtest/gtest.h>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dmc/integ/dmhow.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "tests/dm/dm16_helper.h"

void IntegHistoryFixture::Integ(const std::string &target, const std::string &source, int sfrev, int efrev, int strev,
                                int etrev, int how, int change) {
    DmrInteged i;
    i.INtfile.Set(target.c_str());
    i.INffile.Set(source.c_str());
    i.INsfrev = sfrev;
    i.INefrev = efrev;
    i.INstrev = strev;
    i.INetrev = etrev;
    i.INhow = (uint8_t)how;
    i.INchange = change;
    DmPutRow(*dm, TBL_INTEGED, &i);
    DmrInteged r;
    DmrInteged::Reverse(r, i);
    r.INhow = (uint8_t)DmHow::Reverse(how);
    DmPutRow(*dm, TBL_INTEGED, &r);
}

void IntegHistoryFixture::Pending(const std::string &clientFile, const std::string &source, int sfrev, int efrev,
                                  int how, int state) {
    DmrResolve r;
    r.RStfile.Set(clientFile.c_str());
    r.RSffile.Set(source.c_str());
    r.RSsfrev = sfrev;
    r.RSefrev = efrev;
    r.RShow = (uint8_t)how;
    r.RSstate = state;
    r.RSbfile.Set(source.c_str());
    DmPutRow(*dm, TBL_RESOLVE, &r);
}

void IntegHistoryFixture::Rev(const std::string &file, int rev, int action, int change) {
    DmrRev r;
    r.REdfile.Set(file.c_str());
    r.RErev = rev;
    r.REaction = (uint8_t)action;
    r.REchange = change;
    r.REafile.Set(file.c_str());
    StrBuf a;
    a << "1." << change;
    r.REarev.Set(a);
    DmPutRow(*dm, TBL_REV, &r);
}

namespace {

void Collect(void *user, const StrPtr &line) { static_cast<std::string *>(user)->append(line.Text()); }

}   // namespace

IntegHistoryFixture::Result IntegHistoryFixture::Engine2(const Candidate &c, int indirect, int findBase, int dmcLevel) {
    const bool withPending = !c.debitFile.empty();
    DbRecord layout;
    layout.Append(*GetSchemas().resolve);
    layout.AddRecord(*GetSchemas().rev);
    layout.PlaceField(DmvTypeRev::Get(), "birthRev");
    layout.PlaceField(DmvTypeInt::Get(), "noMoveAdd");
    layout.PlaceField(DmvTypeRev::Get(), "targetRev");
    layout.PlaceField(DmvTypeInt::Get(), "contentMatch");
    if (withPending) {
        layout.PlaceField(DmvTypeFile::Get(), "debitFile");
        layout.CheckSize((int)sizeof(DmpIntegDebit), "DmpIntegDebit");
    }
    DbArray in(layout);
    DmpIntegDebit row;
    DmrResolve &r = row.out.resolve;
    r.RStfile.Set(c.target.c_str());
    r.RSffile.Set(c.source.c_str());
    r.RSsfrev = c.sfrev;
    r.RSefrev = c.efrev;
    r.RShow = 0;
    r.RSstate = 1;
    r.RSbfile.Set(c.source.c_str());
    row.out.birthRev = c.birthRev;
    row.debitFile.Set(c.debitFile.c_str());
    in.New(&row);

    Result res;
    Q9DebugConfig cfg;
    cfg.SetOutput(Collect, &res.trace);
    cfg.Install();
    StrBuf levels;
    levels << "dmc=" << dmcLevel;
    Tunables::SetDebugLevels(levels);
    {
        DbLockSet ls(dm->Env());
        DbPipe *history = new DbPipeDb(&ls, TBL_INTEGED, DbLockSet::READ, 0);
        DbPipe *resolves = withPending ? new DbPipeDb(&ls, TBL_RESOLVE, DbLockSet::READ, 0) : nullptr;
        DmIntegPipe2 engine(new DbPipeArray(&in, DbPipeArray::Borrowed), history, resolves, indirect, findBase, 0);
        Error e;
        if (ls.Lock(&e)) {
            DmpIntegDebit out;
            res.returned = engine.Fetch(&out, &e) != 0;
            if (res.returned) {
                res.row = out;
                DmpIntegDebit more;
                EXPECT_EQ(engine.Fetch(&more, &e), 0) << "one candidate gives at most one row";
            } else if (const ErrorId *why = engine.Reason(0)) {
                res.reason = why->fmt;
            }
        }
        EXPECT_FALSE(e.Test()) << c.target;
    }
    Tunables::ClearDebugLevels();
    Q9DebugConfig::Uninstall();
    return res;
}
