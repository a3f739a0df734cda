/*
 * Loads a copy of libqueltrocm.so as a JVM would, with dlopen, and prints
 * each native's answer on this host, through a JNIEnv of its own that has
 * the four functions the natives call. Built once with musl-gcc (or zig cc
 * for musl) for the musl copies, once with gcc for the glibc one: the two
 * print the same on the same host.
 *   natives COPY
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *thrown;

static jclass find_class(JNIEnv *env, const char *name) {
  (void)env;
  return (jclass)name;
}

static jint throw_new(JNIEnv *env, jclass type, const char *message) {
  (void)env;
  static char text[4096];
  snprintf(text, sizeof text, "%s: %s", (const char *)type, message);
  thrown = text;
  return 0;
}

static void delete_local_ref(JNIEnv *env, jobject object) {
  (void)env;
  (void)object;
}

static jstring new_string_utf(JNIEnv *env, const char *utf) {
  (void)env;
  return (jstring)strdup(utf);
}

static void *need(void *library, const char *name) {
  void *symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "no %s: %s\n", name, dlerror());
    exit(2);
  }
  return symbol;
}

static void answer(const char *what, jstring text) {
  printf("%s: %s\n", what, thrown != NULL ? thrown : text != NULL ? (const char *)text : "(null)");
  thrown = NULL;
  free(text);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: natives COPY\n");
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 3;
  }
  struct JNINativeInterface_ table;
  memset(&table, 0, sizeof table);
  table.FindClass = find_class;
  table.ThrowNew = throw_new;
  table.DeleteLocalRef = delete_local_ref;
  table.NewStringUTF = new_string_utf;
  const struct JNINativeInterface_ *functions = &table;
  JNIEnv *env = (JNIEnv *)&functions;
  const char *prefix = "Java_io_quelt_management_amd_AMDManagementLibrary_";
  char name[128];
#define NATIVE(type, short_name, ...)                          \
  type(*short_name) __VA_ARGS__;                               \
  snprintf(name, sizeof name, "%s%s", prefix, #short_name);    \
  *(void **)&short_name = need(library, name)
  NATIVE(jboolean, initialize, (JNIEnv *, jclass));
  NATIVE(jboolean, shutDown, (JNIEnv *, jclass));
  NATIVE(jint, getNumGPUs, (JNIEnv *, jclass));
  NATIVE(jstring, queryMandatoryDevices, (JNIEnv *, jclass));
  NATIVE(jstring, queryAvailableDevices, (JNIEnv *, jclass, jint));
  printf("initialize: %d\n", initialize(env, NULL));
  jint gpus = getNumGPUs(env, NULL);
  printf("getNumGPUs: %d%s%s\n", gpus, thrown != NULL ? " " : "", thrown != NULL ? thrown : "");
  thrown = NULL;
  answer("queryMandatoryDevices", queryMandatoryDevices(env, NULL));
  const jint requests[] = {-1, 0, 1, 2, 1000};
  for (size_t i = 0; i < sizeof requests / sizeof requests[0]; i++) {
    char what[64];
    snprintf(what, sizeof what, "queryAvailableDevices(%d)", requests[i]);
    answer(what, queryAvailableDevices(env, NULL, requests[i]));
  }
  printf("shutDown: %d\n", shutDown(env, NULL));
  return 0;
}
