// The server's table list and the record schemas behind it.
//
// Every table has a number, its index in the list, used everywhere (the
// environment's slots, lock sets, record pipes, data-manager calls). The
// schemas (newest version first, older versions chained behind), the key
// records and the list are built once, before the first thread starts, and
// are immutable and shared afterwards.
#pragma once

#include "db/dbschema.h"
#include "db/table.h"

// The current server level (announced as "server2").
constexpr int SchemaServerLevel = 44;
constexpr int SchemaTableCount = 91;

// Table numbers.
enum SchemaTable {
    TBL_CONFIG = 0,
    TBL_COUNTERS = 1,
    TBL_NAMEVAL = 2,
    TBL_LOGGER = 3,
    TBL_LDAP = 4,
    TBL_SERVER = 5,
    TBL_SVRVIEW = 6,
    TBL_REMOTE = 7,
    TBL_RMTVIEW = 8,
    TBL_STASH = 9,
    TBL_USER_RP = 10,
    TBL_USER = 11,
    TBL_TICKET_RP = 12,
    TBL_TICKET = 13,
    TBL_GROUP = 14,
    TBL_GROUPX = 15,
    TBL_DEPOT = 16,
    TBL_STREAM = 17,
    TBL_DOMAIN = 18,
    TBL_TEMPLATE = 19,
    TBL_TEMPLATESX = 20,
    TBL_TEMPLATEWX = 21,
    TBL_VIEW_RP = 22,
    TBL_VIEW = 23,
    TBL_REPOVIEW = 24,
    TBL_HAVEVIEW = 25,
    TBL_REVIEW = 26,
    TBL_INTEG = 27,
    TBL_INTEGED = 28,
    TBL_INTEGTX = 29,
    TBL_RESOLVE = 30,
    TBL_RESOLVEX = 31,
    TBL_RESOLVEG = 32,
    TBL_HAVE_RP = 33,
    TBL_HAVE_PT = 34,
    TBL_HAVE = 35,
    TBL_LABEL = 36,
    TBL_LOCKS = 37,
    TBL_LOCKSG = 38,
    TBL_EXCL = 39,
    TBL_ARCHIVE = 40,
    TBL_ARCHMAP = 41,
    TBL_REV = 42,
    TBL_REVTX = 43,
    TBL_REVCX = 44,
    TBL_REVDX = 45,
    TBL_REVHX = 46,
    TBL_REVPX = 47,
    TBL_REVSX = 48,
    TBL_REVSH = 49,
    TBL_REVBX = 50,
    TBL_REVUX = 51,
    TBL_WORKING = 52,
    TBL_WORKINGX = 53,
    TBL_WORKINGG = 54,
    TBL_TRAITS = 55,
    TBL_TRIGGER = 56,
    TBL_CHANGE = 57,
    TBL_CHANGEX = 58,
    TBL_CHANGEIDX = 59,
    TBL_DESC = 60,
    TBL_REPO = 61,
    TBL_REFHIST = 62,
    TBL_REF = 63,
    TBL_OBJECT = 64,
    TBL_GRAPHINDEX = 65,
    TBL_GRAPHPERM = 66,
    TBL_SUBMODULE = 67,
    TBL_PUBKEY = 68,
    TBL_JOB = 69,
    TBL_JOBPEND = 70,
    TBL_JOBDESC = 71,
    TBL_FIX = 72,
    TBL_FIXREV = 73,
    TBL_BODDATE = 74,
    TBL_BODRESOLVE = 75,
    TBL_BODTEXT = 76,
    TBL_BODTEXTCX = 77,
    TBL_BODTEXTHX = 78,
    TBL_BODTEXTSX = 79,
    TBL_BODTEXTWX = 80,
    TBL_IXDATE = 81,
    TBL_IXTEXT = 82,
    TBL_IXTEXTHX = 83,
    TBL_UXTEXT = 84,
    TBL_PROTECT = 85,
    TBL_PROPERTY = 86,
    TBL_MESSAGE = 87,
    TBL_SENDQ = 88,
    TBL_JNLACK = 89,
    TBL_MONITOR = 90,
};

// Key record of a stored table: the key columns of a table's current schema
// in key order, each with the schema column's direction. Stored keys may
// have more columns than the five of a comparison order.
class SchemaKey : public DbRecordDb {
public:
    // Fatal "DbRecord %trace% size %size% vs %dataSize%!" when the row
    // structure's size differs from the schema's row size.
    SchemaKey(const DbSchema &layout, int rowSize, const char *keyColumns);
};

