// Row structures: the in-memory rows of the tables, one member per column
// of the current layout, in column order, of the column's kind (text kinds
// and octets as StrBuf, octet kinds as byte arrays, integers of the kind's
// width). Generated from the layout tables; each is checked against its
// schema by size when the key records are built.
#pragma once

#include <cstdint>

#include "schema/vocabactions.h"
#include "support/strbuf.h"

// Declared ahead of the definitions because some rows take others by reference before those are
// defined: DmrLocks, DmrExcl and DmrRev all name DmrWorking, which comes later.
struct DmrConfig;
struct DmrCounter;
struct DmrLogger;
struct DmrLdap;
struct DmrServer;
struct DmrSvrView;
struct DmrRemote;
struct DmrRmtView;
struct DmrStash;
struct DmrUser;
struct DmrTicket;
struct DmrGroup;
struct DmrGroupX;
struct DmrTrigger;
struct DmrProtect;
struct DmrProperty;
struct DmrMessage;
struct DmrPubKey;
struct DmrDepot;
struct DmrStream;
struct DmrDomain;
struct DmrTemplate;
struct DmrTemplateSx;
struct DmrTemplateWx;
struct DmrView;
struct DmrReview;
struct DmrInteg;
struct DmrInteged;
struct DmrResolve;
struct DmrResolveG;
struct DmrHave;
struct DmrLabel;
struct DmrLocks;
struct DmrExcl;
struct DmrArchive;
struct DmrArchMap;
struct DmrRev;
struct DmrRevCx;
struct DmrWorking;
struct DmrWorkingG;
struct DmrTraits;
struct DmrChange;
struct DmrChangeIdx;
struct DmrDesc;
struct DmrJob;
struct DmrJobDesc;
struct DmrFix;
struct DmrBodDate;
struct DmrBodResolve;
struct DmrBodText;
struct DmrBodTextCx;
struct DmrBodTextHx;
struct DmrBodTextSx;
struct DmrBodTextWx;
struct DmrIxDate;
struct DmrIxText;
struct DmrIxTextHx;
struct DmrRepo;
struct DmrReferenceHistory;
struct DmrReference;
struct DmrObject;
struct DmrGraphIndex;
struct DmrGraphPerm;
struct DmrSubmodule;
struct DmrSendQ;
struct DmrJnlAck;
struct DmrMonitor;

// db.config
struct DmrConfig {
    StrBuf CFsname;
    StrBuf CFname;
    StrBuf CFvalue;
};

// db.counters, db.nameval
struct DmrCounter {
    StrBuf COname;
    // The value is text, so code that counts with it has to convert it both ways.
    StrBuf COvalue;
};

// db.logger
struct DmrLogger {
    // Integers here and below start at 0, so a row declared without values is fully defined. A
    // builder that fills only some columns depends on this for the others.
    int32_t LGseq = 0;
    StrBuf LGkey;
    StrBuf LGattr;
};

// db.ldap
struct DmrLdap {
    // Identifies the row and is no part of its settings: Differs skips it and CopySettings keeps
    // the target's own.
    StrBuf LDname;
    StrBuf LDhost;
    int32_t LDport = 0;
    int32_t LDssl = 0;
    int32_t LDtype = 0;
    StrBuf LDpattern;
    StrBuf LDbasedn;
    StrBuf LDfilter;
    int32_t LDscope = 0;
    StrBuf LDbinddn;
    StrBuf LDbindpass;
    StrBuf LDrealm;
    StrBuf LDgrpbasedn;
    StrBuf LDgrpfilter;
    int32_t LDgrpscope = 0;
    int32_t LDoptions = 0;
    StrBuf LDattruid;
    StrBuf LDattremail;
    StrBuf LDattrname;

    // Returns 0 right after CopySettings(to, from), as both cover the same columns.
    static int Differs(const DmrLdap &a, const DmrLdap &b);
    // Every column but LDname.
    static void CopySettings(DmrLdap &to, const DmrLdap &from);
};

