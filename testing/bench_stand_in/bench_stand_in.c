/*
 * A stand-in for the benchmark program: it speaks the worker's command line
 * ("--job PATH"), reads the job file and acts by its "profile", a list of
 * steps joined by "_" (so a profile stays a valid corpus name):
 *   req        one GET of <baseUrl>/v1/models; its status line goes to stderr
 *   phase      {"event":"phase","phase":"warmup"}
 *   point      {"event":"point","phase":"load","concurrency":8}
 *   result     {"event":"result","status":"ok",...} with ttft_ms 12.5
 *   resultb    a second result: status "dominated"
 *   resultkN   a result line of about N KiB: its metrics hold a long list of samples
 *   errmb      1 MB of letters on standard error, in lines
 *   child      a grandchild in the same process group, holding both pipes,
 *              that writes its pid to <out>/grandchild.pid and waits for ever
 *   setsid     a grandchild that leaves the group and the session (setsid) and
 *              its outputs, writes its pid to <out>/grandchild.pid and waits
 *              for ever, as a program that daemonizes a GPU worker would
 *   env        the environment, one entry per line, to <out>/env
 *   hold       waits until <out>/release exists (or for ever without <out>)
 *   badutf8    a stdout line that is not UTF-8 (no newline after it)
 *   longline   100 MiB on stdout without a newline
 *   crbar      a progress bar redrawn with "\r" on stderr, 100 MiB long
 *   exitN      exits with code N at once
 * The profile's steps run in order; without an exit step it exits 0. <out> is
 * the variable BENCH_STANDIN_OUT; its own pid goes to <out>/bench.pid. Every
 * step is announced on stdout as a line that is not JSON.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

static const char* g_out;

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

static void say(const char* line) {
  write_all(1, line, strlen(line));
  write_all(1, "\n", 1);
}

static void out_file(const char* name, const char* text) {
  if (!g_out) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", g_out, name);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  write_all(fd, text, strlen(text));
  close(fd);
}

/* The string value of "key":"..." in the job (no escapes in what tests send). */
static int json_string(const char* job, const char* key, char* out, size_t cap) {
  char pattern[128];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char* at = strstr(job, pattern);
  if (!at) return 0;
  at += strlen(pattern);
  size_t n = 0;
  while (at[n] && at[n] != '"' && n + 1 < cap) ++n;
  memcpy(out, at, n);
  out[n] = 0;
  return 1;
}

static void request(const char* base) {
  /* http://HOST:PORT */
  char host[256] = {0};
  int port = 0;
  if (sscanf(base, "http://%255[^:]:%d", host, &port) != 2) {
    fprintf(stderr, "bad baseUrl %s\n", base);
    return;
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  inet_pton(AF_INET, host, &a.sin_addr);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    fprintf(stderr, "request failed: %s\n", strerror(errno));
    close(s);
    return;
  }
  char req[512];
  snprintf(req, sizeof req, "GET /v1/models HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", host);
  write_all(s, req, strlen(req));
  char reply[256];
  ssize_t n = read(s, reply, sizeof reply - 1);
  if (n > 0) {
    reply[n] = 0;
    char* end = strstr(reply, "\r\n");
    if (end) *end = 0;
    fprintf(stderr, "engine answered: %s\n", reply);
    out_file("request", reply);
  }
  close(s);
}

static void fill(int fd, size_t total, char end) {
  static char chunk[65536];
  for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = (char)('a' + i % 26);
  while (total > 0) {
    size_t n = total < sizeof chunk ? total : sizeof chunk;
    write_all(fd, chunk, n);
    total -= n;
  }
  if (end) write_all(fd, &end, 1);
}

static void wait_for_release(void) {
  char path[4096];
  if (g_out) snprintf(path, sizeof path, "%s/release", g_out);
  for (;;) {
    struct stat st;
    if (g_out && stat(path, &st) == 0) return;
    usleep(20000);
  }
}

