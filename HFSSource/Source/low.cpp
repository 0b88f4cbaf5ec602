// low.cpp: the byte layout of the master directory block, extent records and the B*-tree header
// record. Every field is big-endian and read through the Get/Put helpers at its published offset.

#include "internal.h"

#include <cstring>

namespace hfsi {

namespace {

// Master directory block offsets.
constexpr int kSigWord = 0x00, kCrDate = 0x02, kLsMod = 0x06, kAtrb = 0x0A, kNmFls = 0x0C;
// The offsets leave no gaps, so a field's width is the distance to the next one: kVBMSt at 0x0E is
// two bytes, kAlBlkSiz at 0x14 is four. Some four-byte fields, such as kNxtCNID at 0x1E, do not
// start on a multiple of four, so a plain struct laid over the block would not match.
constexpr int kVBMSt = 0x0E, kAllocPtr = 0x10, kNmAlBlks = 0x12, kAlBlkSiz = 0x14, kClpSiz = 0x18;
constexpr int kAlBlSt = 0x1C, kNxtCNID = 0x1E, kFreeBks = 0x22, kVN = 0x24, kVolBkUp = 0x40;
constexpr int kVSeqNum = 0x44, kWrCnt = 0x46, kXTClpSiz = 0x4A, kCTClpSiz = 0x4E, kNmRtDirs = 0x52;
constexpr int kFilCnt = 0x54, kDirCnt = 0x58, kFndrInfo = 0x5C, kEmbedSigWord = 0x7C;
constexpr int kEmbedExtent = 0x7E, kXTFlSize = 0x82, kXTExtRec = 0x86, kCTFlSize = 0x92;
// The catalog's extent record is the last field: twelve bytes from 0x96, ending just before 0xA2.
constexpr int kCTExtRec = 0x96;

// Header record offsets (relative to the record).
constexpr int kBthDepth = 0, kBthRoot = 2, kBthNRecs = 6, kBthFNode = 10, kBthLNode = 14;
// The last field takes four bytes at 26, so the fields in use cover the first 30 bytes of the
// record.
constexpr int kBthNodeSize = 18, kBthKeyLen = 20, kBthNNodes = 22, kBthFree = 26;

}  // namespace

// Reads exactly twelve bytes: for i = 2 the start comes from bytes 8-9 and the count from bytes
// 10-11. Values are taken as found, so ranges are the caller's to check.
void UnpackExtRec(const uint8_t* p, ExtRec& rec) {
    for (int i = 0; i < 3; ++i) {
        rec[i].start = Get16(p + 4 * i);
        rec[i].count = Get16(p + 4 * i + 2);
    }
}

void PackExtRec(uint8_t* p, const ExtRec& rec) {
    for (int i = 0; i < 3; ++i) {
        Put16(p + 4 * i, rec[i].start);
        Put16(p + 4 * i + 2, rec[i].count);
    }
}

// Reports no failure and does not look at the signature: any block fills the struct, and the
// caller has to compare sigWord before relying on the rest.
void UnpackMDB(const uint8_t* b, MDB& m) {
    m.sigWord = Get16(b + kSigWord);
    m.crDate = Get32(b + kCrDate);
    m.lsMod = Get32(b + kLsMod);
    m.atrb = Get16(b + kAtrb);
    m.nmFls = Get16(b + kNmFls);
    m.vbmSt = Get16(b + kVBMSt);
    m.allocPtr = Get16(b + kAllocPtr);
    m.nmAlBlks = Get16(b + kNmAlBlks);
    m.alBlkSiz = Get32(b + kAlBlkSiz);
    m.clpSiz = Get32(b + kClpSiz);
    m.alBlSt = Get16(b + kAlBlSt);
    m.nxtCNID = Get32(b + kNxtCNID);
    m.freeBks = Get16(b + kFreeBks);
    // Copied raw with the length byte first, so the name is not NUL-terminated and its length is
    // vn[0].
    memcpy(m.vn, b + kVN, sizeof m.vn);
    m.volBkUp = Get32(b + kVolBkUp);
    m.vSeqNum = Get16(b + kVSeqNum);
    m.wrCnt = Get32(b + kWrCnt);
    m.xtClpSiz = Get32(b + kXTClpSiz);
    m.ctClpSiz = Get32(b + kCTClpSiz);
    m.nmRtDirs = Get16(b + kNmRtDirs);
    m.filCnt = Get32(b + kFilCnt);
    m.dirCnt = Get32(b + kDirCnt);
    memcpy(m.fndrInfo, b + kFndrInfo, sizeof m.fndrInfo);
    m.embedSigWord = Get16(b + kEmbedSigWord);
    m.embedExtent.start = Get16(b + kEmbedExtent);
    m.embedExtent.count = Get16(b + kEmbedExtent + 2);
    m.xtFlSize = Get32(b + kXTFlSize);
    UnpackExtRec(b + kXTExtRec, m.xtExtRec);
    m.ctFlSize = Get32(b + kCTFlSize);
    UnpackExtRec(b + kCTExtRec, m.ctExtRec);
}

// Writes only the bytes below 0xA2 and leaves the rest of the block as it was, so the caller must
// pass a buffer whose tail is already cleared or read from disk.
void PackMDB(uint8_t* b, const MDB& m) {
    Put16(b + kSigWord, m.sigWord);
    Put32(b + kCrDate, m.crDate);
    Put32(b + kLsMod, m.lsMod);
    Put16(b + kAtrb, m.atrb);
    Put16(b + kNmFls, m.nmFls);
    Put16(b + kVBMSt, m.vbmSt);
    Put16(b + kAllocPtr, m.allocPtr);
    Put16(b + kNmAlBlks, m.nmAlBlks);
    Put32(b + kAlBlkSiz, m.alBlkSiz);
    Put32(b + kClpSiz, m.clpSiz);
    Put16(b + kAlBlSt, m.alBlSt);
    Put32(b + kNxtCNID, m.nxtCNID);
    Put16(b + kFreeBks, m.freeBks);
    memcpy(b + kVN, m.vn, sizeof m.vn);
    Put32(b + kVolBkUp, m.volBkUp);
    Put16(b + kVSeqNum, m.vSeqNum);
    Put32(b + kWrCnt, m.wrCnt);
    Put32(b + kXTClpSiz, m.xtClpSiz);
    Put32(b + kCTClpSiz, m.ctClpSiz);
    Put16(b + kNmRtDirs, m.nmRtDirs);
    Put32(b + kFilCnt, m.filCnt);
    Put32(b + kDirCnt, m.dirCnt);
    memcpy(b + kFndrInfo, m.fndrInfo, sizeof m.fndrInfo);
    Put16(b + kEmbedSigWord, m.embedSigWord);
    Put16(b + kEmbedExtent, m.embedExtent.start);
    Put16(b + kEmbedExtent + 2, m.embedExtent.count);
    Put32(b + kXTFlSize, m.xtFlSize);
    PackExtRec(b + kXTExtRec, m.xtExtRec);
    Put32(b + kCTFlSize, m.ctFlSize);
    PackExtRec(b + kCTExtRec, m.ctExtRec);
}

// The pointer is to the header record, not the node. With the record right after the 14-byte
// descriptor, the depth is at node byte 14 and the node count at 36.
void UnpackBTHeader(const uint8_t* r, BTHeader& h) {
    h.depth = Get16(r + kBthDepth);
    h.root = Get32(r + kBthRoot);
    h.nrecs = Get32(r + kBthNRecs);
    h.fnode = Get32(r + kBthFNode);
    h.lnode = Get32(r + kBthLNode);
    h.nodeSize = Get16(r + kBthNodeSize);
    h.keyLen = Get16(r + kBthKeyLen);
    h.nnodes = Get32(r + kBthNNodes);
    h.freeNodes = Get32(r + kBthFree);
}

// Touches only the first 30 bytes, so packing into the header node as it was read keeps the
// record's reserved bytes.
void PackBTHeader(uint8_t* r, const BTHeader& h) {
    Put16(r + kBthDepth, h.depth);
    Put32(r + kBthRoot, h.root);
    Put32(r + kBthNRecs, h.nrecs);
    Put32(r + kBthFNode, h.fnode);
    Put32(r + kBthLNode, h.lnode);
    Put16(r + kBthNodeSize, h.nodeSize);
    Put16(r + kBthKeyLen, h.keyLen);
    Put32(r + kBthNNodes, h.nnodes);
    Put32(r + kBthFree, h.freeNodes);
}

// The length follows from the type byte alone; the array always has room for a file record, the
// longest, so a directory uses just its first 70 bytes.
unsigned CatRec::size() const {
    switch (d[0]) {
        case kCatDir: return kCatDirLen;
        case kCatFile: return kCatFileLen;
        case kCatDirThread:
        case kCatFileThread: return kCatThreadLen;
        // Zero marks an unknown type, including a default-constructed record, whose bytes are all
        // zero.
        default: return 0;
    }
}

}  // namespace hfsi
