#include "blocks.h"

#include <string.h>

#include "channel.h"
#include "guard.h"

/* Smaller blocks travel in the answer frame itself. */
#define PLACED_MINIMUM (VSH_INLINE_LIMIT + 1)
/* Handles of moveable placed blocks, used round: a stale handle names nothing for a while. */
#define TOKENS 4096u
/* Placed blocks of all hosted plug-ins together; VSH_MAX_HELD of each at most. */
#define PLACED_MOST 256u

typedef struct Placed {
  uint32_t call; /* the call that placed it */
  HANDLE transfer; /* the area of the plug-in that placed it */
  int moveable;
  HLOCAL handle; /* the data's address for a fixed block, a token for a moveable one */
  unsigned char* data;
  void* view; /* what UnmapViewOfFile takes */
  SIZE_T size;
  uint32_t locks;
  uint64_t offset; /* the range of the area this block holds: offset, room */
  uint64_t room;
} Placed;

typedef HLOCAL(WINAPI* AllocFn)(UINT flags, SIZE_T bytes);
typedef HLOCAL(WINAPI* ReAllocFn)(HLOCAL handle, SIZE_T bytes, UINT flags);
typedef HLOCAL(WINAPI* FreeFn)(HLOCAL handle);
typedef void*(WINAPI* LockFn)(HLOCAL handle);
typedef BOOL(WINAPI* UnlockFn)(HLOCAL handle);
typedef SIZE_T(WINAPI* SizeFn)(HLOCAL handle);
typedef UINT(WINAPI* FlagsFn)(HLOCAL handle);
typedef HLOCAL(WINAPI* HandleFn)(const void* data);
typedef FARPROC(WINAPI* GetProcAddressFn)(HMODULE module, const char* name);

/* The system's functions of one family (Local or Global). */
typedef struct Family {
  AllocFn alloc;
  ReAllocFn realloc;
  FreeFn free;
  LockFn lock;
  UnlockFn unlock;
  SizeFn size;
  FlagsFn flags;
  HandleFn handle;
  BOOL fixed_unlock; /* what Unlock answers for a fixed block */
} Family;

static Family g_local = {0, 0, 0, 0, 0, 0, 0, 0, FALSE};
static Family g_global = {0, 0, 0, 0, 0, 0, 0, 0, TRUE};
static GetProcAddressFn g_get_proc_address;
static HMODULE g_kernel32;
static int g_hooking; /* every function hooked here was found */

static CRITICAL_SECTION g_lock;
static Placed g_placed[PLACED_MOST];
static uint32_t g_count; /* g_placed[0 .. g_count) are in use */
static void* g_tokens[TOKENS]; /* a token is the address of a slot that holds its block's data */
static uint32_t g_next_token;
static uint32_t g_serial;
static Placing g_now;

static uint64_t Up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

static Placed* Find(HLOCAL handle) {
  if (!handle) return NULL;
  for (uint32_t n = 0; n < g_count; ++n) {
    if (g_placed[n].handle == handle) return &g_placed[n];
  }
  return NULL;
}

static Placed* FindData(const void* data) {
  for (uint32_t n = 0; n < g_count; ++n) {
    if (g_placed[n].data == data) return &g_placed[n];
  }
  return NULL;
}

static uint32_t CountOf(HANDLE transfer) {
  uint32_t count = 0;
  for (uint32_t n = 0; n < g_count; ++n) count += g_placed[n].transfer == transfer;
  return count;
}

static HLOCAL NewToken(void* data) {
  for (uint32_t tries = 0; tries < TOKENS; ++tries) {
    void** slot = &g_tokens[g_next_token++ % TOKENS];
    if (!*slot) {
      *slot = data;
      return (HLOCAL)slot;
    }
  }
  return NULL;
}

static void DropToken(HLOCAL token) { *(void**)token = NULL; }

