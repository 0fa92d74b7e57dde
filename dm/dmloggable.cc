#include "dm/dmloggable.h"

#include <unistd.h>

#include "schema/dmrrows.h"
#include "support/strops.h"

namespace {

const char *const commonNames[] = {"f_eventtype", "f_timestamp", "f_timestamp2", "f_date", "f_pid"};
const char *const commandNames[] = {"f_cmdno", "f_user", "f_client",  "f_func",
                                    "f_host",  "f_prog", "f_version", "f_args"};

const char *const errorNames[] = {"f_severity", "f_subsys", "f_subcode", "f_text"};
const char *const auditNames[] = {"f_action", "f_file", "f_rev"};
// clang-format off
const char *const usageNames[] = {"f_trackType", "f_timer", "f_utime",  "f_stime",   "f_io_in",
                                  "f_io_out",    "f_net_in", "f_net_out", "f_maxrss", "f_page_faults"};
const char *const rpcNames[] = {"f_trackType",       "f_recvCount",       "f_sendCount", "f_recvBytes", "f_sendBytes",
                                "f_rpc_hi_mark_fwd", "f_rpc_hi_mark_rev", "f_recvTime",  "f_sendTime"};
const char *const dbNames[] = {"f_trackType", "f_dbName",   "f_pagesIn",   "f_pagesOut", "f_pagesCached",
                               // clang-format on
                               // clang-format off
                               "f_reorderIntl", "f_reorderLeaf", "f_readLocks", "f_writeLocks", "f_gets",
                               "f_positions", "f_scans",    "f_puts",      "f_deletes"};
const char *const userNames[] = {"f_arg_1",  "f_arg_2",  "f_arg_3",  "f_arg_4",  "f_arg_5",  "f_arg_6",  "f_arg_7",
                                 "f_arg_8",  "f_arg_9",  "f_arg_10", "f_arg_11", "f_arg_12", "f_arg_13", "f_arg_14",
                                 // clang-format on
                                 "f_arg_15", "f_arg_16", "f_arg_17", "f_arg_18", "f_arg_19", "f_arg_20", "f_arg_21",
                                 "f_arg_22", "f_arg_23", "f_arg_24", "f_arg_25"};
const char *const triggerNames[] = {"f_triggerAction", "f_triggerData"};
const char *const eventNames[] = {"f_eventCode", "f_eventInfo"};
const char *const estimateNames[] = {"f_filesAdded", "f_filesUpdated", "f_filesDeleted",
                                     "f_bytesAdded", "f_bytesUpdated", "f_bytesDeleted"};
// clang-format off
const char *const integrityNames[] = {"f_integrityEvent", "f_table", "f_file",  "f_change", "f_count", "f_count2",
                                      "f_checkSum",       "f_checkSum2", "f_start", "f_end",    "f_results"};
// clang-format on
const char *const authNames[] = {"f_user", "f_host", "f_method", "f_result", "f_reason"};
const char *const routeNames[] = {"f_hops", "f_route"};
const char *const auditSizeNames[] = {"f_action", "f_file", "f_rev", "f_filesize"};

struct OwnNames {
    const char *const *names;
    int count;
};

template <int N>
constexpr OwnNames Own(const char *const (&n)[N]) {
    return {n, N};
}

// A constant table: nothing to build, nothing a worker could corrupt.
const OwnNames ownNames[LE_COUNT] = {
    // clang-format off
    {nullptr, 0},        {nullptr, 0},         {nullptr, 0},        Own(errorNames),    Own(errorNames),
    Own(errorNames),     Own(auditNames),      Own(usageNames),     Own(rpcNames),      Own(dbNames),
    Own(userNames),      Own(triggerNames),    Own(eventNames),     Own(auditNames),    Own(estimateNames),
    Own(integrityNames), Own(authNames),       Own(routeNames),     Own(auditSizeNames),
    // clang-format on
};

const char encodedSet[] = ":@%,\"'";

}   // namespace

bool ServerLogHasCommandFields(int type) {
    return type >= 0 && type < LE_COUNT && type != LE_EVENT && type != LE_REV_AUDIT && type != LE_INTEGRITY &&
           type != LE_AUTH;
}

int ServerLogFieldCount(int type) {
    if (type < 0 || type >= LE_COUNT) return 0;
    return 5 + (ServerLogHasCommandFields(type) ? 8 : 0) + ownNames[type].count;
}

StrArray *ServerLogFieldNames(int type) {
    if (type < 0 || type >= LE_COUNT) return nullptr;
    StrArray *a = new StrArray;
    for (const char *n : commonNames) a->Put(StrRef(n));
    if (ServerLogHasCommandFields(type))
        for (const char *n : commandNames) a->Put(StrRef(n));
    for (int i = 0; i < ownNames[type].count; ++i) a->Put(StrRef(ownNames[type].names[i]));
    return a;
}

