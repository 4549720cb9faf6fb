/*
 * A stand-in inference engine for launch tests. It listens on 127.0.0.1 at
 * the port its settings give and answers three paths:
 *   the health path (default /health)   by its health mode
 *   /v1/models                          {"data":[{"id":MODEL}]}, 404, or a body that is not JSON
 *   /metrics                            Prometheus text with the metric names of the
 *                                       recognised engines (vllm and sglang)
 * anything else gets 404. It dumps its arguments and environment to a file,
 * one "arg=" or "env=" line each, then appends "req=<method> <target>" per
 * request; prints its "say" text to stdout and stderr; and can exit with a
 * code or die by a signal after a delay.
 *
 * Settings, each as "--name value" among its arguments (others are ignored,
 * as the engine flags a recipe maps) or as a variable STANDIN_<NAME> (never a
 * TLVN_ one: the process runtime filters those out):
 *   port N              listening port (default: the variable PORT, else 8000)
 *   bind ADDR           listening IPv4 address (default 127.0.0.1; 0.0.0.0 on a
 *                       container network, where the probe comes from outside)
 *   health-path P       (default /health)
 *   health MODE         ready | late (503 for the first N probes, N from
 *                       late-count, default 1) | never (always 503) | nocontent (204)
 *   models MODE         an id (default "stand-in-model") | 404 | garbage
 *   dump PATH           the dump file
 *   say TEXT            printed at start to stdout and stderr
 *   exit-code N         exit with N after the delay
 *   kill-signal N       raise signal N after the delay
 *   delay-ms N          delay before the exit or signal (default 0)
 *   out-bytes N         writes N bytes to stdout, then N to stderr, at start;
 *                       every 1000th byte is 0xFF (invalid UTF-8), the others
 *                       letters, each stream ending in a newline
 *   ignore-term 1       SIGTERM is ignored
 *   group-child PATH    forks a child that stays in the engine's process
 *                       group, outlives the engine and writes its pid to PATH
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int g_argc;
static char** g_argv;

static const char* setting(const char* name, const char* fallback) {
  char flag[64];
  snprintf(flag, sizeof flag, "--%s", name);
  for (int i = 1; i + 1 < g_argc; ++i)
    if (strcmp(g_argv[i], flag) == 0) return g_argv[i + 1];
  char var[64];
  snprintf(var, sizeof var, "STANDIN_");
  size_t at = strlen(var);
  for (const char* p = name; *p && at + 1 < sizeof var; ++p) var[at++] = (*p == '-') ? '_' : (char)(*p & ~0x20);
  var[at] = 0;
  const char* v = getenv(var);
  return v ? v : fallback;
}

static void dump_line(const char* path, const char* kind, const char* text) {
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s=%s\n", kind, text);
  fclose(f);
}

static void answer(int fd, int status, const char* type, const char* body) {
  const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : status == 404 ? "Not Found" : "Service Unavailable";
  char head[256];
  size_t len = status == 204 ? 0 : strlen(body);
  int n = snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                   status, reason, type, len);
  if (write(fd, head, (size_t)n) < 0) return;
  if (len && write(fd, body, len) < 0) return;
}

static void write_volume(int fd, long long bytes) {
  static char block[65536];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = (char)(i % 1000 == 0 ? 0xFF : 'a' + (int)(i % 26));
  long long left = bytes;
  while (left > 0) {
    size_t n = left < (long long)sizeof block ? (size_t)left : sizeof block;
    if (left == (long long)n && n > 0) block[n - 1] = '\n';
    ssize_t w = write(fd, block, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    left -= w;
  }
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* As the first process of a container nothing ends it on SIGTERM otherwise,
 * and every stop would wait for the daemon's grace period. */
