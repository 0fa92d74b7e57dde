// Tunables: one table of 252 named 32-bit integer settings addressed by
// row number. Rows 0-27 are the debug categories; each thread may raise a
// debug level for itself alone (SetDebugLevels), and Get of a debug row
// gives the larger of the table value and the thread's own.
//
// Value texts: an optional "-", decimal digits, then optionally "k"/"K"
// (times the row's unit factor) or "m"/"M" (times its square); the number
// and the scaled value must fit 32 bits. A value is clamped to the row's
// minimum and maximum and rounded up to a multiple of its step (down when
// rounding up would pass the maximum). A default may lie outside the limits
// ("dm.batch.domains" is 0 until set, and at least 1000 once set).
//
// The table is set at start-up and between commands; values are atomics,
// so a thread reading while another sets sees the old or the new value.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

struct TunableRow {
    const char *name;   // "" for a reserved row
    int32_t def;
    int32_t min;
    int32_t max;
    int32_t step;
    int32_t unit;   // multiplier of a "k" suffix
};

extern const TunableRow tunableRows[];

// Row numbers: DT_ for debug categories, TN_ for the other tunables.
enum TunableIndex {
    DT_DB = 0,
    DT_DIFF = 1,
    DT_DM = 2,
    DT_DMC = 3,
    DT_FSYS = 4,
    DT_HANDLE = 5,
    DT_LBR = 6,
    DT_MAP = 7,
    DT_NET = 8,
    DT_OPTIONS = 9,
    DT_PEEK = 10,
    DT_RCS = 11,
    DT_RECORDS = 12,
    DT_RPC = 13,
    DT_SERVER = 14,
    DT_SPEC = 15,
    DT_TRACK = 16,
    DT_JOURNAL = 17,
    DT_VIEWGEN = 18,
    DT_RPL = 19,
    DT_SSL = 20,
    DT_TIME = 21,
    DT_CLUSTER = 22,
    DT_ZK = 23,
    DT_LDAP = 24,
    DT_DVCS = 25,
    DT_GRAPH = 26,
    DT_HGATE = 27,
    TN_DB_JNLACK_SHARED = 28,
    TN_DB_MONITOR_INTERVAL = 29,
    TN_DB_MONITOR_SHARED = 30,
    TN_DB_PEEKING = 31,
    TN_DB_TRYLOCK = 32,
    TN_DBARRAY_PUTCHECK = 33,
    TN_DBARRAY_RESERVE = 34,
    TN_DBJOURNAL_BUFSIZE = 35,
    TN_DBJOURNAL_WORDSIZE = 36,
    TN_DBOPEN_CACHE_WIDE = 37,
    TN_DBOPEN_PAGESIZE = 38,
    TN_DIFF_BINARY_RCS = 39,
    TN_DM_ANNOTATE_MAXSIZE = 40,
    TN_DM_BATCH_DOMAINS = 41,
    TN_DM_CHANGES_THRESH1 = 42,
    TN_DM_CHANGES_THRESH2 = 43,
    TN_DM_CHANGEVIEW_OPENABLE = 44,
    TN_DM_COPY_MOVEWARN = 45,
    TN_DM_DOMAIN_ACCESSFORCE = 46,
    TN_DM_DOMAIN_ACCESSUPDATE = 47,
    TN_DM_FLUSHFORCE = 48,
    TN_DM_FLUSHTRY = 49,
    TN_DM_FSTAT_MAXCONTENT = 50,
    TN_DM_GRAPH_ENABLED = 51,
    TN_DM_GREP_MAXCONTEXT = 52,
    TN_DM_GREP_MAXLINELENGTH = 53,
    TN_DM_GREP_MAXREVS = 54,
    TN_DM_INTEG_ENGINE = 55,
    TN_DM_INTEG_MAXACT = 56,
    TN_DM_INTEG_TWEAKS = 57,
    TN_DM_INTEG_UNDO = 58,
    TN_DM_ISALIVE = 59,
    TN_DIFF_STHRESH = 60,
    TN_DIFF_SLIMIT1 = 61,
    TN_DIFF_SLIMIT2 = 62,
    TN_RCS_MAXINSERT = 63,
    TN_RCS_NOFSYNC = 64,
    TN_DBOPEN_CACHE = 65,
    TN_LBR_RCS_MAXLEN = 66,
    TN_LBR_GIT_DELTACACHE = 67,
    TN_DM_GRAPH_MAXOBJECTSIZE = 70,
    TN_DM_GRAPH_MAXTREEDEPTH = 71,
    TN_DM_QUICK_CLIENTS = 72,
    TN_DM_REVCX_THRESH1 = 73,
    TN_DM_REVCX_THRESH2 = 74,
    TN_DM_KEYS_HIDE = 75,
    TN_DM_MAXKEY = 76,
    TN_DM_PASSWORD_MINLENGTH = 77,
    TN_DM_PROTECTS_ALLOW_ADMIN = 78,
    TN_DM_PROTECTS_HIDE = 79,
    TN_DM_PROXY_PROTECTS = 80,
    TN_DM_QUICK_DOMAINS = 81,
    TN_DM_QUICK_INTEG = 82,
    TN_DM_QUICK_REV = 83,
    TN_DM_REPO_NOAUTOCREATE = 84,
    TN_DM_RESOLVE_ATTRIB = 85,
    TN_DM_ROTATELOGWITHJNL = 86,
    TN_DM_SHELVE_ACCESSUPDATE = 87,
    TN_DM_SHELVE_MAXFILES = 88,
    TN_DM_SHELVE_MAXSIZE = 89,
    TN_DM_SHELVE_PROMOTE = 90,
    TN_DM_STATUS_MATCHLINES = 91,
    TN_DM_STATUS_MATCHSIZE = 92,
    TN_DM_SUBPROTECTS_GRANT_ADMIN = 93,
    TN_DM_USER_ACCESSFORCE = 94,
    TN_DM_USER_ACCESSUPDATE = 95,
    TN_DM_USER_INSECURELOGIN = 102,
    TN_DM_USER_LOGINATTEMPTS = 103,
    TN_DM_USER_NOAUTOCREATE = 104,
    TN_DM_USER_RESETPASSWORD = 105,
    TN_FILESYS_BINARYSCAN = 106,
    TN_FILESYS_BUFSIZE = 107,
    TN_FILESYS_CACHEHINT = 108,
    TN_FILESYS_CHECKLINKS = 109,
    TN_FILESYS_EXTENDLOWMARK = 110,
    TN_FILETYPE_BYPASSLOCK = 111,
    TN_FILETYPE_MAXTEXTSIZE = 112,
    TN_INDEX_DOMAIN_OWNER = 113,
    TN_INFO_Q9AUTH_USERCHECK = 114,
    TN_ISTAT_MIMIC_ICHANGES = 115,
    TN_LBR_AUTOCOMPRESS = 123,
    TN_LBR_BUFSIZE = 124,
    TN_LBR_PROXY_CASE = 126,
    TN_LBR_RCS_EXISTCHECK = 127,
    TN_LBR_REPLICA_NOTRANSFER = 128,
    TN_LBR_RETRY_MAX = 129,
    TN_LBR_STAT_INTERVAL = 131,
    TN_LBR_VERIFY_IN = 132,
    TN_LBR_VERIFY_OUT = 133,
    TN_LBR_VERIFY_SCRIPT_OUT = 134,
    TN_LOG_ORIGINHOST = 135,
    TN_MAP_JOINMAX1 = 136,
    TN_MAP_JOINMAX2 = 137,
    TN_MAP_MAXWILD = 138,
    TN_NET_GATE_MAXMSG = 139,
    TN_NET_GATE_WAIT = 140,
    TN_NET_IO_STALL = 141,
    TN_NET_PARALLEL_SHELVE_BATCH = 142,
    TN_NET_PARALLEL_SHELVE_MIN = 143,
    TN_NET_PARALLEL_SHELVE_THREADS = 144,
    TN_NET_MAXFAULTPUB = 145,
    TN_NET_PARALLEL_BATCH = 146,
    TN_NET_PARALLEL_BATCHSIZE = 147,
    TN_NET_PARALLEL_MAX = 148,
    TN_NET_PARALLEL_MIN = 149,
    TN_NET_PARALLEL_MINSIZE = 150,
    TN_NET_PARALLEL_SUBMIT_BATCH = 151,
    TN_NET_PARALLEL_SUBMIT_MIN = 152,
    TN_NET_PARALLEL_SUBMIT_THREADS = 153,
    TN_NET_PARALLEL_SYNC_SVRTHREADS = 154,
    TN_NET_PARALLEL_THREADS = 155,
    TN_NET_X3_MINSIZE = 156,
    TN_PROXY_DELIVER_FIX = 157,
    TN_PROXY_MONITOR_INTERVAL = 170,
    TN_PROXY_MONITOR_LEVEL = 171,
    TN_RPC_DURABLEWAIT = 172,
    TN_RPC_HIMARK = 173,
    TN_RPC_IPADDR_MISMATCH = 174,
    TN_RPL_ARCHIVE_GRAPH = 175,
    TN_RPL_AWAITJNL_COUNT = 176,
    TN_RPL_AWAITJNL_INTERVAL = 177,
    TN_RPL_CHECKSUM_AUTO = 178,
    TN_RPL_CHECKSUM_CHANGE = 179,
    TN_RPL_CHECKSUM_TABLE = 180,
    TN_RPL_COMPRESS = 181,
    TN_RPL_COUNTER_HOOK = 182,
    TN_RPL_FORWARD_ALL = 183,
    TN_RPL_FORWARD_LOGIN = 184,
    TN_RPL_JNL_BATCH_SIZE = 185,
    TN_RPL_JNLWAIT_ADJUST = 186,
    TN_RPL_JNLWAIT_INTERVAL = 187,
    TN_RPL_JNLWAIT_MAX = 188,
    TN_RPL_JOURNAL_ACK = 189,
    TN_RPL_JOURNAL_ACK_MIN = 190,
    TN_RPL_LABELS_GLOBAL = 191,
    TN_RPL_PULL_POSITION = 192,
    TN_RPL_PULL_RELOAD = 193,
    TN_RPL_REPLAY_USERRP = 194,
    TN_RPL_SUBMIT_NOCOPY = 195,
    TN_RPL_VERIFY_CACHE = 196,
    TN_RUN_MOVE_ALLOW = 197,
    TN_RUN_OBLITERATE_ALLOW = 198,
    TN_RUN_PRUNE_ALLOW = 199,
    TN_RUN_UNZIP_USER_ALLOW = 200,
    TN_RUN_USERS_AUTHORIZE = 201,
    TN_SERVER_ALLOWFETCH = 202,
    TN_SERVER_ALLOWPUSH = 203,
    TN_SERVER_ALLOWREMOTELOCKING = 204,
    TN_SERVER_ALLOWREWRITE = 205,
    TN_SERVER_COMMANDLIMITS = 206,
    TN_SERVER_FILECHARSET = 207,
    TN_SERVER_GLOBAL_CLIENT_VIEWS = 208,
    TN_SERVER_LOCKS_ARCHIVE = 209,
    TN_SERVER_LOCKS_GLOBAL = 210,
    TN_SERVER_LOCKS_SYNC = 211,
    TN_SERVER_MAXCOMMANDS = 212,
    TN_SPEC_CUSTOM = 213,
    TN_SPEC_HASHBUCKETS = 214,
    TN_STREAMVIEW_DOTS_LOW = 215,
    TN_STREAMVIEW_SORT_REMAP = 216,
    TN_SUBMIT_COLLISION_CHECK = 217,
    TN_SUBMIT_FORCENORETRANSFER = 218,
    TN_SUBMIT_NORETRANSFER = 219,
    TN_SUBMIT_UNLOCKLOCKED = 220,
    TN_SYS_MEMORY_STACKSIZE = 221,
    TN_SYS_MEMORY_POOLFREE = 222,
    TN_SYS_MEMORY_PROCFREE = 223,
    TN_SYS_MEMORY_POOLGROWINC = 224,
    TN_SYS_MEMORY_PROCGROWINC = 225,
    TN_SYS_MEMORY_SUBPOOLS = 226,
    TN_SYS_MEMORY_LIMIT = 227,
    TN_SYS_MEMORY_DEBUG = 228,
    TN_CMD_MEMORY_POOLFREE = 229,
    TN_CMD_MEMORY_PROCFREE = 230,
    TN_CMD_MEMORY_LIMIT = 231,
    TN_CMD_MEMORY_FLUSHPOOL = 232,
    TN_CMD_MEMORY_LISTPOOLS = 233,
    TN_CMD_MEMORY_CHKPT = 234,
    TN_NET_COMPRESS_THREADS = 235,
    TN_LBR_RCS_MEMTEXT = 240,
    TN_DM_STREAM_TESTCMDS = 244,
    TN_TRIGGERS_IO = 246,
    TN_AUTH_AUTOLOGINPROMPT = 249,
    TN_AUTH_2FA_PERSIST = 251,
};

