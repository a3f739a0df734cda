// The fastest a reading of the host can be: a C program that does exactly
// the operations of a list, once each, and nothing else.
//
//   c_reader LIST
//
// Each line of LIST is "r PATH" (open, read it whole, close), "l PATH"
// (open the directory, read every entry, close), "s PATH" (stat, links
// followed) or "k PATH" (read the link). bench/limit.sh makes the list from
// what one run of the probe opened, listed, stat'ed and read as links under
// strace. Prints how many of each it did.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: c_reader LIST\n");
    return 2;
  }
  FILE* list = fopen(argv[1], "r");
  if (list == NULL) {
    perror(argv[1]);
    return 1;
  }
  char line[8192];
  char buffer[4096];
  long reads = 0, listings = 0, stats = 0, links = 0, failed = 0;
  while (fgets(line, sizeof line, list) != NULL) {
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (length < 3 || line[1] != ' ') continue;
    const char* path = line + 2;
    if (line[0] == 'r') {
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        failed++;
        continue;
      }
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
      close(fd);
      reads++;
    } else if (line[0] == 'l') {
      DIR* dir = opendir(path);
      if (dir == NULL) {
        failed++;
        continue;
      }
      while (readdir(dir) != NULL) {
      }
      closedir(dir);
      listings++;
    } else if (line[0] == 's') {
      struct stat status;
      if (stat(path, &status) != 0) failed++;
      stats++;
    } else if (line[0] == 'k') {
      char target[4096];
      if (readlink(path, target, sizeof target) < 0) failed++;
      links++;
    }
  }
  fclose(list);
  printf("%ld reads, %ld listings, %ld stats, %ld links, %ld failed\n", reads, listings, stats, links, failed);
  return 0;
}
