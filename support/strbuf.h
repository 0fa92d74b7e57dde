// Text views and owned text: StrPtr, StrBuf, StrRef, StrNum.
//
// StrPtr never owns its bytes. StrBuf always owns them and keeps a NUL
// after the text; a StrBuf that was never given text points at one shared
// empty text and allocates nothing. Lengths are byte counts (int: no text
// in memory reaches 2 GB; stored and wire forms carry their own widths).
//
// Comparisons that honour case follow the process-wide case mode:
//   0 exact, 1 ignoring ASCII case, 2 ignoring ASCII case with the exact
//   byte order as the tie-break.
// Characters order by the unsigned byte difference, folded to lower case
// first when the mode is not 0. The mode is set once at start-up, before
// any worker is forked or started.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

class StrBuf;

class StrPtr {
public:
    StrPtr() = default;

    char *Text() const { return buffer; }
    char *Value() const { return buffer; }
    int Length() const { return length; }
    bool IsEmpty() const { return length == 0; }
    char *End() const { return buffer + length; }
    unsigned char operator[](int i) const { return (unsigned char)buffer[i]; }
    std::string_view View() const { return std::string_view(buffer, (size_t)length); }

    // Exact byte comparisons (memcmp order, shorter first on a common prefix).
    int Compare(const StrPtr &o) const;
    bool operator==(const StrPtr &o) const { return length == o.length && !memcmp(buffer, o.buffer, (size_t)length); }
    bool operator!=(const StrPtr &o) const { return !(*this == o); }
    bool operator==(const char *s) const;
    bool operator!=(const char *s) const { return !(*this == s); }
    // Compare ignoring ASCII case whatever the case mode.
    int CCompare(const StrPtr &o) const { return CCompare(buffer, o.buffer); }
    // Compare under the server case mode.
    int SCompare(const StrPtr &o) const { return SCompare(*this, o); }
    bool XCompare(const StrPtr &o) const { return !SCompare(o); }
    // This text as a prefix of o under the server case mode; 0 on a match.
    int SCompareN(const StrPtr &o) const { return SCompareN(*this, o); }
    bool EndsWith(const char *s, int n) const;
    bool EndsWith(const char *s) const { return EndsWith(s, (int)strlen(s)); }
    bool StartsWith(const char *s, int n) const { return n <= length && !memcmp(buffer, s, (size_t)n); }
    bool Contains(const StrPtr &s) const;

    // Numbers: leading blanks skipped, optional sign, digits until the first
    // non-digit; no unit letters.
    int Atoi() const { return (int)Atoi64(buffer); }
    int64_t Atoi64() const { return Atoi64(buffer); }
    // An optional sign and one or more digits, nothing else. The second
    // form also allows leading blanks (spaces and tabs) before the sign.
    bool IsNumeric() const;
    bool IsNumeric(bool skipBlanks) const;

    // Number of characters in the server character set (bytes when none).
    int CharLength() const;
    // Copies the text when it is shorter than n bytes, else its first n
    // characters (UTF-8 characters in a Unicode server, else bytes).
    void TruncateChars(StrBuf &dest, int n) const;
    // In a Unicode server the byte length of the longest valid UTF-8
    // prefix; otherwise the length.
    int ValidUTF8Length() const;

    // --- Process-wide case mode ---------------------------------------
    static void SetCaseFolding(int mode) { caseMode = mode; }
    static void SetCaseFolding(int mode, bool forced) {
        caseMode = mode;
        caseForced = forced;
    }
    static int CaseFolding() { return caseMode; }
    static bool CaseFoldingForced() { return caseForced; }
    static bool CaseFolds() { return caseMode != 0; }
    static bool CaseUsage() { return caseMode == 1; }

    static int SCompare(const StrPtr &a, const StrPtr &b);
    static int SCompare(const char *a, const char *b);
    // Compares prefix.Length() bytes of text against prefix; 0 on a match.
    static int SCompareN(const StrPtr &prefix, const StrPtr &text);
    static int SCompareF(const StrPtr &a, const StrPtr &b, int mode);
    static bool SEqual(unsigned char a, unsigned char b);
    static bool SEqualF(unsigned char a, unsigned char b, int mode);
    static int CCompare(const char *a, const char *b);
    static int CCompareN(const char *a, const char *b, int n);

