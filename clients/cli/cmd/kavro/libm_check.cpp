// Calls every function of libm_on_first_use.cpp once and compares the answer with libm's own
// (known values): the release build runs it after linking. Built with -fno-builtin, so that the
// compiler calls the functions instead of computing the answers itself.
#include <cfenv>
#include <cmath>
#include <cstdio>

int main() {
  volatile double zero = 0.0, half = 0.5, two = 2.0, seven = 7.0;
  struct Case {
    const char* name;
    double got;
    double want;
  };
  // The answers of Python's math module on this system, to 17 digits; every function has an
  // argument where it differs from the others.
  const Case cases[] = {
      {"acos", acos(zero), 1.5707963267948966},
      {"acosh", acosh(two), 1.3169578969248166},
      {"asin", asin(half), 0.5235987755982989},
      {"asinh", asinh(half), 0.48121182505960347},
      {"atan", atan(two), 1.1071487177940904},
      {"atanh", atanh(half), 0.5493061443340548},
      {"cos", cos(half), 0.8775825618903728},
      {"cosh", cosh(half), 1.1276259652063807},
      {"exp", exp(two), 7.38905609893065},
      {"log", log(seven), 1.9459101490553132},
      {"log10", log10(seven), 0.8450980400142568},
      {"log2", log2(seven), 2.807354922057604},
      {"sin", sin(half), 0.479425538604203},
      {"sinh", sinh(half), 0.5210953054937474},
      {"sqrt", sqrt(seven), 2.6457513110645907},
      {"tan", tan(half), 0.5463024898437905},
      {"tanh", tanh(half), 0.46211715726000974},
      {"trunc", trunc(-seven / two), -3.0},
      {"atan2", atan2(two, seven), 0.27829965900511133},
      {"fmod", fmod(seven, two), 1.0},
      {"pow", pow(two, seven), 128.0},
  };
  // Without fabs and fmax, which are libm's too.
  auto magnitude = [](double x) { return x < 0 ? -x : x; };
  int failed = 0;
  for (const Case& c : cases) {
    const double scale = magnitude(c.want) > 1.0 ? magnitude(c.want) : 1.0;
    if (magnitude(c.got - c.want) > 1e-12 * scale) {
      std::fprintf(stderr, "libm check: %s gave %.17g, want %.17g\n", c.name, c.got, c.want);
      ++failed;
    }
  }
  if (fesetround(FE_DOWNWARD) != 0 || fegetround() != FE_DOWNWARD ||
      fesetround(FE_TONEAREST) != 0 || fegetround() != FE_TONEAREST) {
    std::fprintf(stderr, "libm check: fesetround/fegetround disagree\n");
    ++failed;
  }
  return failed == 0 ? 0 : 1;
}
