// A file system whose owner decides what each read returns: every entry
// claims to belong to root, with the modes a careful loader wants to see.
// It holds one directory, "work", and takes new directories and files in
// memory, so a loader that writes its copy here is served it back. Tests
// mount it to show that the loader refuses such a work directory.
//   lying_fs MOUNTPOINT -f
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fuse.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// Room for 64 entries in all, the two initial ones included, and 4 MiB (4194304 bytes) for each
// file.
enum { kMost = 64, kBytes = 1 << 22 };
// The first count slots are in use, without gaps. Paths are absolute within the mount. A file owns
// a buffer of kBytes, of which size bytes are its content; a directory has size 0 and no buffer.
static struct {
  char path[256];
  int directory;
  size_t size;
  char* data;
} entries[kMost] = {{"/", 1, 0, NULL}, {"/work", 1, 0, NULL}};
static int count = 2;

// The index holds only until the next removal, which may move another entry into a different slot.
static int find(const char* path) {
  for (int i = 0; i < count; i++)
    if (strcmp(entries[i].path, path) == 0) return i;
  return -1;
}

static int lie_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  const int i = find(path);
  if (i < 0) return -ENOENT;
  memset(st, 0, sizeof *st);
  st->st_uid = 0;  // whoever mounted it
  st->st_gid = 0;
  // The mode is fixed by the kind of entry; what mkdir, create or chmod asked for is not kept.
  st->st_mode = entries[i].directory ? S_IFDIR | 0755 : S_IFREG | 0755;
  st->st_nlink = 1;
  st->st_size = (off_t)entries[i].size;
  return 0;
}

// There is no tree to walk: the children are found by comparing each stored path with the
// directory's own.
static int lie_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                       struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  const size_t length = strlen(path);
  fill(buffer, ".", NULL, 0, 0);
  fill(buffer, "..", NULL, 0, 0);
  for (int i = 1; i < count; i++) {
    const char* name;
    // The root's path already ends in a slash, so names start right after it. Elsewhere a slash
    // must follow the prefix, which keeps "/work2" out of the listing of "/work".
    if (length == 1) {
      name = entries[i].path + 1;
    } else if (strncmp(entries[i].path, path, length) == 0 && entries[i].path[length] == '/') {
      name = entries[i].path + length + 1;
    } else {
      continue;
    }
    // A remaining slash marks something deeper: for the root, "/work/a" leaves "work/a" and is
    // passed over.
    if (*name != '\0' && strchr(name, '/') == NULL) fill(buffer, name, NULL, 0, 0);
  }
  return 0;
}

static int add(const char* path, int directory) {
  // A path of 256 characters or more would leave no room for its final null, so the strcpy below
  // stays within the array.
  if (count == kMost || strlen(path) >= sizeof entries[0].path) return -ENOSPC;
  if (find(path) >= 0) return -EEXIST;
  strcpy(entries[count].path, path);
  entries[count].directory = directory;
  entries[count].size = 0;
  // The full buffer is taken at once and zeroed, so writes never have to move it, and a gap before
  // a later write reads as zeros.
  entries[count].data = directory ? NULL : calloc(kBytes, 1);
  count++;
  return 0;
}

static int lie_mkdir(const char* path, mode_t mode) {
  (void)mode;
  return add(path, 1);
}

static int lie_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  (void)mode, (void)fi;
  return add(path, 0);
}

static int lie_open(const char* path, struct fuse_file_info* fi) {
  (void)fi;
  return find(path) < 0 ? -ENOENT : 0;
}

static int lie_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)fi;
  const int i = find(path);
  if (i < 0) return -ENOENT;
  // Reading at or past the end gives 0, the end of the file. Directories, whose size is 0, also
  // stop here and never reach the copy from their null data.
  if ((size_t)offset >= entries[i].size) return 0;
  // Cuts the request to what is left: with size 10 and offset 8, a read of 4 returns 2.
  if (size > entries[i].size - (size_t)offset) size = entries[i].size - (size_t)offset;
  memcpy(buffer, entries[i].data + offset, size);
  return (int)size;
}

static int lie_write(const char* path, const char* buffer, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
  (void)fi;
  const int i = find(path);
  if (i < 0 || entries[i].directory) return -ENOENT;
  if ((size_t)offset + size > kBytes) return -EFBIG;
  memcpy(entries[i].data + offset, buffer, size);
  // The size only grows; overwriting earlier bytes leaves it as it was.
  if ((size_t)offset + size > entries[i].size) entries[i].size = (size_t)offset + size;
  return (int)size;
}

static int remove_entry(const char* path) {
  const int i = find(path);
  if (i < 0) return -ENOENT;
  free(entries[i].data);
  // The last entry fills the freed slot, which keeps the used slots together but changes their
  // order. Removing the last entry just copies it onto itself.
  entries[i] = entries[--count];
  return 0;
}

// Reports success for any known path and changes nothing, so a caller learns the real mode only
// from getattr.
static int lie_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  (void)mode, (void)fi;
  return find(path) < 0 ? -ENOENT : 0;
}

static const struct fuse_operations operations = {
    .getattr = lie_getattr,
    .readdir = lie_readdir,
    .mkdir = lie_mkdir,
    .create = lie_create,
    .open = lie_open,
    .read = lie_read,
    .write = lie_write,
    .unlink = remove_entry,
    .rmdir = remove_entry,
    .chmod = lie_chmod,
};

int main(int argc, char* argv[]) { return fuse_main(argc, argv, &operations, NULL); }
