// Form kinds, stored form definitions and the form-manager base.
//
// Kind descriptor table: one built-in row per kind of form, indexes 0 to
// 21 (11 is not used). A row gives the key under which the kind's stored
// definition and comment live in db.bodtext, the form type name, the
// built-in definition, the header comment and the range of field codes.
// The descriptor index is not always the form kind number of the request
// side (server/forms/rhspec.h): the factory translates.
//
// DmxSpec: a kind's form definition as it is stored (db.bodtext rows
// {key, attr 0, definition} and {key, attr 1, comment}), falling back to
// the built-in texts; it remembers whether the site customised it.
//
// DmSpecMgr: base of every kind's form manager. The form edit flow makes
// one per request (server/forms/rhspec.h) and calls its virtual operations; a
// kind overrides the pure ones and those of its own behaviour:
//
//   MakeSpecData  a fresh form data for a load or a parse (caller deletes)
//   Load          fill the data with the named form, or a new form's
//                 defaults when the name is empty
//   Validate      check an edited, parsed form; set `name` from it
//   Save          write it; nonzero when the flow must archive a revision
//                 and run "form-commit"; reports its own confirmation
//   CheckName     before a delete: nonzero for an existing form
//   Delete        nonzero when a deletion must be archived
//   ExtraTags     extra variables of a tagged output
//   ViewOnly      shown without a callback
//   NothingToEdit nothing to show after Load: the flow ends quietly
//   CheckUsable   interactive edit only, after Load
//   SpecText      the definition text ("specdef")
//   NextListEntry after a refused client delete: next shelved change
//   SpecName      form type name: triggers, spec depot, messages
//
// Managers reach rows only through the Dm. Messages other than
// confirmations stop the flow at warning severity or worse.
#pragma once

#include <memory>

#include "support/error.h"
#include "support/spec.h"
#include "support/strbuf.h"

class Dm;
class DmCaller;
class StrDict;

struct MsgDmSpec {
    // clang-format off
    static constexpr ErrorId UnknownSpecType = {ErrorOf(MsgGroup::Dm, 984, E_FAILED, EV_USAGE, 1),
        "Unknown spec type %type%."};
    static constexpr ErrorId TemplateUnusable = {ErrorOf(MsgGroup::Dm, 985, E_FAILED, EV_FAULT, 1),
        "%key% spec template unusable!"};
    // Confirmations of a save, with the form's title ("Typemap", "Client",
    // "Triggers" ...).
    static constexpr ErrorId Saved = {ErrorOf(MsgGroup::Dm, 986, E_INFO, EV_NONE, 1), "%type% saved."};
    static constexpr ErrorId NotChanged = {ErrorOf(MsgGroup::Dm, 987, E_INFO, EV_NONE, 1), "%type% not changed."};
    // The trigger table's checks.
    static constexpr ErrorId OneTriggerOfType = {ErrorOf(MsgGroup::Dm, 988, E_FAILED, EV_USAGE, 1),
        "Only one trigger of type %type% allowed."};
    static constexpr ErrorId Incomplete2fa = {ErrorOf(MsgGroup::Dm, 989, E_FAILED, EV_USAGE, 0),
        "Incomplete set of second factor authentication triggers defined."};
    static constexpr ErrorId ArchiveTriggerDepotFile = {ErrorOf(MsgGroup::Dm, 990, E_FAILED, EV_USAGE, 0),
        "Archive trigger may not use trigger depot files."};

