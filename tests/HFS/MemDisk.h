// MemDisk.h: an in-memory medium behind the HFS library's block callback, with counters and fault
// switches for the tests.
#ifndef KORVANE_TESTS_MEMDISK_H
#define KORVANE_TESTS_MEMDISK_H

#include "hfs.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct MemDisk {
    std::vector<uint8_t> data;
    long sizeAnswer = -2;      // what the size query returns; -2 answers the real size
    long failReadBlock = -1;   // a read of this block fails
    long failWriteAfter = -1;  // writes fail once this many have been made
    long reads = 0, writes = 0, seeks = 0, sizeQueries = 0;
    std::vector<unsigned long> readBlocks;  // every block read, in order, while logReads is set
    bool logReads = false;

    explicit MemDisk(size_t blocks = 1600) : data(blocks * 512, 0) {}
    size_t Blocks() const { return data.size() / 512; }
    uint8_t* Block(size_t n) { return data.data() + n * 512; }
    void ResetCounters() { reads = writes = seeks = sizeQueries = 0; }

    static long Callback(void* cookie, int op, unsigned long block, void* buf) {
        MemDisk* d = static_cast<MemDisk*>(cookie);
        switch (op) {
            case HFS_CB_VOLSIZE:
                ++d->sizeQueries;
                return d->sizeAnswer == -2 ? long(d->Blocks()) : d->sizeAnswer;
            case HFS_CB_READ:
                if (block >= d->Blocks() || long(block) == d->failReadBlock) return -1;
                ++d->reads;
                if (d->logReads) d->readBlocks.push_back(block);
                memcpy(buf, d->Block(block), 512);
                return 0;
            case HFS_CB_WRITE:
                if (block >= d->Blocks()) return -1;
                if (d->failWriteAfter >= 0 && d->writes >= d->failWriteAfter) return -1;
                ++d->writes;
                memcpy(d->Block(block), buf, 512);
                return 0;
            case HFS_CB_SEEK:
                ++d->seeks;
                return block < d->Blocks() ? long(block) : -1;
        }
        return -1;
    }

    int Format(const char* name = "Test Volume", int mode = 0) {
        return hfs_callback_format(Callback, this, mode, name);
    }
    hfsvolume* Open(int mode = HFS_MODE_RDWR) { return hfs_callback_open(Callback, this, mode); }
};

#endif
