/*
 * Gives natives a JNI environment whose table holds four working functions and whose address leads
 * back to the owning object. Each function recovers that object through of(), counts the call,
 * then updates the records the tests read. The handles it gives out are pointers to strings in the
 * object's deques, so adding more never moves them, and they last only as long as the object.
 */
#include "fake_jni.hpp"

FakeJni::FakeJni() {
  table_.FindClass = &FakeJni::find_class;
  table_.ThrowNew = &FakeJni::throw_new;
  table_.DeleteLocalRef = &FakeJni::delete_local_ref;
  table_.NewStringUTF = &FakeJni::new_string_utf;
  link_.env.functions = &table_;
  link_.self = this;
}

FakeJni& FakeJni::of(JNIEnv* env) {
  // Link is standard-layout with env first, so env's address is the Link's.
  return *reinterpret_cast<Link*>(env)->self;
}

void FakeJni::count(bool allowed_pending) {
  ++calls;
  // throw_new counts itself before it sets thrown_class, so a first throw is not charged here, but
  // a second one is.
  if (thrown_class && !allowed_pending) ++calls_after_throw;
}

jclass FakeJni::find_class(JNIEnv* env, const char* name) {
  FakeJni& self = of(env);
  self.count();
  if (self.fail_find_class) return nullptr;
  self.classes_.emplace_back(name);
  ++self.live_refs;
  return reinterpret_cast<jclass>(&self.classes_.back());
}

jint FakeJni::throw_new(JNIEnv* env, jclass type, const char* message) {
  FakeJni& self = of(env);
  self.count();
  self.thrown_class = *reinterpret_cast<std::string*>(type);
  self.thrown_message = message;
  return 0;
}

void FakeJni::delete_local_ref(JNIEnv* env, jobject) {
  FakeJni& self = of(env);
  self.count(true);
  --self.live_refs;
}

jstring FakeJni::new_string_utf(JNIEnv* env, const char* bytes) {
  FakeJni& self = of(env);
  self.count();
  self.strings_.emplace_back(bytes);
  ++self.live_refs;
  return reinterpret_cast<jstring>(&self.strings_.back());
}