// The newest schema of every layout; tables that share a row layout share
// one schema.
struct DbSchemas {
    DbSchema *config = nullptr;       // db.config
    DbSchema *counter = nullptr;      // db.counters, db.nameval
    DbSchema *logger = nullptr;       // db.logger
    DbSchema *ldap = nullptr;         // db.ldap
    DbSchema *server = nullptr;       // db.server
    DbSchema *svrView = nullptr;      // db.svrview
    DbSchema *remote = nullptr;       // db.remote
    DbSchema *rmtView = nullptr;      // db.rmtview
    DbSchema *stash = nullptr;        // db.stash
    DbSchema *user = nullptr;         // db.user.rp, db.user
    DbSchema *ticket = nullptr;       // db.ticket.rp, db.ticket
    DbSchema *group = nullptr;        // db.group
    DbSchema *groupX = nullptr;       // db.groupx
    DbSchema *trigger = nullptr;      // db.trigger
    DbSchema *protect = nullptr;      // db.protect
    DbSchema *property = nullptr;     // db.property
    DbSchema *message = nullptr;      // db.message
    DbSchema *pubKey = nullptr;       // db.pubkey
    DbSchema *depot = nullptr;        // db.depot
    DbSchema *stream = nullptr;       // db.stream
    DbSchema *domain = nullptr;       // db.domain
    DbSchema *template_ = nullptr;    // db.template
    DbSchema *templateSx = nullptr;   // db.templatesx
    DbSchema *templateWx = nullptr;   // db.templatewx
    DbSchema *view = nullptr;         // db.view.rp, db.view, db.repoview, db.haveview
    DbSchema *review = nullptr;       // db.review
    DbSchema *integ = nullptr;        // db.integ
    DbSchema *integed = nullptr;      // db.integed, db.integtx
    DbSchema *resolve = nullptr;      // db.resolve, db.resolvex
    DbSchema *resolveG = nullptr;     // db.resolveg
    DbSchema *have = nullptr;         // db.have.rp, db.have.pt, db.have
    DbSchema *label = nullptr;        // db.label
    DbSchema *locks = nullptr;        // db.locks, db.locksg
    DbSchema *excl = nullptr;         // db.excl
    DbSchema *archive = nullptr;      // db.archive
    DbSchema *archMap = nullptr;      // db.archmap
    DbSchema *rev = nullptr;   // db.rev, db.revtx, db.revdx, db.revhx, db.revpx, db.revsx, db.revsh, db.revbx, db.revux
    DbSchema *revCx = nullptr;              // db.revcx
    DbSchema *working = nullptr;            // db.working, db.workingx
    DbSchema *workingG = nullptr;           // db.workingg
    DbSchema *traits = nullptr;             // db.traits
    DbSchema *change = nullptr;             // db.change, db.changex
    DbSchema *changeIdx = nullptr;          // db.changeidx
    DbSchema *desc = nullptr;               // db.desc
    DbSchema *job = nullptr;                // db.job, db.jobpend
    DbSchema *jobDesc = nullptr;            // db.jobdesc
    DbSchema *fix = nullptr;                // db.fix, db.fixrev
    DbSchema *bodDate = nullptr;            // db.boddate
    DbSchema *bodResolve = nullptr;         // db.bodresolve
    DbSchema *bodText = nullptr;            // db.bodtext
    DbSchema *bodTextCx = nullptr;          // db.bodtextcx
    DbSchema *bodTextHx = nullptr;          // db.bodtexthx
    DbSchema *bodTextSx = nullptr;          // db.bodtextsx
    DbSchema *bodTextWx = nullptr;          // db.bodtextwx
    DbSchema *ixDate = nullptr;             // db.ixdate
    DbSchema *ixText = nullptr;             // db.ixtext, db.uxtext
    DbSchema *ixTextHx = nullptr;           // db.ixtexthx
    DbSchema *repo = nullptr;               // db.repo
    DbSchema *referenceHistory = nullptr;   // db.refhist
    DbSchema *reference = nullptr;          // db.ref
    DbSchema *object = nullptr;             // db.object
    DbSchema *graphIndex = nullptr;         // db.graphindex
    DbSchema *graphPerm = nullptr;          // db.graphperm
    DbSchema *submodule = nullptr;          // db.submodule
    DbSchema *sendQ = nullptr;              // db.sendq
    DbSchema *jnlAck = nullptr;             // db.jnlack
    DbSchema *monitor = nullptr;            // db.monitor
};

const DbSchemas &GetSchemas();
// One key record per table, by table number (a few tables share one).
const SchemaKey *const *GetTableKeys();
// The first entry of the list; the list ends with an entry whose name is
// null. Names are without the "db." of the file name.
const DbTableDesc *GetTableList();

// Descriptors of the librarian's own files, outside the list: "tiny.db"
// (key DBkey; columns DBkey and DBvalue) and the archive-transfer status
// tables "pdb.lbr" and "rdb.lbr" (one key record and schema shared by both,
// not journaled, no process id). Their names are whole file names.
const DbTableDesc *GetTinyDesc();
const DbTableDesc *GetPdbLbrDesc();
const DbTableDesc *GetRdbLbrDesc();
