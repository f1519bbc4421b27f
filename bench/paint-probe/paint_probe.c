/* Starts a viewer and watches the X screen until its picture is painted. The screen is read
 * with XShm as fast as it comes; each frame is reduced to a grid of samples with the time it
 * was taken. Once the grid has stayed the same for SETTLE ms and shows a picture (many distinct
 * colours), the painted time is that of the first frame that already looked like the settled
 * one. A picture covers at least 5 % of the cells. Prints "<painted ms> <peak RSS KiB>" from process start, then ends the viewer.
 *   paint-probe TIMEOUT_MS COMMAND [ARG...]          (DISPLAY names the screen) */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kCols = 64, kRows = 36, kCells = kCols * kRows, kMaxFrames = 20000, kSettleMs = 700 };

typedef struct {
  double ms;
  unsigned grid[kCells];
} Frame;

static Frame frames[kMaxFrames];

static double NowMs(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start->tv_sec) * 1e3 + (now.tv_nsec - start->tv_nsec) / 1e6;
}

static void Sample(XImage* image, unsigned* grid) {
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      const int x = (int)((c + 0.5) * image->width / kCols);
      const int y = (int)((r + 0.5) * image->height / kRows);
      grid[r * kCols + c] = (unsigned)XGetPixel(image, x, y) & 0xffffffu;
    }
  }
}

static int Near(unsigned a, unsigned b) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = (int)((a >> shift) & 0xff) - (int)((b >> shift) & 0xff);
    if (d > 24 || d < -24) return 0;
  }
  return 1;
}

/* Share of the cells that match, in per cent. */
static int Likeness(const unsigned* a, const unsigned* b) {
  int same = 0;
  for (int i = 0; i < kCells; ++i) same += Near(a[i], b[i]);
  return same * 100 / kCells;
}

static int DistinctColours(const unsigned* grid) {
  int distinct = 0;
  for (int i = 0; i < kCells; ++i) {
    int seen = 0;
    for (int j = 0; j < i && !seen; ++j) seen = grid[i] == grid[j];
    distinct += !seen;
  }
  return distinct;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: paint-probe TIMEOUT_MS COMMAND [ARG...]\n", stderr);
    return 2;
  }
  const double timeout = atof(argv[1]);
  Display* display = XOpenDisplay(NULL);
  if (!display || !XShmQueryExtension(display)) {
    fputs("paint-probe: no X display with XShm\n", stderr);
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  XShmSegmentInfo shm;
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, NULL,
                                  &shm, DisplayWidth(display, screen), DisplayHeight(display, screen));
  shm.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * image->height, IPC_CREAT | 0600);
  shm.shmaddr = image->data = shmat(shm.shmid, NULL, 0);
  shm.readOnly = False;
  XShmAttach(display, &shm);
  shmctl(shm.shmid, IPC_RMID, NULL);
  XShmGetImage(display, root, image, 0, 0, AllPlanes);
  unsigned empty[kCells];
  Sample(image, empty);

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child == 0) {
    /* The viewer's own output would mix with the figures. */
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int count = 0, settledFrom = -1;
  double painted = -1;
  while (NowMs(&start) < timeout && count < kMaxFrames) {
    XShmGetImage(display, root, image, 0, 0, AllPlanes);
    Frame* frame = &frames[count];
    frame->ms = NowMs(&start);
    Sample(image, frame->grid);
    if (count == 0 || Likeness(frame->grid, frames[count - 1].grid) < 100) settledFrom = count;
    ++count;
    const Frame* settled = &frames[settledFrom];
    if (frame->ms - settled->ms >= kSettleMs && Likeness(settled->grid, empty) <= 95 &&
        DistinctColours(settled->grid) >= 24) {
      for (int i = 0; i <= settledFrom; ++i) {
        if (Likeness(frames[i].grid, settled->grid) >= 90) {
          painted = frames[i].ms;
          break;
        }
      }
      break;
    }
  }
  kill(child, SIGTERM);
  int status;
  struct rusage usage;
  wait4(child, &status, 0, &usage);
  shmdt(shm.shmaddr);
  XCloseDisplay(display);
  if (painted < 0) {
    fprintf(stderr, "paint-probe: %s painted no picture within %.0f ms\n", argv[2], timeout);
    return 1;
  }
  printf("%.0f %ld\n", painted, usage.ru_maxrss);
  return 0;
}