/* Room of `bytes` in the hole, else at the tail; 0 with `offset` set. */
static void Place(SIZE_T bytes, uint64_t* offset, uint64_t* room) {
  *room = Up(bytes ? bytes : 1, VSH_AREA_ALIGNMENT);
  if (g_now.hole_end - g_now.hole_next >= *room) {
    *offset = g_now.hole_next;
    g_now.hole_next += *room;
    return;
  }
  *offset = g_now.tail_next;
  g_now.tail_next += *room;
}

/* A block freed before anything came after it in its call leaves its room to the next. */
static void GiveBack(const Placed* p) {
  if (!g_now.calling || p->call != g_now.call) return;
  if (g_now.hole_next == p->offset + p->room) g_now.hole_next = p->offset;
  if (g_now.tail_next == p->offset + p->room) g_now.tail_next = p->offset;
}

/* Unmaps a placed block and takes it out of the table (the last entry fills its place). */
static void Forget(Placed* p) {
  UnmapViewOfFile(p->view);
  if (p->moveable) DropToken(p->handle);
  *p = g_placed[--g_count];
  memset(&g_placed[g_count], 0, sizeof g_placed[g_count]);
}

/* A placed block of `bytes`, or NULL when this call cannot place one (the system's heap then
 * serves it). Called with the lock held. */
static Placed* NewPlaced(UINT flags, SIZE_T bytes) {
  if (!g_now.calling || bytes < PLACED_MINIMUM || g_count == PLACED_MOST || CountOf(g_now.transfer) >= VSH_MAX_HELD) {
    return NULL;
  }
  Placed* p = &g_placed[g_count];
  const uint64_t hole_next = g_now.hole_next, tail_next = g_now.tail_next;
  uint64_t offset = 0, room = 0, before = 0;
  Place(bytes, &offset, &room);
  void* view = NULL;
  void* data = CoverTransfer(offset + room, &before) ? MapShared(offset, room, &view) : NULL;
  HLOCAL handle = data && (flags & LMEM_MOVEABLE) ? NewToken(data) : data;
  if (!handle) {
    if (view) UnmapViewOfFile(view);
    g_now.hole_next = hole_next;
    g_now.tail_next = tail_next;
    return NULL;
  }
  Placed made = {g_now.call, g_now.transfer, (flags & LMEM_MOVEABLE) != 0, handle, data, view, bytes, 0, offset, room};
  *p = made;
  ++g_count;
  /* Pages past the file's old end are new and zero; those before may hold an earlier block. */
  if ((flags & LMEM_ZEROINIT) && offset < before) memset(data, 0, (size_t)(before - offset < bytes ? before - offset : bytes));
  return p;
}

static HLOCAL Alloc(const Family* family, UINT flags, SIZE_T bytes) {
  EnterCriticalSection(&g_lock);
  const Placed* p = NewPlaced(flags, bytes);
  HLOCAL handle = p ? p->handle : NULL;
  LeaveCriticalSection(&g_lock);
  return handle ? handle : family->alloc(flags, bytes);
}

static HLOCAL Free(const Family* family, HLOCAL handle) {
  EnterCriticalSection(&g_lock);
  Placed* p = Find(handle);
  if (p) {
    GiveBack(p);
    Forget(p);
  }
  LeaveCriticalSection(&g_lock);
  return p ? NULL : family->free(handle);
}

static void* Lock(const Family* family, HLOCAL handle) {
  EnterCriticalSection(&g_lock);
  Placed* p = Find(handle);
  void* data = p ? p->data : NULL;
  if (p && p->moveable && p->locks < LMEM_LOCKCOUNT) ++p->locks;
  LeaveCriticalSection(&g_lock);
  return p ? data : family->lock(handle);
}

static BOOL Unlock(const Family* family, HLOCAL handle) {
  EnterCriticalSection(&g_lock);
  Placed* p = Find(handle);
  BOOL still = FALSE;
  int not_locked = 0;
  if (p && !p->moveable) {
    still = family->fixed_unlock;
    not_locked = !still;
  } else if (p) {
    not_locked = p->locks == 0;
    if (p->locks > 0) --p->locks;
    still = p->locks > 0;
  }
  LeaveCriticalSection(&g_lock);
  if (!p) return family->unlock(handle);
  SetLastError(not_locked ? ERROR_NOT_LOCKED : NO_ERROR);
  return still;
}