// db.server
struct DmrServer {
    StrBuf SVid;
    int32_t SVtype = 0;
    StrBuf SVname;
    StrBuf SVaddress;
    StrBuf SVexternalAddress;
    int64_t SVservices = 0;
    StrBuf SVdesc;
    StrBuf SVuser;

    static int Differs(const DmrServer &a, const DmrServer &b);
};

// db.svrview
struct DmrSvrView {
    StrBuf SFid;
    int32_t SFtype = 0;
    // Not weighed by Differs. A caller that compares two lists has to pair the rows itself, since
    // a moved line does not show up as a change.
    int32_t SFseq = 0;
    int32_t SFmapflag = 0;
    StrBuf SFvfile;

    static int Differs(const DmrSvrView &a, const DmrSvrView &b);
};

// db.remote
struct DmrRemote {
    StrBuf RMid;
    StrBuf RMowner;
    int32_t RMoptions = 0;
    StrBuf RMaddress;
    StrBuf RMdesc;
    // RMupdate and RMaccess are bookkeeping dates that Differs leaves out, so a new date alone is
    // no difference.
    int32_t RMupdate = 0;
    int32_t RMaccess = 0;
    int32_t RMfetch = 0;
    int32_t RMpush = 0;
    StrBuf RMrmtuser;

    static int Differs(const DmrRemote &a, const DmrRemote &b);
};

// db.rmtview
struct DmrRmtView {
    StrBuf VRid;
    // Left out of Differs, like the sequence columns of the other view rows.
    int32_t VRseq = 0;
    int32_t VRmapflag = 0;
    StrBuf VRlfile;
    StrBuf VRrfile;
    // Part of Differs, so two lines with equal paths and map flag still differ when this does.
    int32_t VRretain = 0;

    static int Differs(const DmrRmtView &a, const DmrRmtView &b);
};

// db.stash
struct DmrStash {
    StrBuf SSclient;
    StrBuf SSid;
    // One byte wide. Cast it to int before formatting, because a uint8_t is commonly a character
    // type and would print as one.
    uint8_t SStype = 0;
    int32_t SSseq = 0;
    int32_t SSchange = 0;
};

// db.user.rp, db.user
struct DmrUser {
    // Differs does not look at the name; the caller must already have matched the two rows by
    // user.
    StrBuf USuser;
    StrBuf USemail;
    StrBuf USjobview;
    int32_t USupdate = 0;
    int32_t USaccess = 0;
    StrBuf USfullname;
    // May hold the mask "******" in a row given to Differs as b, which stands for a password left
    // as it was.
    StrBuf USpassword;
    // Strength, ticket, end date, password dates and attempts are not weighed by Differs. Only
    // UStype and USauth count among the columns from here on.
    int32_t USstrength = 0;
    StrBuf USticket;
    int32_t USenddate = 0;
    int32_t UStype = 0;
    int32_t USpassdate = 0;
    int32_t USpassexpire = 0;
    int32_t USattempts = 0;
    int32_t USauth = 0;

    // The password counts only when b's is not the mask "******".
    static int Differs(const DmrUser &a, const DmrUser &b);
};

// db.ticket.rp, db.ticket
struct DmrTicket {
    StrBuf UTuser;
    StrBuf UThost;
    StrBuf UTticket;
    int32_t UTstate = 0;
    StrBuf UTtoken;
    int32_t UTupdate = 0;

    // Weighs UTstate and UTtoken only. A renewed UTticket or a later UTupdate is not a difference.
    static int Differs(const DmrTicket &a, const DmrTicket &b);
    // Sets each column, so r may be a used row. The ticket and token are left empty for the caller
    // to fill.
    static void Init(DmrTicket &r, const StrPtr &user, const StrPtr &host);
};

// db.group
struct DmrGroup {
    StrBuf GRuser;
    StrBuf GRgroup;
    int32_t GRtype = 0;
    int32_t GRmaxr = 0;
    int32_t GRmaxs = 0;
    int32_t GRmaxl = 0;
    int32_t GRmaxf = 0;
    int32_t GRtimeout = 0;
    int32_t GRpasstimeout = 0;
};

