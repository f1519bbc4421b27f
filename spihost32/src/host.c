#include "host.h"

#include <stdlib.h>
#include <string.h>

#include "blocks.h"
#include "channel.h"
#include "guard.h"
#include "records.h"

#define HEAD_SIZE 2048u
#define SOURCE_MASK 0x007u
#define DEST_MASK 0x700u
#define CP932 932u
#define NO_MEMORY 4 /* the interface's result for a call the plug-in cannot be given */
#define MOST_TEXT_INFO (1 << 20) /* bytes of a picture's text information that are converted */

static const char* const kNames[VSH_ENTRY_COUNT] = {"GetPluginInfo", "IsSupported",    "GetPictureInfo",
                                                    "GetPicture",    "GetPreview",     "GetArchiveInfo",
                                                    "GetFileInfo",   "GetFile"};

typedef struct Call {
  VshCall fields;
  char* text;  /* zero-terminated */
  char* text2; /* zero-terminated */
  unsigned char* buffer;
  const unsigned char* data;
  const char* source; /* what the plug-in receives as its source */
  void* mapped;       /* the view that holds a source in the transfer area */
} Call;

typedef struct Handed {
  uint32_t role;
  HLOCAL handle;
  int in_place; /* handed over where it lies in the transfer area */
} Handed;

typedef struct Outcome {
  int result;
  Bytes buffer;
  Handed handles[VSH_MAX_BLOCKS];
} Outcome;

/* What a plug-in sets for the whole process and expects to find again at its next call: the
 * floating-point control words (some runtimes unmask exceptions at start-up). In a worker that
 * hosts several plug-ins each gets its own back around its code, as in a process of its own. */
typedef struct Floating {
  uint16_t control; /* x87 */
  uint32_t sse;     /* MXCSR */
} Floating;

static Floating ReadFloating(void) {
  Floating state;
  __asm__ volatile("fnstcw %0" : "=m"(state.control));
  __asm__ volatile("stmxcsr %0" : "=m"(state.sse));
  return state;
}

static void WriteFloating(Floating state) {
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(state.control));
  __asm__ volatile("ldmxcsr %0" : : "m"(state.sse));
}

/* A plug-in this worker hosts, by its number; number 0 is the worker itself. */
typedef struct Hosted {
  HMODULE module;
  EntryTable entries;
  HANDLE transfer;
  int running; /* its call waits for a progress answer */
  Floating floating;
} Hosted;

static Hosted g_hosted[VSH_MAX_HOSTED + 1];
/* The state a plug-in finds at its loading: the worker's own from its start. */
static Floating g_initial;

/* The call being served, for the progress callback. */
static uint64_t g_user_value;
static uint16_t g_serving;

static void Dispatch(const Frame* frame);

static EntryTable LookUpEntries(HMODULE module) {
  EntryTable table;
  memset(&table, 0, sizeof table);
  for (uint32_t n = 0; n < VSH_ENTRY_COUNT; ++n) {
    table.at[n] = GetProcAddress(module, kNames[n]);
    if (table.at[n]) table.mask |= 1u << n;
  }
  return table;
}

/* The plug-in gets the user's whole value back: its own copy is only 32 bits wide. While the
 * answer is awaited, the worker serves what the callback asks of its other plug-ins. */
static int WINAPI ForwardProgress(int done, int total, long user_value) {
  (void)user_value;
  VshProgress progress = {done, total, (int64_t)g_user_value};
  WriteFrame(VSH_PROGRESS, &progress, sizeof progress);
  for (;;) {
    Frame answer = ReadFrame();
    if (answer.kind == VSH_PROGRESS_ANSWER && answer.module == g_serving && answer.length == sizeof(VshProgressAnswer)) {
      VshProgressAnswer reply;
      memcpy(&reply, answer.payload, sizeof reply);
      free(answer.payload);
      return reply.answer;
    }
    const int other = answer.kind == VSH_CALL || answer.kind == VSH_LOAD || answer.kind == VSH_UNLOAD;
    if (!other || answer.module == g_serving) ProtocolFailure("a progress call without its answer");
    Dispatch(&answer);
    free(answer.payload);
  }
}

/* Where the served call's paced progress stands. The interval runs from the answer's arrival,
 * so time the user spends in its callback does not shorten the plug-in's share. */