DmLoggable::DmLoggable(int type) : eventType(type) { stamp.Now(); }

const char *DmLoggable::OwnFieldName(int type, int index) {
    if (type < 0 || type >= LE_COUNT || index < 0 || index >= ownNames[type].count) return "unknown";
    return ownNames[type].names[index];
}

void DmLoggable::Encode(const StrPtr &value, StrBuf &out) {
    StrBuf chars;
    StrOps::EncodeChars(value, chars, encodedSet);
    StrOps::EncodeNonPrint(chars, out);
}

void DmLoggable::FormatHeader(StrBuf &out, int logType) {
    switch (logType) {
    case LF_TXT:
    case LF_CSV: break;
    case LF_XML: out.Append("<logEntry "); break;
    case LF_JSON: out.Append("{\""); break;
    case LF_JNL: out.Append("JNL:"); break;
    default:
        out.Append("Don't know how to format a header for log type ");
        out << logType;
        break;
    }
    notFirst = 0;
    FormatField(out, logType, commonNames[0], (int64_t)eventType);
    notFirst = 1;
    FormatField(out, logType, commonNames[1], stamp.Seconds());
    FormatField(out, logType, commonNames[2], (int64_t)stamp.Nanos());
    char date[DateTime::DateTimeBufSize];
    stamp.Fmt(date);
    FormatField(out, logType, commonNames[3], StrRef(date));
    FormatField(out, logType, commonNames[4], (int64_t)getpid());
}

void DmLoggable::FormatField(StrBuf &out, int logType, const char *name, const StrPtr &value) {
    bool sep = notFirst != 0;
    notFirst = 1;
    switch (logType) {
    case LF_TXT:
        if (sep) out.Append(", ");
        out.Append(name);
        out.Append(": ");
        out.Append(value);
        break;
    case LF_CSV:
        if (sep) out.Append(",");
        out.Append(value);
        break;
    case LF_XML:
        if (sep) out.Append(" ");
        out.Append(name);
        out.Append("=\"");
        out.Append(value);
        out.Append("\"");
        break;
    case LF_JSON:
        if (sep) out.Append("\", \"");
        out.Append(name);
        out.Append("\": \"");
        for (int i = 0; i < value.Length(); ++i) {
            char c = value[i];
            if (c == '\n') out.Append("\\n");
            else if (c == '\r') out.Append("\\r");
            else out.Extend(c);
        }
        break;
    case LF_JNL:
        if (sep) out.Append(" ");
        out.Append("@");
        out.Append(value);
        out.Append("@");
        break;
    default:
        out.Append("Don't know how to format an entry for log type ");
        out << logType;
        break;
    }
}

void DmLoggable::FormatField(StrBuf &out, int logType, const char *name, int64_t value) {
    FormatField(out, logType, name, StrNum(value));
}

void DmLoggable::FormatEncodedField(StrBuf &out, int logType, const char *name, const StrPtr &value) {
    StrBuf enc;
    Encode(value, enc);
    FormatField(out, logType, name, enc);
}

void DmLoggable::FormatTrailer(StrBuf &out, int logType) {
    switch (logType) {
    case LF_TXT:
    case LF_CSV:
    case LF_JNL: out.Append("\n"); break;
    case LF_XML: out.Append("/>\n"); break;
    case LF_JSON: out.Append("\"}\n"); break;
    default:
        out.Append("Don't know how to format a trailer for log type ");
        out << logType;
        break;
    }
}

bool DmLoggable::CheckType(StrBuf &out, int lo, int hi) {
    if (eventType >= lo && eventType <= hi) return true;
    out.Append("Unexpected event type ");
    out << eventType;
    return false;
}

// ---- authentication ---------------------------------------------------

DmAuthLoggable::DmAuthLoggable(const StrPtr &u, const StrPtr *h, const StrPtr &m, int success, const Error *why)
    : DmLoggable(LE_AUTH), user(u), method(m), result(success), reason(why) {
    if (h) host.Set(*h);
}

void DmAuthLoggable::Format(StrBuf &out, int logType) {
    const char *const *n = authNames;
    FormatHeader(out, logType);
    // The user, host and method come from the client: encoded like the
    // reason, so that none of them can split or forge an entry.
    FormatEncodedField(out, logType, n[0], user);
    FormatEncodedField(out, logType, n[1], host);
    FormatEncodedField(out, logType, n[2], method);
    FormatField(out, logType, n[3], StrRef(result ? "success" : "fail"));
    StrBuf why;
    if (reason && reason->GetErrorCount()) reason->Fmt(why, logType == LF_TXT ? Error::EF_INDENT : Error::EF_PLAIN);
    FormatEncodedField(out, logType, n[4], why);
    FormatTrailer(out, logType);
}