// db.groupx
struct DmrGroupX {
    // Not compared by Differs and not touched by ClearLdap, so a cleared row still belongs to its
    // group.
    StrBuf GXgroup;
    StrBuf GXlconf;
    StrBuf GXlgrpqry;
    StrBuf GXluidattr;
    StrBuf GXludnattr;

    static int Differs(const DmrGroupX &a, const DmrGroupX &b);
    static void ClearLdap(DmrGroupX &r);
    // 1 only when the configuration, query and user id attribute are all empty; one non-empty text
    // is enough for 0.
    static int HasNoLdap(const DmrGroupX &r);
};

// db.trigger
struct DmrTrigger {
    int32_t TRseq = 0;
    StrBuf TRname;
    int32_t TRmapflag = 0;
    StrBuf TRdfile;
    StrBuf TRtfile;
    int32_t TRtrigger = 0;
    StrBuf TRaction;

    static int Differs(const DmrTrigger &a, const DmrTrigger &b);
};

// db.protect
struct DmrProtect {
    int32_t PRseq = 0;
    int32_t PRgroup = 0;
    StrBuf PRuser;
    StrBuf PRhost;
    int32_t PRperm = 0;
    int32_t PRmapflag = 0;
    StrBuf PRdfile;
    StrBuf PRsubpath;
    // A change of this date alone is not seen by Differs.
    int32_t PRupdate = 0;

    static int Differs(const DmrProtect &a, const DmrProtect &b);
};

// db.property
struct DmrProperty {
    StrBuf PXname;
    int32_t PXsequence = 0;
    int32_t PXatype = 0;
    StrBuf PXscope;
    StrBuf PXvalue;
    int32_t PXdate = 0;
    StrBuf PXuser;
};

// db.message
struct DmrMessage {
    StrBuf MSlang;
    int32_t MSid = 0;
    StrBuf MSmsg;
};

// db.pubkey
struct DmrPubKey {
    StrBuf PKuser;
    StrBuf PKscope;
    StrBuf PKkey;
    // Raw bytes, not text: they may include zeros and have no terminator, so compare them with
    // memcmp over the full array.
    unsigned char PKdigest[16] = {};
    int32_t PKupdate = 0;
};

// db.depot
struct DmrDepot {
    StrBuf DPname;
    int32_t DPtype = 0;
    StrBuf DPextra;
    StrBuf DPmap;

    // Covers type, extra and map but not DPname; a depot compared with one of another name can
    // come out equal.
    static int Differs(const DmrDepot &a, const DmrDepot &b);
};

// db.stream
struct DmrStream {
    StrBuf STstream;
    StrBuf STparent;
    StrBuf STtitle;
    int32_t STtype = 0;
    // Neither a counter nor weighed by Differs, so CopyCounters, ClearCounters and the comparison
    // all pass it by.
    int32_t STpreview = 0;
    // First of the six columns that CopyCounters and ClearCounters treat as one group. A new
    // counter has to be added to both.
    int32_t STchange = 0;
    int32_t STcopychg = 0;
    int32_t STmergechg = 0;
    int32_t SThighchg = 0;
    int32_t SThash = 0;
    int32_t STstatus = 0;

    // Compares the parent, title and type that describe the stream. The counters can move without
    // making a difference.
    static int Differs(const DmrStream &a, const DmrStream &b);
    // STchange, STcopychg, STmergechg, SThighchg, SThash and STstatus.
    static void CopyCounters(DmrStream &to, const DmrStream &from);
    // Zeroes the same six columns that CopyCounters copies, leaving the description of the stream
    // alone.
    static void ClearCounters(DmrStream &r);
};

// db.domain
struct DmrDomain {
    StrBuf DOname;
    // Kept by Reset together with DOname, so a reset row is still the same domain of the same
    // kind.
    uint8_t DOtype = 0;
    StrBuf DOextra;
    StrBuf DOmount;
    StrBuf DOmount2;
    StrBuf DOmount3;
    StrBuf DOowner;
    // Reset writes both dates from the clock, and Differs ignores both.
    int32_t DOupdate = 0;
    int32_t DOaccess = 0;
    int32_t DOoptions = 0;
    StrBuf DOdesc;
    StrBuf DOstream;
    StrBuf DOserverid;
    int32_t DOcontents = 0;

