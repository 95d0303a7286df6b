// What the sanitizer builds change for tests.
#pragma once

namespace quillmar::test {

// UBSan's check of dynamic types opens a pipe whenever it meets a type it has not
// cached, and takes a failure to open one for a bad type: with every descriptor in use
// it reports an error that is not there and ends the program. Tests that run a program
// out of descriptors leave that part out in such a build.
#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
inline constexpr bool TYPE_CHECKS_NEED_DESCRIPTORS = true;
#else
inline constexpr bool TYPE_CHECKS_NEED_DESCRIPTORS = false;
#endif
#else
inline constexpr bool TYPE_CHECKS_NEED_DESCRIPTORS = false;
#endif

}  // namespace quillmar::test
