/*
 * A 32-bit Windows picture plug-in for a small made-up format, the test picture:
 *   "W32P", width (uint16), height (uint16), kind (1: palette, 2: full colour), colours
 *   (uint8, 0 = 256), for kind 1 the palette (colours x RGB), then the rows from the top:
 *   one index per pixel for kind 1, RGB for kind 2.
 * It hands back 8-bit pictures with a colour table, or 24-bit ones, bottom-up, from
 * LocalAlloc; the moveable flag of its blocks follows bit 0x40 of the flag argument, so that
 * both kinds of handle cross the worker. With bit 0x80 GetPicture calls its progress callback
 * without looking whether it has one, as many plug-ins do, and GetPictureInfo hands back text
 * information: CP932 without a closing zero, its last byte a lead byte without its trail.
 * With bit 0x100 GetPicture writes the 16 bytes below its pixel block, as a plug-in with a bug
 * might. With bit 0x200 it reports the end as a step of its own (done = total) after the rows.
 */
#include "common.h"

#define MOVEABLE_BLOCKS 0x40u
#define UNCHECKED_PROGRESS 0x80u
#define WITH_TEXT_INFO 0x80u
#define WRITES_BELOW 0x100u
#define REPORTS_END 0x200u

/* "コメント: 表ｶ" and half a character. */
static const char kTextInfo[] = "\203\122\203\201\203\223\203\147: \225\134\266\203";

static const char* const kInfo[] = {
    "00IN",
    "\203\145\203\130\203\147\211\346\221\234\203\166\203\211\203\117\203\103\203\223\040\050\127\151\156\144\157"
    "\167\163\051",
    "*.w3p", "\203\145\203\130\203\147\211\346\221\234"};

typedef struct Header {
  int width;
  int height;
  int kind;
  int colours;
  const unsigned char* palette;
  const unsigned char* pixels;
} Header;

static int Parse(const unsigned char* data, DWORD size, Header* h) {
  if (size < 10 || memcmp(data, "W32P", 4) != 0) return 0;
  h->width = data[4] | data[5] << 8;
  h->height = data[6] | data[7] << 8;
  h->kind = data[8];
  h->colours = data[9] ? data[9] : 256;
  if (h->width == 0 || h->height == 0 || (h->kind != 1 && h->kind != 2)) return 0;
  const DWORD palette = h->kind == 1 ? (DWORD)h->colours * 3 : 0;
  const DWORD pixels = (DWORD)h->width * (DWORD)h->height * (h->kind == 1 ? 1 : 3);
  if (size < 10 + palette + pixels) return 0;
  h->palette = data + 10;
  h->pixels = data + 10 + palette;
  return 1;
}

int WINAPI GetPluginInfo(int number, char* buffer, int length) { return InfoText(kInfo, 4, number, buffer, length); }

int WINAPI IsSupported(const char* name, void* head) {
  (void)name;
  if ((UINT_PTR)head < 0x10000) return 0;
  return memcmp(head, "W32P", 4) == 0;
}

static HLOCAL Block(unsigned flag, SIZE_T size, void** data) {
  HLOCAL handle = LocalAlloc((flag & MOVEABLE_BLOCKS) ? LMEM_MOVEABLE | LMEM_ZEROINIT : LMEM_FIXED | LMEM_ZEROINIT, size);
  *data = handle ? LocalLock(handle) : NULL;
  return handle;
}

static void Done(unsigned flag, HLOCAL handle) {
  if (flag & MOVEABLE_BLOCKS) LocalUnlock(handle);
}

int WINAPI GetPictureInfo(const char* buf, long len, unsigned flag, PictureInfo32* info) {
  DWORD size = 0;
  unsigned char* data = ReadSource(buf, len, flag, &size);
  if (!data) return 6;
  Header h;
  const int ok = Parse(data, size, &h);
  LocalFree(data);
  if (!ok) return 2;
  info->left = 0;
  info->top = 0;
  info->width = h.width;
  info->height = h.height;
  info->x_density = 0;
  info->y_density = 0;
  info->color_depth = (short)(h.kind == 1 ? 8 : 24);
  info->text_info = 0;
  if (flag & WITH_TEXT_INFO) {
    void* text;
    HLOCAL handle = Block(flag, sizeof kTextInfo - 1, &text);
    if (!handle) return 4;
    memcpy(text, kTextInfo, sizeof kTextInfo - 1);
    Done(flag, handle);
    info->text_info = (uint32_t)(UINT_PTR)handle;
  }
  return 0;
}


/* The callback asked to stop: nothing is handed back. */
static int Abandon(unsigned flag, HLOCAL* info, HLOCAL* bits, unsigned char* data) {
  Done(flag, *info);
  Done(flag, *bits);
  LocalFree(*info);
  LocalFree(*bits);
  *info = *bits = NULL;
  LocalFree(data);
  return 1;
}

int WINAPI GetPicture(const char* buf, long len, unsigned flag, HLOCAL* info, HLOCAL* bits, ProgressFn progress,
                      long user_value) {
  DWORD size = 0;
  unsigned char* data = ReadSource(buf, len, flag, &size);
  if (!data) return 6;
  Header h;
  if (!Parse(data, size, &h)) {
    LocalFree(data);
    return 2;
  }
  const int colours = h.kind == 1 ? 256 : 0;
  const int depth = h.kind == 1 ? 8 : 24;
  const DWORD stride = ((DWORD)h.width * (depth / 8) + 3) & ~3u;
  BITMAPINFOHEADER* header;
  unsigned char* rows;
  *info = Block(flag, sizeof(BITMAPINFOHEADER) + colours * sizeof(RGBQUAD), (void**)&header);
  *bits = Block(flag, stride * (DWORD)h.height, (void**)&rows);
  if (!*info || !*bits) {
    LocalFree(data);
    return 4;
  }
  header->biSize = sizeof *header;
  header->biWidth = h.width;
  header->biHeight = h.height;
  header->biPlanes = 1;
  header->biBitCount = (WORD)depth;
  header->biSizeImage = stride * (DWORD)h.height;
  header->biClrUsed = (DWORD)colours;
  RGBQUAD* table = (RGBQUAD*)(header + 1);
  for (int n = 0; n < (h.kind == 1 ? h.colours : 0); ++n) {
    table[n].rgbRed = h.palette[3 * n];
    table[n].rgbGreen = h.palette[3 * n + 1];
    table[n].rgbBlue = h.palette[3 * n + 2];
  }
  for (int y = 0; y < h.height; ++y) {
    if ((progress || (flag & UNCHECKED_PROGRESS)) && progress(y, h.height, user_value)) {
      return Abandon(flag, info, bits, data);
    }
    unsigned char* row = rows + stride * (DWORD)(h.height - 1 - y);
    if (h.kind == 1) {
      memcpy(row, h.pixels + (DWORD)y * (DWORD)h.width, (size_t)h.width);
    } else {
      const unsigned char* in = h.pixels + (DWORD)y * (DWORD)h.width * 3;
      for (int x = 0; x < h.width; ++x) {
        row[3 * x] = in[3 * x + 2];
        row[3 * x + 1] = in[3 * x + 1];
        row[3 * x + 2] = in[3 * x];
      }
    }
  }
  if (flag & WRITES_BELOW) memset(rows - 16, 0xEE, 16);
  if ((flag & REPORTS_END) && progress && progress(h.height, h.height, user_value)) {
    return Abandon(flag, info, bits, data);
  }
  Done(flag, *info);
  Done(flag, *bits);
  LocalFree(data);
  return 0;
}
