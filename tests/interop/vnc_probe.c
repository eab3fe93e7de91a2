/* A small viewer built on libvncclient, used to prove that a third-party client works with
 * the server. It connects, waits for framebuffer updates and writes what it decoded.
 *
 *   vnc_probe HOST:PORT [options]
 *     --password P       VNC / VeNCrypt password (default from VNC_PASSWORD)
 *     --ca FILE          CA file for VeNCrypt X509 subtypes (the server's own certificate)
 *     --auth KIND        vnc (classic VNC authentication only) or vencrypt (VeNCrypt only)
 *     --encodings LIST   e.g. "raw", "zlib", "tight"
 *     --quality N        JPEG quality level 0..9 (tight)
 *     --no-jpeg          ask for no JPEG at all (no quality level): lossless Tight
 *     --format F         rgb888 (default), rgb565, bgr233
 *     --out FILE         write the framebuffer as a binary PPM once the requested updates arrived
 *                        (with --updates 0, after the first)
 *     --out-final FILE   the same with the framebuffer as it is at the end
 *     --updates N        stop after N updates (default 1; 0: run until --seconds are over)
 *     --copies           print "copyrect SX SY W H DX DY" for every CopyRect rectangle
 *     --seconds S        give up after S seconds (default 20)
 *     --rects            print "rect X Y W H" for every rectangle after the first update
 *     --stats            print the number of updates, rectangles and bytes received, and the time
 *     --cursor           print "cursor WxH hot X,Y" and "pointer X Y" as the pointer's shape and
 *                        position arrive (Cursor and PointerPos pseudo-encodings)
 *     --no-cursor        do not list those pseudo-encodings: the server draws the pointer into the frame
 * Exit status: 0 when the requested updates arrived, 1 otherwise.
 */
#include <rfb/rfbclient.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <linux/tcp.h>

static const char* g_password = NULL;
static const char* g_ca = NULL;
static int g_updates = 0;
static long g_rects = 0;
static int g_print_rects = 0;

static char* get_password(rfbClient* client) {
  (void)client;
  return strdup(g_password ? g_password : "");
}

static rfbCredential* get_credential(rfbClient* client, int type) {
  (void)client;
  rfbCredential* c = calloc(1, sizeof *c);
  if (type == rfbCredentialTypeX509) {
    c->x509Credential.x509CACertFile = g_ca ? strdup(g_ca) : NULL;
    c->x509Credential.x509CrlVerifyMode = rfbX509CrlVerifyNone;
  } else if (type == rfbCredentialTypeUser) {
    c->userCredential.username = strdup("viewer");
    c->userCredential.password = strdup(g_password ? g_password : "");
  } else {
    free(c);
    return NULL;
  }
  return c;
}

static void got_cursor_shape(rfbClient* client, int hot_x, int hot_y, int w, int h, int bpp) {
  (void)client;
  (void)bpp;
  printf("cursor %dx%d hot %d,%d\n", w, h, hot_x, hot_y);
  fflush(stdout);
}

static rfbBool got_pointer(rfbClient* client, int x, int y) {
  (void)client;
  printf("pointer %d %d\n", x, y);
  fflush(stdout);
  return TRUE;
}

static void got_update(rfbClient* client, int x, int y, int w, int h) {
  (void)client;
  g_rects++;
  if (g_print_rects && g_updates >= 1) printf("rect %d %d %d %d\n", x, y, w, h);
}

static GotCopyRectProc g_copy_rect = NULL;

static void got_copy_rect(rfbClient* client, int src_x, int src_y, int w, int h, int dest_x, int dest_y) {
  printf("copyrect %d %d %d %d %d %d\n", src_x, src_y, w, h, dest_x, dest_y);
  fflush(stdout);
  g_copy_rect(client, src_x, src_y, w, h, dest_x, dest_y);
}

static void finished_update(rfbClient* client) {
  (void)client;
  g_updates++;
  /* Said at once, so that a test can act after a given update instead of sleeping. */
  printf("update %d done\n", g_updates);
  fflush(stdout);
}

static double now(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

static int write_ppm(rfbClient* c, const char* path) {
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  int w = c->width, h = c->height, bpp = c->format.bitsPerPixel / 8;
  fprintf(f, "P6\n%d %d\n255\n", w, h);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const uint8_t* p = c->frameBuffer + ((size_t)y * w + x) * bpp;
      uint32_t v = 0;
      if (bpp == 4) v = p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
      else if (bpp == 2) v = p[0] | (p[1] << 8);
      else v = p[0];
      unsigned r = (v >> c->format.redShift) & c->format.redMax;
      unsigned g = (v >> c->format.greenShift) & c->format.greenMax;
      unsigned b = (v >> c->format.blueShift) & c->format.blueMax;
      unsigned char rgb[3] = {(unsigned char)(r * 255 / c->format.redMax),
                              (unsigned char)(g * 255 / c->format.greenMax),
                              (unsigned char)(b * 255 / c->format.blueMax)};
      fwrite(rgb, 1, 3, f);
    }
  }
  fclose(f);
  return 1;
}

