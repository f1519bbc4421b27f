/*
 * vistelle_worker_protocol.h - the binary protocol between a process that uses a plug-in and
 * the worker process (vistelle-spihost) that hosts it.
 *
 * The worker loads one plug-in (a hosting worker several, below) and answers calls of its
 * entry points. Plain C, fixed-width little-endian fields and no pointers, so that a worker
 * built for another platform (a 32-bit Windows program under Wine, say) can speak it as well.
 *
 * Channels. The worker starts with the request pipe on its standard input, the answer pipe on
 * its standard output, the plug-in error log on its standard error, and the transfer area (a
 * shared memory file that either side may grow with ftruncate, and only the user shrinks or
 * punches holes in, never under a range in use) on descriptor VSH_TRANSFER_FD. Its arguments: the plug-in's path, the user's process id.
 *
 * A worker that cannot inherit descriptors (a Windows program under Wine) takes the transfer
 * area as a file instead: a third argument names it, and the worker grows it as it would the
 * shared memory file. Such a worker speaks its own platform's paths: the user hands it file
 * names in the form that worker's plug-ins read, and it turns the plug-in's records and texts
 * into the user's forms before they go back.
 *
 * Frames. Every message is a VshFrame followed by `length` payload bytes. A frame with another
 * magic, an unknown kind, a `module` out of place (below), a length beyond VSH_MAX_PAYLOAD or a
 * payload that does not add up exactly to the sizes it declares is malformed: the worker that
 * receives one ends at once with VSH_EXIT_PROTOCOL; the user that receives one ends the
 * worker and treats the call as a fault of the plug-in.
 *
 * Conversation.
 *   worker -> user  HELLO once the plug-in is loaded (its start-up code has run). A worker
 *                   that cannot load the plug-in writes the reason to its standard error and
 *                   ends with VSH_EXIT_NOT_LOADED instead; one that dies by a signal faulted
 *                   in the plug-in's start-up code, and so did one that sends FAULT first.
 *   user -> worker  CALL: one entry point with its arguments. While the plug-in runs, every
 *                   call of its progress callback comes as PROGRESS, and the worker waits for
 *                   PROGRESS_ANSWER before it lets the plug-in go on. The call ends with
 *                   RESULT, or with FAULT from a worker that catches the plug-in's faults
 *                   itself and goes on serving (its next call is answered as usual).
 *   user -> worker  QUIT: the worker releases the plug-in (its shut-down code runs) and ends
 *                   with status 0. A closed request pipe ends it without releasing anything.
 *   worker -> user  GOODBYE (no payload), optional, once the plug-in is released and just
 *                   before the worker ends: the shut-down code ran without fault, and the
 *                   user may end the worker's process group at once instead of waiting for
 *                   its exit. A worker that sends none simply ends, and the user learns from
 *                   how it ended.
 *
 * The transfer area. Large blocks are not copied to the user: they stay where they lie in the
 * area, and the user takes those pages as its own blocks until it frees them. So the area is
 * shared out by the user. Every CALL names what is free in it: a hole (`hole_offset`,
 * `hole_size`, possibly empty) and everything from `tail_offset` on (the area may grow there
 * without bound); a memory image sent through the area lies at `source_offset`, below
 * `tail_offset`. A worker may place blocks only inside the hole, at or after `tail_offset`,
 * or in the ranges it still holds (below); every offset is a multiple of VSH_AREA_ALIGNMENT,
 * and no two blocks overlap. A worker that places its plug-in's blocks in the area while the
 * plug-in runs hands them back in place. After a call, a range handed back belongs to the
 * user: the worker must not write to it again. Ranges of the area the plug-in still holds
 * when its call ends (a block it keeps) are listed in every RESULT with role VSH_ROLE_HELD,
 * all of them each time; the user offers none of them as free while they are listed. When a
 * worker ends, what it held is free again. A worker that never places blocks while the
 * plug-in runs simply writes each large block at or after `tail_offset`, as version 1 did
 * after the image.
 *
 * Version 2 (from version 1): VshCall gained source_offset, hole_offset, hole_size and
 * tail_offset (a version 1 image lay at offset 0 and blocks went anywhere after it); RESULT
 * may list VSH_ROLE_HELD ranges; blocks in the area are adopted in place, not copied.
 *
 * Hosting workers (an addition to version 2; a worker that hosts one plug-in is unchanged).
 * Starting a worker costs much more than loading a plug-in into one that runs (a process under
 * Wine, say), so a worker may host several plug-ins. Such a worker is started with the
 * arguments VSH_HOST_ARGUMENT and the user's process id only, and greets at once with a HELLO
 * whose `entries` are 0. Every frame's `module` field then names the hosted plug-in it concerns
 * (1 to VSH_MAX_HOSTED, chosen by the user); frames of the worker itself (its greeting, QUIT)
 * have 0. In a worker that hosts one plug-in `module` is always 0.
 *   user -> worker  LOAD (module n, not in use): VshLoad, the plug-in's path and its transfer
 *                   file, as the single worker's first and third arguments. The worker answers
 *                   for n with HELLO (the plug-in's entries), FAULT (its start-up code faulted)
 *                   or NOT_LOADED (it could not be loaded; the reason is on standard error);
 *                   after FAULT or NOT_LOADED, n is free again.
 *   user -> worker  CALL for n, answered for n as above; the transfer area of the call is n's.
 *   user -> worker  UNLOAD (module n, no payload): the plug-in's shut-down code runs, and the
 *                   worker answers for n with a RESULT of zeros (no buffer, no blocks), or FAULT
 *                   when that code faulted. Either way n is free afterwards, and what n held in
 *                   its transfer area is free again.
 *   user -> worker  QUIT (module 0): every hosted plug-in is released and the worker ends.
 * Calls of one worker come one at a time, except that while the worker waits for a
 * PROGRESS_ANSWER for n it serves a CALL, LOAD or UNLOAD for another module to its end (a
 * progress callback that uses another plug-in of the same worker). A frame for a module not in
 * use, a LOAD of one in use and anything for the module whose progress call is waiting other
 * than its PROGRESS_ANSWER are malformed.
 *
 * GOODBYE is an addition to version 2 as well: a user that reads nothing after QUIT waits for
 * the worker's exit, as before.
 */
