// DmCaller: the data manager's view of the running command: who runs it,
// from where, in which client workspace, with which protections, graph
// permissions and limits. The command gate makes one per command; long
// scans poll it as their keep-alive; file arguments read the client, the
// protections and the graph repositories from it and translate local
// paths through it.
//
// Only what file arguments need is here so far: the client, its paths,
// the applicable rows and the repository list. The fields are the
// record's, set by the gate's set-up steps.
#pragma once

#include <memory>

#include "db/dbarray.h"
#include "db/keepalive.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "sys/pathsys.h"

class DmCaller : public DbKeepAlive {
public:
    // Client option bits read here.
    enum : int32_t {
        CLIENT_LOCKED = 0x8,
        CLIENT_READONLY = 0x10000,
        CLIENT_STREAM_SPEC_OPEN = 0x40000,
        CLIENT_GRAPH = 0x80000,
    };
    // Client kind bits: what depots the client's view reaches.
    enum { KIND_OTHER = 1, KIND_GRAPH = 2 };

    DmCaller();
    ~DmCaller() override;
    DmCaller(const DmCaller &) = delete;
    DmCaller &operator=(const DmCaller &) = delete;

    // The client row and its path syntax for os; clientPrefix and root
    // follow (root: the row's first root). False with the path syntax's
    // error for an unknown os.
    bool SetClient(const DmrDomain &row, const StrPtr &os, Error *e);
    bool HasClient() const { return pathSyntax != nullptr; }
    const StrPtr &ClientName() const { return client.DOname; }

    // "//" text passes unchanged; a local path (relative to cwd) under
    // the root becomes clientPrefix and its relative part.
    bool LocalToClientPath(const StrPtr &arg, StrBuf &out, Error *e);
    // The local path of a client path (valid until the next call), or
    // null with an error.
    const StrPtr *ClientToLocal(const StrPtr &clientPath, Error *e);

    // The client name when the client has the spec of its own stream (or
    // of stream, when given) open for edit; else null.
    const StrPtr *OpenStreamSpec(const StrPtr *stream) const;
    // The client's stream is in depot syntax and names a change ("@").
    bool StreamAtChange() const;
    bool InGroup(const StrPtr &group) const;

    // Identity and place.
    StrBuf address, host, cwd;
    DmrDomain client;
    StrBuf clientPrefix;
    std::unique_ptr<PathSys> pathSyntax;
    StrBuf root;
    DmrUser user;
    std::unique_ptr<DbArray> groups, protections, graphPerms;

    // The client's stream view: when it was made, and what the view
    // reaches (KIND_ bits, 0 until known).
    int streamViewDate = 0;
    int clientKind = 0;

    // Readable graph repositories (rows of db.repo), with the map of their
    // names (name "/..." both sides) and of their names without ".git";
    // reposBuilt once made, hasRepos when db.repo has rows at all.
    std::unique_ptr<DbArray> repos;
    std::unique_ptr<ViewMap> repoMap, repoStripMap;
    int reposBuilt = 0;
    int hasRepos = 0;
};