int main(int argc, char** argv) {
  const char* host = NULL;
  const char* encodings = "tight zlib raw";
  const char* format = "rgb888";
  const char* out = NULL;
  const char* out_final = NULL;
  int copies = 0;
  const char* auth = NULL;
  int quality = -1, updates = 1, stats = 0, cursor = 0, no_cursor = 0, no_jpeg = 0;
  double seconds = 20;
  g_password = getenv("VNC_PASSWORD");
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--password") && i + 1 < argc) g_password = argv[++i];
    else if (!strcmp(argv[i], "--ca") && i + 1 < argc) g_ca = argv[++i];
    else if (!strcmp(argv[i], "--encodings") && i + 1 < argc) encodings = argv[++i];
    else if (!strcmp(argv[i], "--auth") && i + 1 < argc) auth = argv[++i];
    else if (!strcmp(argv[i], "--quality") && i + 1 < argc) quality = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--format") && i + 1 < argc) format = argv[++i];
    else if (!strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
    else if (!strcmp(argv[i], "--out-final") && i + 1 < argc) out_final = argv[++i];
    else if (!strcmp(argv[i], "--copies")) copies = 1;
    else if (!strcmp(argv[i], "--updates") && i + 1 < argc) updates = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atof(argv[++i]);
    else if (!strcmp(argv[i], "--stats")) stats = 1;
    else if (!strcmp(argv[i], "--cursor")) cursor = 1;
    else if (!strcmp(argv[i], "--no-cursor")) no_cursor = 1;
    else if (!strcmp(argv[i], "--no-jpeg")) no_jpeg = 1;
    else if (!strcmp(argv[i], "--rects")) g_print_rects = 1;
    else host = argv[i];
  }
  if (!host) {
    fprintf(stderr, "usage: vnc_probe HOST:PORT [options]\n");
    return 2;
  }

  rfbClient* client;
  if (!strcmp(format, "rgb565")) {
    client = rfbGetClient(5, 3, 2);
    client->format.redMax = 31; client->format.greenMax = 63; client->format.blueMax = 31;
    client->format.redShift = 11; client->format.greenShift = 5; client->format.blueShift = 0;
    client->format.depth = 16;
  } else if (!strcmp(format, "bgr233")) {
    client = rfbGetClient(8, 3, 1);
    client->appData.useBGR233 = TRUE;
  } else {
    client = rfbGetClient(8, 3, 4);
  }
  client->appData.encodingsString = encodings;
  if (quality >= 0) {
    client->appData.enableJPEG = TRUE;
    client->appData.qualityLevel = quality;
  } else {
    client->appData.enableJPEG = strstr(encodings, "tight") != NULL && !no_jpeg;
  }
  /* As viewers do, the pointer comes as Cursor and PointerPos pseudo-rectangles, not drawn into
   * the frame; --no-cursor leaves them out of the list. */
  client->appData.useRemoteCursor = no_cursor ? FALSE : TRUE;
  if (cursor) {
    client->GotCursorShape = got_cursor_shape;
    client->HandleCursorPos = got_pointer;
  }
  client->GetPassword = get_password;
  client->GetCredential = get_credential;
  if (copies) {
    g_copy_rect = client->GotCopyRect;
    client->GotCopyRect = got_copy_rect;
  }
  client->GotFrameBufferUpdate = got_update;
  client->FinishedFrameBufferUpdate = finished_update;
  client->canHandleNewFBSize = TRUE;

  if (auth) {
    uint32_t scheme = !strcmp(auth, "vencrypt") ? rfbVeNCrypt : rfbVncAuth;
    SetClientAuthSchemes(client, &scheme, 1);
  }

  char* args[2] = {argv[0], (char*)host};
  int ac = 2;
  if (!rfbInitClient(client, &ac, args)) {
    fprintf(stderr, "vnc_probe: connection failed\n");
    return 1;
  }
  printf("connected %dx%d name=%s\n", client->width, client->height, client->desktopName);
  fflush(stdout);

  double start = now(), deadline = start + seconds;
  int written = 0;
  while (now() < deadline && (updates == 0 || g_updates < updates)) {
    int r = WaitForMessage(client, 100000);
    if (r < 0) break;
    if (r > 0 && !HandleRFBServerMessage(client)) break;
    if (out && !written && g_updates >= (updates > 0 ? updates : 1)) written = write_ppm(client, out);
  }
  if (out && !written && g_updates >= (updates > 0 ? updates : 1)) written = write_ppm(client, out);
  if (out_final && g_updates >= 1) write_ppm(client, out_final);
  double elapsed = now() - start;
  if (stats) {
    struct tcp_info info;
    socklen_t len = sizeof info;
    unsigned long long bytes = 0;
    memset(&info, 0, sizeof info);
    if (getsockopt(client->sock, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) bytes = info.tcpi_bytes_received;
    printf("updates %d rects %ld seconds %.3f bytes %llu\n", g_updates, g_rects, elapsed, bytes);
  }
  printf("received %d update(s) %dx%d\n", g_updates, client->width, client->height);
  int ok = g_updates >= (updates == 0 ? 1 : updates);
  free(client->frameBuffer); /* the default allocator's buffer is the application's to free */
  client->frameBuffer = NULL;
  rfbClientCleanup(client);
  return ok ? 0 : 1;
}