static SIZE_T Size(const Family* family, HLOCAL handle) {
  EnterCriticalSection(&g_lock);
  Placed* p = Find(handle);
  const SIZE_T size = p ? p->size : 0;
  LeaveCriticalSection(&g_lock);
  return p ? size : family->size(handle);
}

static UINT Flags(const Family* family, HLOCAL handle) {
  EnterCriticalSection(&g_lock);
  Placed* p = Find(handle);
  const UINT flags = p ? p->locks : 0;
  LeaveCriticalSection(&g_lock);
  return p ? flags : family->flags(handle);
}

static HLOCAL Handle(const Family* family, const void* data) {
  EnterCriticalSection(&g_lock);
  Placed* p = FindData(data);
  HLOCAL handle = p ? p->handle : NULL;
  LeaveCriticalSection(&g_lock);
  return p ? handle : family->handle(data);
}

/* Moves a placed block's bytes to a new block of `bytes`: placed again when it can be, else a
 * block of the system's (a moveable block keeps its handle only when placed). */
static HLOCAL Move(const Family* family, Placed* p, SIZE_T bytes, UINT flags) {
  const SIZE_T kept = p->size < bytes ? p->size : bytes;
  const UINT kind = p->moveable ? LMEM_MOVEABLE : LMEM_FIXED;
  Placed* moved = NewPlaced(kind, bytes);
  if (moved) {
    memcpy(moved->data, p->data, kept);
    if ((flags & LMEM_ZEROINIT) && bytes > kept) memset((unsigned char*)moved->data + kept, 0, bytes - kept);
    if (p->moveable) {
      /* The plug-in's handle stays: the new block takes the old token. */
      DropToken(moved->handle);
      moved->handle = p->handle;
      *(void**)p->handle = moved->data;
      moved->locks = p->locks;
      p->moveable = 0;
    }
    HLOCAL handle = moved->handle;
    GiveBack(p);
    Forget(p); /* last: it moves the table's last entry, which may be the new block */
    return handle;
  }
  if (p->moveable) return NULL;
  HLOCAL heap = family->alloc(LMEM_FIXED | (flags & LMEM_ZEROINIT), bytes);
  if (!heap) return NULL;
  memcpy(heap, p->data, kept);
  GiveBack(p);
  Forget(p);
  return heap;
}

static HLOCAL ReAlloc(const Family* family, HLOCAL handle, SIZE_T bytes, UINT flags) {
  EnterCriticalSection(&g_lock);
  Placed* p = Find(handle);
  HLOCAL result = handle;
  if (!p) {
    result = NULL;
  } else if (flags & LMEM_MODIFY) {
    /* Only a fixed block made moveable changes anything here. */
    if ((flags & LMEM_MOVEABLE) && !p->moveable && (result = NewToken(p->data)) != NULL) {
      p->handle = result;
      p->moveable = 1;
    }
  } else if (bytes <= p->room) {
    if ((flags & LMEM_ZEROINIT) && bytes > p->size) memset(p->data + p->size, 0, bytes - p->size);
    p->size = bytes;
  } else if ((p->moveable && (p->locks == 0 || (flags & LMEM_MOVEABLE))) || (!p->moveable && (flags & LMEM_MOVEABLE))) {
    result = Move(family, p, bytes, flags);
  } else {
    result = NULL;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  LeaveCriticalSection(&g_lock);
  return p ? result : family->realloc(handle, bytes, flags);
}

#define FAMILY_HOOKS(Name, family)                                                                              \
  static HLOCAL WINAPI Name##Alloc(UINT flags, SIZE_T bytes) { return Alloc(&family, flags, bytes); }          \
  static HLOCAL WINAPI Name##ReAlloc(HLOCAL handle, SIZE_T bytes, UINT flags) {                                \
    return ReAlloc(&family, handle, bytes, flags);                                                             \
  }                                                                                                            \
  static HLOCAL WINAPI Name##Free(HLOCAL handle) { return Free(&family, handle); }                             \
  static void* WINAPI Name##Lock(HLOCAL handle) { return Lock(&family, handle); }                              \
  static BOOL WINAPI Name##Unlock(HLOCAL handle) { return Unlock(&family, handle); }                           \
  static SIZE_T WINAPI Name##Size(HLOCAL handle) { return Size(&family, handle); }                             \
  static UINT WINAPI Name##Flags(HLOCAL handle) { return Flags(&family, handle); }                             \
  static HLOCAL WINAPI Name##Handle(const void* data) { return Handle(&family, data); }