    static int64_t Atoi64(const char *p);
    // Writes the decimal form of v ending just before end; returns its start.
    static char *Itoa64(int64_t v, char *end);
    static char *Itoa(int v, char *end) { return Itoa64(v, end); }
    static char *UItoa64(uint64_t v, char *end);
    // Hash of the n bytes at p (n is a length here).
    static uint32_t Hash(const char *p, int n);
    // Hash of a text modulo n (n of 0 or less: the whole hash).
    static uint32_t Hash(const StrPtr &text, int n);
    // Appends "0x" and the upper-case hex digits of v without leading zeros.
    static void FmtHex0x(uint64_t v, StrBuf &out);

    // Unicode server mode: CharLength counts UTF-8 characters.
    static void SetUnicode(bool on) { unicodeMode = on; }
    static bool Unicode() { return unicodeMode; }

protected:
    char *buffer = nullptr;
    int length = 0;

    static int caseMode;
    static bool caseForced;
    static bool unicodeMode;

    friend class StrBuf;
};

// A view of existing bytes; never owns them.
class StrRef : public StrPtr {
public:
    StrRef() { Set("", 0); }
    StrRef(const char *s) { Set(s); }
    StrRef(const char *s, int n) { Set(s, n); }
    StrRef(const StrPtr &s) { Set(s); }
    StrRef(std::string_view s) { Set(s.data(), (int)s.size()); }

    void Set(const char *s) { Set(s, (int)strlen(s)); }
    void Set(const char *s, int n) {
        buffer = const_cast<char *>(s);
        length = n;
    }
    void Set(const StrPtr &s) {
        buffer = s.Text();
        length = s.Length();
    }
    void Set(const StrPtr *s) { Set(*s); }
    StrRef &operator=(const char *s) {
        Set(s);
        return *this;
    }
    StrRef &operator=(const StrPtr &s) {
        Set(s);
        return *this;
    }
    void operator+=(int n) {
        buffer += n;
        length -= n;
    }

    static const StrPtr &Null();
};

class StrBuf : public StrPtr {
public:
    StrBuf() { Reset(); }
    StrBuf(const char *s) {
        Reset();
        Set(s);
    }
    StrBuf(const char *s, int n) {
        Reset();
        Set(s, n);
    }
    StrBuf(const StrPtr &s) {
        Reset();
        Set(s);
    }
    StrBuf(const StrBuf &s) : StrPtr() {
        Reset();
        Set(s);
    }
    StrBuf(StrBuf &&s) noexcept;
    StrBuf(std::string_view s) {
        Reset();
        Set(s.data(), (int)s.size());
    }
    ~StrBuf();

    StrBuf &operator=(const StrBuf &s) {
        if (this != &s) Set(s);
        return *this;
    }
    StrBuf &operator=(StrBuf &&s) noexcept;
    StrBuf &operator=(const StrPtr &s) {
        Set(s);
        return *this;
    }
    StrBuf &operator=(const char *s) {
        Set(s);
        return *this;
    }

    void Clear() {
        length = 0;
        if (size) buffer[0] = 0;
    }
    // Frees the storage and points at the shared empty text again.
    void Reset();

    void Set(const char *s) { Set(s, (int)strlen(s)); }
    void Set(const char *s, int n);
    void Set(const StrPtr &s) { Set(s.Text(), s.Length()); }
    void Set(const StrPtr *s) { Set(*s); }
    void Set(int64_t v) {
        Clear();
        Append(v);
    }

    void Append(const char *s) { Append(s, (int)strlen(s)); }
    void Append(const char *s, int n);
    void Append(const StrPtr &s) { Append(s.Text(), s.Length()); }
    void Append(const StrPtr *s) { Append(*s); }
    void Append(int64_t v);
    void Append(int v) { Append((int64_t)v); }
    void AppendChar(char c) { Extend(c); }
    void Extend(char c) {
        if (length + 2 > size) Reserve(length + 1);
        buffer[length++] = c;
        buffer[length] = 0;
    }
    void Extend(const char *s, int n) { Append(s, n); }
    StrBuf &operator<<(const char *s) {
        Append(s);
        return *this;
    }
    StrBuf &operator<<(const StrPtr &s) {
        Append(s);
        return *this;
    }
    StrBuf &operator<<(const StrPtr *s) {
        Append(*s);
        return *this;
    }
    StrBuf &operator<<(int64_t v) {
        Append(v);
        return *this;
    }
    StrBuf &operator<<(int v) {
        Append((int64_t)v);
        return *this;
    }
    StrBuf &operator<<(char c) {
        Extend(c);
        return *this;
    }