typedef struct Pace {
  int forwarded;
  int answer;
  LONGLONG answered;
} Pace;

static Pace g_pace;

static LONGLONG Now(void) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

static LONGLONG PaceTicks(void) {
  static LONGLONG ticks;
  if (!ticks) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    ticks = frequency.QuadPart * VSH_PROGRESS_PACE_MS / 1000;
  }
  return ticks;
}

static int WINAPI PacedProgress(int done, int total, long user_value) {
  if (g_pace.answer != 0) return g_pace.answer;
  if (g_pace.forwarded && done < total && Now() - g_pace.answered < PaceTicks()) return 0;
  g_pace.answer = ForwardProgress(done, total, user_value);
  g_pace.forwarded = 1;
  g_pace.answered = Now();
  return g_pace.answer;
}

static int WINAPI Continue(int done, int total, long user_value) {
  (void)done;
  (void)total;
  (void)user_value;
  return 0;
}

static ProgressFn ProgressOf(uint32_t kind) {
  switch (kind) {
    case VSH_PROGRESS_FORWARD: return ForwardProgress;
    case VSH_PROGRESS_CONTINUE: return Continue;
    case VSH_PROGRESS_PACED: return PacedProgress;
    default: return NULL;
  }
}

static int HasSource(uint32_t entry) { return entry != VSH_GET_PLUGIN_INFO && entry != VSH_IS_SUPPORTED; }

static int64_t BufferLengthOf(uint32_t entry) {
  switch (entry) {
    case VSH_GET_PLUGIN_INFO: return -1;
    case VSH_GET_PICTURE_INFO: return sizeof(UserPictureInfo);
    case VSH_GET_FILE_INFO: return sizeof(FileInfo32);
    default: return 0;
  }
}

static int Aligned(uint64_t offset) { return offset % VSH_AREA_ALIGNMENT == 0; }

/* The free ranges of the area: aligned, the hole below the tail, the image in neither. */
static void CheckPlaces(const VshCall* call) {
  const uint64_t farthest_tail = VSH_MAX_BLOCK * 64;
  if (!Aligned(call->source_offset) || !Aligned(call->hole_offset) || !Aligned(call->hole_size) ||
      !Aligned(call->tail_offset) || call->tail_offset > farthest_tail || call->hole_offset > call->tail_offset ||
      call->hole_size > call->tail_offset - call->hole_offset) {
    ProtocolFailure("free ranges of the transfer area that make no sense");
  }
  if (call->source_kind != VSH_SOURCE_TRANSFER && call->source_offset != 0) {
    ProtocolFailure("an image place without an image");
  }
  if (call->source_kind == VSH_SOURCE_TRANSFER && call->hole_size != 0 && call->number > 0 &&
      call->source_offset < call->hole_offset + call->hole_size &&
      call->hole_offset < call->source_offset + (uint64_t)call->number) {
    ProtocolFailure("an image inside the free hole");
  }
}

static void CheckCall(const VshCall* call, uint32_t exported, uint64_t transfer_size) {
  if (call->entry >= VSH_ENTRY_COUNT || !(exported & (1u << call->entry))) ProtocolFailure("a call of no entry point");
  if (call->has_progress > VSH_PROGRESS_PACED || call->source_kind > VSH_SOURCE_TRANSFER) ProtocolFailure("a call with bad fields");
  if (call->text_length > VSH_MAX_TEXT || call->text2_length > VSH_MAX_TEXT || call->buffer_length > VSH_MAX_BUFFER ||
      call->data_length > VSH_INLINE_LIMIT) {
    ProtocolFailure("a call field beyond its bound");
  }
  const int64_t buffer = BufferLengthOf(call->entry);
  const int buffer_ok = call->entry == VSH_IS_SUPPORTED
                            ? (call->buffer_length == 0 || call->buffer_length == HEAD_SIZE)
                            : (buffer < 0 || call->buffer_length == (uint64_t)buffer);
  if (!buffer_ok) ProtocolFailure("a call whose buffer has the wrong size");
  if (call->entry == VSH_IS_SUPPORTED && call->buffer_length == 0 && call->word >= 0x10000) {
    ProtocolFailure("a head value that is an address");
  }
  const int second_text = call->entry == VSH_GET_FILE_INFO ||
                          (call->entry == VSH_GET_FILE && (call->flag & DEST_MASK) == 0);
  if (!second_text && call->text2_length != 0) ProtocolFailure("a second text the entry has no use for");
  if (!HasSource(call->entry) && (call->source_kind != VSH_SOURCE_TEXT || call->data_length != 0)) {
    ProtocolFailure("a memory image for an entry without a source");
  }
  CheckPlaces(call);
  switch (call->source_kind) {
    case VSH_SOURCE_TEXT:
      if (call->data_length != 0) ProtocolFailure("image bytes with a file source");
      break;
    case VSH_SOURCE_INLINE:
      if (call->number >= 0 ? (uint64_t)call->number != call->data_length : call->data_length != 0) {
        ProtocolFailure("an inline image whose length is not its size");
      }
      break;
    default:
      if (call->data_length != 0 || call->number < 0 || (uint64_t)call->number > transfer_size ||
          call->source_offset > transfer_size - (uint64_t)call->number ||
          call->source_offset + (uint64_t)call->number > call->tail_offset) {
        ProtocolFailure("an image beyond the transfer area");
      }
  }
  if (call->entry == VSH_GET_PLUGIN_INFO && (call->number < INT32_MIN || call->number > INT32_MAX)) {
    ProtocolFailure("an info number beyond 32 bits");
  }
}

