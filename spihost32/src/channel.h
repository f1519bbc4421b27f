/*
 * The worker's end of the protocol on Windows: frames on the request and answer pipes, the
 * transfer file, and CP932 <-> UTF-8 texts. Anything malformed ends the process.
 */
#ifndef SPIHOST32_CHANNEL_H
#define SPIHOST32_CHANNEL_H

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "vistelle_worker_protocol.h"

typedef struct Frame {
  uint16_t kind;
  uint16_t module; /* in a hosting worker, the hosted plug-in it concerns; else 0 */
  uint32_t length;
  unsigned char* payload; /* malloc'ed, at least one byte */
} Frame;

/* Takes the pipes; the plug-ins get other standard handles. */
void ChannelOpen(HANDLE in, HANDLE out);
/* Frames written from now on concern the hosted plug-in `module`, and the transfer file is
 * `transfer` (each plug-in has its own); each returns what it replaces, for a call that
 * serves another plug-in in between. */
uint16_t ChannelModule(uint16_t module);
HANDLE ChannelTransfer(HANDLE transfer);
__attribute__((noreturn)) void ProtocolFailure(const char* what);
/* Writes a line to the error log (standard error). */
void Report(const char* format, ...);

/* The next frame; a closed request pipe between frames ends the process quietly. */
Frame ReadFrame(void);
void WriteFrame(uint16_t kind, const void* payload, uint32_t length);

/* Opens a transfer file by its Windows path; INVALID_HANDLE_VALUE when it cannot. */
HANDLE OpenTransfer(const WCHAR* path);
uint64_t TransferSize(void);
void PutInTransfer(uint64_t offset, const void* data, uint64_t size);
/* A private copy-on-write view of `size` bytes at `offset`; NULL when it cannot be mapped.
 * `view` receives what UnmapViewOfFile takes. */
void* MapTransfer(uint64_t offset, uint64_t size, void** view);
HANDLE CurrentTransfer(void);
/* Grows the transfer file to at least `end` bytes; its size before in `before`; 0 on failure. */
int CoverTransfer(uint64_t end, uint64_t* before);
/* A shared writable view of `size` bytes at `offset`: what the plug-in writes there, the user
 * reads. A view begins at the allocation granularity; the pages below `offset` in it cannot
 * be touched. NULL when it cannot be mapped; `view` receives what UnmapViewOfFile takes. */
void* MapShared(uint64_t offset, uint64_t size, void** view);

/* A growing byte buffer for a payload. */
typedef struct Bytes {
  unsigned char* data;
  uint32_t size;
  uint32_t capacity;
} Bytes;
void Put(Bytes* out, const void* data, uint32_t size);

/*
 * Converts a zero-terminated text in code page `from` to code page `to` into `out` (room for
 * `room` bytes with the zero), cut at a whole character; returns the bytes written without
 * the zero. Characters the target cannot spell become '?'.
 */
int ConvertText(UINT from, UINT to, const char* text, int text_length, char* out, int room);

#endif