    // Header comments of the forms (shown at the top of each form text).
    static constexpr ErrorId TypeMapComment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# %'Varnholt File Type'% Mapping Specifications.\n#\n#  %'TypeMap'%:\ta list of filetype mappings; one "
        "per line.\n#\t\tEach line has two elements:\n#\n#  \t\t%'Filetype'%: The filetype to use on '%'q9 "
        "add'%'.\n#\n#  \t\t%'Path'%:     File pattern which will use this filetype.\n#\n# See '%'q9 help "
        "typemap'%' for more information.\n"};
    static constexpr ErrorId TriggersComment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# %'Varnholt Submit'% and Form Validating Trigger Specifications.\n#\n#  %'Triggers'%:\ta list of "
        "triggers; one per line. Each trigger line must be\n#\t\tindented with spaces or tabs in the form. Each "
        "line has four\n#\t\telements:\n#\n#  \t\t%'Name'%:   The name of the trigger.\n#\n#  \t\t%'Type'%:   "
        "'%'archive'%'\t  external archive access triggers\n#\t\t\t'%'bgtask'%    '      server-side user "
        "processes\n#\t\t\t'%'auth-check'%'      check authentication trigger\n#\t\t\t'%'auth-check-sso'%'  sso "
        "check authentication trigger\n#\t\t\t'%'auth-set'%'        set authentication trigger\n#\t\t\t'%'change-"
        "submit'%'   pre-submit triggers\n#\t\t\t'%'change-content'%'  modify content submit triggers\n#\t\t\t'%'"
        "change-commit'%'   post-submit triggers\n#\t\t\t'%'change-failed'%'   submit failure fires these "
        "triggers\n#\t\t\t'%'command'%'         pre/post user command triggers\n#\t\t\t'%'edge-submit'%'     "
        "Edge Server pre-submit\n#\t\t\t'%'edge-content'%'    Edge Server content submit\n#\t\t\t'%'fix-add'%'   "
        "      pre-add fix triggers\n#\t\t\t'%'fix-delete'%'      pre-delete fix triggers\n#\t\t\t'%'form-in'%'   "
        "      modify form in triggers\n#\t\t\t'%'form-out'%'        modify form out triggers\n#\t\t\t'%'form-"
        "save'%'       pre-save form triggers\n#\t\t\t'%'form-commit'%'     post-save form triggers\n#\t\t\t'%'"
        "form-delete'%'     pre-delete form triggers\n#\t\t\t'%'graph-push-start'%'      pre git push triggers\n#"
        "\t\t\t'%'graph-push-reference'%'  pre git reference update\n#\t\t\t'%'graph-push-reference-complete'%'\n#"
        "\t\t\t                        post git reference update\n#\t\t\t'%'graph-lfs-push'%'        pre lfs file "
        "triggers\n#\t\t\t'%'graph-push-complete'%'   post git push triggers\n#\t\t\t'%'journal-rotate'%'  post-"
        "journal rotation triggers\n#\t\t\t'%'journal-rotate-lock'%' blocking journal rotate triggers\n#\t\t\t'%'"
        "push-submit'%'     pre-push triggers\n#\t\t\t'%'push-content'%'    modify content push triggers\n#\t\t\t"
        "'%'push-commit'%'     post-push triggers\n#\t\t\t'%'service-check'%'   check auth trigger (service "
        "users)\n#\t\t\t'%'shelve-submit'%'   pre-shelve triggers\n#\t\t\t'%'shelve-commit'%'   post-shelve "
        "triggers\n#\t\t\t'%'shelve-delete'%'   pre-delete shelve triggers\n#\n#  \t\t%'Path'%:   For %'change-"
        "*'%, %'edge-*'%, or %'shelve-*'% triggers, a pattern\n#\t\t\tto match files in the changelist.\n#\n#\t\t\t"
        "For %'form-*'% triggers, the type of form: e.g. '%'branch'%'\n#\t\t\t'%'client'%', etc.\n#\n#\t\t\tFor "
        "%'fix-*'% triggers use '%'fix'%'.\n#\n#\t\t\tFor %'auth-*'% triggers use '%'auth'%'.\n#\n#\t\t\tFor "
        "%'graph-*'% triggers use a pattern to match repo names.\n#\n#\t\t\tFor archive triggers, a file pattern "
        "to match the\n#\t\t\tfile name being accessed.\n#\n#\t\t\tFor command triggers, the client command to "
        "match.\n#\t\t\tMust be in the form \"%'(pre|post)-user-$command'%\",\n#\t\t\te.g. \"%'pre-user-tag'%\".  "
        "The command name is a regular\n#\t\t\texpression.  See \"q9 help grep\" for details on\n#\t\t\tsyntax.\n"
        "#\n#\t\t\tFor %'journal-rotate*'% triggers, use '%'any'%' or either the\n#\t\t\t%'server.id'% or %'"
        "cluster.id'% of the server(s) that\n#\t\t\tshould run the triggers.\n#\n#  \t\t%'Command'%: The %'OS'% "
        "command to run for validation.  If the\n#\t\t\t command contains spaces, the whole command must\n#\t\t\t "
        "be quoted.  See '%'q9 help triggers'%' for a list of\n#\t\t\t variables that can be expanded in the "
        "command\n#\t\t\t string.\n#\n#  For example,\n#\n#\t%'Triggers'%:\n#\t\t%'cscheck change-submit //depot/"
        "... \"cmd '%%%%'changelist'%%%%'\"'%\n#\t\t%'no-oblits command pre-user-obliterate fail'%\n#\t\t%'mkspec "
        "form-out client \"'%%%%'quote'%%%%'//trig/scr.pl'%%%%'quote'%%%%'\"'%\n#\t\t%'daily_verify bgtask unset "
        "\"verify.pl\"'%\n#\n# See '%'q9 help triggers'%' for more information about triggers.\n"};
    // clang-format on
};

