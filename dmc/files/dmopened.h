// DmOpenedData: the opened files one argument of the opened listing asks
// for, read under the table locks into memory and then walked row by row.
// The rows come from the command client's opened files, one client's, one
// user's, every client's, the exclusive-open reservations or, for a short
// listing of every client's files under a limiting argument, the lock rows;
// chosen from the flags in a fixed order.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbTable;
class DmFileArgs;
class ViewMap;

struct DmOpenedQuery {
    bool all = false;
    bool limited = false;             // the argument limits the rows
    const StrPtr *client = nullptr;   // -C
    bool userGiven = false;
    StrBuf user;   // -u
    bool changeGiven = false;
    int change = 0;
    int max = 0;              // 0: no limit
    bool journal = false;     // gather each file's have and resolve rows
    bool shortForm = false;   // -s: no client file, revisions or type wanted
    bool exclusive = false;   // -x: the exclusive-open reservations
};

class DmOpenedData {
public:
    // Form of the rows found: which no-rows text applies. Rows made from
    // lock rows or reservations have none of their own; the own-client text
    // stands in. A reservation's row holds its server in WOcfile (WOvirtual
    // set when that is not this server) and clears WOislocked when it is
    // orphaned.
    enum Form { OwnClient, AnyClient, LockRows, Exclusive };

    DmOpenedData(DmFileArgs &args, const DmOpenedQuery &query, Error *e);

    const DmrWorking *Next();
    // The have and resolve rows of the file Next returned last (journal
    // form only).
    const std::vector<DmrHave> &Haves() const { return haves[next - 1]; }
    const std::vector<DmrResolve> &Resolves() const { return resolves[next - 1]; }
    bool Empty() const { return rows.empty(); }
    Form GetForm() const { return form; }
    // Whether the row is the command's own (user and client).
    bool Own(const DmrWorking &w) const;

private:
    // The opened-files table's rows the query asks for, sorted by depot
    // file and client.
    void ScanWorking(DmFileArgs &args, const DmOpenedQuery &q, DbTable *wt, const StrPtr &client, ViewMap *limit,
                     Error *e);

    std::vector<DmrWorking> rows;
    std::vector<std::vector<DmrHave>> haves;
    std::vector<std::vector<DmrResolve>> resolves;
    size_t next = 0;
    Form form = OwnClient;
    StrBuf ownUser, ownClient;
    bool remembered = false;
};
