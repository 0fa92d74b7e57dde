// Digests over OpenSSL's EVP interface.
//
// MD5 prints 32 upper-case hex digits (checkpoint digest files, password
// digests); Sha1 and Sha256 print lower-case hex (git object ids, LFS).
// A NUL inside the given length is digested like any other byte.
#pragma once

#include "support/strbuf.h"

struct evp_md_ctx_st;
struct evp_md_st;

class DigestBase {
public:
    DigestBase(const DigestBase &) = delete;
    DigestBase &operator=(const DigestBase &) = delete;

    // Starts a new digest (the constructor has already started one).
    void Init();
    void Update(const void *bytes, int n);
    void Update(const StrPtr &text) { Update(text.Text(), text.Length()); }

protected:
    explicit DigestBase(const evp_md_st *md);
    ~DigestBase();
    // Finishes into out (size() bytes) and starts a new digest.
    void FinalBytes(unsigned char *out);

private:
    const evp_md_st *md;
    evp_md_ctx_st *ctx = nullptr;
};

class MD5 : public DigestBase {
public:
    static constexpr int Size = 16;
    MD5();
    // Appends the digest as 32 upper-case hex digits.
    void Final(StrBuf &out);
    void Final(StrBuf *out) { Final(*out); }
    void Final(unsigned char out[Size]) { FinalBytes(out); }
};

class Sha1 : public DigestBase {
public:
    static constexpr int Size = 20;
    Sha1();
    void Final(unsigned char out[Size]) { FinalBytes(out); }
    // Appends 40 lower-case hex digits.
    static void FmtHex(const unsigned char digest[Size], StrBuf &out);
    // 40 hex digits (either case) to 20 bytes; false (out untouched) else.
    static bool FromHex(const StrPtr &hex, unsigned char out[Size]);
    // Not all zero.
    static bool IsSet(const unsigned char digest[Size]);
};

class Sha256 : public DigestBase {
public:
    static constexpr int Size = 32;
    Sha256();
    void Final(unsigned char out[Size]) { FinalBytes(out); }
    // Appends 64 lower-case hex digits.
    static void FmtHex(const unsigned char digest[Size], StrBuf &out);
    static bool FromHex(const StrPtr &hex, unsigned char out[Size]);
};