    // Ignores DOname and DOtype, so it answers for the contents only; the caller decides whether
    // the two rows belong together.
    static int Differs(const DmrDomain &a, const DmrDomain &b);
    // Keeps DOname and DOtype; texts empty, dates now, options and contents 0.
    static void Reset(DmrDomain &r);
};

// db.template
struct DmrTemplate {
    StrBuf TVname;
    // TVname, TVchange and TVseq place the row and are not weighed by Differs. The same line
    // stored under two changes therefore compares equal.
    int32_t TVchange = 0;
    int32_t TVseq = 0;
    StrBuf TVparent;
    int32_t TVtype = 0;
    int32_t TVpath = 0;
    StrBuf TVvfile;
    StrBuf TVdfile;
    StrBuf TVcmap;

    static int Differs(const DmrTemplate &a, const DmrTemplate &b);
};

// db.templatesx
struct DmrTemplateSx {
    // Leads the row, ahead of the name. The rest follows DmrTemplate, except that the change comes
    // after the sequence instead of before it.
    int32_t TSshelf = 0;
    StrBuf TSname;
    int32_t TSseq = 0;
    int32_t TSwchange = 0;
    StrBuf TSparent;
    int32_t TStype = 0;
    int32_t TSpath = 0;
    StrBuf TSvfile;
    StrBuf TSdfile;
    StrBuf TScmap;
};

// db.templatewx
struct DmrTemplateWx {
    // Takes the place that TSshelf has in DmrTemplateSx; the remaining columns match that row one
    // for one.
    StrBuf TWclient;
    StrBuf TWname;
    int32_t TWseq = 0;
    int32_t TWwchange = 0;
    StrBuf TWparent;
    int32_t TWtype = 0;
    int32_t TWpath = 0;
    StrBuf TWvfile;
    StrBuf TWdfile;
    StrBuf TWcmap;
};

// db.view.rp, db.view, db.repoview, db.haveview
struct DmrView {
    StrBuf VIname;
    // Not weighed by Differs, although line order commonly matters in a mapping. Compare lists in
    // sequence order to notice lines that changed places.
    int32_t VIseq = 0;
    int32_t VImapflag = 0;
    StrBuf VIvfile;
    StrBuf VIdfile;

    static int Differs(const DmrView &a, const DmrView &b);
};

// db.review
struct DmrReview {
    StrBuf RVuser;
    int32_t RVseq = 0;
    int32_t RVmapflag = 0;
    StrBuf RVdfile;
    uint8_t RVtype = 0;

    static int Differs(const DmrReview &a, const DmrReview &b);
};

// db.integ
struct DmrInteg {
    StrBuf INtfile;
    StrBuf INffile;
    int32_t INsfrev = 0;
    int32_t INefrev = 0;
    // A single target revision, where DmrInteged keeps a start and an end. The two rows are not
    // interchangeable, and Reverse takes only the other one.
    int32_t INtrev = 0;
    // Starts at a named value, because an enum member with no initializer would be indeterminate
    // in a local row.
    DmIntegHow INhow = HowMergeFrom;
    int32_t INcomm = 0;
    int32_t INres = 0;
    int32_t INchange = 0;
};

// db.integed, db.integtx
struct DmrInteged {
    StrBuf INtfile;
    StrBuf INffile;
    // INsfrev and INefrev bound the range in INffile, INstrev and INetrev the one in INtfile.
    // Reverse exchanges the two ranges together with the names.
    int32_t INsfrev = 0;
    int32_t INefrev = 0;
    int32_t INstrev = 0;
    int32_t INetrev = 0;
    DmIntegHow INhow = HowMergeFrom;
    int32_t INchange = 0;

    // The same integration seen from the other side.
    static void Reverse(DmrInteged &to, const DmrInteged &from);
};