#ifndef VISTELLE_WORKER_PROTOCOL_H
#define VISTELLE_WORKER_PROTOCOL_H

#include <stdint.h>

#define VSH_MAGIC 0x31485356u /* "VSH1" */
#define VSH_VERSION 2u
#define VSH_TRANSFER_FD 3
#define VSH_HOST_ARGUMENT "--host" /* the first argument of a hosting worker */

/* Bounds, checked by both sides before anything is sized by a field. */
#define VSH_MAX_PAYLOAD (1u << 20)      /* bytes of one frame's payload */
#define VSH_MAX_TEXT 32768u             /* bytes of a file name, member name or folder */
#define VSH_MAX_BUFFER 65536u           /* bytes of the entry's buffer (info text, head, record) */
#define VSH_INLINE_LIMIT 65536u         /* larger blocks and images go through the transfer area */
#define VSH_MAX_BLOCK (UINT64_C(1) << 40) /* bytes of one block handed back */
#define VSH_MAX_BLOCKS 2u               /* blocks handed back by one call */
#define VSH_MAX_HELD 16u                /* ranges of the area a worker holds after a call */
#define VSH_AREA_ALIGNMENT 4096u        /* of every offset in the transfer area */
#define VSH_MAX_HOSTED 64u              /* plug-ins of one hosting worker */

/* Exit statuses of the worker. */
#define VSH_EXIT_PROTOCOL 3   /* a malformed message, or a channel that failed */
#define VSH_EXIT_NOT_LOADED 4 /* the plug-in could not be loaded */
#define VSH_EXIT_USAGE 5      /* bad arguments */

enum VshKind {
  VSH_HELLO = 1,
  VSH_CALL = 2,
  VSH_PROGRESS = 3,
  VSH_PROGRESS_ANSWER = 4,
  VSH_RESULT = 5,
  VSH_QUIT = 6,
  VSH_FAULT = 7,
  VSH_LOAD = 8,
  VSH_NOT_LOADED = 9,
  VSH_UNLOAD = 10,
  VSH_GOODBYE = 11
};

/* Entry points, in the order of the interface; bit (1 << entry) in VshHello.entries. */
enum VshEntry {
  VSH_GET_PLUGIN_INFO = 0,
  VSH_IS_SUPPORTED = 1,
  VSH_GET_PICTURE_INFO = 2,
  VSH_GET_PICTURE = 3,
  VSH_GET_PREVIEW = 4,
  VSH_GET_ARCHIVE_INFO = 5,
  VSH_GET_FILE_INFO = 6,
  VSH_GET_FILE = 7,
  VSH_ENTRY_COUNT = 8
};

#pragma pack(push, 1)
typedef struct VshFrame {
  uint32_t magic;    /* VSH_MAGIC */
  uint16_t kind;     /* VshKind */
  uint16_t module;   /* 0; in a hosting worker, the hosted plug-in the frame concerns */
  uint32_t length;   /* payload bytes that follow, at most VSH_MAX_PAYLOAD */
} VshFrame;

