/* A CGI program for the tests: it answers with a plain-text page that lists exactly what it
 * was started with, one "key=value" line each: its arguments, working folder, environment (in
 * the order the program received it), open descriptors, signal mask and ignored signals, and
 * the bytes it read from standard input up to its end. Bytes below 32, above 126 and the
 * backslash are written as \xNN, so every value fits on its line. */

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static void PutEscaped(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = (unsigned char)bytes[i];
    if (c < 32 || c > 126 || c == '\\')
      printf("\\x%02x", c);
    else
      putchar(c);
  }
}

static void PutLine(const char* key, const char* value, size_t length) {
  printf("%s=", key);
  PutEscaped(value, length);
  putchar('\n');
}

static void PutDescriptors(void) {
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return;
  struct dirent* entry;
  while ((entry = readdir(folder)) != NULL) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(folder)) continue;
    PutLine("fd", entry->d_name, strlen(entry->d_name));
  }
  closedir(folder);
}

static void PutSignalState(void) {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return;
  char line[256];
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) {
      line[6] = '\0';
      char* value = line + 7;
      while (*value == '\t' || *value == ' ') ++value;
      PutLine(line, value, strcspn(value, "\n"));
    }
  }
  fclose(status);
}

static void PutStandardInput(void) {
  size_t size = 0, capacity = 65536;
  char* data = malloc(capacity);
  ssize_t n;
  while (data && (n = read(0, data + size, capacity - size)) > 0) {
    size += (size_t)n;
    if (size == capacity) data = realloc(data, capacity *= 2);
  }
  if (data) PutLine("stdin", data, size);
  free(data);
}

int main(int argc, char** argv) {
  fputs("Content-type: text/plain\r\n\r\n", stdout);
  for (int i = 0; i < argc; ++i) PutLine("arg", argv[i], strlen(argv[i]));
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) PutLine("cwd", cwd, strlen(cwd));
  for (char** entry = environ; *entry; ++entry) PutLine("env", *entry, strlen(*entry));
  PutDescriptors();
  PutSignalState();
  PutStandardInput();
  return 0;
}
