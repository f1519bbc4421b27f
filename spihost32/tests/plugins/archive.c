/*
 * A 32-bit Windows archive plug-in for a small made-up container, the test archive:
 *   "W32A", member count (uint16), then per member: name length (uint8), the name (CP932,
 *   "\" between folders), size (uint32), the bytes.
 * Members are found by the position of their header; from a memory image, GetFile's source is
 * the member's header itself, within the archive's image, and its length the member's size.
 * Extraction to a folder writes the
 * member under its own name (its folders made first); to memory it hands back a moveable
 * block that it grew while filling it, as a plug-in that inflates into a growing buffer does,
 * checking the handle functions on the way.
 */
#include "common.h"

static const char* const kInfo[] = {
    "00AM",
    "\203\145\203\130\203\147\217\221\214\311\203\166\203\211\203\117\203\103\203\223\040\050\127\151\156\144\157"
    "\167\163\051",
    "*.w3a", "\203\145\203\130\203\147\217\221\214\311"};

#define TIMESTAMP 1700000000u

typedef struct Member {
  DWORD position;
  const unsigned char* name;
  int name_length;
  DWORD size;
  const unsigned char* bytes;
} Member;

/* The members in order; their count, or -1 for a damaged or foreign container. */
static int Members(const unsigned char* data, DWORD size, Member* out, int room) {
  if (size < 6 || memcmp(data, "W32A", 4) != 0) return -1;
  const int count = data[4] | data[5] << 8;
  DWORD at = 6;
  for (int n = 0; n < count; ++n) {
    if (at + 1 > size) return -1;
    Member m;
    m.position = at;
    m.name_length = data[at];
    if (at + 1 + m.name_length + 4 > size) return -1;
    m.name = data + at + 1;
    const unsigned char* s = data + at + 1 + m.name_length;
    m.size = s[0] | s[1] << 8 | s[2] << 16 | (DWORD)s[3] << 24;
    if (m.size > size - (at + 5 + m.name_length)) return -1;
    m.bytes = s + 4;
    at += 5 + m.name_length + m.size;
    if (n < room) out[n] = m;
  }
  return count;
}

/* The name after its last folder separator, and the folders before it. */
static void Fill(const Member* m, FileInfo32* record) {
  memset(record, 0, sizeof *record);
  memcpy(record->method, "W32A", 4);
  record->position = m->position;
  record->compressed_size = m->size;
  record->original_size = m->size;
  record->timestamp = TIMESTAMP;
  int last = -1;
  for (int i = 0; i < m->name_length; ++i) {
    if (IsDBCSLeadByteEx(932, m->name[i])) {
      ++i;
    } else if (m->name[i] == '\\') {
      last = i;
    }
  }
  if (last >= 0) {
    memcpy(record->path, m->name, (size_t)last + 1);
  }
  memcpy(record->filename, m->name + last + 1, (size_t)(m->name_length - last - 1));
}

#define MOST_MEMBERS 64
#define HANDLES_WRONG 9

/* The member's bytes in a moveable block grown in two steps; NULL when a handle function did
 * not answer as it should. */
static HGLOBAL GrownCopy(const Member* m) {
  const DWORD first = m->size / 2;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, first ? first : 1);
  if (!block) return NULL;
  memcpy(GlobalLock(block), m->bytes, first);
  int right = !GlobalUnlock(block) && GlobalFlags(block) == 0;
  right = right && GlobalReAlloc(block, m->size ? m->size : 1, GMEM_ZEROINIT) == block;
  unsigned char* bytes = GlobalLock(block);
  right = right && bytes && memcmp(bytes, m->bytes, first) == 0 && GlobalSize(block) == (m->size ? m->size : 1) &&
          GlobalHandle(bytes) == block && (GlobalFlags(block) & GMEM_LOCKCOUNT) == 1;
  if (right) memcpy(bytes + first, m->bytes + first, m->size - first);
  GlobalUnlock(block);
  /* A fixed block grows where it lies or not at all, and moves only when allowed to. */
  unsigned char* scratch = LocalAlloc(LMEM_FIXED, first + 1);
  if (scratch) {
    memcpy(scratch, m->bytes, first);
    HLOCAL grown = LocalReAlloc(scratch, (SIZE_T)first * 2 + 1, 0);
    right = right && (!grown || grown == scratch);
    unsigned char* moved = LocalReAlloc(scratch, (SIZE_T)first * 4 + 1, LMEM_MOVEABLE);
    if (moved) scratch = moved;
    right = right && moved && memcmp(moved, m->bytes, first) == 0 && LocalSize(moved) == (SIZE_T)first * 4 + 1;
    right = right && LocalFree(scratch) == NULL;
  }
  if (!right) {
    GlobalFree(block);
    return NULL;
  }
  return block;
}