static void step(const char* s, const char* base) {
  char note[160];
  snprintf(note, sizeof note, "stand-in step %s", s);
  say(note);
  if (strcmp(s, "req") == 0) {
    request(base);
  } else if (strcmp(s, "phase") == 0) {
    say("{\"event\":\"phase\",\"phase\":\"warmup\"}");
  } else if (strcmp(s, "point") == 0) {
    say("{\"event\":\"point\",\"phase\":\"load\",\"concurrency\":8}");
  } else if (strcmp(s, "result") == 0) {
    say("{\"event\":\"result\",\"status\":\"ok\",\"columns\":{\"ttft_ms\":12.5},\"metrics\":{\"n\":1},"
        "\"env_warnings\":[\"thermal\"]}");
  } else if (strcmp(s, "resultb") == 0) {
    say("{\"event\":\"result\",\"status\":\"dominated\",\"columns\":{\"ttft_ms\":99},\"metrics\":{\"n\":2}}");
  } else if (strncmp(s, "resultk", 7) == 0) {
    static const char head[] = "{\"event\":\"result\",\"status\":\"ok\",\"columns\":{\"ttft_ms\":12.5},"
                               "\"metrics\":{\"samples\":[";
    static char chunk[1024];
    for (size_t i = 0; i < sizeof chunk; i += 2) memcpy(chunk + i, "1,", 2);
    write_all(1, head, strlen(head));
    for (long k = atol(s + 7); k > 0; --k) write_all(1, chunk, sizeof chunk);
    say("1]}}");
  } else if (strcmp(s, "errmb") == 0) {
    for (int i = 0; i < 1000; ++i) fill(2, 999, '\n');
  } else if (strcmp(s, "child") == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      char text[32];
      snprintf(text, sizeof text, "%d", (int)getpid());
      out_file("grandchild.pid", text);
      for (;;) pause();
    }
  } else if (strcmp(s, "setsid") == 0) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      setsid();
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      char text[32];
      snprintf(text, sizeof text, "%d", (int)getpid());
      out_file("grandchild.pid", text);
      close(ready[1]);
      for (;;) pause();
    }
    /* On once the grandchild has left: the program may end before it is seen. */
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
  } else if (strcmp(s, "env") == 0) {
    if (!g_out) return;
    char path[4096];
    snprintf(path, sizeof path, "%s/env", g_out);
    FILE* f = fopen(path, "w");
    if (!f) return;
    for (char** e = environ; *e; ++e) fprintf(f, "%s\n", *e);
    fclose(f);
  } else if (strcmp(s, "hold") == 0) {
    wait_for_release();
  } else if (strcmp(s, "badutf8") == 0) {
    write_all(1, "\xff\xfe not text", 11);
  } else if (strcmp(s, "longline") == 0) {
    fill(1, (size_t)100 << 20, 0);
  } else if (strcmp(s, "crbar") == 0) {
    static char bar[1024];
    memset(bar, '#', sizeof bar);
    bar[0] = '\r';
    for (int i = 0; i < 100 * 1024; ++i) write_all(2, bar, sizeof bar);
  } else if (strncmp(s, "exit", 4) == 0) {
    exit(atoi(s + 4));
  }
}

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "--job") != 0) {
    fprintf(stderr, "usage: tolvane-bench --job PATH\n");
    return 2;
  }
  g_out = getenv("BENCH_STANDIN_OUT");
  char pid_text[32];
  snprintf(pid_text, sizeof pid_text, "%d", (int)getpid());
  out_file("bench.pid", pid_text);
  static char job[1 << 16];
  int fd = open(argv[2], O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "cannot open job %s: %s\n", argv[2], strerror(errno));
    return 3;
  }
  ssize_t n = read(fd, job, sizeof job - 1);
  close(fd);
  if (n < 0) return 3;
  job[n] = 0;
  out_file("job", job);
  char base[512] = {0};
  char profile[512] = {0};
  json_string(job, "baseUrl", base, sizeof base);
  json_string(job, "profile", profile, sizeof profile);
  char* save = NULL;
  for (char* s = strtok_r(profile, "_", &save); s; s = strtok_r(NULL, "_", &save)) step(s, base);
  return 0;
}
