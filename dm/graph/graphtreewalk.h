// Walks over loaded trees: the directory names, the file rows and the
// have rows of a repository at a commit, and the difference of two trees.
// They read no rows themselves; trees come loaded through the object
// cache. Every walk takes an entry's type from the entry's own mode, as
// the nodes of equal blobs are shared whatever their modes.
#pragma once

#include <cstdint>

#include "db/dbrecord.h"
#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strarray.h"

class DbArray;
class DmFileArgs;
class GraphCache;
class GraphCommit;
class GraphTreeNode;
class ViewMap;

// The graph revision row: the revision columns, the commit, blob and
// previous blob ids and the repository's slot in the client's list.
struct DmpGraphRev {
    StrBuf REdfile;
    int32_t RErev = 0;
    int32_t REtype = 0;
    DmAction REaction = ActAdd;
    int32_t REchange = 0;
    int32_t REdate = 0;
    int32_t REmodtime = 0;
    unsigned char REdigest[16] = {};
    int64_t REsize = 0;
    int32_t REtraitlot = 0;
    int32_t REalazy = 0;
    StrBuf REafile;
    StrBuf REarev;
    int32_t REatype = 0;
    unsigned char REcsha[20] = {};
    unsigned char REbsha[20] = {};
    unsigned char REpbsha[20] = {};
    int32_t RErslot = 0;
};

// The graph have row.
struct DmpGraphHave {
    StrBuf HAcfile;
    StrBuf HAdfile;
    int32_t HArev = 0;
    int32_t HAtype = 0;
    int32_t HAtime = 0;
    unsigned char HAcsha[20] = {};
    unsigned char HAbsha[20] = {};
    int32_t HArslot = 0;
};

const DbRecord &GraphRevLayout();
const DbRecord &GraphHaveLayout();

// The leading directory names of the repository, then one per directory
// below the root (submodules the gate lets through included). With file
// arguments their client repository map is the gate's map.
void DirsWalk(GraphTreeNode *root, DmFileArgs *args, GraphCache *cache, const StrPtr &repo, ViewMap *map, StrArray &out,
              Error *e);

// One graph revision row per file below start (a path inside the
// repository, "" for the root); archiveRepo names the files' archive.
void FilesWalk(GraphTreeNode *root, DmFileArgs *args, GraphCache *cache, const StrPtr &repo, const StrPtr &archiveRepo,
               ViewMap *map, const StrPtr &start, DbArray &out, GraphCommit *commit, int slot, Error *e);

// One graph have row per file the view maps; start is the depot path of
// the root.
void HaveWalk(GraphTreeNode *root, const StrPtr &start, ViewMap *map, DbArray &out, int slot, const GraphSha &commit,
              Error *e);

// Add (0), edit (1) and delete (2) rows from source to destination,
// depth first in git's entry order; either tree may be missing. RErev is
// *rev, else 1.
void TreeDiff(GraphTreeNode *source, GraphTreeNode *destination, const StrPtr &repo, const StrPtr &path, DbArray &out,
              const int *rev, const GraphSha *commit, Error *e);
