// Structured-log events: the base of every event the server's structured
// logs take, the five entry forms, the field names by event type, and the
// events of the data side (authentication, server events, integrity checks,
// revision audits), which carry no command fields.
//
// Entry forms (log types): 1 txt "name: value, ...", 2 csv "v,v,...",
// 3 xml "<logEntry name=\"v\" .../>", 4 json {"name": "v", ...},
// 5 jnl "JNL:@v@ @v@ ...". Every entry ends with one line feed.
//
// Encoded values turn ":", "@", "%", ",", '"', "'" and control characters
// into "%XX", so they can neither split a csv column, end a json or xml
// value, nor start a new line. Every value a client can influence (user,
// client, host, version, file names, free texts) is written encoded; only
// numbers and the server's own words are written plain.
#pragma once

#include <cstdint>
#include <memory>

#include "support/datetime.h"
#include "support/error.h"
#include "support/strarray.h"
#include "support/strbuf.h"

struct DmrRev;

// Event types (bit n of a log's event mask accepts type n).
enum DmLogEventType {
    LE_CMD_START = 0,
    LE_CMD_COMPUTE = 1,
    LE_CMD_END = 2,
    LE_ERROR_INFO = 3,
    LE_ERROR_FAILED = 4,
    LE_ERROR_FATAL = 5,
    LE_AUDIT = 6,
    LE_TRACK_USAGE = 7,
    LE_TRACK_RPC = 8,
    LE_TRACK_DB = 9,
    LE_USER = 10,
    LE_TRIGGER = 11,
    LE_EVENT = 12,
    LE_REV_AUDIT = 13,
    LE_ESTIMATES = 14,
    LE_INTEGRITY = 15,
    LE_AUTH = 16,
    LE_ROUTE = 17,
    LE_AUDIT_SIZE = 18,
    LE_COUNT = 19
};

// Log types.
enum DmLogFormat { LF_NONE = 0, LF_TXT = 1, LF_CSV = 2, LF_XML = 3, LF_JSON = 4, LF_JNL = 5 };

class DmLoggable {
public:
    explicit DmLoggable(int type);
    virtual ~DmLoggable() = default;
    DmLoggable(const DmLoggable &) = delete;
    DmLoggable &operator=(const DmLoggable &) = delete;

    // Appends the event's entry (or entries) in the log type's form.
    virtual void Format(StrBuf &out, int logType) = 0;

    int EventType() const { return eventType; }
    const DateTimeHighPrecision &Timestamp() const { return stamp; }
    void SetTimestamp(int64_t secs, int nanos) { stamp.Set(secs, nanos); }

    // The values of ":", "@", "%", ",", '"', "'" and control characters
    // as "%XX" (upper-case hex); bytes of 128 and above are kept.
    static void Encode(const StrPtr &value, StrBuf &out);

protected:
    void SetEventType(int t) { eventType = t; }
    void FormatHeader(StrBuf &out, int logType);
    void FormatField(StrBuf &out, int logType, const char *name, const StrPtr &value);
    void FormatField(StrBuf &out, int logType, const char *name, int64_t value);
    void FormatEncodedField(StrBuf &out, int logType, const char *name, const StrPtr &value);
    void FormatTrailer(StrBuf &out, int logType);
    // "Unexpected event type N" for a Format on a type the class does not
    // write; false then.
    bool CheckType(StrBuf &out, int lo, int hi);
    // The type's own field name at index (after the command names for
    // types that have them); "unknown" outside the list.
    static const char *OwnFieldName(int type, int index);

private:
    int eventType;
    DateTimeHighPrecision stamp;
    int notFirst = 0;
};

// The common names, then the command names when the type has them, then
// the type's own names; null for a type outside 0 to 18. Caller owns it.
StrArray *ServerLogFieldNames(int type);
// Whether entries of the type carry the eight command fields.
bool ServerLogHasCommandFields(int type);
// The number of names ServerLogFieldNames gives.
int ServerLogFieldCount(int type);

// Authentication (16): one per attempt.
class DmAuthLoggable : public DmLoggable {
public:
    DmAuthLoggable(const StrPtr &user, const StrPtr *host, const StrPtr &method, int success, const Error *reason);
    void Format(StrBuf &out, int logType) override;

private:
    StrBuf user, host, method;
    int result;
    const Error *reason;
};

// Server events (12): codes 1-7.
class DmEventLoggable : public DmLoggable {
public:
    enum Code { JOURNAL = 1, MAINTENANCE = 2, STARTUP = 3, SHUTDOWN = 4, RESTART = 5, ERROR_LOG = 6, KEYS = 7 };
    DmEventLoggable(int code, const StrPtr &text);
    void Format(StrBuf &out, int logType) override;

private:
    int code;
    StrBuf text;
};

// Integrity checks (15): one setter fills the fields of its event.
class DmIntegrityLoggable : public DmLoggable {
public:
    DmIntegrityLoggable();
    void SetVerify(const StrPtr &file, const StrPtr &change, const StrPtr &results);
    void SetTableUnload(const StrPtr &table, const StrPtr &file, int count, int count2);
    void SetUnloadCheck(const StrPtr &table, const StrPtr &file, const StrPtr &results, int count);
    void SetScanStart(const StrPtr &table, int count);
    void SetScanEnd(const StrPtr &table, int count);
    void SetScanCheck(const StrPtr &table, const StrPtr &start, const StrPtr &end, const StrPtr &checksum,
                      const StrPtr &checksum2, int count, int count2);
    void SetChangeChecksum(const StrPtr &change, int count, const StrPtr &checksum);
    void SetChangeCheck(const StrPtr &change, const StrPtr &results, const StrPtr &checksum, const StrPtr &checksum2);
    void SetTableCheck(const StrPtr &table, const StrPtr &results, const StrPtr &checksum, const StrPtr &checksum2);
    void Format(StrBuf &out, int logType) override;
    const StrPtr &Results() const { return results; }

private:
    int event = 0;
    StrBuf table, file, change;
    int count = 0, count2 = 0;
    StrBuf checksum, checksum2, start, end, results;
};

// Revision audit (13), e.g. "purge-rev" for each purged revision.
class DmRevLoggable : public DmLoggable {
public:
    DmRevLoggable(const DmrRev &rev, const StrPtr &action);
    void Format(StrBuf &out, int logType) override;

private:
    const DmrRev &rev;
    StrBuf action;
};
