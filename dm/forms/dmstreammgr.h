// StreamMgr: the form manager of streams, and StreamSpecData, one stream
// form: the stream row, the stream's domain row (owner, dates, options,
// description), its path lines (db.template rows) and the body of its
// fields. A form opened in the current client reads and writes that
// client's copy of the path lines and of the open body fields.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "db/dbarray.h"
#include "dm/forms/dmjobbody.h"
#include "schema/dmrrows.h"

class DmServices;
class EntityLocks;
class ViewMap;

class StreamSpecData : public BodySpecData {
public:
    explicit StreamSpecData(bool forced);

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;
    const StrPtr &FormName() const override { return stream.STstream; }
    bool IsBodyField(int code) const override { return code != 705 && code != 706 && code != 713 && code != 714; }

    DmrStream stream;
    DmrDomain domain;
    DbArray paths;        // db.template rows in form order
    StrBuf commentText;   // for the open fields: "open", "@change" or ""
    // The generated view, when asked for: "mark+depot client" lines and
    // the import revisions as "depot@change".
    std::vector<std::pair<StrBuf, StrBuf>> view;
    std::vector<StrBuf> changeView;
    // The form set the options (an Options line, or the load of a new
    // form); a new stream entered without them flows as its type does.
    bool optionsGiven = false;

private:
    bool NextPath(int field, StrArray &words);
    int cursor = 0;
    int cursorField = 0;
};

struct StreamMgrInputs {
    DmServices *services = nullptr;
    EntityLocks *locks = nullptr;     // the command's server locks
    ViewMap *depotMap = nullptr;      // what imports may reach
    const StrPtr *parent = nullptr;   // -P of the command
    const StrPtr *type = nullptr;     // -t of the command
    int change = 0;                   // asked for: 0 none, -2 now
    bool deleting = false;
    bool view = false;   // output with the generated view
};

class StreamMgr : public BodyMgr {
public:
    StreamMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, const StreamMgrInputs &in, Error *e);
    ~StreamMgr() override;

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;
    void ExtraTags(StrDict *reply) override;

private:
    // The client whose opened copy stands for the stream, or null.
    const StrPtr *OpenedClient(const StrPtr &stream) const;
    bool OwnerRefuses(const DmrDomain &d, Error *e) const;
    void LoadBody(StreamSpecData &d, const StrPtr *client, Error *e);
    void SaveBody(StreamSpecData &d, const StrPtr *client, bool &changed, Error *e);
    bool FilesExist(const StrPtr &stream, bool task, Error *e);
    // deleting: the stream's own revisions release their attribute sets.
    void RemoveTaskFiles(const StrPtr &stream, bool deleting, Error *e);
    void PromoteTaskFiles(const StrPtr &stream, Error *e);
    void CheckParent(StreamSpecData &d, int storedType, const StrPtr &storedParent, Error *e);
    void LoadView(StreamSpecData &d, const StrPtr *opened, Error *e);

    StreamMgrInputs in;
    StrBuf parentArg;
    int newType = 2;
    bool unloaded = false;
    StrBuf baseParent;
    int workChange = 0, headChange = 0;
    bool unresolved = false;
};
