/*
 * hfs.h: public interface of the HFS volume library.
 *
 * The library mounts, reads, changes and formats Macintosh HFS volumes. It never touches host files:
 * every 512-byte block goes through a block I/O callback that the caller supplies together with an
 * opaque cookie. Failing calls return -1 (or a null handle), set errno and point hfs_error at a fixed
 * English text (or at null when errno alone describes the error). The library takes no locks: the
 * process-wide state (the list of mounted volumes, hfs_error) is used by one thread at a time.
 *
 * Callers: the disk-image library's HFS volume code, the tests, the fuzz target and the benchmark.
 */
#ifndef KORVANE_HFS_H
#define KORVANE_HFS_H

#include <time.h>

#if defined(__GNUC__)
#define HFS_API __attribute__((visibility("default")))
#else
#define HFS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _hfsvol_ hfsvolume;
typedef struct _hfsfile_ hfsfilehandle;
typedef struct _hfsdir_ hfsdirhandle;

/* Block I/O callback: (cookie, operation, block number, buffer) -> result. */
typedef long (*hfscallback)(void* cookie, int op, unsigned long block, void* buf);

enum {
    HFS_CB_VOLSIZE = 0, /* number of 512-byte blocks; 0 or -1 when unknown */
    HFS_CB_READ = 1,    /* read one block into buf; -1 on failure */
    HFS_CB_WRITE = 2,   /* write one block from buf; -1 on failure */
    HFS_CB_SEEK = 3     /* the block number when inside the medium, else -1 */
};

/* Mount modes: the low two bits select access, the others are options. */
enum {
    HFS_MODE_RDONLY = 0,
    HFS_MODE_RDWR = 1,
    HFS_MODE_MASK = 0x0003,
    HFS_OPT_NOCACHE = 0x0100,  /* run without the block cache */
    HFS_OPT_2048 = 0x0200,     /* format: 2048-byte aligned allocation blocks and area */
    HFS_OPT_ZERO = 0x0400      /* format: zero every block the new volume leaves free */
};

/* hfsdirent.flags */
#define HFS_ISDIR 0x0001
#define HFS_ISLOCKED 0x0002

/* hfsvolinfo.flags */
#define HFS_ISREADONLY 0x0002

/* Finder flags */
#define HFS_FNDR_ISINVISIBLE 0x4000

typedef struct {
    char name[32];             /* up to 31 Mac OS Roman characters, NUL-terminated */
    int flags;                 /* HFS_ISDIR, HFS_ISLOCKED */
    unsigned long cnid;        /* catalog node id */
    unsigned long parid;       /* node id of the enclosing directory */
    time_t crdate;
    time_t mddate;
    time_t bkdate;
    short fdflags;             /* Finder flags */
    struct {
        signed short v;
        signed short h;
    } fdlocation;              /* icon position */
    union {
        struct {
            unsigned long dsize; /* data fork length */
            unsigned long rsize; /* resource fork length */
            char type[5];
            char creator[5];
        } file;
        struct {
            unsigned short valence; /* number of entries */
            struct {
                signed short top;
                signed short left;
                signed short bottom;
                signed short right;
            } rect;                 /* folder window */
        } dir;
    } u;
} hfsdirent;

typedef struct {
    char name[28];             /* up to 27 characters, NUL-terminated */
    int flags;                 /* HFS_ISREADONLY */
    unsigned long totbytes;
    unsigned long freebytes;
    unsigned long alblocksz;
    unsigned long clumpsz;
    unsigned long numfiles;
    unsigned long numdirs;
    time_t crdate;
    time_t mddate;
    time_t bkdate;
    unsigned long blessed;     /* node id of the blessed system folder, 0 for none */
} hfsvolinfo;

extern HFS_API const char* hfs_error;
extern HFS_API const unsigned char hfs_charorder[256];
extern HFS_API const char hfsVersionString[];
extern HFS_API const double hfsVersionNumber;

/* Volumes */
HFS_API hfsvolume* hfs_callback_open(hfscallback func, void* cookie, int mode);
HFS_API int hfs_callback_close(hfsvolume* vol);
HFS_API int hfs_callback_format(hfscallback func, void* cookie, int mode, const char* vname);
HFS_API int hfs_flush(hfsvolume* vol);
HFS_API int hfs_vstat(hfsvolume* vol, hfsvolinfo* ent);
HFS_API int hfs_vsetattr(hfsvolume* vol, hfsvolinfo* ent);

HFS_API int hfs_chdir(hfsvolume* vol, const char* path);
HFS_API unsigned long hfs_getcwd(hfsvolume* vol);
HFS_API int hfs_setcwd(hfsvolume* vol, unsigned long id);
HFS_API int hfs_dirinfo(hfsvolume* vol, unsigned long* id, char* name);

/* Directories */
HFS_API hfsdirhandle* hfs_opendir(hfsvolume* vol, const char* path);
HFS_API int hfs_readdir(hfsdirhandle* dir, hfsdirent* ent);
HFS_API int hfs_closedir(hfsdirhandle* dir);

/*
 * The whole catalog in one pass: every folder and file record, in catalog order (by parent id, then
 * name), read from the first leaf node along the forward links, each leaf once. func gets each record
 * as it is read; a nonzero return ends the walk and is returned as it is. The walk returns 0 only for
 * a catalog that hangs together: leaves linked in key order and no more of them than the tree has
 * nodes, the header's last leaf and record count met, an index that leads to every key where the
 * leaves have it (so that a search from the root agrees), every record of a known type and length, and
 * every folder with a name a path can give (not empty, no ':' or NUL) and a thread that names its
 * parent and name, its id used once. Otherwise -1 with errno EIO: what was handed over is then not the
 * catalog, and folder by folder (hfs_opendir, hfs_readdir) lists what can still be read.
 */
typedef int (*hfswalkfunc)(void* ctx, const hfsdirent* ent);
HFS_API int hfs_walkcatalog(hfsvolume* vol, hfswalkfunc func, void* ctx);
HFS_API int hfs_mkdir(hfsvolume* vol, const char* path);
HFS_API int hfs_rmdir(hfsvolume* vol, const char* path);

/* Files */
HFS_API hfsfilehandle* hfs_create(hfsvolume* vol, const char* path, const char* type,
                                  const char* creator);
HFS_API hfsfilehandle* hfs_open(hfsvolume* vol, const char* path);
HFS_API int hfs_setfork(hfsfilehandle* file, int fork);
HFS_API int hfs_getfork(hfsfilehandle* file);
HFS_API long hfs_read(hfsfilehandle* file, void* buf, unsigned long len);
HFS_API long hfs_write(hfsfilehandle* file, const void* buf, unsigned long len);
HFS_API long hfs_seek(hfsfilehandle* file, long offset, int whence);
HFS_API int hfs_truncate(hfsfilehandle* file, unsigned long len);
HFS_API int hfs_close(hfsfilehandle* file);

HFS_API int hfs_stat(hfsvolume* vol, const char* path, hfsdirent* ent);
HFS_API int hfs_fstat(hfsfilehandle* file, hfsdirent* ent);
HFS_API int hfs_setattr(hfsvolume* vol, const char* path, const hfsdirent* ent);
HFS_API int hfs_fsetattr(hfsfilehandle* file, const hfsdirent* ent);

HFS_API int hfs_delete(hfsvolume* vol, const char* path);
HFS_API int hfs_rename(hfsvolume* vol, const char* srcpath, const char* dstpath);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_HFS_H */