static char* TakeText(const unsigned char** at, uint32_t length) {
  char* text = malloc(length + 1);
  if (!text) ProtocolFailure("no memory for a call");
  memcpy(text, *at, length);
  text[length] = '\0';
  *at += length;
  return text;
}

static Call ParseCall(const Frame* frame, uint32_t exported) {
  Call call;
  memset(&call, 0, sizeof call);
  if (frame->length < sizeof(VshCall)) ProtocolFailure("a payload shorter than its fields");
  memcpy(&call.fields, frame->payload, sizeof(VshCall));
  const VshCall* f = &call.fields;
  CheckCall(f, exported, f->source_kind == VSH_SOURCE_TRANSFER ? TransferSize() : 0);
  const uint64_t rest = (uint64_t)f->text_length + f->text2_length + f->buffer_length + f->data_length;
  if (frame->length - sizeof(VshCall) != rest) ProtocolFailure("a call payload that does not add up");
  const unsigned char* at = frame->payload + sizeof(VshCall);
  call.text = TakeText(&at, f->text_length);
  call.text2 = TakeText(&at, f->text2_length);
  call.buffer = (unsigned char*)TakeText(&at, f->buffer_length);
  call.data = at;
  return call;
}

static void FreeCall(Call* call) {
  free(call->text);
  free(call->text2);
  free(call->buffer);
  if (call->mapped) UnmapViewOfFile(call->mapped);
}

/* Whether the plug-in can be given this call's source: a 32-bit one takes no image or offset
 * of 2 GiB or more, and a transfer image must map. */
static int PlaceSource(Call* call) {
  static const char kEmpty = 0;
  const VshCall* f = &call->fields;
  if (!HasSource(f->entry)) return 1;
  if (f->number > INT32_MAX || f->number < INT32_MIN) return 0;
  switch (f->source_kind) {
    case VSH_SOURCE_TEXT: call->source = call->text; return 1;
    case VSH_SOURCE_INLINE: call->source = f->data_length ? (const char*)call->data : &kEmpty; return 1;
    default: {
      /* Up to the tail: GetFile's member may be followed by the rest of its archive's image. */
      const uint64_t size = TransferSize();
      const uint64_t end = call->fields.tail_offset < size ? call->fields.tail_offset : size;
      const uint64_t span = end > f->source_offset ? end - f->source_offset : 0;
      if (span == 0) {
        call->source = &kEmpty;
        return 1;
      }
      call->source = MapTransfer(f->source_offset, span, &call->mapped);
      return call->source != NULL;
    }
  }
}

/* Replaces one separator by the other; in UTF-8 no byte of a character is either. */
static void Separators(char* text, char from, char to) {
  for (; *text; ++text) {
    if (*text == from) *text = to;
  }
}

/* The member name the plug-in compares against: CP932 with "\" between folders, as its own
 * list spells it. */
static char* MemberName(const char* utf8) {
  const int length = (int)strlen(utf8);
  char* windows = malloc((size_t)length + 1);
  char* name = malloc((size_t)length + 1); /* CP932 never takes more bytes than UTF-8 */
  if (!windows || !name) ProtocolFailure("no memory for a call");
  memcpy(windows, utf8, (size_t)length + 1);
  Separators(windows, '/', '\\');
  ConvertText(CP_UTF8, CP932, windows, length, name, length + 1);
  free(windows);
  return name;
}