FAMILY_HOOKS(HookLocal, g_local)
FAMILY_HOOKS(HookGlobal, g_global)

typedef struct Hook {
  const char* name;
  FARPROC* real;
  void* own;
} Hook;

static FARPROC WINAPI HookGetProcAddress(HMODULE module, const char* name);

#define HOOK(family, Name, Prefix, field) {#Prefix #Name, (FARPROC*)&family.field, (void*)Hook##Prefix##Name}
static const Hook kHooks[] = {
    HOOK(g_local, Alloc, Local, alloc),    HOOK(g_local, ReAlloc, Local, realloc), HOOK(g_local, Free, Local, free),
    HOOK(g_local, Lock, Local, lock),      HOOK(g_local, Unlock, Local, unlock),   HOOK(g_local, Size, Local, size),
    HOOK(g_local, Flags, Local, flags),    HOOK(g_local, Handle, Local, handle),   HOOK(g_global, Alloc, Global, alloc),
    HOOK(g_global, ReAlloc, Global, realloc), HOOK(g_global, Free, Global, free),  HOOK(g_global, Lock, Global, lock),
    HOOK(g_global, Unlock, Global, unlock),   HOOK(g_global, Size, Global, size),  HOOK(g_global, Flags, Global, flags),
    HOOK(g_global, Handle, Global, handle),   {"GetProcAddress", (FARPROC*)&g_get_proc_address, (void*)HookGetProcAddress}};
#define HOOK_COUNT (sizeof kHooks / sizeof kHooks[0])

static FARPROC WINAPI HookGetProcAddress(HMODULE module, const char* name) {
  if (module == g_kernel32 && (UINT_PTR)name >= 0x10000) {
    for (size_t n = 0; n < HOOK_COUNT; ++n) {
      if (strcmp(name, kHooks[n].name) == 0) return (FARPROC)kHooks[n].own;
    }
  }
  return g_get_proc_address(module, name);
}

/* The import slots of the plug-in that hold one of the system's functions hooked here. */
typedef struct Slots {
  HMODULE module;
  DWORD* at[256];
  const Hook* hook[256];
  uint32_t count;
} Slots;

static void FindSlots(void* context) {
  Slots* slots = context;
  const unsigned char* base = (const unsigned char*)slots->module;
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  const IMAGE_NT_HEADERS32* nt = (const IMAGE_NT_HEADERS32*)(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!imports.VirtualAddress) return;
  for (const IMAGE_IMPORT_DESCRIPTOR* d = (const void*)(base + imports.VirtualAddress); d->Name; ++d) {
    if (!d->FirstThunk) continue;
    for (DWORD* slot = (DWORD*)(base + d->FirstThunk); *slot; ++slot) {
      for (size_t n = 0; n < HOOK_COUNT; ++n) {
        if (*slot != (DWORD)(UINT_PTR)*kHooks[n].real) continue;
        if (slots->count == sizeof slots->at / sizeof slots->at[0]) return;
        slots->at[slots->count] = slot;
        slots->hook[slots->count++] = &kHooks[n];
        break;
      }
    }
  }
}

