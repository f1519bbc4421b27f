/*
 * vistelle_staging.h - files written under a temporary name and renamed over their target
 * only when complete, and the temporary files that a killed process leaves behind.
 *
 * Part of libvistelle-platform.so, so that every module of a process shares one table of
 * temporary files in flight and one set of signal handlers.
 *
 * Temporary names: "." tag "-" pid "-" start "-" host "-" serial suffix, where pid and start
 * (the process's start time in clock ticks after boot) name the owner process, host is a hash
 * of the machine's name and serial counts the names the process has made. A later process can
 * therefore tell the files of an owner that no longer runs on this machine and remove them;
 * a file of a process that still runs, or of another machine, is never touched.
 *
 * Signals: while a staged file (or a path given to VpTempRegister) is in flight, SIGINT,
 * SIGTERM and SIGHUP remove it before the process ends by the signal's default action. This
 * holds for a signal whose disposition is the default when a file is registered; a program
 * with a handler of its own for one of them calls VpRemoveRegisteredTempFiles from it.
 */
#ifndef VISTELLE_STAGING_H
#define VISTELLE_STAGING_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vistelle_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest tag of a temporary name: letters a-z, digits and '_'. */
#define VP_TEMP_TAG_MAX 16

/* Results of VpStageCommit. */
#define VP_STAGE_DONE 0           /* the file is complete under the target's name */
#define VP_STAGE_WRITE_FAILED 1   /* a write, the flush or the close failed; the target is untouched */
#define VP_STAGE_RENAME_FAILED 2  /* the complete file could not be renamed over the target */

typedef struct VpStagedFile VpStagedFile;

/* Creates a temporary file for `target` in the target's folder (never through a link: the name
 * is new, O_EXCL | O_NOFOLLOW) and a stream for writing it. What the target's name holds:
 * a regular file hands its permission bits on, and one this process may not write is refused
 * (errno EACCES), as opening it for writing would be; a character device (/dev/null) has no
 * file to stage and is written in place; a block device, pipe or socket is refused (EEXIST),
 * since the rename would replace the node itself; a link is replaced at the commit.
 * The first file staged in a folder removes the stale temporary files there
 * (VpRemoveStaleTempFiles). Null, with errno set, on failure. */
VP_EXPORT VpStagedFile* WINAPI VpStageOpen(const char* target, const char* tag);

/* The stream to write; it stays owned by the staged file. */
VP_EXPORT FILE* WINAPI VpStageStream(VpStagedFile* file);

/* Closes the stream and, when every write reached the file, renames it over the target: a
 * link at the target's name is replaced, never followed. On failure the temporary file is
 * removed and the target is left as it was. Frees `file`; a VP_STAGE_* result. */
VP_EXPORT int32_t WINAPI VpStageCommit(VpStagedFile* file);

/* Closes the stream and removes the temporary file; the target is left as it was. Frees
 * `file`; null is accepted. */
VP_EXPORT void WINAPI VpStageDiscard(VpStagedFile* file);

/* Writes into `name` a new temporary file name of this process (no folder): "." tag "-" owner
 * "-" serial, followed by `suffix` (null or "" for none). The length written, or -1 when the
 * tag is empty, too long or has other characters, or the name does not fit `capacity`. */
VP_EXPORT int32_t WINAPI VpTempName(const char* tag, const char* suffix, char* name, size_t capacity);

/* Removes from `folder` ("" or null: the working folder) every file or link whose name has
 * the shape VpTempName makes and whose owner process no longer runs on this machine. Folders
 * and every other name are left alone. The number of entries removed. */
VP_EXPORT int32_t WINAPI VpRemoveStaleTempFiles(const char* folder);

/* Registers `path` (made absolute here) for removal when the process ends by SIGINT, SIGTERM
 * or SIGHUP; a ticket for VpTempUnregister, or -1 when the table is full or the path too long
 * (the file is then left to VpRemoveStaleTempFiles of a later process). */
VP_EXPORT int32_t WINAPI VpTempRegister(const char* path);
/* Takes a registered path out of the table; a negative ticket is accepted. */
VP_EXPORT void WINAPI VpTempUnregister(int32_t ticket);

/* Removes every path this process registered. Only async-signal-safe calls. */
VP_EXPORT void WINAPI VpRemoveRegisteredTempFiles(void);

#ifdef __cplusplus
}
#endif

#endif /* VISTELLE_STAGING_H */