/* A name field of an archive entry: UTF-8 with "/" between folders. */
static void Utf8Name(char* field, size_t size) {
  char converted[200];
  ConvertText(CP932, CP_UTF8, field, (int)strnlen(field, size), converted, (int)sizeof converted);
  Separators(converted, '\\', '/');
  memcpy(field, converted, size);
}

static void Utf8Record(FileInfo32* record) {
  Utf8Name(record->path, sizeof record->path);
  Utf8Name(record->filename, sizeof record->filename);
}

typedef struct Running {
  const EntryTable* entries;
  Call* call;
  Outcome* out;
  union {
    PictureInfo32 picture;
    FileInfo32 file;
  } record;
  char* member;
  char none;
} Running;

static void RunEntry(void* context) {
  Running* r = context;
  const VshCall* f = &r->call->fields;
  const FARPROC entry = r->entries->at[f->entry];
  Outcome* out = r->out;
  const long len = (long)f->number;
  ProgressFn progress = ProgressOf(f->has_progress);
  switch (f->entry) {
    case VSH_GET_PLUGIN_INFO: {
      char* buffer = f->buffer_length ? (char*)r->call->buffer : &r->none;
      out->result = ((GetPluginInfoFn)entry)((int)f->number, buffer, (int)f->buffer_length);
      break;
    }
    case VSH_IS_SUPPORTED: {
      void* head = f->buffer_length ? (void*)r->call->buffer : (void*)(uintptr_t)f->word;
      out->result = ((IsSupportedFn)entry)(r->call->text, head);
      break;
    }
    case VSH_GET_PICTURE_INFO:
      out->result = ((GetPictureInfoFn)entry)(r->call->source, len, f->flag, &r->record.picture);
      out->handles[0].role = VSH_ROLE_TEXT_INFO;
      out->handles[0].handle = (HLOCAL)(uintptr_t)r->record.picture.text_info;
      break;
    case VSH_GET_PICTURE:
    case VSH_GET_PREVIEW:
      out->handles[0].role = VSH_ROLE_INFO;
      out->handles[1].role = VSH_ROLE_BITS;
      out->result = ((GetPictureFn)entry)(r->call->source, len, f->flag, &out->handles[0].handle,
                                          &out->handles[1].handle, progress, (long)f->word);
      break;
    case VSH_GET_ARCHIVE_INFO:
      out->handles[0].role = VSH_ROLE_LIST;
      out->result = ((GetArchiveInfoFn)entry)(r->call->source, len, f->flag, &out->handles[0].handle);
      break;
    case VSH_GET_FILE_INFO:
      out->result = ((GetFileInfoFn)entry)(r->call->source, len, r->member, f->flag, &r->record.file);
      break;
    case VSH_GET_FILE: {
      out->handles[0].role = VSH_ROLE_FILE;
      char* dest = (f->flag & DEST_MASK) ? (char*)&out->handles[0].handle : r->call->text2;
      out->result = ((GetFileFn)entry)(r->call->source, len, dest, f->flag, progress, (long)f->word);
      break;
    }
  }
}

/* The record the plug-in fills, in its own layout, from the user's. */
static void TakeRecord(Running* r) {
  const VshCall* f = &r->call->fields;
  if (f->entry == VSH_GET_PICTURE_INFO) {
    UserPictureInfo user;
    memcpy(&user, r->call->buffer, sizeof user);
    PictureInfo32 own = {user.left,      user.top,       user.width, user.height, user.x_density,
                         user.y_density, user.color_depth, 0};
    r->record.picture = own;
  } else if (f->entry == VSH_GET_FILE_INFO) {
    memcpy(&r->record.file, r->call->buffer, sizeof r->record.file);
  }
}

