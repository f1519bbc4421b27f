/*
 * 32-bit Windows plug-ins that misbehave, one way per build (FAULT_KIND):
 *   FAULT_NULL_WRITE  every entry point writes through a null pointer
 *   FAULT_OVERFLOW    GetPicture recurses until its stack overflows
 *   FAULT_LOOP        GetPicture never returns
 *   FAULT_ABORT       GetPicture calls abort
 *   FAULT_DIVIDE      GetPicture divides by zero
 *   DLLMAIN_FAILS     its start-up code refuses the load
 *   DLLMAIN_FAULTS    its start-up code writes through a null pointer
 *   FPU_UNMASKS       its start-up code unmasks the x87 division-by-zero exception, which
 *                     its GetPicture then raises
 *   FPU_FLOATS        GetPicture divides by zero in floating point and fails as usual
 *                     while that exception is masked
 * The others answer GetPluginInfo, IsSupported and GetPictureInfo like a picture plug-in for
 * "*.bad" files that begin with "BAD" (one pixel, 24 bits), and fail in GetPicture.
 */
#include <stdlib.h>

#include "common.h"

#define FAULT_NULL_WRITE 1
#define FAULT_OVERFLOW 2
#define FAULT_LOOP 3
#define FAULT_ABORT 4
#define FAULT_DIVIDE 5
#define DLLMAIN_FAILS 6
#define DLLMAIN_FAULTS 7
#define FPU_UNMASKS 8
#define FPU_FLOATS 9
#define X87_ZERO_DIVIDE 0x4u

static volatile int* volatile g_nothing;
static volatile int g_zero;
static volatile double g_zero_float;

static void NullWrite(void) {
  if (FAULT_KIND == FAULT_NULL_WRITE) *g_nothing = 1;
}

/* Endless on purpose: the stack overflows. */
#pragma GCC diagnostic ignored "-Winfinite-recursion"
static int Recurse(volatile char* previous) {
  volatile char frame[512];
  frame[0] = previous ? previous[0] + 1 : 0;
  return Recurse(frame) + frame[1];
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH && FAULT_KIND == DLLMAIN_FAILS) return FALSE;
  if (reason == DLL_PROCESS_ATTACH && FAULT_KIND == DLLMAIN_FAULTS) *g_nothing = 1;
  if (reason == DLL_PROCESS_ATTACH && FAULT_KIND == FPU_UNMASKS) {
    unsigned short control;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    control &= (unsigned short)~X87_ZERO_DIVIDE;
    __asm__ volatile("fldcw %0" : : "m"(control));
  }
  return TRUE;
}

static const char* const kInfo[] = {"00IN", "faulting test plug-in", "*.bad", "bad pictures"};

int WINAPI GetPluginInfo(int number, char* buffer, int length) {
  NullWrite();
  return InfoText(kInfo, 4, number, buffer, length);
}

int WINAPI IsSupported(const char* name, void* head) {
  (void)name;
  NullWrite();
  return (UINT_PTR)head >= 0x10000 && memcmp(head, "BAD", 3) == 0;
}

int WINAPI GetPictureInfo(const char* buf, long len, unsigned flag, PictureInfo32* info) {
  (void)buf;
  (void)len;
  (void)flag;
  NullWrite();
  memset(info, 0, sizeof *info);
  info->width = 1;
  info->height = 1;
  info->color_depth = 24;
  return 0;
}

int WINAPI GetPicture(const char* buf, long len, unsigned flag, HLOCAL* info, HLOCAL* bits, ProgressFn progress,
                      long user_value) {
  (void)buf;
  (void)len;
  (void)flag;
  (void)info;
  (void)bits;
  (void)progress;
  (void)user_value;
  NullWrite();
  if (FAULT_KIND == FAULT_OVERFLOW) return Recurse(NULL);
  if (FAULT_KIND == FAULT_LOOP) {
    for (;;) Sleep(1000);
  }
  if (FAULT_KIND == FAULT_ABORT) abort();
  if (FAULT_KIND == FAULT_DIVIDE) {
    /* The instruction itself: the compiler may turn a division by a variable into tests. */
    int quotient = 1;
    const int by = g_zero;
    __asm__ volatile("cltd\n\tidivl %1" : "+a"(quotient) : "r"(by) : "edx");
    return quotient;
  }
  if (FAULT_KIND == FPU_UNMASKS || FAULT_KIND == FPU_FLOATS) {
    /* x87 itself (not SSE), and the exception taken at the store. */
    double quotient = 1.0;
    const double by = g_zero_float;
    __asm__ volatile("fldl %1\n\tfdivrl %0\n\tfstpl %0\n\tfwait" : "+m"(quotient) : "m"(by));
    return quotient > 0 ? 2 : 3;
  }
  return 2;
}

int WINAPI GetPreview(const char* buf, long len, unsigned flag, HLOCAL* info, HLOCAL* bits, ProgressFn progress,
                      long user_value) {
  (void)buf;
  (void)len;
  (void)flag;
  (void)info;
  (void)bits;
  (void)progress;
  (void)user_value;
  NullWrite();
  return -1;
}

int WINAPI GetArchiveInfo(const char* buf, long len, unsigned flag, HLOCAL* list) {
  (void)buf;
  (void)len;
  (void)flag;
  (void)list;
  NullWrite();
  return -1;
}

int WINAPI GetFileInfo(const char* buf, long len, const char* name, unsigned flag, FileInfo32* info) {
  (void)buf;
  (void)len;
  (void)name;
  (void)flag;
  (void)info;
  NullWrite();
  return -1;
}

int WINAPI GetFile(const char* src, long len, char* dest, unsigned flag, ProgressFn progress, long user_value) {
  (void)src;
  (void)len;
  (void)dest;
  (void)flag;
  (void)progress;
  (void)user_value;
  NullWrite();
  return -1;
}