void StartBlocks(void) {
  InitializeCriticalSection(&g_lock);
  g_kernel32 = GetModuleHandleA("kernel32.dll");
  int all = g_kernel32 != NULL;
  for (size_t n = 0; n < HOOK_COUNT && all; ++n) {
    *kHooks[n].real = GetProcAddress(g_kernel32, kHooks[n].name);
    all = *kHooks[n].real != NULL;
  }
  g_hooking = all;
}

void HookBlocks(HMODULE plugin) {
  if (!g_hooking) return;
  static Slots slots;
  memset(&slots, 0, sizeof slots);
  slots.module = plugin;
  uint32_t code = 0;
  /* A damaged import table leaves the plug-in with the system's functions, all of them. */
  if (Guarded(FindSlots, &slots, &code)) return;
  for (uint32_t n = 0; n < slots.count; ++n) {
    DWORD old = 0;
    if (!VirtualProtect(slots.at[n], sizeof(DWORD), PAGE_READWRITE, &old)) continue;
    *slots.at[n] = (DWORD)(UINT_PTR)slots.hook[n]->own;
    VirtualProtect(slots.at[n], sizeof(DWORD), old, &old);
  }
}

Placing BeginPlacing(const VshCall* call) {
  EnterCriticalSection(&g_lock);
  const Placing outer = g_now;
  Placing now = {1, ++g_serial, CurrentTransfer(), call->hole_offset, call->hole_offset + call->hole_size,
                 call->tail_offset};
  g_now = now;
  LeaveCriticalSection(&g_lock);
  return outer;
}

void EndPlacing(Placing outer) {
  EnterCriticalSection(&g_lock);
  g_now = outer;
  LeaveCriticalSection(&g_lock);
}

void DropCallBlocks(void) {
  EnterCriticalSection(&g_lock);
  for (uint32_t n = g_count; n-- > 0;) {
    if (g_placed[n].call == g_now.call) Forget(&g_placed[n]);
  }
  LeaveCriticalSection(&g_lock);
}

void DropBlocksOf(HANDLE transfer) {
  EnterCriticalSection(&g_lock);
  for (uint32_t n = g_count; n-- > 0;) {
    if (g_placed[n].transfer == transfer) Forget(&g_placed[n]);
  }
  LeaveCriticalSection(&g_lock);
}

int FindPlaced(HLOCAL handle, PlacedBlock* out) {
  EnterCriticalSection(&g_lock);
  const Placed* p = Find(handle);
  if (p) {
    PlacedBlock found = {p->data, p->size, p->offset, p->moveable, p->locks};
    *out = found;
  }
  LeaveCriticalSection(&g_lock);
  return p != NULL;
}

int ReleasePlaced(HLOCAL handle) {
  EnterCriticalSection(&g_lock);
  Placed* p = Find(handle);
  if (p) Forget(p);
  LeaveCriticalSection(&g_lock);
  return p != NULL;
}

uint64_t TakeTail(uint64_t size) {
  EnterCriticalSection(&g_lock);
  const uint64_t offset = Up(g_now.tail_next, VSH_AREA_ALIGNMENT);
  g_now.tail_next = offset + Up(size, VSH_AREA_ALIGNMENT);
  LeaveCriticalSection(&g_lock);
  return offset;
}

uint32_t HeldRanges(HLOCAL handed0, HLOCAL handed1, VshBlock* out, uint32_t room) {
  EnterCriticalSection(&g_lock);
  uint32_t count = 0;
  for (uint32_t n = 0; n < g_count && count < room; ++n) {
    const Placed* p = &g_placed[n];
    if (p->transfer != g_now.transfer || p->handle == handed0 || p->handle == handed1) continue;
    VshBlock held = {VSH_ROLE_HELD, VSH_HANDLE_LIVE, 0, 0, p->room, p->offset};
    out[count++] = held;
  }
  LeaveCriticalSection(&g_lock);
  return count;
}
