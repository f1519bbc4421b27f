/*
 * decode_alone.exe PLUGIN FILE REPEATS [memory]: the plug-in's own GetPicture time under Wine,
 * without the worker, as the base the worker's cost is measured over. Prints the median in
 * milliseconds. With "memory" the plug-in decodes the file's bytes from memory.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "records.h"

static int Compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  HMODULE plugin = LoadLibraryA(argv[1]);
  GetPictureFn get_picture = plugin ? (GetPictureFn)(void*)GetProcAddress(plugin, "GetPicture") : NULL;
  if (!get_picture) return 3;
  const int repeats = atoi(argv[3]);
  const int from_memory = argc > 4 && strcmp(argv[4], "memory") == 0;
  char* image = NULL;
  long size = 0;
  if (from_memory) {
    FILE* in = fopen(argv[2], "rb");
    if (!in) return 4;
    fseek(in, 0, SEEK_END);
    size = ftell(in);
    fseek(in, 0, SEEK_SET);
    image = malloc((size_t)size);
    if (!image || fread(image, 1, (size_t)size, in) != (size_t)size) return 4;
    fclose(in);
  }
  double* times = malloc(sizeof(double) * (size_t)repeats);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  for (int n = 0; n < repeats; ++n) {
    HLOCAL info = NULL, bits = NULL;
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    const int result = from_memory ? get_picture(image, size, 1, &info, &bits, NULL, 0)
                                   : get_picture(argv[2], 0, 0, &info, &bits, NULL, 0);
    QueryPerformanceCounter(&end);
    if (result != 0) return 5;
    LocalFree(info);
    LocalFree(bits);
    times[n] = (double)(end.QuadPart - start.QuadPart) * 1000.0 / (double)frequency.QuadPart;
  }
  qsort(times, (size_t)repeats, sizeof(double), Compare);
  printf("%.3f\n", times[repeats / 2]);
  return 0;
}