/* HELLO payload. */
typedef struct VshHello {
  uint32_t version; /* VSH_VERSION */
  uint32_t entries; /* bit n set: the plug-in exports entry point n; no bit above 7 */
  int32_t pid;      /* the worker's process id; 0 from a worker that cannot know it in the
                       user's terms (a Windows program under Wine) */
  uint32_t reserved;
} VshHello;

/* LOAD payload: this header, then `path_length` bytes of the plug-in's path and
 * `transfer_length` bytes of its transfer file's, without terminating zeros. */
typedef struct VshLoad {
  uint32_t path_length;     /* 1 to VSH_MAX_TEXT */
  uint32_t transfer_length; /* 1 to VSH_MAX_TEXT */
} VshLoad;

/* Source kinds of a CALL. */
#define VSH_SOURCE_TEXT 0     /* `text` is the file name (or, for IsSupported, the name) */
#define VSH_SOURCE_INLINE 1   /* the memory image is `data` */
#define VSH_SOURCE_TRANSFER 2 /* the memory image is `number` bytes at `source_offset` of the transfer area */

/* What the plug-in gets as its progress callback. */
#define VSH_PROGRESS_NONE 0     /* none (a null callback) */
#define VSH_PROGRESS_FORWARD 1  /* one that forwards every call as PROGRESS */
#define VSH_PROGRESS_CONTINUE 2 /* one that always answers 0 in the worker itself */
#define VSH_PROGRESS_PACED 3    /* one that forwards some calls as PROGRESS, below */

/*
 * A paced callback forwards the first call of the plug-in's progress callback in a CALL, every
 * call with done >= total, and every call that comes VSH_PROGRESS_PACE_MS or more after the
 * answer to the last forwarded one arrived; the others it answers in the worker with the user's
 * last answer. Once the user answered non-zero (stop), every later call in that CALL gets that
 * answer and none is forwarded. Forwarded calls carry the plug-in's done and total and the
 * CALL's user value unchanged. Each CALL keeps its own pace: one served while another's progress
 * answer is awaited starts afresh, and the outer one goes on where it was.
 */
#define VSH_PROGRESS_PACE_MS 4

/*
 * CALL payload: this header, then `text_length` bytes of text, `text2_length` of the second
 * text, `buffer_length` of the entry's buffer and `data_length` of the memory image; nothing
 * else. Texts carry no terminating zero (the worker adds one).
 *
 *   entry          fields used
 *   GetPluginInfo  number = info number; buffer = the caller's text buffer (its contents)
 *   IsSupported    text = file name; buffer = the 2048-byte head, or no buffer and `word`
 *                  the small value that stands in its place
 *   GetPictureInfo source, number = length or offset, flag; buffer = the SpiPictureInfo
 *                  record (its text handle 0)
 *   GetPicture,    source, number, flag, has_progress, word = user value; no buffer
 *   GetPreview
 *   GetArchiveInfo source, number, flag
 *   GetFileInfo    source, number, text2 = member name, flag; buffer = the SpiFileInfo record
 *   GetFile        source, number, flag, has_progress, word = user value; text2 = the folder
 *                  when the destination bits of flag are 0
 * The source is `text` (VSH_SOURCE_TEXT), `data` (VSH_SOURCE_INLINE) or the transfer area.
 * GetFile's memory image is a member inside an archive's image, `number` its compressed size,
 * and a plug-in reads the member's header there beyond that size: through the area, the user
 * sends the rest of the block the member lies in after those `number` bytes, up to
 * `tail_offset`, and a worker may let the plug-in read all of it.
 */
typedef struct VshCall {
  uint32_t entry;        /* VshEntry */
  uint32_t flag;         /* the entry's flag argument, 0 where it has none */
  int64_t number;        /* info number, or length or offset */
  uint64_t word;         /* IsSupported without a head: the value passed in its place;
                            GetPicture, GetPreview, GetFile: the user value */
  uint32_t source_kind;  /* VSH_SOURCE_* */
  uint32_t has_progress; /* VSH_PROGRESS_* */
  uint32_t text_length;  /* at most VSH_MAX_TEXT */
  uint32_t text2_length; /* at most VSH_MAX_TEXT */
  uint32_t buffer_length; /* at most VSH_MAX_BUFFER */
  uint32_t data_length;   /* at most VSH_INLINE_LIMIT */
  uint64_t source_offset; /* VSH_SOURCE_TRANSFER: where the image lies; else 0 */
  uint64_t hole_offset;   /* a free range of the transfer area ... */
  uint64_t hole_size;     /* ... of this many bytes (0: none) */
  uint64_t tail_offset;   /* the transfer area is free from here on */
} VshCall;

