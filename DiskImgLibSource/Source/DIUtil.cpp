/*
 * DIUtil.cpp: byte-order readers and writers, and path-string helpers.
 */
#include "DiskImgPriv.h"

#include <cctype>
#include <cstring>

namespace DiskImgLib {

// Converts 16-, 24- and 32-bit integers by shifting single bytes, so results depend neither on the
// host's byte order nor on buffer alignment. The GenericFD readers and writers share two
// byte-at-a-time loops, ReadLE and WriteBytes. The path helpers return pointers into the caller's
// string, so that string must outlive them: FindExtension searches what FilenameOnly returns, and
// its result can go straight to ExtensionIs. StrcpyNew is the one function here that allocates.
uint16_t GetShortLE(const uint8_t* buf) { return (uint16_t) (buf[0] | (buf[1] << 8)); }

uint32_t GetLongLE(const uint8_t* buf)
{
    // Each byte is widened first: a byte of 0x80 or more shifted by 24 as a plain int would reach
    // the sign bit.
    return (uint32_t) buf[0] | ((uint32_t) buf[1] << 8) | ((uint32_t) buf[2] << 16) |
           ((uint32_t) buf[3] << 24);
}

uint16_t GetShortBE(const uint8_t* buf) { return (uint16_t) ((buf[0] << 8) | buf[1]); }

uint32_t GetLongBE(const uint8_t* buf)
{
    return ((uint32_t) buf[0] << 24) | ((uint32_t) buf[1] << 16) | ((uint32_t) buf[2] << 8) |
           (uint32_t) buf[3];
}

uint32_t Get24BE(const uint8_t* buf)
{
    return ((uint32_t) buf[0] << 16) | ((uint32_t) buf[1] << 8) | (uint32_t) buf[2];
}

void PutShortLE(uint8_t* buf, uint16_t val)
{
    buf[0] = (uint8_t) val;
    buf[1] = (uint8_t) (val >> 8);
}

void PutLongLE(uint8_t* buf, uint32_t val)
{
    buf[0] = (uint8_t) val;
    buf[1] = (uint8_t) (val >> 8);
    buf[2] = (uint8_t) (val >> 16);
    buf[3] = (uint8_t) (val >> 24);
}

void PutShortBE(uint8_t* buf, uint16_t val)
{
    buf[0] = (uint8_t) (val >> 8);
    buf[1] = (uint8_t) val;
}

void PutLongBE(uint8_t* buf, uint32_t val)
{
    buf[0] = (uint8_t) (val >> 24);
    buf[1] = (uint8_t) (val >> 16);
    buf[2] = (uint8_t) (val >> 8);
    buf[3] = (uint8_t) val;
}

/* Reads numBytes one at a time, lowest first. */
static DIError ReadLE(GenericFD* pGFD, int numBytes, uint32_t* pVal)
{
    uint32_t val = 0;
    for (int i = 0; i < numBytes; i++) {
        uint8_t b;
        DIError dierr = pGFD->Read(&b, 1);
        if (dierr != kDIErrNone)
            return dierr;
        val |= (uint32_t) b << (8 * i);
    }
    *pVal = val;
    return kDIErrNone;
}

static DIError WriteBytes(GenericFD* pGFD, uint32_t val, int numBytes, bool bigEndian)
{
    DIError dierr = kDIErrNone;
    for (int i = 0; i < numBytes; i++) {
        // For four bytes the shifts run 24, 16, 8, 0 in big-endian order and 0, 8, 16, 24 in
        // little-endian order.
        int shift = bigEndian ? 8 * (numBytes - 1 - i) : 8 * i;
        uint8_t b = (uint8_t) (val >> shift);
        dierr = pGFD->Write(&b, 1);
    }
    return dierr;
}

DIError ReadShortLE(GenericFD* pGFD, uint16_t* pBuf)
{
    // ReadLE leaves its output alone on failure, so this start value makes *pBuf 0 in that case.
    uint32_t val = 0;
    DIError dierr = ReadLE(pGFD, 2, &val);
    *pBuf = (uint16_t) val;
    return dierr;
}

DIError ReadLongLE(GenericFD* pGFD, uint32_t* pBuf) { return ReadLE(pGFD, 4, pBuf); }
DIError WriteShortLE(GenericFD* pGFD, uint16_t val) { return WriteBytes(pGFD, val, 2, false); }
DIError WriteLongLE(GenericFD* pGFD, uint32_t val) { return WriteBytes(pGFD, val, 4, false); }
DIError WriteShortBE(GenericFD* pGFD, uint16_t val) { return WriteBytes(pGFD, val, 2, true); }
DIError WriteLongBE(GenericFD* pGFD, uint32_t val) { return WriteBytes(pGFD, val, 4, true); }

DIError WriteShortLE(FILE* fp, uint16_t val)
{
    putc(val & 0xff, fp);
    putc(val >> 8, fp);
    return kDIErrNone;
}

DIError WriteLongLE(FILE* fp, uint32_t val)
{
    for (int i = 0; i < 4; i++)
        putc((val >> (8 * i)) & 0xff, fp);
    return kDIErrNone;
}

// The caller owns the copy and must free it with delete[]; a null string gives null.
char* StrcpyNew(const char* str)
{
    if (str == nullptr)
        return nullptr;
    size_t len = strlen(str);
    char* copy = new char[len + 1];
    memcpy(copy, str, len + 1);
    return copy;
}

const char* FilenameOnly(const char* pathname, char fssep)
{
    assert(pathname != nullptr);
    if (fssep == '\0')
        return pathname;
    const char* lastSep = strrchr(pathname, fssep);
    if (lastSep == nullptr)
        return pathname;
    if (lastSep[1] != '\0')
        return lastSep + 1;

    // The path ends in a separator: the last component keeps its trailing separator.
    if (strlen(pathname) < 2)
        return pathname;
    // Searches back from just before the trailing separator: with '/', "a/b/" gives "b/", while
    // "b/" has no earlier separator and is returned whole.
    const char* cp = lastSep - 1;
    while (cp >= pathname && *cp != fssep)
        cp--;
    if (cp >= pathname && cp[1] != '\0')
        return cp + 1;
    return pathname;
}

const char* FindExtension(const char* pathname, char fssep)
{
    // Searching the last component alone keeps a dot in a directory name from matching: "a.b/c"
    // has no extension. The result includes its dot, and a name ending in a dot gives null.
    const char* name = FilenameOnly(pathname, fssep);
    const char* dot = strrchr(name, '.');
    if (dot == nullptr || dot[1] == '\0')
        return nullptr;
    return dot;
}

// Folds the case of ext alone, so lowerExt must already be lower case, and must start with a dot
// when ext comes from FindExtension.
bool ExtensionIs(const char* ext, const char* lowerExt)
{
    if (ext == nullptr)
        return false;
    while (*ext != '\0' && *lowerExt != '\0') {
        if (tolower((unsigned char) *ext) != *lowerExt)
            return false;
        ext++;
        lowerExt++;
    }
    // Both strings must end together, or a mere prefix would match.
    return *ext == '\0' && *lowerExt == '\0';
}

}  // namespace DiskImgLib