/* The entry's buffer for the user, texts in UTF-8 and records in the user's layout. */
static void UserBuffer(Running* r) {
  const VshCall* f = &r->call->fields;
  Outcome* out = r->out;
  switch (f->entry) {
    case VSH_GET_PLUGIN_INFO: {
      if (f->buffer_length == 0) break;
      char* buffer = (char*)r->call->buffer;
      if (out->result > 0) {
        const int length = (int)strnlen(buffer, f->buffer_length);
        char* native = malloc((size_t)length + 1);
        if (!native) ProtocolFailure("no memory for an answer");
        memcpy(native, buffer, (size_t)length);
        out->result = ConvertText(CP932, CP_UTF8, native, length, buffer, (int)f->buffer_length);
        free(native);
      }
      Put(&out->buffer, buffer, f->buffer_length);
      break;
    }
    case VSH_GET_PICTURE_INFO: {
      const PictureInfo32* p = &r->record.picture;
      UserPictureInfo user = {p->left,      p->top,       p->width, p->height, p->x_density,
                              p->y_density, p->color_depth, 0};
      Put(&out->buffer, &user, sizeof user);
      break;
    }
    case VSH_GET_FILE_INFO:
      Utf8Record(&r->record.file);
      Put(&out->buffer, &r->record.file, sizeof r->record.file);
      break;
    default: break;
  }
}

typedef struct Inspected {
  HLOCAL handle;
  uint32_t role;
  VshBlock block;
  void* data;
} Inspected;

/* Inspection of a handle may fault too: the plug-in may have left any value there. */
static void Inspect(void* context) {
  Inspected* in = context;
  const UINT flags = LocalFlags(in->handle);
  if (flags == LMEM_INVALID_HANDLE) {
    VshBlock invalid = {in->role, VSH_HANDLE_INVALID, 0, 0, 0, VSH_IN_PIPE};
    in->block = invalid;
    return;
  }
  void* data = LocalLock(in->handle);
  const int moveable = data != (void*)in->handle;
  if (moveable) LocalUnlock(in->handle);
  if (!data) {
    VshBlock invalid = {in->role, VSH_HANDLE_INVALID, 0, 0, 0, VSH_IN_PIPE};
    in->block = invalid;
    return;
  }
  VshBlock live = {in->role, VSH_HANDLE_LIVE, moveable ? LMEM_MOVEABLE : 0u, moveable ? (flags & LMEM_LOCKCOUNT) : 0u,
                   LocalSize(in->handle), VSH_IN_PIPE};
  in->block = live;
  in->data = data;
}

/* An archive list: CP932 names of every record up to the one that ends it become UTF-8. */
static void Utf8List(void* data, uint64_t size) {
  FileInfo32* records = data;
  for (uint64_t n = 0; n < size / sizeof(FileInfo32) && records[n].method[0]; ++n) Utf8Record(&records[n]);
}

/* The text of a picture's text information in CP932: the bytes up to its zero or the block's
 * end, at most MOST_TEXT_INFO, without a lead byte whose trail is missing. */
static int WholeCp932(const char* text, uint64_t size) {
  const int most = size < MOST_TEXT_INFO ? (int)size : MOST_TEXT_INFO;
  int length = 0;
  while (length < most && text[length]) {
    const int step = IsDBCSLeadByteEx(CP932, (BYTE)text[length]) ? 2 : 1;
    if (length + step > most || (step == 2 && !text[length + 1])) break;
    length += step;
  }
  return length;
}

/* The text information in UTF-8 with its zero, in a buffer of its own (freed by the caller);
 * the block's size becomes the text's. An empty text when there is no memory for it. */
static void* Utf8TextInfo(Inspected* in) {
  static char empty = 0;
  const int length = WholeCp932(in->data, in->block.size);
  const int room = length * 3 + 1; /* no CP932 character takes more than 3 bytes in UTF-8 */
  char* text = malloc((size_t)room);
  if (!text) {
    in->data = &empty;
    in->block.size = 1;
    return NULL;
  }
  in->block.size = (uint64_t)ConvertText(CP932, CP_UTF8, in->data, length, text, room) + 1;
  in->data = text;
  return text;
}

/* A block placed in the transfer area, as it is handed back. */
static int InspectPlaced(Inspected* in) {
  PlacedBlock placed;
  if (!FindPlaced(in->handle, &placed)) return 0;
  VshBlock live = {in->role, VSH_HANDLE_LIVE, placed.moveable ? LMEM_MOVEABLE : 0u, placed.moveable ? placed.locks : 0u,
                   placed.size, placed.offset};
  in->block = live;
  in->data = placed.data;
  return 1;
}

/* Blocks placed in the transfer area go back where they lie; other large blocks are copied to
 * its free tail. Then come the ranges the plug-in still holds there. */
