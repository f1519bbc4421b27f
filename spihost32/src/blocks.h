/*
 * The plug-ins' large memory blocks, placed in the transfer area while a call runs so that the
 * user takes them over in place instead of receiving a copy. A loaded plug-in's imports of the
 * LocalAlloc and GlobalAlloc families (and its look-ups of them through GetProcAddress) point
 * at this file's functions, which answer for the blocks placed here and pass every other
 * handle on to the system's.
 *
 * Each placed block is a view of its own range of the area, whose pages below the block
 * cannot be touched: a write past either end of it faults instead of reaching a range of the
 * user's, and a block handed over is no longer mapped here at all.
 */
#ifndef SPIHOST32_BLOCKS_H
#define SPIHOST32_BLOCKS_H

#include <stdint.h>
#include <windows.h>

#include "vistelle_worker_protocol.h"

/* Finds the system's functions; before any plug-in is loaded. */
void StartBlocks(void);
/* Points the plug-in's imports at the functions here. */
void HookBlocks(HMODULE plugin);

/* The call being served: its number, and where its plug-in may place blocks in the current
 * transfer area. */
typedef struct Placing {
  int calling;
  uint32_t call;
  HANDLE transfer;
  uint64_t hole_next, hole_end, tail_next;
} Placing;

/* Blocks may be placed in the call's free ranges from here until EndPlacing, which puts back
 * the state BeginPlacing returned (a call served inside another's progress callback). */
Placing BeginPlacing(const VshCall* call);
void EndPlacing(Placing outer);
/* After a fault: the blocks placed during the call are dropped, since the user will never hear
 * of them; the plug-in's pointers into them fault from now on. */
void DropCallBlocks(void);
/* The plug-in of `transfer` is gone: so are the blocks it still held. */
void DropBlocksOf(HANDLE transfer);

typedef struct PlacedBlock {
  void* data;
  uint64_t size;
  uint64_t offset; /* in the transfer area */
  int moveable;
  uint32_t locks;
} PlacedBlock;

/* Whether `handle` is a block placed here; fills `out` when it is. */
int FindPlaced(HLOCAL handle, PlacedBlock* out);
/* Unmaps a placed block and forgets it: the user owns its range now, or it was copied. Whether
 * `handle` was one. */
int ReleasePlaced(HLOCAL handle);
/* Room for `size` bytes copied after everything placed in this call. */
uint64_t TakeTail(uint64_t size);
/* The ranges of the current area's placed blocks that its plug-in still holds, except the
 * handles `handed0` and `handed1` (NULL for none), as VSH_ROLE_HELD records; their count. */
uint32_t HeldRanges(HLOCAL handed0, HLOCAL handed1, VshBlock* out, uint32_t room);

#endif