// One row of the kind descriptor table.
struct SpecKind {
    int index;
    const char *key;          // db.bodtext key of the stored definition
    const char *typeName;     // SpecName's default
    const char *definition;   // built-in definition
    const ErrorId *comment;   // header comment; null: none built in
    int lowCode, highCode;    // field codes the kind allows
    int highBuiltin;          // highest built-in field code
};

// Descriptor indexes.
enum SpecKindIndex {
    SPK_BRANCH = 0,
    SPK_CHANGE = 1,
    SPK_CHANGEX = 2,
    SPK_CLIENT = 3,
    SPK_CLIENT041 = 4,
    SPK_CLIENTX = 5,
    SPK_DEPOT = 6,
    SPK_GROUP = 7,
    SPK_JOB = 8,
    SPK_LABEL = 9,
    SPK_LDAP = 10,
    SPK_PROTECT = 12,
    SPK_REMOTE = 13,
    SPK_REPO = 14,
    SPK_SERVER = 15,
    SPK_SPEC = 16,
    SPK_SPECW = 17,
    SPK_STREAM = 18,
    SPK_TRIGGERS = 19,
    SPK_TYPEMAP = 20,
    SPK_USER = 21,
    SPK_COUNT = 22,
};

// The row of an index (taken unsigned); null with "Unknown spec type
// %type%." (when e is given) for an index out of range or the unused 11.
const SpecKind *SpecKindByIndex(int index, Error *e = nullptr);
// The row whose key equals the text exactly; null and the same message.
const SpecKind *SpecKindByName(const StrPtr &key, Error *e = nullptr);

// Where a form manager gets the text of its messages (the request side
// localises them).
class DmSpecMsg {
public:
    virtual ~DmSpecMsg() = default;
    virtual void Message(const ErrorId &id, StrBuf *out, Error *e) = 0;
};

// A kind's form definition with its stored rows.
class DmxSpec : public Spec {
public:
    // Loads only; the maker calls Parse.
    DmxSpec(Dm *dm, const StrPtr &key, const StrPtr &defDefinition, const StrPtr &defComment, Error *e);
    // By type letter: 's' the stream kind (loaded and parsed); others fail.
    DmxSpec(Dm *dm, char typeLetter, Error *e);

    void Load(Dm *dm, const StrPtr &key, const StrPtr &defDefinition, const StrPtr &defComment, Error *e);
    // Decodes the definition text: "%key% spec template unusable!".
    void Parse(Error *e);
    // Writes the fields (encoded) and the header comment back when either
    // stored row is missing or different; whether it wrote.
    bool Store(Error *e);
    // Deletes both rows: the built-in texts apply again.
    void Remove(Error *e);

    bool IsCustomised() const { return customised; }
    const StrPtr &Key() const { return key; }
    // The definition text as loaded (stored or built-in).
    const StrPtr &Text() const { return defText; }
    const StrPtr &CommentText() const { return commentText; }

private:
    Dm *dm;
    StrBuf key;
    StrBuf defText, commentText;
    bool customised = false;
};

class DmSpecMgr {
public:
    // Finds the kind's row (index > 21: "Unknown spec type %type%."), takes
    // its header comment through msg (none without msg), and loads and
    // parses the kind's definition. A failed construction is deleted by
    // its maker.
    DmSpecMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, int kindIndex, Error *e);
    virtual ~DmSpecMgr();
    DmSpecMgr(const DmSpecMgr &) = delete;
    DmSpecMgr &operator=(const DmSpecMgr &) = delete;

    // Slot order as listed at the top of this file.
    virtual SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) = 0;
    virtual void Load(const StrPtr *formName, SpecData *data, Error *e) = 0;
    virtual void Validate(SpecData *data, Error *e) = 0;
    virtual int Save(SpecData *data, Error *e) = 0;
    virtual int CheckName(const StrPtr *formName, Error *e);
    virtual int Delete(const StrPtr *formName, bool force, Error *e);
    virtual void ExtraTags(StrDict *reply);
    virtual bool ViewOnly();
    virtual bool NothingToEdit();
    virtual void CheckUsable(SpecData *data, Error *e);
    virtual const StrPtr *SpecText();
    virtual const StrPtr *NextListEntry(Error *e);
    virtual const char *SpecName();

    bool IsCustomised() const { return spec && spec->IsCustomised(); }
    // The form definition (null only after a failed construction).
    DmxSpec *GetSpec() const { return spec.get(); }
    const SpecKind *Kind() const { return kind; }

    // Read and written by the flow and by the managers directly.
    StrBuf name;      // the form's name
    StrBuf comment;   // the header comment text as the sink gave it

protected:
    Dm *dm;
    DmCaller *caller;
    std::unique_ptr<DmxSpec> spec;
    const SpecKind *kind = nullptr;
};