/* PROGRESS payload: the arguments the plug-in gave its callback. */
typedef struct VshProgress {
  int32_t done;
  int32_t total;
  int64_t user_value;
} VshProgress;

/* PROGRESS_ANSWER payload: the callback's result (not 0 asks the plug-in to stop). */
typedef struct VshProgressAnswer {
  int32_t answer;
} VshProgressAnswer;

/* FAULT payload: what ended the plug-in's call or start-up code. */
#define VSH_FAULT_ACCESS 1      /* a read or write of memory it may not touch */
#define VSH_FAULT_INSTRUCTION 2 /* an illegal or privileged instruction */
#define VSH_FAULT_ARITHMETIC 3  /* a division by zero or a floating-point trap */
#define VSH_FAULT_STACK 4       /* its stack overflowed */
#define VSH_FAULT_OTHER 5       /* any other exception */
typedef struct VshFault {
  uint32_t kind; /* VSH_FAULT_* */
  uint32_t code; /* the platform's own code of the exception, for the error log */
} VshFault;

/* Roles of the blocks that a call hands back. */
enum VshRole {
  VSH_ROLE_TEXT_INFO = 1, /* GetPictureInfo: the record's text handle */
  VSH_ROLE_INFO = 2,      /* GetPicture, GetPreview: the BITMAPINFO handle */
  VSH_ROLE_BITS = 3,      /* GetPicture, GetPreview: the pixel handle */
  VSH_ROLE_LIST = 4,      /* GetArchiveInfo: the list handle */
  VSH_ROLE_FILE = 5,      /* GetFile to memory: the member's handle */
  VSH_ROLE_HELD = 6       /* a range of the transfer area the worker still holds (no handle) */
};

/* What the plug-in left in one handle slot. */
#define VSH_HANDLE_LIVE 1    /* a live block: its bytes follow */
#define VSH_HANDLE_INVALID 2 /* a value that is no live block (no bytes) */

#define VSH_IN_PIPE UINT64_MAX /* VshBlock.transfer_offset: the bytes are inline */

/* One block handed back, or a held range (state LIVE, flags and locks 0, in the area). A slot
 * the plug-in left 0 has no VshBlock. */
typedef struct VshBlock {
  uint32_t role;  /* VshRole, each at most once */
  uint32_t state; /* VSH_HANDLE_* */
  uint32_t flags; /* LMEM_MOVEABLE or 0 */
  uint32_t locks; /* lock count of a moveable block, at most 255 */
  uint64_t size;  /* bytes, at most VSH_MAX_BLOCK; at most VSH_INLINE_LIMIT inline */
  uint64_t transfer_offset; /* where the bytes lie in the transfer area, or VSH_IN_PIPE */
} VshBlock;

/*
 * RESULT payload: this header, the entry's buffer as the plug-in left it (`buffer_length`
 * bytes: none for IsSupported, else exactly as many as the CALL sent; a record's text handle
 * reads 0), `block_count` VshBlock records, then the inline
 * bytes of those blocks in their order.
 */
typedef struct VshResult {
  int32_t result; /* the entry point's result */
  uint32_t buffer_length;
  uint32_t block_count; /* at most VSH_MAX_BLOCKS handed back and VSH_MAX_HELD held */
  uint32_t reserved;
} VshResult;
#pragma pack(pop)

#ifdef __cplusplus
#define VSH_STATIC_ASSERT static_assert
#else
#define VSH_STATIC_ASSERT _Static_assert
#endif
VSH_STATIC_ASSERT(sizeof(VshFrame) == 12, "VshFrame is 12 bytes");
VSH_STATIC_ASSERT(sizeof(VshHello) == 16, "VshHello is 16 bytes");
VSH_STATIC_ASSERT(sizeof(VshLoad) == 8, "VshLoad is 8 bytes");
VSH_STATIC_ASSERT(sizeof(VshCall) == 80, "VshCall is 80 bytes");
VSH_STATIC_ASSERT(sizeof(VshProgress) == 16, "VshProgress is 16 bytes");
VSH_STATIC_ASSERT(sizeof(VshFault) == 8, "VshFault is 8 bytes");
VSH_STATIC_ASSERT(sizeof(VshBlock) == 32, "VshBlock is 32 bytes");
VSH_STATIC_ASSERT(sizeof(VshResult) == 16, "VshResult is 16 bytes");

#endif /* VISTELLE_WORKER_PROTOCOL_H */