class Tunables {
public:
    static constexpr int Rows = 252;
    static constexpr int DebugRows = 28;

    static int Get(int row);
    static int Get(const StrPtr &name);   // 0 for an unknown name
    static bool IsKnown(const StrPtr &name) { return Index(name) >= 0; }
    static bool IsKnown(const char *name) { return Index(StrRef(name)) >= 0; }
    static int Index(const StrPtr &name);   // -1 when none
    static const char *Name(int row);
    static int Default(int row);

    // Set explicitly (a debug category also by a thread override of the
    // calling thread); unknown names answer false.
    static bool IsSet(int row);
    static bool IsSet(const StrPtr &name);

    // Whether a text is a value at all (before clamping).
    static bool CheckValue(const StrPtr &text);
    static bool IsValidValue(const StrPtr &text) { return CheckValue(text); }
    // The value a text gives for a row, clamped and stepped.
    static bool ParseValue(int row, const StrPtr &text, int32_t &value);
    // Sets a row from a text and marks it set; false (nothing changed) when
    // the text is not a value.
    static bool SetValue(int row, const StrPtr &text);

    // Comma-separated name=value items. Unknown names are ignored without
    // a message; items whose value is refused are skipped. Returns the
    // number of refused values.
    static int SetList(const StrPtr &text);
    // The same, and a bare number sets all debug categories.
    static int Set(const StrPtr &text);
    // Debug categories only, as overrides of the calling thread (a bare
    // number sets all of them); other names are ignored.
    static int SetDebugLevels(const StrPtr &text);
    static void ClearDebugLevels();   // the calling thread's overrides

    // Every set row back to the value it had before it was set.
    static void ResetAll();
    // A set row back to its default and unset; unknown names are ignored.
    static void Unset(const StrPtr &name);
    static void UnsetAll();

    // "name: value" lines for every named row, in table order.
    static void List(StrBuf &out);
};

// A built-in bound that a test switch in the environment (decimal, above
// zero) may lower, never raise: tests reach it without holding the real
// amount.
int64_t TestSwitchLowers(int64_t bound, const char *name);
