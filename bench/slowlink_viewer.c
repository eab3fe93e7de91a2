/* The measuring viewer of the slow-link and echo benches, built on libvncclient. It keeps one
 * incremental update request outstanding (libvncclient asks again after every update).
 *
 *   slowlink_viewer HOST:PORT [options]
 *     --encodings LIST   e.g. "tight copyrect", "zrle copyrect"
 *     --quality N        JPEG quality level 0..9; without it the viewer lists no quality level
 *                        and no JPEG (a lossless viewer)
 *     --no-cursor        do not list the Cursor and PointerPos pseudo-encodings
 *     --warmup S         seconds after the first full update before the window opens (default 2)
 *     --seconds S        the measuring window (default 8)
 *     --cpu-pid PID      also read PID's CPU ticks from /proc at the window's ends
 *     --echo N           instead: press a key N times, GAP seconds apart, and time each press to
 *                        the end of the first update that carries pixels
 *     --gap S            (default 0.3)
 *   The password comes from VNC_PASSWORD (VNC authentication).
 * Prints, for the window:
 *     window SECONDS updates N bytes B ticks T hz HZ pixels P
 * (N counts updates that carry at least one rectangle; B the bytes the socket received; P the
 * area of their rectangles, so that B / P near 4 means Raw at 32 bits a pixel), or for
 * --echo:
 *     echo keys N missed M median MS p90 MS
 * Exit status: 0 when something was measured. */
#include <rfb/rfbclient.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int g_rects_now = 0; /* rectangles in the update being received */
static long g_updates = 0;  /* updates with pixels */
static double g_pixels = 0; /* the area of their rectangles */
static int g_first_done = 0;

static char* get_password(rfbClient* client) {
  (void)client;
  const char* p = getenv("VNC_PASSWORD");
  return strdup(p ? p : "");
}

static void got_update(rfbClient* client, int x, int y, int w, int h) {
  (void)client, (void)x, (void)y;
  g_rects_now++;
  g_pixels += (double)w * h;
}

static void finished_update(rfbClient* client) {
  (void)client;
  if (g_rects_now > 0) g_updates++;
  g_rects_now = 0;
  g_first_done = 1;
}

static void quiet(const char* format, ...) { (void)format; }

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static unsigned long long bytes_received(rfbClient* client) {
  struct tcp_info info;
  socklen_t len = sizeof info;
  memset(&info, 0, sizeof info);
  if (getsockopt(client->sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}

static long cpu_ticks(int pid) {
  if (pid <= 0) return 0;
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* p = strrchr(buf, ')'); /* the command name may hold spaces */
  if (!p) return 0;
  long utime = 0, stime = 0;
  /* after ")": state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime */
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return 0;
  return utime + stime;
}

/* Handles server messages until DEADLINE; returns 0 when the connection ended. */
static int pump_until(rfbClient* client, double deadline) {
  for (double t = now(); t < deadline; t = now()) {
    int wait_us = (int)((deadline - t) * 1e6);
    int r = WaitForMessage(client, wait_us > 100000 ? 100000 : (wait_us < 1 ? 1 : wait_us));
    if (r < 0) return 0;
    if (r > 0 && !HandleRFBServerMessage(client)) return 0;
  }
  return 1;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  const char* host = NULL;
  const char* encodings = "tight copyrect";
  int quality = -1, no_cursor = 0, cpu_pid = 0, echo = 0;
  double warmup = 2, seconds = 8, gap = 0.3;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--encodings") && i + 1 < argc) encodings = argv[++i];
    else if (!strcmp(argv[i], "--quality") && i + 1 < argc) quality = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--no-cursor")) no_cursor = 1;
    else if (!strcmp(argv[i], "--warmup") && i + 1 < argc) warmup = atof(argv[++i]);
    else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atof(argv[++i]);
    else if (!strcmp(argv[i], "--cpu-pid") && i + 1 < argc) cpu_pid = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--echo") && i + 1 < argc) echo = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--gap") && i + 1 < argc) gap = atof(argv[++i]);
    else host = argv[i];
  }
  if (!host) {
    fprintf(stderr, "usage: slowlink_viewer HOST:PORT [options]\n");
    return 2;
  }

  rfbClientLog = quiet; /* errors still go to stderr */
  rfbClient* client = rfbGetClient(8, 3, 4);
  client->appData.encodingsString = encodings;
  client->appData.enableJPEG = quality >= 0;
  if (quality >= 0) client->appData.qualityLevel = quality;
  client->appData.useRemoteCursor = no_cursor ? FALSE : TRUE;
  client->GetPassword = get_password;
  client->GotFrameBufferUpdate = got_update;
  client->FinishedFrameBufferUpdate = finished_update;
  client->canHandleNewFBSize = TRUE;
  uint32_t scheme = rfbVncAuth;
  SetClientAuthSchemes(client, &scheme, 1);

  char* args[2] = {argv[0], (char*)host};
  int ac = 2;
  if (!rfbInitClient(client, &ac, args)) {
    fprintf(stderr, "slowlink_viewer: connection to %s failed\n", host);
    return 1;
  }
  int ok = 1;
  /* The first, full update (a few seconds through a slow link), then the warm-up. */
  double give_up = now() + 30;
  while (ok && !g_first_done && now() < give_up) ok = pump_until(client, now() + 0.1);
  if (ok && g_first_done) ok = pump_until(client, now() + warmup);
  if (!ok || !g_first_done) {
    fprintf(stderr, "slowlink_viewer: no first update from %s\n", host);
    return 1;
  }

  if (!echo) {
    long u0 = g_updates, c0 = cpu_ticks(cpu_pid);
    double p0 = g_pixels;
    unsigned long long b0 = bytes_received(client);
    double t0 = now();
    ok = pump_until(client, t0 + seconds);
    double t1 = now();
    printf("window %.3f updates %ld bytes %llu ticks %ld hz %ld pixels %.0f\n", t1 - t0, g_updates - u0,
           bytes_received(client) - b0, cpu_ticks(cpu_pid) - c0, sysconf(_SC_CLK_TCK), g_pixels - p0);
  } else {
    double* ms = calloc(echo, sizeof *ms);
    int got = 0, missed = 0;
    for (int k = 0; k < echo && ok; k++) {
      long before = g_updates;
      double t0 = now();
      SendKeyEvent(client, XK_a, TRUE);
      SendKeyEvent(client, XK_a, FALSE);
      double limit = t0 + 2;
      while (ok && g_updates == before && now() < limit) {
        int r = WaitForMessage(client, 10000);
        if (r < 0) ok = 0;
        else if (r > 0 && !HandleRFBServerMessage(client)) ok = 0;
      }
      if (g_updates > before) ms[got++] = (now() - t0) * 1000;
      else missed++;
      if (ok) ok = pump_until(client, t0 + gap > now() ? t0 + gap : now() + 0.05);
    }
    qsort(ms, got, sizeof *ms, compare);
    printf("echo keys %d missed %d median %.1f p90 %.1f\n", got, missed, got ? (ms[(got - 1) / 2] + ms[got / 2]) / 2 : 0.0,
           got ? ms[(int)(0.9 * (got - 1) + 0.5)] : 0.0);
    free(ms);
  }
  fflush(stdout);
  free(client->frameBuffer);
  client->frameBuffer = NULL;
  rfbClientCleanup(client);
  return 0;
}
