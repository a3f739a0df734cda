// Opens each path given for reading and writing and prints what the kernel
// answered, one "PATH: ANSWER" line each. Linked statically, so that it runs
// in a container whose root file system holds little else. With no driver
// behind a node, an open that the device cgroup allows answers "No such
// device or address"; one it denies, "Operation not permitted".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    std::printf("%s: %s\n", argv[i], fd >= 0 ? "opened" : std::strerror(errno));
    if (fd >= 0) ::close(fd);
  }
  return 0;
}
