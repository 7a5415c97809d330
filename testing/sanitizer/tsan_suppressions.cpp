// ThreadSanitizer's suppressions for this project's programs (test programs, examples, the
// stand-ins program), built in so that running one by hand reports the same as ctest. Only
// false positives of libraries built without ThreadSanitizer belong here, each with its reason;
// a race in our own code is fixed instead.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return
      // libstdc++ counts an exception_ptr's owners inside the shared library, where the
      // sanitizer does not see the atomic count: the last owner destroying an exception on one
      // thread looks unordered with another thread's earlier read of it (its what()). The
      // exception is destroyed from inside the library either way: through the thrown type's
      // destructor, or through the thunk of std::make_exception_ptr.
      "race:std::__exception_ptr::exception_ptr::_M_release\n"
      "race:std::__exception_ptr::__dest_thunk\n";
}
#endif
#endif
