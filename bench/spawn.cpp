// spawn: runs a command once and prints its cpu time (user + system, in
// microseconds), peak resident memory (KiB) and exit status.
//
//   spawn cmd args...   ->   "<cpu_us> <maxrss_kib> <status> <minor_faults>"
//
// vs_lld.py measures every run through it rather than from Python itself:
// Linux carries the peak memory of a process across exec, so a child forked
// from the Python interpreter reports the interpreter's 15 MB as its own
// peak.  This program is linked statically and is a few hundred KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 2;
  long us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%ld %ld %d %ld\n", us, ru.ru_maxrss, code, ru.ru_minflt);
  return 0;
}
