// glibc's libm, opened on the first call of one of its functions. Built into the fast-starting
// release executable only.
//
// The program calls a few functions of libm (SQLite's SQL math functions, the C++ library's
// formatting of floating-point numbers), and a program linked with libm loads it at every start:
// for the agent hook, which calls none of them, that was about a tenth of the cost of a start.
// These definitions take the place of libm's in the link. A function of libm the program starts
// to use is a line in the table below; a build that links libm again fails its check of the
// loaded libraries (cmake/glibc_only.cmake).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kLibm = "libm.so.6";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "kavro: cannot use %s: %s\n", kLibm, what);
  std::abort();
}

void* Libm() {
  static void* const lib = [] {
    void* opened = dlopen(kLibm, RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) Die(dlerror());
    return opened;
  }();
  return lib;
}

template <class Function>
Function Find(const char* name) {
  void* address = dlsym(Libm(), name);
  if (address == nullptr) Die(name);
  return reinterpret_cast<Function>(address);
}

}  // namespace

#define KAVRO_LIBM_UNARY(name)                                    \
  extern "C" double name(double x) {                              \
    static const auto function = Find<double (*)(double)>(#name); \
    return function(x);                                           \
  }
#define KAVRO_LIBM_BINARY(name)                                           \
  extern "C" double name(double x, double y) {                            \
    static const auto function = Find<double (*)(double, double)>(#name); \
    return function(x, y);                                                \
  }

// clang-format off
KAVRO_LIBM_UNARY(acos)
KAVRO_LIBM_UNARY(acosh)
KAVRO_LIBM_UNARY(asin)
KAVRO_LIBM_UNARY(asinh)
KAVRO_LIBM_UNARY(atan)
KAVRO_LIBM_UNARY(atanh)
KAVRO_LIBM_UNARY(cos)
KAVRO_LIBM_UNARY(cosh)
KAVRO_LIBM_UNARY(exp)
KAVRO_LIBM_UNARY(log)
KAVRO_LIBM_UNARY(log10)
KAVRO_LIBM_UNARY(log2)
KAVRO_LIBM_UNARY(sin)
KAVRO_LIBM_UNARY(sinh)
KAVRO_LIBM_UNARY(sqrt)
KAVRO_LIBM_UNARY(tan)
KAVRO_LIBM_UNARY(tanh)
KAVRO_LIBM_UNARY(trunc)
KAVRO_LIBM_BINARY(atan2)
KAVRO_LIBM_BINARY(fmod)
KAVRO_LIBM_BINARY(pow)
// clang-format on

extern "C" int fegetround() {
  static const auto function = Find<int (*)()>("fegetround");
  return function();
}

extern "C" int fesetround(int mode) {
  static const auto function = Find<int (*)(int)>("fesetround");
  return function(mode);
}
