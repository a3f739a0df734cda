// A libqueltrocm.so that is not the jar's own: it says so when it is loaded.
// Tests put it on java.library.path, where the loader must not pick it up
// unless asked to.
#include <unistd.h>

namespace {

__attribute__((constructor)) void say_loaded() {
  static const char kMessage[] = "MARKER LIBRARY LOADED\n";
  const ssize_t written = ::write(2, kMessage, sizeof kMessage - 1);
  static_cast<void>(written);
}

}  // namespace