// db.resolve, db.resolvex
struct DmrResolve {
    StrBuf RStfile;
    StrBuf RSffile;
    int32_t RSsfrev = 0;
    int32_t RSefrev = 0;
    int32_t RSstrev = 0;
    int32_t RSetrev = 0;
    DmIntegHow RShow = HowMergeFrom;
    int32_t RSstate = 0;
    // The base file, with its revision in RSbrev. SetShelfRef empties the pair and SetFromUnsubmit
    // points it at the source file.
    StrBuf RSbfile;
    int32_t RSbrev = 0;

    // Writes each column of to, with source and target names exchanged and RShow set to
    // HowShelfRef whatever from holds. Passing one row for both is allowed.
    static void SetShelfRef(DmrResolve &to, const DmrResolve &from);
    // Writes each column of r. The target name gets the change number in front, and rev gives the
    // target range rev - 1 to rev.
    static void SetFromUnsubmit(DmrResolve &r, const DmrInteged &i, int rev);
};

// db.resolveg
struct DmrResolveG {
    StrBuf RStfile;
    StrBuf RSffile;
    // Twenty raw bytes, the length of a SHA-1, where the other digests in these rows have sixteen.
    // Take the size from the array with sizeof and never from a constant.
    unsigned char RSbasesha[20] = {};
    unsigned char RSwantsha[20] = {};
    DmIntegHow RShow = HowMergeFrom;
    int32_t RSstate = 0;
};

// db.have.rp, db.have.pt, db.have
struct DmrHave {
    StrBuf HAcfile;
    StrBuf HAdfile;
    int32_t HArev = 0;
    int32_t HAtype = 0;
    int32_t HAtime = 0;
};

// db.label
struct DmrLabel {
    StrBuf LAname;
    StrBuf LAfile;
    int32_t LArev = 0;
};

// db.locks, db.locksg
struct DmrLocks {
    StrBuf LOdfile;
    StrBuf LOclient;
    StrBuf LOuser;
    // Starts as an add, which is a real action and not a marker for "unset". Assign it before the
    // row is used.
    DmAction LOaction = ActAdd;
    int32_t LOislocked = 0;
    int32_t LOchange = 0;

    // Fills all six columns, so nothing of an earlier use of l remains.
    static void SetFromWorking(DmrLocks &l, const DmrWorking &w);
};

// db.excl
struct DmrExcl {
    StrBuf EXdfile;
    StrBuf EXclient;
    StrBuf EXuser;

    // Takes file, client and user; action, lock state and change have no column here and are
    // dropped.
    static void SetFromWorking(DmrExcl &x, const DmrWorking &w);
};

// db.archive
struct DmrArchive {
    StrBuf ARafile;
    StrBuf ARarev;
    StrBuf ARdfile;
    int32_t ARrev = 0;
    int32_t ARatype = 0;
};

// db.archmap
struct DmrArchMap {
    StrBuf AMafile;
    StrBuf AMdfile;
};

// db.rev, db.revtx, db.revdx, db.revhx, db.revpx, db.revsx, db.revsh, db.revbx, db.revux
struct DmrRev {
    // The tables named above share this one layout, so a change to a column reaches all of them.
    StrBuf REdfile;
    int32_t RErev = 0;
    int32_t REtype = 0;
    DmAction REaction = ActAdd;
    int32_t REchange = 0;
    int32_t REdate = 0;
    int32_t REmodtime = 0;
    // SameContent consults this only after the type and trait lot agree, so equal digests of
    // unlike types do not match.
    unsigned char REdigest[16] = {};
    // Signed and 64 bits wide; SetFromWorking stores -1 here.
    int64_t REsize = 0;
    int32_t REtraitlot = 0;
    // Holds two things: bits 24 to 30 (0x7F000000) carry the character set and the others are
    // separate. Mask before comparing or copying either part.
    int32_t REalazy = 0;
    // Together with REarev this names the stored content, the second way for SameContent to find a
    // match. Two lazy copies of one archive revision are equal by it.
    StrBuf REafile;
    StrBuf REarev;
    int32_t REatype = 0;