static void on_terminate(int sig) { _exit(128 + sig); }

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, strcmp(setting("ignore-term", "0"), "1") == 0 ? SIG_IGN : on_terminate);
  const char* dump = setting("dump", NULL);
  if (dump) {
    FILE* f = fopen(dump, "w");
    if (f) fclose(f);
    for (int i = 0; i < argc; ++i) dump_line(dump, "arg", argv[i]);
    for (char** e = environ; *e; ++e) dump_line(dump, "env", *e);
  }
  const char* say = setting("say", NULL);
  if (say) {
    printf("%s\n", say);
    fflush(stdout);
    fprintf(stderr, "%s\n", say);
  }
  const char* out_bytes = setting("out-bytes", NULL);
  if (out_bytes) {
    write_volume(STDOUT_FILENO, atoll(out_bytes));
    write_volume(STDERR_FILENO, atoll(out_bytes));
  }
  const char* group_child = setting("group-child", NULL);
  if (group_child) {
    pid_t child = fork();
    if (child == 0) {
      char pid_text[32];
      snprintf(pid_text, sizeof pid_text, "%d\n", (int)getpid());
      char tmp[1100];
      snprintf(tmp, sizeof tmp, "%s.tmp", group_child);
      FILE* f = fopen(tmp, "w");
      if (f) {
        fputs(pid_text, f);
        fclose(f);
        rename(tmp, group_child);
      }
      for (;;) pause();
    }
  }
  const char* exit_code = setting("exit-code", NULL);
  const char* kill_signal = setting("kill-signal", NULL);
  if (exit_code || kill_signal) {
    sleep_ms(atol(setting("delay-ms", "0")));
    if (kill_signal) {
      signal(atoi(kill_signal), SIG_DFL);
      raise(atoi(kill_signal));
    }
    return exit_code ? atoi(exit_code) : 0;
  }

  const char* port_env = getenv("PORT");
  const int port = atoi(setting("port", port_env ? port_env : "8000"));
  const char* bind_addr = setting("bind", "127.0.0.1");
  const char* health_path = setting("health-path", "/health");
  const char* health = setting("health", "ready");
  int late_left = atoi(setting("late-count", "1"));
  const char* models = setting("models", "stand-in-model");

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, bind_addr, &addr.sin_addr) != 1) {
    fprintf(stderr, "stand-in: bad bind address %s\n", bind_addr);
    return 2;
  }
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 64) != 0) {
    fprintf(stderr, "stand-in: cannot listen on %s:%d: %s\n", bind_addr, port, strerror(errno));
    return 2;
  }
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    char request[4096];
    size_t got = 0;
    while (got + 1 < sizeof request) {
      ssize_t n = read(fd, request + got, sizeof request - 1 - got);
      if (n <= 0) break;
      got += (size_t)n;
      request[got] = 0;
      if (strstr(request, "\r\n\r\n")) break;
    }
    request[got] = 0;
    char method[16] = "", target[1024] = "";
    sscanf(request, "%15s %1023s", method, target);
    char line[1100];
    snprintf(line, sizeof line, "%s %s", method, target);
    dump_line(dump, "req", line);
    if (strcmp(target, health_path) == 0) {
      if (strcmp(health, "never") == 0 || (strcmp(health, "late") == 0 && late_left-- > 0))
        answer(fd, 503, "text/plain", "starting\n");
      else if (strcmp(health, "nocontent") == 0)
        answer(fd, 204, "text/plain", "");
      else
        answer(fd, 200, "text/plain", "ok\n");
    } else if (strcmp(target, "/v1/models") == 0) {
      if (strcmp(models, "404") == 0) {
        answer(fd, 404, "application/json", "{\"detail\":\"Not Found\"}");
      } else if (strcmp(models, "garbage") == 0) {
        answer(fd, 200, "application/json", "this is not JSON");
      } else {
        char body[512];
        snprintf(body, sizeof body, "{\"object\":\"list\",\"data\":[{\"id\":\"%s\",\"object\":\"model\"}]}", models);
        answer(fd, 200, "application/json", body);
      }
    } else if (strcmp(target, "/metrics") == 0) {
      answer(fd, 200, "text/plain; version=0.0.4",
             "# TYPE vllm:kv_cache_usage_perc gauge\n"
             "vllm:kv_cache_usage_perc{model_name=\"m\"} 0.25\n"
             "vllm:gpu_cache_usage_perc{model_name=\"m\"} 0.25\n"
             "vllm:num_requests_running{model_name=\"m\"} 2\n"
             "vllm:num_requests_waiting{model_name=\"m\"} 1\n"
             "sglang:token_usage 0.5\n"
             "sglang:num_running_reqs 3\n"
             "sglang:num_queue_reqs 4\n");
    } else {
      answer(fd, 404, "text/plain", "no such path\n");
    }
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}
