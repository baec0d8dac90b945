// SPDX-License-Identifier: Apache-2.0
/*
 * Records and result numbers of the file-system interfaces.
 *
 * Operations report expected outcomes with these numbers and never throw
 * for them; exhaustion, syntax errors and failed calls are exceptions.
 */
#pragma once

namespace Vfs {

enum class Open_result : unsigned {
    ERR_NO_ENTRY      = 0,
    ERR_NO_PERM       = 1,
    ERR_EXISTS        = 2,
    ERR_NAME_TOO_LONG = 3,
    ERR_NO_SPACE      = 4,
    ERR_OUT_OF_RAM    = 5,
    ERR_OUT_OF_CAPS   = 6,
    OK                = 7,
};

enum class Opendir_result : unsigned {
    ERR_LOOKUP_FAILED       = 0,
    ERR_NAME_TOO_LONG       = 1,
    ERR_NODE_ALREADY_EXISTS = 2,
    ERR_NO_SPACE            = 3,
    ERR_OUT_OF_RAM          = 4,
    ERR_OUT_OF_CAPS         = 5,
    ERR_PERMISSION_DENIED   = 6,
    OK                      = 7,
};

enum class Openlink_result : unsigned {
    ERR_LOOKUP_FAILED       = 0,
    ERR_NAME_TOO_LONG       = 1,
    ERR_NODE_ALREADY_EXISTS = 2,
    ERR_NO_SPACE            = 3,
    ERR_OUT_OF_RAM          = 4,
    ERR_OUT_OF_CAPS         = 5,
    ERR_PERMISSION_DENIED   = 6,
    OK                      = 7,
};

enum class Stat_result : unsigned { ERR_NO_ENTRY = 1, ERR_NO_PERM = 2, OK = 3 };

enum class Unlink_result : unsigned {
    ERR_NO_ENTRY  = 0,
    ERR_NO_PERM   = 1,
    ERR_NOT_EMPTY = 2,
    OK            = 3
};

enum class Rename_result : unsigned { ERR_NO_ENTRY = 0, ERR_CROSS_FS = 1, ERR_NO_PERM = 2, OK = 3 };

enum class Watch_result : unsigned {
    ERR_UNACCESSIBLE = 0,
    ERR_STATIC       = 1,
    ERR_OUT_OF_RAM   = 2,
    ERR_OUT_OF_CAPS  = 3,
    OK               = 4
};

enum class Read_result : unsigned {
    READ_ERR_WOULD_BLOCK = 0,
    READ_ERR_INVALID     = 1,
    READ_ERR_IO          = 2,
    READ_QUEUED          = 3,
    READ_OK              = 4,
};

enum class Write_result : unsigned {
    WRITE_ERR_WOULD_BLOCK = 0,
    WRITE_ERR_INVALID     = 1,
    WRITE_ERR_IO          = 2,
    WRITE_OK              = 3,
};

enum class Ftruncate_result : unsigned {
    FTRUNCATE_ERR_NO_PERM   = 0,
    FTRUNCATE_ERR_INTERRUPT = 1,
    FTRUNCATE_ERR_NO_SPACE  = 2,
    FTRUNCATE_OK            = 3
};

enum class Sync_result : unsigned { SYNC_QUEUED = 0, SYNC_ERR_INVALID = 1, SYNC_OK = 2 };

/* node types of the status record; a directory entry's type is the node type plus one */
enum class Node_type : unsigned {
    DIRECTORY          = 0,
    SYMLINK            = 1,
    CONTINUOUS_FILE    = 2,
    TRANSACTIONAL_FILE = 3,
};

struct Node_rwx
{
    bool readable;
    bool writeable;
    bool executable;
};

static_assert(sizeof(Node_rwx) == 3 && __builtin_offsetof(Node_rwx, writeable) == 1 &&
              __builtin_offsetof(Node_rwx, executable) == 2);

struct Timestamp
{
    long long value;
};

/* 144-byte directory entry as written into a reader's buffer, little-endian */
struct Dirent
{
    unsigned long long fileno; /* 0 */
    unsigned type;             /* 8: 0 ends the listing, else node type + 1 */
    unsigned char readable;    /* 12 */
    unsigned char writeable;   /* 13 */
    unsigned char executable;  /* 14 */
    char name[128];            /* 15, NUL-terminated, rest zero */
    unsigned char unused;      /* 143: never written by a read */

    enum : unsigned long { SIZE = 144, WRITTEN = 143, MAX_NAME_LEN = 127 };
};

static_assert(sizeof(Dirent) == 144);
static_assert(__builtin_offsetof(Dirent, type) == 8);
static_assert(__builtin_offsetof(Dirent, readable) == 12);
static_assert(__builtin_offsetof(Dirent, writeable) == 13);
static_assert(__builtin_offsetof(Dirent, executable) == 14);
static_assert(__builtin_offsetof(Dirent, name) == 15);
static_assert(__builtin_offsetof(Dirent, unused) == 143);

} /* namespace Vfs */
