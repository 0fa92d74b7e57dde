// A small server for the file-argument tests: depots, clients with views,
// labels, changes and repositories written straight into the tables, a
// caller record with applicable protection rows, and bundles made over
// them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm_helper.h"

// One view or protection line: "[-+$@&]left right" ("-" exclusion, ...).
using MapLine = std::string;

struct FileArgsFixture : DmFixture {
    FileArgsFixture();
    ~FileArgsFixture();

    void AddDepot(const char *name, int type = 0, const char *map = nullptr);
    // A client row and its view lines (left the depot side).
    void AddClient(const char *name, const char *clientRoot, const std::vector<MapLine> &view, const char *stream = "",
                   char type = 'c', const char *serverId = "");
    void AddLabel(const char *name, const char *revision = "", const std::vector<MapLine> &view = {}, int options = 0,
                  char type = 'l');
    void AddBranch(const char *name, const std::vector<MapLine> &view);
    void AddView(const char *name, const std::vector<MapLine> &view);
    // status: 0 pending, 1 submitted; shelved adds the shelved bit.
    void AddChange(int change, int status, const char *client = "ws", const char *identity = "");
    void AddRepo(const char *name);
    // Applicable protection rows of the caller: "level [-]path", e.g.
    // "write //depot/...", "list -//depot/secret/...".
    void Protect(const std::vector<std::string> &rows);
    void GraphPerm(const char *repo, int perm);

    // Rebuilds the services (the depot maps) and points the caller at a
    // client (none for an empty name) with the working directory cwd.
    void Start(const char *client = "", const char *cwd = "");
    std::unique_ptr<DmFileArgs> Bundle(DmRight permission, Error *e);

    std::unique_ptr<DmServices> services;
    DmCaller caller;
};

// Map lines in listing order (lowest slot first), "[mark]left right".
std::vector<std::string> FaMapLines(const ViewMap *m);