    // Makes room for n more bytes after the text and returns where they go;
    // the caller writes them and the length grows by n (NUL kept).
    char *Alloc(int n);
    // Keeps the first n bytes and makes room for at least `want` bytes.
    void Grow(int want) { Reserve(want); }
    void Reserve(int want);
    // Sets the length (at most the allocated size) and writes the NUL.
    void SetLength(int n) {
        length = n;
        if (size) buffer[n] = 0;
    }
    void SetEnd(char *p) { SetLength((int)(p - buffer)); }
    void Terminate() {
        if (size) buffer[length] = 0;
    }
    int BufSize() const { return size; }

    void TrimBlanks();
    void TrimTrailingBlanks();
    // Drops one trailing "\n", then one trailing "\r".
    void TruncateEol();
    // Appends each line of s with a tab before it, a newline after the last.
    void AppendIndented(const StrPtr &s);

    // Binary little-endian writers.
    void PutInt32(int32_t v);
    void PutInt64(int64_t v);
    void PutString(const StrPtr &s);   // 4-byte length, then the bytes

    void Base64Encode(const StrPtr &bytes);
    // Returns 0 on success; non-zero when the text is not whole base64.
    int Base64Decode(const StrPtr &text);

    // Stored form of a depot path against a client path (db.have): two
    // upper-case hex digits of the client-path position where the shared
    // tail starts replace the leading marker, and the tail is cut. Both
    // leave the text as it is when the rule does not apply; see strbuf.cc.
    static void EncodeTail(StrBuf &depot, const StrPtr &client, const char *marker);
    static void DecodeTail(StrBuf &depot, const StrPtr &client, const char *marker);
    // EncodeTail's position for depot (m bytes): where the shared tail
    // starts in client, its length in *tail; 0 when the text stays whole.
    // Inline: the have restore checks every row it reads with it.
    static int TailAt(const char *depot, int m, const StrPtr &client, const char *marker, int *tail);

    // See the CommonPath rule in the comment of strbuf.cc.
    int CommonPath(int &flag, const StrPtr &path);

private:
    int size = 0;   // allocated bytes; 0 means the shared empty text
    static char emptyText[1];
};

inline int StrBuf::TailAt(const char *d, int m, const StrPtr &client, const char *marker, int *tail) {
    int ml = (int)strlen(marker);
    int n = client.Length();
    const char *c = client.Text();
    int i = ml;
    while (i < n && c[i] != '/') ++i;
    if (i >= n) return 0;
    if (m < ml || memcmp(d, marker, (size_t)ml)) return 0;
    int most = n - i < m ? n - i : m;
    int j = 0;
    while (j < most && c[n - 1 - j] == d[m - 1 - j]) ++j;
    if (j > m - ml) {
        if (m != j + 1) return 0;
        j = m - ml;
    }
    int k = n - j;
    if (j <= 0 || k >= 256 || k < 3) return 0;
    *tail = j;
    return k;
}

// Cursor readers over a StrPtr: each returns the value and advances the
// cursor; with too few bytes left they return 0 and do not advance.
class StrCursor {
public:
    explicit StrCursor(const StrPtr &s) : p(s.Text()), end(s.Text() + s.Length()) {}
    StrCursor(const char *b, const char *e) : p(b), end(e) {}
    int32_t GetInt32();
    int64_t GetInt64();
    // Reads a length-prefixed string; false when it does not fit.
    bool GetString(StrBuf &out);
    int Left() const { return (int)(end - p); }
    const char *Pos() const { return p; }
    bool Ok() const { return ok; }

private:
    const char *p;
    const char *end;
    bool ok = true;
};

// Decimal text of a number in a small fixed buffer.
class StrNum : public StrPtr {
public:
    StrNum() { Set(0); }
    explicit StrNum(int64_t v) { Set(v); }
    StrNum(int v) { Set((int64_t)v); }
    StrNum(const StrNum &o) : StrPtr() { *this = o; }
    StrNum &operator=(const StrNum &o) {
        memcpy(buf, o.buf, sizeof(buf));
        buffer = buf + (o.buffer - o.buf);
        length = o.length;
        return *this;
    }
    void Set(int64_t v) {
        buffer = Itoa64(v, buf + sizeof(buf) - 1);
        buf[sizeof(buf) - 1] = 0;
        length = (int)(buf + sizeof(buf) - 1 - buffer);
    }

private:
    char buf[24];
};