// ---- server events ----------------------------------------------------

DmEventLoggable::DmEventLoggable(int c, const StrPtr &t) : DmLoggable(LE_EVENT), code(c), text(t) {}

void DmEventLoggable::Format(StrBuf &out, int logType) {
    if (!CheckType(out, LE_EVENT, LE_EVENT)) return;
    FormatHeader(out, logType);
    FormatField(out, logType, eventNames[0], (int64_t)code);
    FormatEncodedField(out, logType, eventNames[1], text);
    FormatTrailer(out, logType);
}

// ---- integrity --------------------------------------------------------

DmIntegrityLoggable::DmIntegrityLoggable() : DmLoggable(LE_INTEGRITY) {}

void DmIntegrityLoggable::SetVerify(const StrPtr &f, const StrPtr &c, const StrPtr &r) {
    event = 1;
    file.Set(f);
    change.Set(c);
    results.Set(r);
}

void DmIntegrityLoggable::SetTableUnload(const StrPtr &t, const StrPtr &f, int n, int n2) {
    event = 2;
    table.Set(t);
    file.Set(f);
    count = n;
    count2 = n2;
}

void DmIntegrityLoggable::SetUnloadCheck(const StrPtr &t, const StrPtr &f, const StrPtr &r, int n) {
    event = 3;
    table.Set(t);
    file.Set(f);
    results.Set(r);
    count = n;
}

void DmIntegrityLoggable::SetScanStart(const StrPtr &t, int n) {
    event = 4;
    table.Set(t);
    count = n;
}

void DmIntegrityLoggable::SetScanEnd(const StrPtr &t, int n) {
    event = 5;
    table.Set(t);
    count = n;
}

void DmIntegrityLoggable::SetScanCheck(const StrPtr &t, const StrPtr &s, const StrPtr &e, const StrPtr &c1,
                                       const StrPtr &c2, int n, int n2) {
    event = 6;
    table.Set(t);
    start.Set(s);
    start.TrimTrailingBlanks();
    end.Set(e);
    end.TrimTrailingBlanks();
    checksum.Set(c1);
    checksum2.Set(c2);
    count = n;
    count2 = n2;
    results.Set(n != n2 || c1.SCompare(c2) ? "failed" : "match");
}

void DmIntegrityLoggable::SetChangeChecksum(const StrPtr &c, int n, const StrPtr &sum) {
    event = 7;
    change.Set(c);
    count = n;
    checksum.Set(sum);
}

void DmIntegrityLoggable::SetChangeCheck(const StrPtr &c, const StrPtr &r, const StrPtr &c1, const StrPtr &c2) {
    event = 8;
    change.Set(c);
    results.Set(r);
    checksum.Set(c1);
    checksum2.Set(c2);
}

void DmIntegrityLoggable::SetTableCheck(const StrPtr &t, const StrPtr &r, const StrPtr &c1, const StrPtr &c2) {
    event = 9;
    table.Set(t);
    results.Set(r);
    checksum.Set(c1);
    checksum2.Set(c2);
}

void DmIntegrityLoggable::Format(StrBuf &out, int logType) {
    const char *const *n = integrityNames;
    FormatHeader(out, logType);
    FormatField(out, logType, n[0], (int64_t)event);
    // Table and file names and key ranges may hold anything a depot path
    // can: encoded so that they stay one value.
    FormatEncodedField(out, logType, n[1], table);
    FormatEncodedField(out, logType, n[2], file);
    FormatEncodedField(out, logType, n[3], change);
    FormatField(out, logType, n[4], (int64_t)count);
    FormatField(out, logType, n[5], (int64_t)count2);
    FormatEncodedField(out, logType, n[6], checksum);
    FormatEncodedField(out, logType, n[7], checksum2);
    FormatEncodedField(out, logType, n[8], start);
    FormatEncodedField(out, logType, n[9], end);
    FormatEncodedField(out, logType, n[10], results);
    FormatTrailer(out, logType);
}

// ---- revision audit ---------------------------------------------------

DmRevLoggable::DmRevLoggable(const DmrRev &r, const StrPtr &a) : DmLoggable(LE_REV_AUDIT), rev(r), action(a) {}

void DmRevLoggable::Format(StrBuf &out, int logType) {
    FormatHeader(out, logType);
    FormatField(out, logType, auditNames[0], action);
    FormatEncodedField(out, logType, auditNames[1], rev.REdfile);
    StrBuf r("#");
    if (rev.RErev == 0) r.Append("none");
    else r << rev.RErev;
    FormatField(out, logType, auditNames[2], r);
    FormatTrailer(out, logType);
}