static void WriteResult(Running* r) {
  Outcome* out = r->out;
  VshBlock blocks[VSH_MAX_BLOCKS + VSH_MAX_HELD];
  Bytes inline_bytes = {0};
  uint32_t count = 0;
  HLOCAL in_place[VSH_MAX_BLOCKS] = {NULL};
  for (uint32_t n = 0; n < VSH_MAX_BLOCKS; ++n) {
    Handed* handed = &out->handles[n];
    if (!handed->handle) continue;
    Inspected in = {handed->handle, handed->role, {0}, NULL};
    uint32_t code = 0;
    /* The same block in both slots goes back in place once. */
    const int placed = handed->handle != in_place[0] && InspectPlaced(&in);
    if (!placed && Guarded(Inspect, &in, &code)) {
      VshBlock invalid = {in.role, VSH_HANDLE_INVALID, 0, 0, 0, VSH_IN_PIPE};
      in.block = invalid;
    }
    void* converted = NULL;
    if (in.block.state == VSH_HANDLE_LIVE) {
      if (in.role == VSH_ROLE_LIST) Utf8List(in.data, in.block.size);
      if (in.role == VSH_ROLE_TEXT_INFO) converted = Utf8TextInfo(&in);
      if (placed && !converted) {
        handed->in_place = 1;
        in_place[n] = handed->handle;
      } else if (in.block.size <= VSH_INLINE_LIMIT) {
        in.block.transfer_offset = VSH_IN_PIPE;
        Put(&inline_bytes, in.data, (uint32_t)in.block.size);
      } else {
        in.block.transfer_offset = TakeTail(in.block.size);
        PutInTransfer(in.block.transfer_offset, in.data, in.block.size);
      }
    }
    free(converted);
    blocks[count++] = in.block;
  }
  count += HeldRanges(out->handles[0].handle, out->handles[1].handle, blocks + count, VSH_MAX_HELD);
  VshResult head = {out->result, out->buffer.size, count, 0};
  Bytes payload = {0};
  Put(&payload, &head, sizeof head);
  Put(&payload, out->buffer.data, out->buffer.size);
  for (uint32_t n = 0; n < count; ++n) Put(&payload, &blocks[n], sizeof blocks[n]);
  Put(&payload, inline_bytes.data, inline_bytes.size);
  WriteFrame(VSH_RESULT, payload.data, payload.size);
  free(payload.data);
  free(inline_bytes.data);
}

static void FreeHandle(void* context) {
  if (!ReleasePlaced((HLOCAL)context)) LocalFree((HLOCAL)context);
}

/* The user has its copies, or owns the ranges of the blocks handed back in place; a value that
 * is no block faults here, harmlessly. */
static void FreeHandedBack(const Outcome* out) {
  uint32_t code = 0;
  HLOCAL first = out->handles[0].handle;
  HLOCAL second = out->handles[1].handle;
  if (first) Guarded(FreeHandle, first, &code);
  if (second && second != first) Guarded(FreeHandle, second, &code);
}

/* A call the 32-bit plug-in cannot take is answered without it. */
static void AnswerWithout(Running* r, int result) {
  const VshCall* f = &r->call->fields;
  r->out->result = result;
  if (f->buffer_length) Put(&r->out->buffer, r->call->buffer, f->buffer_length);
  WriteResult(r);
}

/* The floating-point state of `hosted` around its code; the state it replaced comes back. */
static Floating Enter(const Hosted* hosted) {
  const Floating outer = ReadFloating();
  WriteFloating(hosted->floating);
  return outer;
}

static void Leave(Hosted* hosted, Floating outer) {
  hosted->floating = ReadFloating();
  WriteFloating(outer);
}

