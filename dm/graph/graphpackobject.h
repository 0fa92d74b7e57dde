// One object of an incoming pack, held for the pack import: its pack
// type and id, and its body read into the db.object row that the import
// stores for a commit, tree or tag.
#pragma once

#include <memory>

#include "lbr/gitpack.h"
#include "schema/dmrrows.h"

class GraphPackObject {
public:
    explicit GraphPackObject(GitObjectReader *r = nullptr) : reader(r) {}
    GraphPackObject(GraphPackObject &&) = default;
    GraphPackObject &operator=(GraphPackObject &&) = default;

    void Release() { reader.reset(); }
    void Reset(GitObjectReader *r) { reader.reset(r); }
    GitObjectReader *Reader() const { return reader.get(); }

    bool IsCommit() const { return reader && reader->Kind() == GK_COMMIT; }
    bool IsTree() const { return reader && reader->Kind() == GK_TREE; }
    bool IsTag() const { return reader && reader->Kind() == GK_TAG; }
    bool HasId() const { return reader && reader->HasId(); }
    const GraphSha &Id() const { return reader->Id(); }

    // The body into row (OBtype = kind, 0 commit, 1 tree, 2 tag); an id
    // the reader does not know yet is computed from it. OBsha is the id.
    void ReadBody(DmrObject &row, int kind, Error *e);
    void ReadCommit(DmrObject &row, Error *e) { ReadBody(row, 0, e); }
    void ReadTree(DmrObject &row, Error *e) { ReadBody(row, 1, e); }
    void ReadTag(DmrObject &row, Error *e) { ReadBody(row, 2, e); }

private:
    std::unique_ptr<GitObjectReader> reader;
};