    // 1 when the two revisions carry the same content.
    static int SameContent(const DmrRev &a, const DmrRev &b);
    // Narrower than SameContent: the trait lot is not compared, and without archive columns in w
    // only type and digest decide for rows that are not deletes.
    static int SameContentAsWorking(const DmrRev &r, const DmrWorking &w);
    // Fills six columns and leaves the others as they are in r.
    static void SetFromWorking(DmrRev &r, const DmrWorking &w);
    // Copies everything else unchanged, the archive columns included, so the new row points at the
    // same stored content. to and from may be one row.
    static void CopyWithRev(DmrRev &to, const DmrRev &from, int rev);
};

// db.revcx
struct DmrRevCx {
    int32_t RXchange = 0;
    StrBuf RXdfile;
    int32_t RXrev = 0;
    DmAction RXaction = ActAdd;

    // Returns the action.
    static DmAction SetFromRev(DmrRevCx &x, const DmrRev &r);
};

// db.working, db.workingx
struct DmrWorking {
    StrBuf WOcfile;
    StrBuf WOdfile;
    StrBuf WOclient;
    StrBuf WOuser;
    // The revision held. FromRev stores it as given, even 0, while WOwrev beside it is raised to
    // at least 1.
    int32_t WOhrev = 0;
    int32_t WOwrev = 0;
    int32_t WOvirtual = 0;
    int32_t WOtype = 0;
    DmAction WOaction = ActAdd;
    int32_t WOchange = 0;
    int32_t WOmodtime = 0;
    int32_t WOislocked = 0;
    // Same width as REdigest, which lets the two be copied and compared as plain memory.
    unsigned char WOdigest[16] = {};
    int64_t WOsize = 0;
    int32_t WOtraitlot = 0;
    int32_t WOtampered = 0;
    // Set equal to WOtype when the row is built from a revision.
    int32_t WOctype = 0;
    // The other half of a move, read by IsMovePair. Building the row from a revision does not
    // write it, so a reused row keeps its old value.
    StrBuf WOmfile;
    // Bits 24 to 30 hold the character set in the same place as in REalazy. The lower bits are 0
    // after SetFromRev.
    int32_t WOstatus = 0;

    // A move/delete and a move/add that name each other.
    static int IsMovePair(const DmrWorking &a, const DmrWorking &b);
    // The held revision comes from r itself, and the row is in no numbered change, as WOchange is
    // 0.
    static void SetFromRev(DmrWorking &w, const DmrRev &r, const StrPtr &user, const StrPtr &client);
    // There is no client argument: the change of r supplies that name. haveRev is passed apart
    // from r because the revision held need not be r's own.
    static void SetFromUnsubmitRev(DmrWorking &w, const DmrRev &r, const StrPtr &user, int haveRev);
};

// db.workingg
struct DmrWorkingG {
    // The columns up to WOstatus repeat DmrWorking in the same order, but the type is unrelated,
    // so the DmrWorking methods do not accept this row.
    StrBuf WOcfile;
    StrBuf WOdfile;
    StrBuf WOclient;
    StrBuf WOuser;
    int32_t WOhrev = 0;
    int32_t WOwrev = 0;
    int32_t WOvirtual = 0;
    int32_t WOtype = 0;
    DmAction WOaction = ActAdd;
    int32_t WOchange = 0;
    int32_t WOmodtime = 0;
    int32_t WOislocked = 0;
    unsigned char WOdigest[16] = {};
    int64_t WOsize = 0;
    int32_t WOtraitlot = 0;
    int32_t WOtampered = 0;
    int32_t WOctype = 0;
    StrBuf WOmfile;
    int32_t WOstatus = 0;
    unsigned char WObsha[20] = {};
    StrBuf WOrepo;
};

// db.traits
struct DmrTraits {
    // Content tests compare lot numbers and never read these rows, so two lots with equal names
    // and values still count as different.
    int32_t TTtraitlot = 0;
    StrBuf TTname;
    int32_t TTtype = 0;
    StrBuf TTvalue;
};

// db.change, db.changex
struct DmrChange {
    int32_t CHchange = 0;
    int32_t CHkey = 0;
    StrBuf CHclient;
    StrBuf CHuser;
    int32_t CHdate = 0;
    uint8_t CHstatus = 0;
    StrBuf CHdesc;
    StrBuf CHroot;
    StrBuf CHimporter;
    StrBuf CHidentity;
    int32_t CHaccess = 0;
};