static void ServeCall(Hosted* hosted, const Frame* frame) {
  Call call = ParseCall(frame, hosted->entries.mask);
  const Placing outer_placing = BeginPlacing(&call.fields);
  Outcome out;
  memset(&out, 0, sizeof out);
  Running running;
  memset(&running, 0, sizeof running);
  running.entries = &hosted->entries;
  running.call = &call;
  running.out = &out;
  if (!PlaceSource(&call)) {
    AnswerWithout(&running, NO_MEMORY);
    EndPlacing(outer_placing);
    FreeCall(&call);
    free(out.buffer.data);
    return;
  }
  TakeRecord(&running);
  if (call.fields.entry == VSH_GET_FILE_INFO) running.member = MemberName(call.text2);
  const uint64_t outer_value = g_user_value;
  const Pace outer_pace = g_pace;
  g_user_value = call.fields.word;
  memset(&g_pace, 0, sizeof g_pace);
  hosted->running = 1;
  uint32_t code = 0;
  const Floating outer = Enter(hosted);
  const uint32_t fault = Guarded(RunEntry, &running, &code);
  Leave(hosted, outer);
  hosted->running = 0;
  g_user_value = outer_value;
  g_pace = outer_pace;
  free(running.member);
  if (fault) {
    Report("vistelle-spihost32: %s: exception %08lx", kNames[call.fields.entry], (unsigned long)code);
    DropCallBlocks();
    VshFault answer = {fault, code};
    WriteFrame(VSH_FAULT, &answer, sizeof answer);
  } else {
    UserBuffer(&running);
    WriteResult(&running);
    FreeHandedBack(&out);
  }
  EndPlacing(outer_placing);
  FreeCall(&call);
  free(out.buffer.data);
}

typedef struct Loading {
  const WCHAR* path;
  HMODULE module;
} Loading;

static void OpenPlugin(void* context) {
  Loading* loading = context;
  loading->module = LoadLibraryW(loading->path);
}

typedef enum LoadOutcome { LOAD_DONE, LOAD_FAILED, LOAD_FAULTED } LoadOutcome;

/* Loads a plug-in, its start-up code guarded. A failure is reported in the error log, and a
 * fault also to the user (FAULT). */
static LoadOutcome LoadPlugin(const WCHAR* path, HMODULE* module) {
  /* Wide names: the plug-in's path need not be one that the ANSI code page can spell. */
  Loading loading = {path, NULL};
  uint32_t code = 0;
  const uint32_t fault = Guarded(OpenPlugin, &loading, &code);
  *module = loading.module;
  if (fault) {
    Report("vistelle-spihost32: %ls: exception %08lx in its start-up code", path, (unsigned long)code);
    VshFault answer = {fault, code};
    WriteFrame(VSH_FAULT, &answer, sizeof answer);
    return LOAD_FAULTED;
  }
  if (loading.module) return LOAD_DONE;
  const DWORD error = GetLastError();
  Report("vistelle-spihost32: %ls: cannot be loaded (error %lu)", path, (unsigned long)error);
  /* Wine's loader catches an access violation in the start-up code itself and fails the
   * load with this error: it is the plug-in's fault all the same. */
  if (error == ERROR_NOACCESS) {
    VshFault answer = {VSH_FAULT_ACCESS, (uint32_t)EXCEPTION_ACCESS_VIOLATION};
    WriteFrame(VSH_FAULT, &answer, sizeof answer);
    return LOAD_FAULTED;
  }
  return LOAD_FAILED;
}

/* A UTF-8 text of the protocol as a wide string; NULL when it is not UTF-8. */
static WCHAR* WideText(const unsigned char* text, uint32_t length) {
  const int wide_length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, (const char*)text, (int)length, NULL, 0);
  if (wide_length <= 0) return NULL;
  WCHAR* wide = malloc(sizeof(WCHAR) * ((size_t)wide_length + 1));
  if (!wide) ProtocolFailure("no memory for a load");
  MultiByteToWideChar(CP_UTF8, 0, (const char*)text, (int)length, wide, wide_length);
  wide[wide_length] = 0;
  return wide;
}