int WINAPI GetPluginInfo(int number, char* buffer, int length) { return InfoText(kInfo, 4, number, buffer, length); }

int WINAPI IsSupported(const char* name, void* head) {
  (void)name;
  if ((UINT_PTR)head < 0x10000) return 0;
  return memcmp(head, "W32A", 4) == 0;
}

int WINAPI GetArchiveInfo(const char* buf, long len, unsigned flag, HLOCAL* list) {
  DWORD size = 0;
  unsigned char* data = ReadSource(buf, len, flag, &size);
  if (!data) return 6;
  Member members[MOST_MEMBERS];
  const int count = Members(data, size, members, MOST_MEMBERS);
  if (count < 0 || count > MOST_MEMBERS) {
    LocalFree(data);
    return 2;
  }
  FileInfo32* records = LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, sizeof(FileInfo32) * (count + 1));
  for (int n = 0; records && n < count; ++n) Fill(&members[n], &records[n]);
  LocalFree(data);
  if (!records) return 4;
  *list = records;
  return 0;
}

int WINAPI GetFileInfo(const char* buf, long len, const char* name, unsigned flag, FileInfo32* info) {
  DWORD size = 0;
  unsigned char* data = ReadSource(buf, len, flag, &size);
  if (!data) return 6;
  Member members[MOST_MEMBERS];
  const int count = Members(data, size, members, MOST_MEMBERS);
  int result = 2;
  for (int n = 0; n < count && n < MOST_MEMBERS && result; ++n) {
    FileInfo32 record;
    Fill(&members[n], &record);
    char whole[401];
    lstrcpyA(whole, record.path);
    lstrcatA(whole, record.filename);
    if (((flag & 0x80) ? lstrcmpiA(whole, name) : lstrcmpA(whole, name)) == 0) {
      *info = record;
      result = 0;
    }
  }
  LocalFree(data);
  return result;
}

/* Makes the folders of `path` (everything before its last separator). */
static void MakeFolders(char* path) {
  for (char* c = path; *c; ++c) {
    if (IsDBCSLeadByteEx(932, (BYTE)*c) && c[1]) {
      ++c;
    } else if (*c == '\\' && c > path + 2) {
      *c = '\0';
      CreateDirectoryA(path, NULL);
      *c = '\\';
    }
  }
}

static int WriteMember(const char* folder, const Member* m) {
  char path[MAX_PATH * 2];
  const int folder_length = lstrlenA(folder);
  if (folder_length + 1 + m->name_length + 1 > (int)sizeof path) return 8;
  memcpy(path, folder, (size_t)folder_length);
  int at = folder_length;
  if (at > 0 && path[at - 1] != '\\') path[at++] = '\\';
  memcpy(path + at, m->name, (size_t)m->name_length);
  path[at + m->name_length] = '\0';
  MakeFolders(path);
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 7;
  DWORD put = 0;
  const BOOL ok = WriteFile(file, m->bytes, m->size, &put, NULL) && put == m->size;
  CloseHandle(file);
  return ok ? 0 : 7;
}

/* The member whose header `src` points at in memory, `len` its size as listed. */
static int MemberAt(const unsigned char* src, long len, Member* m) {
  m->position = 0;
  m->name_length = src[0];
  m->name = src + 1;
  const unsigned char* s = src + 1 + m->name_length;
  m->size = s[0] | s[1] << 8 | s[2] << 16 | (DWORD)s[3] << 24;
  m->bytes = s + 4;
  return len >= 0 && m->size == (DWORD)len;
}

int WINAPI GetFile(const char* src, long len, char* dest, unsigned flag, ProgressFn progress, long user_value) {
  const int from_file = (flag & SOURCE_MASK) == 0;
  DWORD size = 0;
  unsigned char* data = from_file ? ReadSource(src, 0, flag, &size) : NULL;
  if (from_file && !data) return 6;
  Member members[MOST_MEMBERS];
  const int count = from_file ? Members(data, size, members, MOST_MEMBERS) : 0;
  const Member* found = NULL;
  for (int n = 0; n < count && n < MOST_MEMBERS; ++n) {
    if (members[n].position == (DWORD)len) found = &members[n];
  }
  if (!from_file && MemberAt((const unsigned char*)src, len, &members[0])) found = &members[0];
  int result = found ? 0 : 2;
  if (found && progress && progress(0, 1, user_value)) result = 1;
  if (found && result == 0) {
    if (flag & DEST_MASK) {
      HGLOBAL copy = GrownCopy(found);
      if (copy) *(HLOCAL*)dest = copy;
      result = copy ? 0 : HANDLES_WRONG;
    } else {
      result = WriteMember(dest, found);
    }
  }
  if (result == 0 && progress) progress(1, 1, user_value);
  LocalFree(data);
  return result;
}