// db.changeidx
struct DmrChangeIdx {
    StrBuf CDidentity;
    int32_t CDchange = 0;
};

// db.desc
struct DmrDesc {
    int32_t DEkey = 0;
    StrBuf DEdesc;
};

// db.job, db.jobpend
struct DmrJob {
    StrBuf JOjob;
    StrBuf JOuser;
    int32_t JOdate = 0;
    uint8_t JOstatus = 0;
    StrBuf JOdesc;

    // Only the user and the status count; a new date or description is not reported.
    static int Differs(const DmrJob &a, const DmrJob &b);
};

// db.jobdesc
struct DmrJobDesc {
    StrBuf JDjob;
    StrBuf JDdesc;
};

// db.fix, db.fixrev
struct DmrFix {
    StrBuf FXjob;
    int32_t FXchange = 0;
    int32_t FXdate = 0;
    // Text here, while DmrJob keeps JOstatus in one byte, so the two cannot be compared without a
    // conversion.
    StrBuf FXstatus;
    StrBuf FXclient;
    StrBuf FXuser;
};

// db.boddate
struct DmrBodDate {
    StrBuf BDkey;
    int32_t BDattr = 0;
    int32_t BDdate = 0;
};

// db.bodresolve
struct DmrBodResolve {
    uint8_t BRtype = 0;
    StrBuf BRclient;
    StrBuf BRtokey;
    int32_t BRattr = 0;
    StrBuf BRfromkey;
    int32_t BRfromchange = 0;
    StrBuf BRbasekey;
    int32_t BRbasechange = 0;
};

// db.bodtext
struct DmrBodText {
    StrBuf BTkey;
    int32_t BTattr = 0;
    int32_t BTbulk = 0;
    StrBuf BTtext;
};

// db.bodtextcx
struct DmrBodTextCx {
    uint8_t BCtype = 0;
    StrBuf BCkey;
    int32_t BCchange = 0;
    int32_t BCattr = 0;
    StrBuf BCtext;
};

// db.bodtexthx
struct DmrBodTextHx {
    // With this byte in front, the row is otherwise DmrBodText column for column, BHbulk included.
    uint8_t BHtype = 0;
    StrBuf BHkey;
    int32_t BHattr = 0;
    int32_t BHbulk = 0;
    StrBuf BHtext;
};

// db.bodtextsx
struct DmrBodTextSx {
    uint8_t BStype = 0;
    // Shelf number in the place where DmrBodTextWx has the client; the other columns of the two
    // rows correspond.
    int32_t BSshelf = 0;
    StrBuf BSkey;
    int32_t BSattr = 0;
    StrBuf BStext;
    int32_t BSworkchange = 0;
};

// db.bodtextwx
struct DmrBodTextWx {
    uint8_t BWtype = 0;
    StrBuf BWclient;
    StrBuf BWkey;
    int32_t BWattr = 0;
    StrBuf BWtext;
    int32_t BWworkchange = 0;
};

// db.ixdate
struct DmrIxDate {
    // Runs opposite to DmrBodDate: the date leads and the attribute follows, which suits a search
    // by date.
    int32_t IDdate = 0;
    int32_t IDattr = 0;
    StrBuf IDvalue;
};

// db.ixtext, db.uxtext
struct DmrIxText {
    StrBuf ITword;
    int32_t ITattr = 0;
    StrBuf ITvalue;
};

// db.ixtexthx
struct DmrIxTextHx {
    // The one column that DmrIxText does not have; word, attribute and value follow in the same
    // order.
    uint8_t IHtype = 0;
    StrBuf IHword;
    int32_t IHattr = 0;
    StrBuf IHvalue;
};

// db.repo
struct DmrRepo {
    StrBuf RPrepo;
    StrBuf RPowner;
    int32_t RPcreated = 0;
    int32_t RPpushed = 0;
    StrBuf RPforked;
    StrBuf RPdesc;
    StrBuf RPbranch;
    StrBuf RPmirror;
    int32_t RPoptions = 0;
    int32_t RPid = 0;