static void ServeLoad(uint16_t number, const Frame* frame) {
  VshLoad load;
  if (frame->length < sizeof load) ProtocolFailure("a load shorter than its fields");
  memcpy(&load, frame->payload, sizeof load);
  if (load.path_length == 0 || load.path_length > VSH_MAX_TEXT || load.transfer_length == 0 ||
      load.transfer_length > VSH_MAX_TEXT || frame->length - sizeof load != load.path_length + load.transfer_length) {
    ProtocolFailure("a load whose texts do not add up");
  }
  WCHAR* path = WideText(frame->payload + sizeof load, load.path_length);
  WCHAR* transfer_path = WideText(frame->payload + sizeof load + load.path_length, load.transfer_length);
  HANDLE transfer = transfer_path ? OpenTransfer(transfer_path) : INVALID_HANDLE_VALUE;
  if (!path || transfer == INVALID_HANDLE_VALUE) {
    Report("vistelle-spihost32: a plug-in without a usable path or transfer file");
    if (transfer != INVALID_HANDLE_VALUE) CloseHandle(transfer);
    WriteFrame(VSH_NOT_LOADED, NULL, 0);
  } else {
    Hosted* hosted = &g_hosted[number];
    hosted->floating = g_initial;
    HMODULE module = NULL;
    const Floating outer = Enter(hosted);
    const LoadOutcome loaded = LoadPlugin(path, &module);
    Leave(hosted, outer);
    if (loaded == LOAD_DONE) {
      HookBlocks(module);
      hosted->module = module;
      hosted->entries = LookUpEntries(module);
      hosted->transfer = transfer;
      VshHello hello = {VSH_VERSION, hosted->entries.mask, 0, 0};
      WriteFrame(VSH_HELLO, &hello, sizeof hello);
    } else {
      CloseHandle(transfer);
      if (loaded == LOAD_FAILED) WriteFrame(VSH_NOT_LOADED, NULL, 0);
    }
  }
  free(path);
  free(transfer_path);
}

static void ClosePlugin(void* context) { FreeLibrary((HMODULE)context); }

/* Releases a hosted plug-in, its shut-down code guarded; the kind of its fault, or 0. */
static uint32_t Release(Hosted* hosted, uint32_t* code) {
  const Floating outer = Enter(hosted);
  const uint32_t fault = Guarded(ClosePlugin, hosted->module, code);
  Leave(hosted, outer);
  DropBlocksOf(hosted->transfer);
  CloseHandle(hosted->transfer);
  memset(hosted, 0, sizeof *hosted);
  return fault;
}

static void ServeUnload(Hosted* hosted, const Frame* frame) {
  if (frame->length != 0) ProtocolFailure("an unload with a payload");
  uint32_t code = 0;
  const uint32_t fault = Release(hosted, &code);
  if (fault) {
    Report("vistelle-spihost32: exception %08lx in a plug-in's shut-down code", (unsigned long)code);
    VshFault answer = {fault, code};
    WriteFrame(VSH_FAULT, &answer, sizeof answer);
  } else {
    VshResult done = {0, 0, 0, 0};
    WriteFrame(VSH_RESULT, &done, sizeof done);
  }
}

static void ServeQuit(const Frame* frame) {
  if (frame->module != 0 || frame->length != 0) ProtocolFailure("a quit with a module or a payload");
  for (uint16_t number = 1; number <= VSH_MAX_HOSTED; ++number) {
    uint32_t code = 0;
    if (g_hosted[number].module) Release(&g_hosted[number], &code);
  }
  ExitProcess(0);
}

/* One frame between calls, or one that a progress callback's wait lets through: each is
 * answered for the plug-in it names. */
static void Dispatch(const Frame* frame) {
  if (frame->kind == VSH_QUIT) ServeQuit(frame);
  const uint16_t number = frame->module;
  Hosted* hosted = &g_hosted[number];
  if (number == 0) ProtocolFailure("a frame for no hosted plug-in");
  if (frame->kind == VSH_LOAD) {
    if (hosted->module) ProtocolFailure("a load of a plug-in in use");
  } else if (!hosted->module || hosted->running) {
    ProtocolFailure("a frame for a plug-in that cannot take it");
  }
  const uint16_t outer_module = ChannelModule(number);
  const uint16_t outer_serving = g_serving;
  g_serving = number;
  const HANDLE outer_transfer = ChannelTransfer(hosted->transfer);
  switch (frame->kind) {
    case VSH_CALL: ServeCall(hosted, frame); break;
    case VSH_LOAD: ServeLoad(number, frame); break;
    case VSH_UNLOAD: ServeUnload(hosted, frame); break;
    default: ProtocolFailure("a frame that is no call");
  }
  ChannelTransfer(outer_transfer);
  g_serving = outer_serving;
  ChannelModule(outer_module);
}

void Serve(void) {
  StartBlocks();
  g_initial = ReadFloating();
  VshHello hello = {VSH_VERSION, 0, 0, 0};
  WriteFrame(VSH_HELLO, &hello, sizeof hello);
  for (;;) {
    Frame frame = ReadFrame();
    Dispatch(&frame);
    free(frame.payload);
  }
}
