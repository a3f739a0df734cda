// A JNIEnv that offers only what libqueltrocm may call (FindClass, ThrowNew,
// DeleteLocalRef, NewStringUTF) and records how each native call ended. Any other JNI
// function is a null pointer, so calling it crashes the test.
#ifndef QUELTROCM_TESTS_FAKE_JNI_HPP
#define QUELTROCM_TESTS_FAKE_JNI_HPP

#include <jni.h>

#include <deque>
#include <optional>
#include <ostream>
#include <string>

class FakeJni {
 public:
  FakeJni();
  FakeJni(const FakeJni&) = delete;
  FakeJni& operator=(const FakeJni&) = delete;

  JNIEnv* env() { return &link_.env; }

  /// Makes FindClass fail (returning null, as when the class is missing).
  bool fail_find_class = false;

  /// Class and message of the exception thrown, if any.
  std::optional<std::string> thrown_class;
  std::string thrown_message;
  /// JNI calls made after an exception was thrown, other than
  /// DeleteLocalRef, which JNI allows then (must stay 0).
  int calls_after_throw = 0;
  /// Local references made and not deleted; a native's frame may be one that
  /// a native caller never pops, so only a returned string may stay.
  int live_refs = 0;
  /// JNI calls made in all.
  int calls = 0;

  /// The text of a jstring this environment made.
  static const std::string& text(jstring value) { return *reinterpret_cast<std::string*>(value); }

 private:
  static FakeJni& of(JNIEnv* env);
  void count(bool allowed_pending = false);
  static jclass find_class(JNIEnv* env, const char* name);
  static jint throw_new(JNIEnv* env, jclass type, const char* message);
  static void delete_local_ref(JNIEnv* env, jobject ref);
  static jstring new_string_utf(JNIEnv* env, const char* bytes);

  // The environment handed to the natives, with the way back to this object.
  struct Link {
    JNIEnv env;
    FakeJni* self;
  };
  Link link_{};
  JNINativeInterface_ table_{};
  std::deque<std::string> strings_;
  std::deque<std::string> classes_;
};

#endif