    // Unlike the domain and remote comparisons, this one weighs the dates, so a change of RPpushed
    // alone makes the rows differ.
    static int Differs(const DmrRepo &a, const DmrRepo &b);
    // An empty text becomes RPbranch, or "refs/heads/master" when that is empty.
    static void DefaultBranch(const DmrRepo &r, StrBuf &text);
};

// db.refhist
struct DmrReferenceHistory {
    StrBuf RHrepo;
    StrBuf RHname;
    int32_t RHtype = 0;
    int32_t RHaction = 0;
    int32_t RHdate = 0;
    StrBuf RHuser;
    // Raw bytes of the reference, while RHsymref beside it is text. Convert to hexadecimal before
    // printing.
    unsigned char RHref[20] = {};
    StrBuf RHsymref;
};

// db.ref
struct DmrReference {
    StrBuf RFrepo;
    StrBuf RFname;
    int32_t RFtype = 0;
    unsigned char RFref[20] = {};
    StrBuf RFsymref;
};

// db.object
struct DmrObject {
    // The same twenty raw bytes as RFref and GIcommitsha, so these can be compared directly with
    // memcmp.
    unsigned char OBsha[20] = {};
    int32_t OBtype = 0;
    StrBuf OBdata;
};

// db.graphindex
struct DmrGraphIndex {
    int32_t GIid = 0;
    StrBuf GIname;
    int32_t GIdate = 0;
    unsigned char GIblobsha[20] = {};
    unsigned char GIcommitsha[20] = {};
    int32_t GIflags = 0;
};

// db.graphperm
struct DmrGraphPerm {
    StrBuf GPname;
    StrBuf GPrepo;
    StrBuf GPref;
    int32_t GPtype = 0;
    StrBuf GPuser;
    int32_t GPperm = 0;
};

// db.submodule
struct DmrSubmodule {
    StrBuf SMrepo;
    StrBuf SMpath;
    StrBuf SMsubrepo;
};

// db.sendq
struct DmrSendQ {
    int32_t SQtaskid = 0;
    int32_t SQseq = 0;
    StrBuf SQhandle;
    StrBuf SQdepotfile;
    StrBuf SQclientfile;
    int32_t SQrev = 0;
    int32_t SQdtype = 0;
    int32_t SQmodtime = 0;
    unsigned char SQdigest[16] = {};
    // 64 bits, matching REsize and WOsize; storing a size in an int32_t on the way would cut files
    // of 2 GiB and more.
    int64_t SQsize = 0;
    StrBuf SQlbrfile;
    StrBuf SQlbrrev;
    int32_t SQlbrtype = 0;
    int32_t SQflags = 0;
    int32_t SQclienttype = 0;
    int32_t SQdepotrev = 0;
    int32_t SQchange = 0;
    int32_t SQdate = 0;
    unsigned char SQbsha[20] = {};
    int32_t SQreposlot = 0;
    // A second sixteen-byte digest next to SQdigest. The names differ by one letter, so check
    // which one is meant.
    unsigned char SQsdigest[16] = {};
};

// db.jnlack
struct DmrJnlAck {
    StrBuf JAid;
    int32_t JAupdate = 0;
    int64_t JAservices = 0;
    int32_t JApjnum = 0;
    int32_t JAajnum = 0;
    // The offsets are 64 bits wide while the journal numbers are 32, so keep the wide type in
    // arithmetic on them.
    int64_t JApjoff = 0;
    int64_t JAajoff = 0;
    int32_t JAjcflags = 0;
    int32_t JAalive = 0;
};

// db.monitor
struct DmrMonitor {
    int32_t MOid = 0;
    StrBuf MOuser;
    StrBuf MOfunc;
    StrBuf MOargs;
    int32_t MOstart = 0;
    int32_t MOrunstate = 0;
    StrBuf MOclient;
    StrBuf MOhost;
    StrBuf MOApp;
    StrBuf MOlockinfo;
};

// The spec-depot revision index shares the revision row.
using DmrRevSx = DmrRev;
